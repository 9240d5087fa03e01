/*
 * The test kernel's report: turns the entry record (entry.S) into "TK key=value" lines on the
 * semihosting console, checks what the boot image promised (r0 = 0, MMU and data cache off,
 * supervisor or HYP mode, the whole file intact), and ends QEMU with SYS_EXIT_EXTENDED and
 * the OR of the failed checks as the exit status.
 *
 * Besides the registers it reports:
 *   - len and crc: the CRC32 of the kernel's file from its first byte to its end; the last
 *     word is the seal (finish-program), the CRC32 of everything before it, which makes crc the
 *     same for every sealed file: crc_body, the CRC32 up to the seal, tells kernels apart;
 *   - the device tree that r2 names (magic, totalsize, CRC32 over totalsize bytes), or the
 *     first ATAGs of an ATAG list;
 *   - the 16 KiB below the run address, where the boot image leaves its flat section map:
 *     its CRC32, a few entries, and the entries that differ from a plain window map;
 *   - on ARMv7 processors, CLIDR and the CCSIDR of every data or unified cache level;
 *   - what a UEFI boot handed over through the tree (report_uefi.c): "/chosen", the tree's
 *     reservations, the initial RAM disk, the memory map and the configuration tables.
 *
 * Freestanding, position-independent (hidden symbols, PC-relative), no initialised data that
 * holds a pointer, no division. Runs with the MMU off on the stack entry.S set up.
 */
#include <stddef.h>
#include <stdint.h>

#include "report.h"

#pragma GCC visibility push(hidden)

extern const uint8_t tk_entry[];   /* the first byte of the file (entry.S) */
extern const uint8_t tk_seal[];    /* the seal word, the last four bytes of the file */
extern const uint8_t __tk_end[];   /* just past the file (kernel.ld) */

enum {
    semihost_write0 = 0x04,
    semihost_exit_extended = 0x20,
    adp_stopped_application_exit = 0x20026,
};

enum {
    mode_svc = 0x13,
    mode_hyp = 0x1A,
    fdt_magic = 0xD00DFEED,
    atag_core = 0x54410001,
    atag_mem = 0x54410002,
    map_size = 0x4000,
    map_entries = 4096,
    map_odd_shown = 8,
};

/* ---- output ---------------------------------------------------------------------------- */

void tk_line_start(struct tk_line *l, const char *key)
{
    l->used = 0;
    const char *prefix = "TK ";
    while (*prefix)
        l->text[l->used++] = *prefix++;
    while (*key && l->used < sizeof l->text - 4)
        l->text[l->used++] = *key++;
    l->text[l->used++] = '=';
}

void tk_line_char(struct tk_line *l, char c)
{
    if (l->used < sizeof l->text - 3)
        l->text[l->used++] = c;
}

void tk_zero(void *p, uint32_t n)
{
    volatile uint8_t *b = p;
    while (n--)
        *b++ = 0;
}

void tk_line_text(struct tk_line *l, const char *s)
{
    while (*s && l->used < sizeof l->text - 3)
        l->text[l->used++] = *s++;
}

void tk_line_hex(struct tk_line *l, uint32_t v, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        if (l->used < sizeof l->text - 3)
            l->text[l->used++] = "0123456789abcdef"[(v >> shift) & 0xF];
    }
}

void tk_line_end(struct tk_line *l)
{
    l->text[l->used++] = '\n';
    l->text[l->used] = 0;
    tk_semihost(semihost_write0, l->text);
}

void tk_report_hex(const char *key, uint32_t v, int digits)
{
    struct tk_line l;
    tk_line_start(&l, key);
    tk_line_hex(&l, v, digits);
    tk_line_end(&l);
}

void tk_report_text(const char *key, const char *v)
{
    struct tk_line l;
    tk_line_start(&l, key);
    tk_line_text(&l, v);
    tk_line_end(&l);
}

/* ---- CRC32 (IEEE 802.3, reflected), table on the caller's stack ------------------------- */

static void crc32_make_table(uint32_t table[256])
{
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
}

uint32_t tk_crc32(const uint32_t table[256], const volatile uint8_t *p, uint32_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; i++)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

/* ---- readers ---------------------------------------------------------------------------- */

