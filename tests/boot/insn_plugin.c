/*
 * An instruction-counting TCG plugin for qemu-system-arm (plugin API version 1), built by the
 * boot tests and the boot benchmark with the host compiler (harness.build_insn_plugin).
 *
 * Debian's QEMU exports the plugin API but ships no header; the few functions used here are
 * declared below with the types of that API. Every executed instruction is counted exactly:
 * each one gets inline counter additions at translation time.
 *
 * Arguments (-plugin insn-plugin.so,out=FILE[,...]):
 *   out=FILE            where the counts are written at exit (required)
 *   match=MASK:VALUE    count executed 4-byte instructions whose little-endian word AND MASK
 *                       equals VALUE (hex), in total and per address ("match_at")
 *   start=W0:W1:...     a window opens at the first executed translation block whose first
 *                       instructions are these words (hex); start_offset=N (hex) is the
 *                       link offset of W0 in the image, which gives the image's run base
 *   stop=W0:W1:...      the window closes at the first block that begins with these words,
 *                       after the window opened
 *   image_size=N        (hex) with start: instructions of the window inside
 *                       [base, base + N) are counted apart from the others (the firmware's)
 *
 * Output lines: "total N", "match N", "match_at ADDR N", and with a window "start_at ADDR",
 * "image_base ADDR", "stop_at ADDR", "window N", "window_image N", "window_other N".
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
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
                                    void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* ---- state -------------------------------------------------------------------------------- */

enum { max_words = 8, max_match_sites = 4096 };

struct signature {
    uint32_t words[max_words];
    size_t count;
};

struct match_site {
    uint64_t vaddr;
    uint64_t executed;
};

static char out_path[4096];
static uint32_t match_mask, match_value;
static int match_wanted;
static struct signature start_sig, stop_sig;
static uint64_t start_offset, image_size;
static int image_base_known;
static uint64_t image_base;

static uint64_t total, inside, other, matched;
static struct match_site sites[max_match_sites];
static size_t site_count;
static int site_overflow;

static int window_open, window_closed;
static uint64_t start_at, stop_at;
static uint64_t open_total, open_inside, open_other;
static uint64_t close_total, close_inside, close_other;

/* ---- helpers ------------------------------------------------------------------------------ */

static int parse_words(const char *text, struct signature *sig)
{
    sig->count = 0;
    while (*text && sig->count < max_words) {
        char *end;
        sig->words[sig->count++] = (uint32_t)strtoul(text, &end, 16);
        if (end == text)
            return 0;
        text = *end == ':' ? end + 1 : end;
    }
    return sig->count > 0 && *text == 0;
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
static int tb_begins_with(const struct qemu_plugin_tb *tb, const struct signature *sig)
{
    size_t n = qemu_plugin_tb_n_insns(tb);
    size_t want = sig->count < n ? sig->count : n;
    if (sig->count == 0 || want < (sig->count < 2 ? sig->count : 2))
        return 0;
    for (size_t i = 0; i < want; i++) {
        uint32_t word;
        if (!insn_word(qemu_plugin_tb_get_insn(tb, i), &word) || word != sig->words[i])
            return 0;
    }
    return 1;
}

static struct match_site *site_for(uint64_t vaddr)
{
    for (size_t i = 0; i < site_count; i++)
        if (sites[i].vaddr == vaddr)
            return &sites[i];
    if (site_count == max_match_sites) {
        site_overflow = 1;
        return NULL;
    }
    sites[site_count].vaddr = vaddr;
    return &sites[site_count++];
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
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0)
        return;
    struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
    uint64_t first_vaddr = qemu_plugin_insn_vaddr(first);
    if (start_sig.count && tb_begins_with(tb, &start_sig)) {
        if (!image_base_known) {
            image_base_known = 1;
            image_base = first_vaddr - start_offset;
        }
        qemu_plugin_register_vcpu_insn_exec_cb(first, on_start, QEMU_PLUGIN_CB_NO_REGS,
                                               (void *)(uintptr_t)first_vaddr);
    }
    if (stop_sig.count && tb_begins_with(tb, &stop_sig))
        qemu_plugin_register_vcpu_insn_exec_cb(first, on_stop, QEMU_PLUGIN_CB_NO_REGS,
                                               (void *)(uintptr_t)first_vaddr);
    for (size_t i = 0; i < n; i++) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t vaddr = qemu_plugin_insn_vaddr(insn);
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &total, 1);
        int in_image = image_base_known && image_size && vaddr >= image_base &&
                       vaddr - image_base < image_size;
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                   in_image ? &inside : &other, 1);
        uint32_t word;
        if (match_wanted && insn_word(insn, &word) && (word & match_mask) == match_value) {
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                       &matched, 1);
            struct match_site *site = site_for(vaddr);
            if (site)
                qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                           &site->executed, 1);
        }
    }
}

static void on_plugin_exit(qemu_plugin_id_t id, void *udata)
{
    (void)id;
    (void)udata;
    FILE *f = fopen(out_path, "w");
    if (!f)
        return;
    fprintf(f, "total %" PRIu64 "\n", total);
    if (match_wanted) {
        fprintf(f, "match %" PRIu64 "\n", matched);
        for (size_t i = 0; i < site_count; i++)
            if (sites[i].executed)
                fprintf(f, "match_at %08" PRIx64 " %" PRIu64 "\n", sites[i].vaddr,
                        sites[i].executed);
        if (site_overflow)
            fprintf(f, "match_sites_overflow 1\n");
    }
    if (start_sig.count) {
        if (image_base_known)
            fprintf(f, "image_base %08" PRIx64 "\n", image_base);
        if (window_open)
            fprintf(f, "start_at %08" PRIx64 "\n", start_at);
        if (window_closed) {
            fprintf(f, "stop_at %08" PRIx64 "\n", stop_at);
            fprintf(f, "window %" PRIu64 "\n", close_total - open_total);
            fprintf(f, "window_image %" PRIu64 "\n", close_inside - open_inside);
            fprintf(f, "window_other %" PRIu64 "\n", close_other - open_other);
        }
    }
    fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info,
                                                               int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "out=", 4) == 0) {
            snprintf(out_path, sizeof out_path, "%s", a + 4);
        } else if (strncmp(a, "match=", 6) == 0) {
            if (sscanf(a + 6, "%" SCNx32 ":%" SCNx32, &match_mask, &match_value) != 2)
                return -1;
            match_wanted = 1;
        } else if (strncmp(a, "start=", 6) == 0) {
            if (!parse_words(a + 6, &start_sig))
                return -1;
        } else if (strncmp(a, "stop=", 5) == 0) {
            if (!parse_words(a + 5, &stop_sig))
                return -1;
        } else if (strncmp(a, "start_offset=", 13) == 0) {
            start_offset = strtoull(a + 13, NULL, 16);
        } else if (strncmp(a, "image_size=", 11) == 0) {
            image_size = strtoull(a + 11, NULL, 16);
        } else {
            fprintf(stderr, "insn-plugin: unknown argument %s\n", a);
            return -1;
        }
    }
    if (!out_path[0]) {
        fprintf(stderr, "insn-plugin: out=FILE is required\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_plugin_exit, NULL);
    return 0;
}
