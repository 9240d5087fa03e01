/*
 * The test loader's body (entry in test-loader.S): reads its parameter block, works out the
 * registers to hand over, reports them as "TL key=value" lines on the semihosting console and
 * enters the boot image.
 *
 * The parameter block sits at offset 0x20 of the file; the boot tests write it into a copy of
 * the file before a run (tests/boot/harness.py: test_loader_with). Register values are either
 * given in the block or taken from what QEMU passed the loader (flags).
 *
 * Besides entering the image, the block can ask for:
 *   - SCTLR bits set before anything else (sctlr_set), for processors whose reset value QEMU
 *     does not model;
 *   - exception vectors at address 0 (tl_low_vectors) that report an exception as
 *     "TL exception=N" and end QEMU with status 0x70 | N, so that a boot which takes an
 *     exception fails instead of running on from whatever lies at the vectors;
 *   - a call instead of a jump (tl_call_entry): entry is called as a routine of the image with
 *     r0, r1 and r4 = the block's r2; on its return the loader reports "TL call_returned" and
 *     r4 as the routine left it, and ends QEMU with status 0.
 */
#include <stdint.h>

#pragma GCC visibility push(hidden)

uint32_t tk_semihost(uint32_t op, const void *arg);
__attribute__((noreturn)) void tl_jump(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t entry,
                                       uint32_t align_check);
uint32_t tl_sctlr_set(uint32_t bits);
void tl_install_low_vectors(void);
uint32_t tl_call(uint32_t r0, uint32_t r1, uint32_t r4, uint32_t entry);
__attribute__((noreturn)) void tl_exception(uint32_t vector, uint32_t lr, uint32_t spsr,
                                            uint32_t cpsr);

struct tl_params {
    uint32_t magic;     /* "TLPB" */
    uint32_t entry;     /* where to branch: image address + entry offset */
    uint32_t r0, r1, r2;
    uint32_t flags;
    uint32_t sctlr_set; /* SCTLR bits set first, as a processor's reset value has them */
    uint32_t reserved;
};
_Static_assert(sizeof(struct tl_params) == 0x20, "the boot tests write this block");

enum {
    tl_magic = 0x42504C54,              /* the bytes "TLPB" */
    tl_r1_from_loader_r1 = 0x01,        /* r1 = the r1 QEMU gave the loader */
    tl_r1_from_loader_r2 = 0x02,        /* r1 = the device tree QEMU gave the loader */
    tl_r2_from_loader_r2 = 0x04,        /* r2 = the device tree QEMU gave the loader */
    tl_r2_tree_size_of_r1 = 0x08,       /* r2 = totalsize of the device tree at r1 */
    tl_alignment_check = 0x10,          /* SCTLR.A = 1 before the jump */
    tl_low_vectors = 0x20,              /* exception vectors at 0 that report and end the run */
    tl_call_entry = 0x40,               /* call entry with r0, r1 and r4 = r2, report, end */
};

enum {
    semihost_write0 = 0x04,
    semihost_exit_extended = 0x20,
    adp_stopped_application_exit = 0x20026,
    tl_status_call_returned = 0x00,
    tl_status_exception = 0x70,         /* OR the vector number */
};

__attribute__((section(".tl_params"), used)) const volatile struct tl_params tl_params = {
    tl_magic, 0, 0, 0, 0, 0, 0, 0};

static void say(const char *key, uint32_t v)
{
    char text[40];
    uint32_t n = 0;
    text[n++] = 'T';
    text[n++] = 'L';
    text[n++] = ' ';
    while (*key)
        text[n++] = *key++;
    text[n++] = '=';
    for (int shift = 28; shift >= 0; shift -= 4)
        text[n++] = "0123456789abcdef"[(v >> shift) & 0xF];
    text[n++] = '\n';
    text[n] = 0;
    tk_semihost(semihost_write0, text);
}

static __attribute__((noreturn)) void tl_exit(uint32_t status)
{
    uint32_t block[2] = {adp_stopped_application_exit, status};
    for (;;)
        tk_semihost(semihost_exit_extended, block);
}

/* Entered from the vectors that tl_install_low_vectors wrote: the image took an exception
 * (or jumped to 0). Nothing in a boot does either, so the run ends here with a status that no
 * kernel report gives. */
void tl_exception(uint32_t vector, uint32_t lr, uint32_t spsr, uint32_t cpsr)
{
    say("exception", vector);
    say("exception_lr", lr);
    say("exception_spsr", spsr);
    say("exception_mode", cpsr & 0x1F);
    tl_exit(tl_status_exception | vector);
}

static uint32_t read_be32(uint32_t address)
{
    const volatile uint8_t *p = (const volatile uint8_t *)(uintptr_t)address;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

__attribute__((noreturn)) void tl_main(uint32_t qemu_r0, uint32_t qemu_r1, uint32_t qemu_r2,
                                       uint32_t cpsr)
{
    (void)qemu_r0;
    uint32_t flags = tl_params.flags;
    /* First of all: the processor's SCTLR as its reset value has it, where QEMU's differs. */
    uint32_t sctlr = tl_params.sctlr_set ? tl_sctlr_set(tl_params.sctlr_set) : 0;
    if (flags & tl_low_vectors)
        tl_install_low_vectors();
    uint32_t r0 = tl_params.r0, r1 = tl_params.r1, r2 = tl_params.r2;
    if (flags & tl_r1_from_loader_r1)
        r1 = qemu_r1;
    if (flags & tl_r1_from_loader_r2)
        r1 = qemu_r2;
    if (flags & tl_r2_from_loader_r2)
        r2 = qemu_r2;
    if (flags & tl_r2_tree_size_of_r1)
        r2 = read_be32(r1 + 4);
    say("magic", tl_params.magic);
    say("mode", cpsr & 0x1F);
    say("entry", tl_params.entry);
    say("r0", r0);
    say("r1", r1);
    say("r2", r2);
    say("align_check", (flags & tl_alignment_check) ? 1 : 0);
    if (tl_params.sctlr_set)
        say("sctlr", sctlr);       /* as read back: the bits the processor kept */
    if (flags & tl_low_vectors)
        say("low_vectors", 1);
    if (flags & tl_call_entry) {
        uint32_t midr, ctr;
        __asm__ volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));      /* MIDR */
        __asm__ volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(ctr));       /* CTR */
        say("midr", midr);
        say("ctr", ctr);
        if ((midr & 0x000F0000) == 0x000F0000) {      /* ID registers of the CPUID scheme */
            uint32_t id_mmfr1;
            __asm__ volatile("mrc p15, 0, %0, c0, c1, 5" : "=r"(id_mmfr1));
            say("id_mmfr1", id_mmfr1);
        }
        uint32_t r4_after = tl_call(r0, r1, r2, tl_params.entry);
        say("call_returned", 1);
        say("call_r4", r4_after);
        tl_exit(tl_status_call_returned);
    }
    tl_jump(r0, r1, r2, tl_params.entry, flags & tl_alignment_check);
}

#pragma GCC visibility pop
