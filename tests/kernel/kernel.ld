/*
 * Link of the test kernel: one position-independent blob linked at 0 and run anywhere.
 * File order: entry code first (the kernel's first byte is tk_entry), the rest of the code,
 * read-only data, the body, the seal word; then, beyond the file, the zero-initialised room
 * with the 64 KiB stack. No initialised writable data and no address table may appear: the
 * kernel is never relocated, so every pointer it holds must come from the program counter.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(tk_entry)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.tk_entry))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .tk_body : { KEEP(*(.tk_body)) }
    .tk_seal : ALIGN(4) { KEEP(*(.tk_seal)) }
    __tk_end = .;

    .data : { *(.data .data.*) }
    .got : { *(.got .got.*) }
    .bss (NOLOAD) : ALIGN(8) {
        __tk_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        . += 0x10000;
        __tk_stack_top = .;
    }
    __tk_bss_end = .;

    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note* .ARM.attributes) }
}

ASSERT(tk_entry == 0, "tk_entry must be the first byte of the file")
ASSERT(SIZEOF(.data) == 0, "the test kernel holds no initialised writable data")
ASSERT(SIZEOF(.got) == 0, "the test kernel reaches nothing through a GOT")
ASSERT(tk_seal == __tk_end - 4, "the seal is the last word of the file")
