/* Link of the test loader: position-independent, linked at 0, parameter block at 0x20. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(tl_entry)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.tl_entry))
        . = 0x20;
        KEEP(*(.tl_params))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    __tl_end = .;
    .data : { *(.data .data.*) }
    .got : { *(.got .got.*) }
    .bss (NOLOAD) : ALIGN(8) {
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        . += 0x1000;
        __tl_stack_top = .;
    }
    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note* .ARM.attributes) }
}

ASSERT(tl_entry == 0, "tl_entry must be the first byte of the file")
ASSERT(tl_params == 0x20, "the parameter block is at offset 0x20")
ASSERT(SIZEOF(.data) == 0, "the test loader holds no initialised writable data")
ASSERT(SIZEOF(.got) == 0, "the test loader reaches nothing through a GOT")
