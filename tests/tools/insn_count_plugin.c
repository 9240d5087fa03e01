/*
 * The project's instruction-counting TCG plugin for qemu-system-arm and qemu-arm (plugin API
 * version 1), built with the host compiler by insn_count_plugin.py beside it. The boot tests
 * count set/way operations and find where a firmware placed the image with it; the stub
 * figures count the instructions from the PE entry point to the kernel entry; the A32
 * benchmarks count a decoder's instructions per guest address between two markers.
 *
 * Every executed instruction is counted exactly, and the same from run to run: each one gets
 * inline counter additions at translation time. Debian's QEMU exports the plugin API but
 * ships no header; the few functions used here are declared below with the types of that API.
 *
 * Arguments (-plugin insn-count.so,out=FILE[,...]):
 *   out=FILE            where the counts are written at exit (required)
 *   match=MASK:VALUE    count executed 4-byte instructions whose little-endian word AND MASK
 *                       equals VALUE (hex), in total and per address, over the whole run
 *   start=W0:W1:...     a window opens at the first executed translation block whose first
 *                       instructions are these words (hex); start_offset=N (hex) is the
 *                       link offset of W0 in the image, which gives the image's run base
 *   start_addr=ADDR     a window opens at the first execution of the instruction at ADDR (hex)
 *   stop=W0:W1:...      the window closes at the first block that begins with these words,
 *                       after the window opened
 *   stop_addr=ADDR      the window closes at the first execution of the instruction at ADDR,
 *                       after the window opened
 *   image_size=N        (hex) with start: instructions inside [base, base + N) are counted
 *                       apart from the others (the firmware's)
 *   profile=1           a count for every executed address: within the window when one is
 *                       asked for (and only once it has closed), else over the whole run
 *
 * Output lines: "total N"; with match "match N" and "match_at ADDR N"; with a window
 * "start_at ADDR" once it opened, "image_base ADDR" (start=), and once it closed "stop_at ADDR",
 * "window N", with image_size "window_image N" and "window_other N"; with profile
 * "count_at ADDR N" for each address that ran.
 */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- the plugin API (QEMU 7.2, version 1) ------------------------------------------------ */

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *insn,
                                                enum qemu_plugin_op op, void *ptr, uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* ---- state -------------------------------------------------------------------------------- */

enum { max_words = 8, rows_per_chunk = 4096 };

/* Where a window opens or closes: a block that begins with these words, or one address. */
struct marker {
    uint32_t words[max_words];
    size_t count; /* words of the signature; 0: none */
    int by_address;
    uint64_t vaddr;
};

/* One guest address (profiled, or an instruction that matched). Rows never move once made:
   the inline adds hold their address. */
struct address_row {
    uint64_t vaddr;
    uint64_t count;    /* executions so far */
    uint64_t at_start; /* count when the window opened */
    uint64_t at_stop;  /* count when it closed */
    int matches;
};

struct row_chunk {
    struct row_chunk *next;
    uint32_t used;
    struct address_row rows[rows_per_chunk];
};

static char out_path[4096];
static uint32_t match_mask, match_value;
static int match_wanted, profile;
static struct marker start_marker, stop_marker;
static uint64_t start_offset, image_size;
static int image_base_known;
static uint64_t image_base;

static uint64_t total, inside, other;
static struct row_chunk *chunks;
static struct address_row **slots; /* open-addressed hash of vaddr -> row */
static uint64_t slot_count, row_count;

static int window_open, window_closed;
static uint64_t start_at, stop_at;
static uint64_t open_total, open_inside, open_other;
static uint64_t close_total, close_inside, close_other;

/* ---- helpers ------------------------------------------------------------------------------ */

static int marker_wanted(const struct marker *m) { return m->count != 0 || m->by_address; }

static int parse_words(const char *text, struct marker *m)
{
    m->count = 0;
    while (*text && m->count < max_words) {
        char *end;
        m->words[m->count++] = (uint32_t)strtoul(text, &end, 16);
        if (end == text)
            return 0;
        text = *end == ':' ? end + 1 : end;
    }
    return m->count > 0 && *text == 0;
}

