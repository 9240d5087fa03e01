/*
 * Linker script of the boot image.
 *
 * The image is linked at address 0 and runs wherever it is placed: every address below is at
 * the same time a file offset, a PE relative virtual address and a link address. File map:
 *
 *   0x0000          .head   start stub, image header words, PE/COFF headers (header.S),
 *                           zero bytes up to 0x1000
 *   0x1000          .text   boot_entry first, then the cache stretch unbroken, then all
 *                           other code; the extension table (ext_table.S) directly after the
 *                           code; read-only data; the payload (the .xz stream and its 4-byte
 *                           size word, unaligned, directly after the read-only data); zero
 *                           bytes up to the next 4 KiB boundary
 *   __text_end      .data   the address table (the GOT, __got_start .. __got_end) first, then
 *                           initialised data, zero bytes up to a multiple of 0x200
 *   __data_end              end of the file
 *
 * and beyond the file, at run time:
 *
 *   __bss_start = __data_end .. __bss_end (8-aligned)   zero-initialised data
 *   __bss_end .. __stack_top (4 KiB)                   start-up stack, grows down
 *   __stack_top .. __heap_end_link (64 KiB)            decompressor heap
 *
 * (The sizes are __image_stack_size and __image_heap_size: image_layout.h.)
 *
 * The PE headers take their sizes from the symbols defined here; .data's virtual size
 * (__data_virtual_size) covers the BSS, the stack and the heap (see header.S).
 *
 * Symbols from the link command line (tools/build-image):
 *   __kernel_bss_size   the kernel's zero-initialised data size, for the extension table
 *   __guard_got_index   the address-table slot that holds the address of __stack_chk_guard
 *                       (the slot order is the linker's; the builder reads it from a first
 *                       link and passes it to the final one, which asserts it in range;
 *                       the builder then checks that the slot holds that address)
 *   __first_link        1 in that first link, 0 in the final one
 *
 * Every input section must be placed by a rule below: the image is linked with
 * --orphan-handling=error, so an unexpected section (writable data outside .data and .bss,
 * dynamic-linking data, static constructors, thread-local data) fails the link instead of
 * slipping into the file.
 */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_start_stub)

/* The roots of the image; pulled out of the static libraries even if nothing names them. */
EXTERN(image_start_stub image_ext_table boot_entry firmware_entry uefi_reentry)
/* The layout constants (image_layout.S): the sizes below and the name lists for the tools. */
EXTERN(image_layout_names)

PHDRS
{
    text PT_LOAD FLAGS(5);          /* R X */
    data PT_LOAD FLAGS(6);          /* R W */
}

SECTIONS
{
    __image_start = 0;

    .head 0 :
    {
        KEEP(*(.text.start_stub))
        . = 0x1000;
    } :text

    .text 0x1000 :
    {
        __text_start = .;
        /* Gaps between code sections (before the 32-byte-aligned HYP vector tables, for
           one) are filled with ARM no-ops 0xE320F000; the pattern is written big-endian. */
        FILL(0x00F020E3)
        KEEP(*(.text.boot_entry))
        __cache_stretch_start = .;
        KEEP(*(.text.cache_stretch))
        __cache_stretch_end = .;
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
        __code_end = .;

        __ext_table_start = .;
        KEEP(*(.ext_table))
        __ext_table_end = .;

        FILL(0)
        __rodata_start = .;
        *(.rodata .rodata.*)
        /* Tables of absolute addresses: nothing fixes them up at run time, so
           tools/build-image rejects any that remain in the linked image. */
        *(.data.rel.ro .data.rel.ro.*)
        __rodata_end = .;

        KEEP(*(.payload))
        . = ALIGN(0x1000);
        __text_end = .;
    } :text

    .data __text_end :
    {
        __data_start = .;
        __got_start = .;
        *(.got)
        __got_end = .;
        /* The three words that the linker reserves at _GLOBAL_OFFSET_TABLE_ for a dynamic
           loader cannot be discarded (the GOT-relative code refers to that symbol); they are
           kept here, after the address table, zero, and are not part of it. */
        __got_reserved_start = .;
        *(.got.plt) *(.igot.plt) *(.igot)
        __got_reserved_end = .;
        *(.data .data.*)
        . = ALIGN(0x200);
        __data_end = .;
    } :data

    .bss __data_end (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } :data

    __stack_top = __bss_end + __image_stack_size;
    __heap_end_link = __stack_top + __image_heap_size;

    /* Values of the PE headers. */
    __text_size = __text_end - __text_start;
    __data_raw_size = __data_end - __data_start;
    __data_virtual_size = ALIGN(__heap_end_link - __data_start, 0x200);
    __image_virtual_size = __data_start + __data_virtual_size;

    __guard_got_slot = __got_start + 4 * __guard_got_index;

    /* Sections that must stay empty: their presence would mean dynamic linking data,
       static constructors or thread-local storage, none of which the image can serve. */
    .must_be_empty (NOLOAD) :
    {
        *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash .gnu.version*)
        *(.rel.dyn .rela.dyn .rel.plt .rela.plt .rel.iplt .rela.iplt .rel.got .rela.got .plt .iplt)
        *(.init_array* .fini_array* .ctors* .dtors* .preinit_array* .init .fini)
        *(.tdata .tdata.* .tbss .tbss.*)
    }

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }

    /* The layout's name lists, for the tools that read the ELF; not part of the image file. */
    .image_layout.address_table 0 : { KEEP(*(.image_layout.address_table)) }
    .image_layout.armv7_only 0 : { KEEP(*(.image_layout.armv7_only)) }

    /* Debug information stays in the ELF (tools/build-image --elf) for debuggers. */
    .debug_abbrev       0 : { *(.debug_abbrev) }
    .debug_addr         0 : { *(.debug_addr) }
    .debug_aranges      0 : { *(.debug_aranges) }
    .debug_frame        0 : { *(.debug_frame) }
    .debug_info         0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_line         0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_line_str     0 : { *(.debug_line_str) }
    .debug_loc          0 : { *(.debug_loc) }
    .debug_loclists     0 : { *(.debug_loclists) }
    .debug_macinfo      0 : { *(.debug_macinfo) }
    .debug_macro        0 : { *(.debug_macro) }
    .debug_names        0 : { *(.debug_names) }
    .debug_pubnames     0 : { *(.debug_pubnames) }
    .debug_pubtypes     0 : { *(.debug_pubtypes) }
    .debug_ranges       0 : { *(.debug_ranges) }
    .debug_rnglists     0 : { *(.debug_rnglists) }
    .debug_str          0 : { *(.debug_str) }
    .debug_str_offsets  0 : { *(.debug_str_offsets) }

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.* .gnu.linkonce.armextab.*)
        *(.eh_frame .eh_frame_hdr .gcc_except_table*)
        *(.comment .note .note.*)
        *(.stab .stabstr .gnu.attributes)
    }
}

