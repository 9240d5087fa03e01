/*
 * The large-copy loops of lib's memcpy and memmove in the image (memory.cpp): 32 bytes per
 * step with one load-multiple and one store-multiple of eight registers. The host build
 * uses the C++ loops of memory.cpp instead.
 *
 * ARMv4 instructions only; word accesses at word-aligned addresses only.
 */

	.syntax	unified
	.arm

	.section .text.lib_copy_blocks, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * void lib_copy_blocks_forward(uint32_t *d, const uint32_t *s, size_t blocks)
 * void lib_copy_blocks_backward(uint32_t *d_end, const uint32_t *s_end, size_t blocks)
 * Copies blocks >= 1 blocks of 32 bytes between word-aligned addresses: forwards from d and
 * s (safe for overlap when d is below s), or backwards from the ends d_end and s_end
 * (safe for overlap when d is above s).
 * In:       r0 = d (or d_end), r1 = s (or s_end), r2 = blocks.
 * Out:      nothing.
 * Clobbers: r0-r3, r12, the flags.
 * Stack:    28 bytes (r4-r10).
 * State:    any mode, MMU on or off.
 * ---------------------------------------------------------------------------------------
 */
	.global	lib_copy_blocks_forward
	.hidden	lib_copy_blocks_forward
	.type	lib_copy_blocks_forward, %function
lib_copy_blocks_forward:
	push	{r4-r10}
1:	ldmia	r1!, {r3-r10}
	stmia	r0!, {r3-r10}
	subs	r2, r2, #1
	bne	1b
	pop	{r4-r10}
	mov	pc, lr
	.size	lib_copy_blocks_forward, . - lib_copy_blocks_forward

	.global	lib_copy_blocks_backward
	.hidden	lib_copy_blocks_backward
	.type	lib_copy_blocks_backward, %function
lib_copy_blocks_backward:
	push	{r4-r10}
1:	ldmdb	r1!, {r3-r10}
	stmdb	r0!, {r3-r10}
	subs	r2, r2, #1
	bne	1b
	pop	{r4-r10}
	mov	pc, lr
	.size	lib_copy_blocks_backward, . - lib_copy_blocks_backward

	.section .note.GNU-stack, "", %progbits
