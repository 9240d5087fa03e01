/*
 * Instruction-counting plugin for QEMU's TCG (qemu-arm and qemu-system-arm, plugin API
 * version 1), for the A32 benchmarks of the XZ decoder.
 *
 * Every guest instruction gets a counter of its own (one per guest address), bumped by an
 * inline add each time it executes, so the counts are exact and the same from run to run.
 * At exit the plugin writes one line per executed address, "ADDRESS COUNT" in hexadecimal
 * and decimal, to the file named by out=FILE. With start=ADDR and stop=ADDR it counts only
 * between the first execution of the instruction at start and the first execution of the
 * one at stop (the counts then are the differences of two snapshots taken there), so that a
 * program's start-up and the loading of shared libraries stay out of the figures.
 *
 * Debian's QEMU exports the plugin API but ships no header: the few functions used are
 * declared below from their documented prototypes.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- the plugin API, version 1 ---- */
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
struct qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };

#define PLUGIN_EXPORT __attribute__((visibility("default")))

void qemu_plugin_register_vcpu_tb_trans_cb(
    qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb));
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *insn,
                                                enum qemu_plugin_op op, void *ptr,
                                                uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn,
                                            void (*cb)(unsigned int vcpu_index, void *udata),
                                            enum qemu_plugin_cb_flags flags, void *udata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id,
                                    void (*cb)(qemu_plugin_id_t id, void *udata), void *udata);

PLUGIN_EXPORT int qemu_plugin_version = 1;

/* ---- counters ---- */

/* One guest address. Rows never move once made: the inline adds hold their address. */
struct address_row {
    uint64_t vaddr;
    uint64_t count;     /* executions so far */
    uint64_t at_start;  /* count when the start marker ran */
    uint64_t at_stop;   /* count when the stop marker ran */
};

enum { rows_per_chunk = 4096 };

struct row_chunk {
    struct row_chunk *next;
    uint32_t used;
    struct address_row rows[rows_per_chunk];
};

static struct row_chunk *chunks;
static struct address_row **slots;  /* open-addressed hash of vaddr -> row */
static uint64_t slot_count, row_count;
static char *out_path;
static uint64_t start_vaddr, stop_vaddr;
static int have_markers, started, stopped;

static uint64_t slot_of(uint64_t vaddr)
{
    return (vaddr * 0x9E3779B97F4A7C15ull >> 20) & (slot_count - 1);
}

static void grow_slots(void)
{
    const uint64_t old_count = slot_count;
    struct address_row **old = slots;
    slot_count = old_count != 0 ? old_count * 2 : 1u << 16;
    slots = calloc(slot_count, sizeof(*slots));
    if (slots == NULL) {
        fprintf(stderr, "insn-count: out of memory\n");
        exit(1);
    }
    for (uint64_t i = 0; i < old_count; ++i) {
        if (old[i] == NULL)
            continue;
        uint64_t s = slot_of(old[i]->vaddr);
        while (slots[s] != NULL)
            s = (s + 1) & (slot_count - 1);
        slots[s] = old[i];
    }
    free(old);
}

static struct address_row *row_for(uint64_t vaddr)
{
    if ((row_count + 1) * 2 > slot_count)
        grow_slots();
    uint64_t s = slot_of(vaddr);
    while (slots[s] != NULL) {
        if (slots[s]->vaddr == vaddr)
            return slots[s];
        s = (s + 1) & (slot_count - 1);
    }
    if (chunks == NULL || chunks->used == rows_per_chunk) {
        struct row_chunk *c = calloc(1, sizeof(*c));
        if (c == NULL) {
            fprintf(stderr, "insn-count: out of memory\n");
            exit(1);
        }
        c->next = chunks;
        chunks = c;
    }
    struct address_row *r = &chunks->rows[chunks->used++];
    r->vaddr = vaddr;
    slots[s] = r;
    row_count += 1;
    return r;
}

static void snapshot(int into_start)
{
    for (struct row_chunk *c = chunks; c != NULL; c = c->next)
        for (uint32_t i = 0; i < c->used; ++i) {
            if (into_start)
                c->rows[i].at_start = c->rows[i].count;
            else
                c->rows[i].at_stop = c->rows[i].count;
        }
}

static void on_start(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    (void)udata;
    if (!started) {
        started = 1;
        snapshot(1);
    }
}

static void on_stop(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    (void)udata;
    if (started && !stopped) {
        stopped = 1;
        snapshot(0);
    }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        const uint64_t vaddr = qemu_plugin_insn_vaddr(insn);
        struct address_row *r = row_for(vaddr);
        if (have_markers && vaddr == start_vaddr)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_start, QEMU_PLUGIN_CB_NO_REGS,
                                                   NULL);
        if (have_markers && vaddr == stop_vaddr)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_stop, QEMU_PLUGIN_CB_NO_REGS,
                                                   NULL);
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                   &r->count, 1);
    }
}

static void on_exit_write(qemu_plugin_id_t id, void *udata)
{
    (void)id;
    (void)udata;
    FILE *f = fopen(out_path, "w");
    if (f == NULL) {
        fprintf(stderr, "insn-count: cannot write %s\n", out_path);
        return;
    }
    if (have_markers && !stopped)
        fprintf(f, "# markers %s\n", started ? "start only" : "never reached");
    uint64_t total = 0;
    for (struct row_chunk *c = chunks; c != NULL; c = c->next)
        for (uint32_t i = 0; i < c->used; ++i) {
            const struct address_row *r = &c->rows[i];
            const uint64_t n = have_markers ? r->at_stop - r->at_start : r->count;
            if (n == 0)
                continue;
            total += n;
            fprintf(f, "%llx %llu\n", (unsigned long long)r->vaddr, (unsigned long long)n);
        }
    fprintf(f, "# total %llu\n", (unsigned long long)total);
    fclose(f);
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *info,
                                      int argc, char **argv)
{
    (void)info;
    int have_start = 0, have_stop = 0;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            out_path = strdup(argv[i] + 4);
        } else if (strncmp(argv[i], "start=", 6) == 0) {
            start_vaddr = strtoull(argv[i] + 6, NULL, 0);
            have_start = 1;
        } else if (strncmp(argv[i], "stop=", 5) == 0) {
            stop_vaddr = strtoull(argv[i] + 5, NULL, 0);
            have_stop = 1;
        } else {
            fprintf(stderr, "insn-count: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    if (out_path == NULL || have_start != have_stop) {
        fprintf(stderr, "insn-count: out=FILE is needed; start= and stop= go together\n");
        return -1;
    }
    have_markers = have_start;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit_write, NULL);
    return 0;
}
