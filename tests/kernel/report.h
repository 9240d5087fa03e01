/*
 * What the test kernel's entry (entry.S) records before it touches anything, and the report
 * routine that turns it into lines of text for the boot tests.
 *
 * Every line goes out through ARM semihosting as "TK key=value\n"; numbers are lower-case hex
 * without a prefix, fixed width for register values. The boot tests (tests/boot/) parse these
 * lines; keep the keys stable.
 */
#ifndef TARVO_TEST_KERNEL_REPORT_H
#define TARVO_TEST_KERNEL_REPORT_H

#include <stdint.h>

#pragma GCC visibility push(hidden)

/* Filled by entry.S; the offsets are fixed there. */
struct tk_entry_facts {
    uint32_t r0, r1, r2;
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr, hvbar;       /* HYP mode only, else 0 */
    uint32_t run;                 /* run address of the kernel's first byte */
    uint32_t midr;
    uint32_t id_pfr1;             /* 0 unless the CPUID scheme is present */
    uint32_t cntvct_lo, cntvct_hi;
    uint32_t cntfrq;
    uint32_t flags;
};

enum {
    tk_flag_cpuid_scheme = 1,
    tk_flag_generic_timer = 2,
    tk_flag_hyp = 4,
};

/* Self checks; the kernel's exit status is the OR of the failed ones (0: all passed). */
enum {
    tk_fail_r0 = 0x01,          /* r0 was not 0 */
    tk_fail_body = 0x02,        /* the file's CRC32 does not match its seal */
    tk_fail_mmu = 0x04,         /* SCTLR.M set at entry */
    tk_fail_dcache = 0x08,      /* SCTLR.C set at entry */
    tk_fail_mode = 0x10,        /* neither supervisor nor HYP mode */
    tk_fail_hyp_mmu = 0x20,     /* HYP mode with HSCTLR.M or HSCTLR.C set */
    tk_fail_run_address = 0x40, /* run address not a multiple of 32 KiB */
    tk_fail_tree = 0x80,        /* device-tree magic with an impossible totalsize */
};

_Static_assert(sizeof(struct tk_entry_facts) == 0x38, "entry.S fixes the record layout");

__attribute__((noreturn)) void tk_report(const struct tk_entry_facts *facts);
uint32_t tk_semihost(uint32_t op, const void *arg);

/* One "TK key=value" line being assembled (report.c); text past the buffer is dropped. */
struct tk_line {
    char text[1200];
    uint32_t used;
};

void tk_line_start(struct tk_line *l, const char *key);
void tk_line_char(struct tk_line *l, char c);
void tk_line_text(struct tk_line *l, const char *s);
void tk_line_hex(struct tk_line *l, uint32_t v, int digits);
void tk_line_end(struct tk_line *l);
void tk_report_hex(const char *key, uint32_t v, int digits);
void tk_report_text(const char *key, const char *v);
void tk_zero(void *p, uint32_t n);
/* CRC32 (IEEE 802.3, reflected) of n bytes with the table of crc32_make_table. */
uint32_t tk_crc32(const uint32_t table[256], const volatile uint8_t *p, uint32_t n);
/* Big- and little-endian 32-bit fields at any address. */
uint32_t tk_be32(const volatile uint8_t *p);
uint32_t tk_le32(const volatile uint8_t *p);

/* What a UEFI boot handed over through the tree at tree_address (report_uefi.c): "/chosen",
   reservations, the initial RAM disk, the memory map, the configuration tables. Returns the
   failure bits of a malformed tree, else 0; prints nothing for something that is no tree. */
uint32_t tk_report_uefi(const uint32_t table[256], uint32_t tree_address, uint32_t run);

#pragma GCC visibility pop

#endif
