/*
 * The test loader's body (entry in test-loader.S): reads its parameter block, works out the
 * registers to hand over, reports them as "TL key=value" lines on the semihosting console and
 * enters the boot image.
 *
 * The parameter block sits at offset 0x20 of the file; the boot tests write it into a copy of
 * the file before a run (tests/boot/harness.py: test_loader_with). Register values are either
 * given in the block or taken from what QEMU passed the loader (flags).
 */
#include <stdint.h>

#pragma GCC visibility push(hidden)

uint32_t tk_semihost(uint32_t op, const void *arg);
__attribute__((noreturn)) void tl_jump(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t entry,
                                       uint32_t align_check);

struct tl_params {
    uint32_t magic;     /* "TLPB" */
    uint32_t entry;     /* where to branch: image address + entry offset */
    uint32_t r0, r1, r2;
    uint32_t flags;
    uint32_t reserved[2];
};
_Static_assert(sizeof(struct tl_params) == 0x20, "the boot tests write this block");

enum {
    tl_magic = 0x42504C54,              /* the bytes "TLPB" */
    tl_r1_from_loader_r1 = 0x01,        /* r1 = the r1 QEMU gave the loader */
    tl_r1_from_loader_r2 = 0x02,        /* r1 = the device tree QEMU gave the loader */
    tl_r2_from_loader_r2 = 0x04,        /* r2 = the device tree QEMU gave the loader */
    tl_r2_tree_size_of_r1 = 0x08,       /* r2 = totalsize of the device tree at r1 */
    tl_alignment_check = 0x10,          /* SCTLR.A = 1 before the jump */
};

__attribute__((section(".tl_params"), used)) const volatile struct tl_params tl_params = {
    tl_magic, 0, 0, 0, 0, 0, {0, 0}};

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
    tk_semihost(0x04, text);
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
    tl_jump(r0, r1, r2, tl_params.entry, flags & tl_alignment_check);
}

#pragma GCC visibility pop
