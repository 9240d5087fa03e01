/*
 * Entry of the test loader: a tiny bare-metal program that QEMU starts as its -kernel in
 * place of a real boot loader, so that a boot test can enter the boot image in ways that no
 * installed loader does (through uefi_reentry with the UEFI hand-over registers, at offset 0
 * with alignment checking on, with a device tree that QEMU did not rewrite).
 *
 * The file begins with a branch over its parameter block (test-loader.c: struct tl_params at
 * offset 0x20), which the boot tests patch in a copy of the file before each run. The image
 * itself is placed by QEMU's generic loader device (-device loader,file=...,force-raw=on).
 *
 * Mode and MMU: entered by QEMU's boot stub in supervisor mode (HYP with virtualization=on),
 * MMU off; enters the image in the same mode.
 */

	.syntax unified
	.arm
	.arch	armv4				@ runs on every CPU model of the boot tests

	.section .text.tl_entry, "ax", %progbits
	.global	tl_entry
	.hidden	tl_entry
	.type	tl_entry, %function
/*
 * void tl_entry(uint32_t r0, uint32_t r1, uint32_t r2)
 * In: r1 = machine number and r2 = device tree, as QEMU's boot stub passes them.
 * Out: does not return. Stack: sets its own.
 */
tl_entry:
	b	tl_start			@ over the parameter block (offset 0x20, 32 bytes)
	.size	tl_entry, . - tl_entry

	.section .text.tl_start, "ax", %progbits
	.type	tl_start, %function
tl_start:
	ldr	r3, .Lstack_offset
.Lstack_pc:
	add	sp, pc, r3
	mrs	r3, cpsr
	bl	tl_main				@ (r0, r1, r2, cpsr); does not return
2:	b	2b
	.balign	4
.Lstack_offset:
	.word	__tl_stack_top - (.Lstack_pc + 8)
	.size	tl_start, . - tl_start

/*
 * void tl_jump(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t entry, uint32_t align_check)
 * Sets SCTLR.A when align_check is not 0 (SCTLR is written, with the MMU still off), then
 * branches to entry with r0, r1, r2. Does not return.
 */
	.section .text.tl_jump, "ax", %progbits
	.global	tl_jump
	.hidden	tl_jump
	.type	tl_jump, %function
tl_jump:
	ldr	r12, [sp]			@ align_check, the fifth argument
	cmp	r12, #0
	beq	1f
	mrc	p15, 0, r12, c1, c0, 0		@ SCTLR
	orr	r12, r12, #2			@ A: alignment fault checking
	mcr	p15, 0, r12, c1, c0, 0
	mcr	p15, 0, r12, c7, c5, 4		@ prefetch flush
1:	mov	pc, r3
	.size	tl_jump, . - tl_jump

/* uint32_t tk_semihost(uint32_t op, const void *arg): as in entry.S. */
	.section .text.tk_semihost, "ax", %progbits
	.global	tk_semihost
	.hidden	tk_semihost
	.type	tk_semihost, %function
tk_semihost:
	svc	0x123456
	mov	pc, lr				@ ARMv4 has no bx
	.size	tk_semihost, . - tk_semihost