static int parse_address(const char *text, struct marker *m)
{
    char *end;
    m->vaddr = strtoull(text, &end, 16);
    m->by_address = 1;
    return end != text && *end == 0;
}

static int insn_word(const struct qemu_plugin_insn *insn, uint32_t *word)
{
    if (qemu_plugin_insn_size(insn) != 4)
        return 0;
    const uint8_t *b = qemu_plugin_insn_data(insn);
    *word = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return 1;
}

/* The block begins with the signature (as far as the block reaches, at least two words, or
   the whole signature when it is shorter). */
static int tb_begins_with(const struct qemu_plugin_tb *tb, const struct marker *m)
{
    size_t n = qemu_plugin_tb_n_insns(tb);
    size_t want = m->count < n ? m->count : n;
    if (m->count == 0 || want < (m->count < 2 ? m->count : 2))
        return 0;
    for (size_t i = 0; i < want; i++) {
        uint32_t word;
        if (!insn_word(qemu_plugin_tb_get_insn(tb, i), &word) || word != m->words[i])
            return 0;
    }
    return 1;
}

static void *allocate(size_t count, size_t size)
{
    void *p = calloc(count, size);
    if (p == NULL) {
        fprintf(stderr, "insn-count: out of memory\n");
        exit(1);
    }
    return p;
}

static uint64_t slot_of(uint64_t vaddr)
{
    return (vaddr * 0x9E3779B97F4A7C15ull >> 20) & (slot_count - 1);
}

static void grow_slots(void)
{
    const uint64_t old_count = slot_count;
    struct address_row **old = slots;
    slot_count = old_count != 0 ? old_count * 2 : 1u << 16;
    slots = allocate(slot_count, sizeof(*slots));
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
        struct row_chunk *c = allocate(1, sizeof(*c));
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

/* ---- callbacks ---------------------------------------------------------------------------- */

static void on_start(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    if (window_open || window_closed)
        return;
    window_open = 1;
    start_at = (uint64_t)(uintptr_t)udata;
    open_total = total;
    open_inside = inside;
    open_other = other;
    if (profile)
        snapshot(1);
}

static void on_stop(unsigned int vcpu, void *udata)
{
    (void)vcpu;
    if (!window_open || window_closed)
        return;
    window_closed = 1;
    stop_at = (uint64_t)(uintptr_t)udata;
    close_total = total;
    close_inside = inside;
    close_other = other;
    if (profile)
        snapshot(0);
}

/* Registers cb on insn when the marker is the address of insn, or the signature that tb (whose
   first instruction insn is) begins with. */
static void mark(const struct marker *m, const struct qemu_plugin_tb *tb, size_t index,
                 struct qemu_plugin_insn *insn, uint64_t vaddr, qemu_plugin_vcpu_udata_cb_t cb)
{
    int hit = m->by_address ? vaddr == m->vaddr : index == 0 && tb_begins_with(tb, m);
    if (!hit)
        return;
    if (m == &start_marker && !m->by_address && !image_base_known) {
        image_base_known = 1;
        image_base = vaddr - start_offset;
    }
    qemu_plugin_register_vcpu_insn_exec_cb(insn, cb, QEMU_PLUGIN_CB_NO_REGS,
                                           (void *)(uintptr_t)vaddr);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t vaddr = qemu_plugin_insn_vaddr(insn);
        if (marker_wanted(&start_marker))
            mark(&start_marker, tb, i, insn, vaddr, on_start);
        if (marker_wanted(&stop_marker))
            mark(&stop_marker, tb, i, insn, vaddr, on_stop);
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &total, 1);
        if (image_size) {
            int in_image = image_base_known && vaddr >= image_base &&
                           vaddr - image_base < image_size;
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                       in_image ? &inside : &other, 1);
        }
        uint32_t word;
        int matches = match_wanted && insn_word(insn, &word) && (word & match_mask) == match_value;
        if (profile || matches) {
            struct address_row *r = row_for(vaddr);
            r->matches |= matches;
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &r->count,
                                                       1);
        }
    }
}

