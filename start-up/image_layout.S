/*
 * The image's layout constants (image_layout.h) as the link and the linked ELF carry them:
 * absolute symbols that the linker script computes the stack top, the heap end and the
 * address table's bound from, and two name lists (NUL-terminated names, one after the other)
 * in sections that take no room in the image file. The host tools and tests read all of them
 * from the ELF instead of keeping copies of their own.
 */

	.syntax unified

#include "image_layout.h"

	.global	__image_kernel_load_offset
	.set	__image_kernel_load_offset, IMAGE_KERNEL_LOAD_OFFSET
	.global	__image_stack_size
	.set	__image_stack_size, IMAGE_STACK_SIZE
	.global	__image_heap_size
	.set	__image_heap_size, IMAGE_HEAP_SIZE
	.global	__image_flat_map_size
	.set	__image_flat_map_size, IMAGE_FLAT_MAP_SIZE
	.global	__image_address_table_slots
	.set	__image_address_table_slots, IMAGE_ADDRESS_TABLE_SLOT_COUNT

#define IMAGE_LAYOUT_NAME(name) .asciz #name;
#define IMAGE_LAYOUT_ONE(name) + 1

	.if	(0 IMAGE_ADDRESS_TABLE_SLOTS(IMAGE_LAYOUT_ONE)) != IMAGE_ADDRESS_TABLE_SLOT_COUNT
	.error	"IMAGE_ADDRESS_TABLE_SLOT_COUNT is not the number of IMAGE_ADDRESS_TABLE_SLOTS"
	.endif

	.section .image_layout.address_table, "", %progbits
	.global	image_layout_names			/* pulled into the link by image.ld */
image_layout_names:
	IMAGE_ADDRESS_TABLE_SLOTS(IMAGE_LAYOUT_NAME)

	.section .image_layout.armv7_only, "", %progbits
	IMAGE_ARMV7_ONLY_ROUTINES(IMAGE_LAYOUT_NAME)
