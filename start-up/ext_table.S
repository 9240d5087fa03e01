/*
 * The extension table: a tagged table of words directly after the code that tells a boot
 * loader where the payload size word is, how much zero-initialised memory the kernel needs
 * beyond its own image, the kernel load offset and the decompressor heap size. The header word
 * at offset 0x38 names its offset (image.ld: __ext_table_start).
 *
 * Nothing in the image reads the table: the start-up code takes the load offset and the heap
 * size from the same names (image_layout.h).
 *
 * The kernel's BSS size is an input of the build: tools/build-image passes it to the link as
 * --defsym=__kernel_bss_size=N (0 when not given).
 */

	.syntax unified

#include "image_layout.h"

	.equ	ext_entry_words,	6		@ this word, the tag and four values
	.equ	kernel_load_offset,	IMAGE_KERNEL_LOAD_OFFSET		@ kernel run address above RAM start
	.equ	decompressor_heap_size,	IMAGE_HEAP_SIZE		@ 64 KiB

	.section .ext_table, "a", %progbits
	.balign	4
	.global	image_ext_table
	.hidden	image_ext_table
	.type	image_ext_table, %object
image_ext_table:
	.long	ext_entry_words			@ 0: entry length in words
	.ascii	"KLSZ"				@ 1: tag, 0x5A534C4B
	.long	payload_end - 4			@ 2: offset of the payload size word
	.long	__kernel_bss_size		@ 3: kernel zero-initialised data size
	.long	kernel_load_offset		@ 4
	.long	decompressor_heap_size		@ 5
	.long	0				@ 6: end of the table
	.size	image_ext_table, . - image_ext_table

	.if	(. - image_ext_table) != 0x1C
	.error	"the extension table is seven words"
	.endif