/* The start stub and the headers. */
ASSERT(image_start_stub == 0, "the start stub must be at offset 0")
ASSERT(SIZEOF(.head) == 0x1000, "the headers must fill exactly the first 4 KiB")

/* Order inside .text. */
ASSERT(__text_start == 0x1000, ".text must begin at 0x1000")
ASSERT(boot_entry == 0x1000, "boot_entry must be the first code, at 0x1000")
ASSERT(__cache_stretch_start <= dispatch_cache_op && dispatch_cache_op < cpu_cache_table && cpu_cache_table < cache_op_disable &&
       cache_op_disable < cache_op_clean_range && cache_op_clean_range < hyp_handover_vectors &&
       hyp_handover_vectors < jump_to_kernel && jump_to_kernel < hyp_mmu_off_then_jump &&
       hyp_mmu_off_then_jump < clean_dcache_to_poc_v7 && clean_dcache_to_poc_v7 < uefi_reentry &&
       uefi_reentry < __cache_stretch_end,
       "the cache stretch must hold dispatch_cache_op .. uefi_reentry in order, unbroken")
ASSERT(cache_clean_routines_end - boot_join <= 0x800,
       "a self-copy lands 0x801 bytes or more above boot_join and overwrites the image from there: the code the original image still runs after the copy loop (the clean routines) must lie within 0x800 bytes of boot_join")
ASSERT(hyp_handler_vectors % 32 == 0, "hyp_handler_vectors must be 32-byte aligned")
ASSERT(hyp_handover_vectors % 32 == 0, "hyp_handover_vectors must be 32-byte aligned")
ASSERT(firmware_entry % 4 == 0 && firmware_entry >= __text_start && firmware_entry < __code_end,
       "firmware_entry must be A32 code inside .text")

/* Extension table, read-only data, payload. */
ASSERT(__ext_table_start == image_ext_table, "the extension table must follow the code directly")
ASSERT(__ext_table_start % 4 == 0, "the extension table must be word-aligned")
ASSERT(__ext_table_end - __ext_table_start == 0x1C, "the extension table is seven words")
ASSERT(payload_start == __rodata_end, "the payload must follow the read-only data directly")
ASSERT(payload_end > payload_start + 4, "the payload must hold a stream and its size word")
ASSERT(__text_end == ALIGN(payload_end, 0x1000), ".text must end at the size word rounded to 4 KiB")

/* .data, the address table and the memory beyond the file. */
ASSERT(__data_start == __text_end, ".data must begin at the end of .text")
ASSERT(__got_start == __data_start, "the address table must begin .data")
/* The first of the builder's two links (__first_link = 1) lets a larger table through, so
   that the builder can name the symbols that do not belong in it. */
ASSERT(__got_end > __got_start &&
       (__first_link != 0 || __got_end - __got_start <= (__image_address_table_slots + 1) * 4),
       "the address table holds at most the layout's slots and the stack guard's")
ASSERT(__got_reserved_end - __got_reserved_start == 0 || __got_reserved_end - __got_reserved_start == 12,
       "unexpected GOT header words")
ASSERT(__guard_got_index >= 0 && __got_start + 4 * __guard_got_index < __got_end,
       "__guard_got_slot must name a slot of the address table")
ASSERT(__data_end % 0x200 == 0 && __data_end > __data_start, ".data must be padded to 0x200")
ASSERT(__bss_start == __data_end, "the BSS must begin at the end of the file")
ASSERT(__bss_end % 8 == 0, "the BSS end must be 8-byte aligned")
ASSERT(SIZEOF(.must_be_empty) == 0,
       "dynamic-linking data, static constructors or thread-local data in the image")