uint32_t tk_be32(const volatile uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint32_t tk_le32(const volatile uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

/* ---- the parts of the report ------------------------------------------------------------ */

static uint32_t report_boot_arguments(const uint32_t table[256], uint32_t r2)
{
    if (r2 == 0 || (r2 & 3) != 0) {
        tk_report_text("dtb", "none");
        return 0;
    }
    const volatile uint8_t *p = (const volatile uint8_t *)(uintptr_t)r2;
    if (tk_be32(p) == fdt_magic) {
        uint32_t totalsize = tk_be32(p + 4);
        tk_report_text("dtb", "magic-ok");
        tk_report_hex("dtb_totalsize", totalsize, 8);
        if (totalsize < 0x28 || totalsize > 0x1000000)
            return tk_fail_tree;
        tk_report_hex("dtb_crc", tk_crc32(table, p, totalsize), 8);
        return 0;
    }
    tk_report_text("dtb", "none");
    if (tk_le32(p + 4) == atag_core) {
        tk_report_text("atags", "core");
        /* Walk a few tags for the memory tag: size word (in words), tag, data. */
        const volatile uint8_t *tag = p;
        for (int i = 0; i < 16; i++) {
            uint32_t words = tk_le32(tag);
            uint32_t kind = tk_le32(tag + 4);
            if (words < 2 || words > 64)
                break;
            if (kind == atag_mem) {
                tk_report_hex("atag_mem_size", tk_le32(tag + 8), 8);
                tk_report_hex("atag_mem_start", tk_le32(tag + 12), 8);
            }
            tag += words * 4;
        }
    }
    return 0;
}

/*
 * The 16 KiB below the run address, read as the flat section map that the boot image builds
 * at (K - 16 KiB) rounded down to 16 KiB. A plain window map has entry i = i << 20 | 0xC12
 * outside the 256 MiB window that starts at the map address rounded down to 256 KiB, and
 * i << 20 | bits inside it; entries that differ from that are listed (the image also makes the
 * MiB of its own code cacheable).
 */
static void report_section_map(const uint32_t table[256], uint32_t run)
{
    if (run < map_size)
        return;
    uint32_t map = (run - map_size) & ~(uint32_t)(map_size - 1);
    const volatile uint32_t *entry = (const volatile uint32_t *)(uintptr_t)map;
    uint32_t window_start = map & ~(uint32_t)0x3FFFF;
    uint32_t window_index = window_start >> 20;
    uint32_t window_end_index = window_index + 256;   /* may pass 4096: then it wraps */
    uint32_t inside_bits = entry[window_index] & 0xFFFFF;

    tk_report_hex("map_addr", map, 8);
    tk_report_hex("map_crc", tk_crc32(table, (const volatile uint8_t *)entry, map_size), 8);
    tk_report_hex("map_e0", entry[0], 8);
    tk_report_hex("map_ews", entry[window_index], 8);

    struct tk_line l;
    tk_line_start(&l, "map_odd");
    uint32_t odd = 0;
    for (uint32_t i = 0; i < map_entries; i++) {
        int in_window = window_end_index <= map_entries
                            ? (i >= window_index && i < window_end_index)
                            : 0;   /* a window that wraps past 4 GiB is empty */
        uint32_t expected = i << 20 | (in_window ? inside_bits : 0xC12);
        if (entry[i] != expected) {
            if (odd < map_odd_shown) {
                if (odd)
                    tk_line_text(&l, ",");
                tk_line_hex(&l, i, 3);
                tk_line_text(&l, ":");
                tk_line_hex(&l, entry[i], 8);
            }
            odd++;
        }
    }
    if (odd == 0)
        tk_line_text(&l, "-");
    tk_line_end(&l);
    tk_report_hex("map_odd_count", odd, 4);
}

/*
 * The cache levels an ARMv7 processor describes (CTR in the ARMv7 format): CLIDR, and CCSIDR of
 * every data or unified level, so that a test can work out how many set/way operations a
 * whole-cache clean takes. CSSELR is left at level 1 data.
 */
static void report_cache_levels(void)
{
    uint32_t ctr, clidr;
    __asm__ volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(ctr));             /* CTR */
    if ((ctr >> 29) != 4)
        return;
    __asm__ volatile("mrc p15, 1, %0, c0, c0, 1" : "=r"(clidr));           /* CLIDR */
    tk_report_hex("clidr", clidr, 8);
    for (uint32_t level = 0; level < 7; level++) {
        uint32_t type = (clidr >> (level * 3)) & 7, ccsidr;
        if (type < 2)
            continue;
        __asm__ volatile("mcr p15, 2, %0, c0, c0, 0" : : "r"(level << 1));  /* CSSELR */
        __asm__ volatile("mcr p15, 0, %0, c7, c5, 4" : : "r"(0));           /* ISB */
        __asm__ volatile("mrc p15, 1, %0, c0, c0, 0" : "=r"(ccsidr));       /* CCSIDR */
        struct tk_line l;
        tk_line_start(&l, "ccsidr");
        tk_line_hex(&l, level + 1, 1);
        tk_line_char(&l, ':');
        tk_line_hex(&l, ccsidr, 8);
        tk_line_end(&l);
    }
    __asm__ volatile("mcr p15, 2, %0, c0, c0, 0" : : "r"(0));              /* CSSELR */
}

void tk_report(const struct tk_entry_facts *facts)
{
    uint32_t table[256];
    uint32_t failed = 0;
    uint32_t mode = facts->cpsr & 0x1F;

    crc32_make_table(table);
    tk_report_text("begin", "tarvo-test-kernel");
    tk_report_hex("r0", facts->r0, 8);
    tk_report_hex("r1", facts->r1, 8);
    tk_report_hex("r2", facts->r2, 8);
    tk_report_hex("cpsr", facts->cpsr, 8);
    tk_report_hex("mode", mode, 2);
    tk_report_hex("sctlr", facts->sctlr, 8);
    tk_report_hex("midr", facts->midr, 8);
    if (facts->flags & tk_flag_cpuid_scheme) {
        uint32_t id_mmfr0;
        __asm__ volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(id_mmfr0));   /* ID_MMFR0 */
        tk_report_hex("id_pfr1", facts->id_pfr1, 8);
        tk_report_hex("id_mmfr0", id_mmfr0, 8);
    }
    if (facts->flags & tk_flag_hyp) {
        tk_report_hex("hsctlr", facts->hsctlr, 8);
        tk_report_hex("hvbar", facts->hvbar, 8);
    }
    if (facts->flags & tk_flag_generic_timer) {
        tk_report_hex("cntvct_hi", facts->cntvct_hi, 8);
        tk_report_hex("cntvct_lo", facts->cntvct_lo, 8);
        tk_report_hex("cntfrq", facts->cntfrq, 8);
    }
    tk_report_hex("run", facts->run, 8);

    uint32_t length = (uint32_t)(__tk_end - tk_entry);
    uint32_t crc = tk_crc32(table, tk_entry, length);
    uint32_t sealed = tk_crc32(table, tk_entry, (uint32_t)(tk_seal - tk_entry));
    tk_report_hex("len", length, 8);
    tk_report_hex("crc", crc, 8);
    tk_report_hex("crc_body", sealed, 8);
    if (sealed != tk_le32(tk_seal))
        failed |= tk_fail_body;
    tk_report_text("seal", (failed & tk_fail_body) ? "bad" : "ok");

    failed |= report_boot_arguments(table, facts->r2);
    report_section_map(table, facts->run);
    if (facts->flags & tk_flag_cpuid_scheme)
        report_cache_levels();
    failed |= tk_report_uefi(table, facts->r2, facts->run);

    if (facts->r0 != 0)
        failed |= tk_fail_r0;
    if (facts->sctlr & 1)
        failed |= tk_fail_mmu;
    if (facts->sctlr & 4)
        failed |= tk_fail_dcache;
    if (mode != mode_svc && mode != mode_hyp)
        failed |= tk_fail_mode;
    if (mode == mode_hyp && (facts->hsctlr & 5))
        failed |= tk_fail_hyp_mmu;
    if (facts->run & 0x7FFF)
        failed |= tk_fail_run_address;

    tk_report_hex("status", failed, 2);
    tk_report_text("end", "tarvo-test-kernel");

#ifdef TK_HOLD
    /* The hold variant stays here so that the machine can be inspected after the boot. */
    for (;;)
        ;
#else
    uint32_t block[2] = {adp_stopped_application_exit, failed};
    for (;;)
        tk_semihost(semihost_exit_extended, block);
#endif
}

#pragma GCC visibility pop