static void on_plugin_exit(qemu_plugin_id_t id, void *udata)
{
    (void)id;
    (void)udata;
    FILE *f = fopen(out_path, "w");
    if (!f) {
        fprintf(stderr, "insn-count: cannot write %s\n", out_path);
        return;
    }
    fprintf(f, "total %" PRIu64 "\n", total);
    if (match_wanted) {
        uint64_t matched = 0;
        for (struct row_chunk *c = chunks; c != NULL; c = c->next)
            for (uint32_t i = 0; i < c->used; ++i)
                if (c->rows[i].matches)
                    matched += c->rows[i].count;
        fprintf(f, "match %" PRIu64 "\n", matched);
        for (struct row_chunk *c = chunks; c != NULL; c = c->next)
            for (uint32_t i = 0; i < c->used; ++i)
                if (c->rows[i].matches && c->rows[i].count)
                    fprintf(f, "match_at %08" PRIx64 " %" PRIu64 "\n", c->rows[i].vaddr,
                            c->rows[i].count);
    }
    int windowed = marker_wanted(&start_marker);
    if (windowed) {
        if (image_base_known)
            fprintf(f, "image_base %08" PRIx64 "\n", image_base);
        if (window_open)
            fprintf(f, "start_at %08" PRIx64 "\n", start_at);
        if (window_closed) {
            fprintf(f, "stop_at %08" PRIx64 "\n", stop_at);
            fprintf(f, "window %" PRIu64 "\n", close_total - open_total);
            if (image_size) {
                fprintf(f, "window_image %" PRIu64 "\n", close_inside - open_inside);
                fprintf(f, "window_other %" PRIu64 "\n", close_other - open_other);
            }
        }
    }
    if (profile && (!windowed || window_closed))
        for (struct row_chunk *c = chunks; c != NULL; c = c->next)
            for (uint32_t i = 0; i < c->used; ++i) {
                const struct address_row *r = &c->rows[i];
                uint64_t count = windowed ? r->at_stop - r->at_start : r->count;
                if (count)
                    fprintf(f, "count_at %08" PRIx64 " %" PRIu64 "\n", r->vaddr, count);
            }
    fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info, int argc,
                                                               char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        int ok = 1;
        if (strncmp(a, "out=", 4) == 0) {
            snprintf(out_path, sizeof out_path, "%s", a + 4);
        } else if (strncmp(a, "match=", 6) == 0) {
            ok = sscanf(a + 6, "%" SCNx32 ":%" SCNx32, &match_mask, &match_value) == 2;
            match_wanted = 1;
        } else if (strncmp(a, "start=", 6) == 0) {
            ok = !marker_wanted(&start_marker) && parse_words(a + 6, &start_marker);
        } else if (strncmp(a, "start_addr=", 11) == 0) {
            ok = !marker_wanted(&start_marker) && parse_address(a + 11, &start_marker);
        } else if (strncmp(a, "stop=", 5) == 0) {
            ok = !marker_wanted(&stop_marker) && parse_words(a + 5, &stop_marker);
        } else if (strncmp(a, "stop_addr=", 10) == 0) {
            ok = !marker_wanted(&stop_marker) && parse_address(a + 10, &stop_marker);
        } else if (strncmp(a, "start_offset=", 13) == 0) {
            start_offset = strtoull(a + 13, NULL, 16);
        } else if (strncmp(a, "image_size=", 11) == 0) {
            image_size = strtoull(a + 11, NULL, 16);
        } else if (strcmp(a, "profile=1") == 0) {
            profile = 1;
        } else {
            ok = 0;
        }
        if (!ok) {
            fprintf(stderr, "insn-count: bad argument %s\n", a);
            return -1;
        }
    }
    if (!out_path[0]) {
        fprintf(stderr, "insn-count: out=FILE is required\n");
        return -1;
    }
    if (marker_wanted(&stop_marker) && !marker_wanted(&start_marker)) {
        fprintf(stderr, "insn-count: a stop needs a start\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_plugin_exit, NULL);
    return 0;
}
