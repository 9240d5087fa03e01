/*
 * The image's layout constants, in one place: the kernel load offset, the sizes of the
 * start-up stack, the decompressor heap and the flat section map, the symbols that may own a
 * slot of the address table, and the routines that only ARMv7 processors reach.
 *
 * Read by the start-up assembly and the C++ through this header; by the linker script through
 * the absolute symbols that image_layout.S defines from it; and by the host tools and tests
 * from the linked ELF (those symbols, and the name lists that image_layout.S puts into the
 * sections .image_layout.address_table and .image_layout.armv7_only). Numbers and names only:
 * the file is valid C, C++, assembly (through the C preprocessor) and nothing else.
 */
#ifndef TARVO_START_UP_IMAGE_LAYOUT_H
#define TARVO_START_UP_IMAGE_LAYOUT_H

/* K = RAM base + this: where the kernel runs. */
#define IMAGE_KERNEL_LOAD_OFFSET 0x8000

/* The start-up stack, from the end of the zero-initialised data up to the stack top. */
#define IMAGE_STACK_SIZE 0x1000

/* The decompressor heap, directly above the stack top. */
#define IMAGE_HEAP_SIZE 0x10000

/* The flat section map (4096 section descriptors), 16 KiB aligned, below K. */
#define IMAGE_FLAT_MAP_SIZE 0x4000

/*
 * The symbols that may own a slot of the address table (the GOT), in no particular order (the
 * linker chooses the slot order). The device-tree library's stack guard, __stack_chk_guard,
 * has one more slot of its own and is not listed here.
 */
/* The name lists are laid out by hand. */
/* clang-format off */
#define IMAGE_ADDRESS_TABLE_SLOTS(X) \
    X(payload_end) X(heap_cursor) X(payload_start) X(live_block_count) X(crc32_table) \
    X(heap_end) X(halt_with_message) X(kernel_output_address) X(machine_number) X(heap_start)
#define IMAGE_ADDRESS_TABLE_SLOT_COUNT 10

/*
 * The start-up routines that only ARMv7 processors reach (the UEFI re-entry, HYP mode, the
 * CPU-type table's ARMv7 row; the EFI stub's code is ARMv7-only as a whole): an ARMv4 build
 * may hold instructions that ARMv4 lacks inside them.
 * hyp_handler_install is not one of them: every processor runs its mode test.
 */
#define IMAGE_ARMV7_ONLY_ROUTINES(X) \
    X(uefi_reentry) X(clean_dcache_to_poc_v7) \
    X(hyp_call_dispatch) X(hyp_call_set_hvbar) X(hyp_call_continue_at) X(hyp_mmu_off_then_jump) \
    X(enable_caches_v7) X(disable_caches_v7) X(clean_caches_v7)
/* clang-format on */

#endif /* TARVO_START_UP_IMAGE_LAYOUT_H */
