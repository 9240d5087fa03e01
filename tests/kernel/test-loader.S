/*
 * Entry of the test loader: a tiny bare-metal program that QEMU starts as its -kernel in
 * place of a real boot loader, so that a boot test can enter the boot image in ways that no
 * installed loader does (through uefi_reentry with the UEFI hand-over registers, at offset 0
 * with alignment checking on, with a device tree that QEMU did not rewrite, with SCTLR bits of
 * a processor's reset value that QEMU lacks and exception vectors that catch any exception),
 * or to call one routine of the image and report its return.
 *
 * The file begins with a branch over its parameter block (test-loader.c: struct tl_params at
 * offset 0x20), which the boot tests patch in a copy of the file before each run. The image
 * itself is placed by QEMU's generic loader device (-device loader,file=...,force-raw=on).
 *
 * Mode and MMU: entered by QEMU's boot stub (or, placed by the generic loader, straight from
 * reset) in supervisor mode (HYP with virtualization=on), MMU off; enters the image in the
 * same mode.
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

/*
 * uint32_t tl_sctlr_set(uint32_t bits)
 * SCTLR |= bits (the MMU is off), then a prefetch flush. Out: r0 = SCTLR read back, so that
 * the caller sees which bits the processor keeps. Clobbers: r0, r1.
 */
	.section .text.tl_sctlr_set, "ax", %progbits
	.global	tl_sctlr_set
	.hidden	tl_sctlr_set
	.type	tl_sctlr_set, %function
tl_sctlr_set:
	mrc	p15, 0, r1, c1, c0, 0		@ SCTLR
	orr	r1, r1, r0
	mcr	p15, 0, r1, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 4		@ prefetch flush
	mrc	p15, 0, r0, c1, c0, 0
	mov	pc, lr
	.size	tl_sctlr_set, . - tl_sctlr_set

/*
 * void tl_install_low_vectors(void)
 * Writes an exception vector table at address 0 (the low vectors: SCTLR.V = 0): slot i is
 * "ldr pc, [pc, #24]", which takes the word at 0x20 + 4 i, the run address of the loader's
 * stub i. Every exception the image takes (or a jump to 0) then ends in tl_trap, which
 * reports it and ends the run, instead of landing in whatever lies at the vectors.
 * The caches are off (the loader runs before anything turns them on).
 * In: nothing. Out: nothing. Clobbers: r0-r3. Stack: none.
 */
	.section .text.tl_vectors, "ax", %progbits
	.global	tl_install_low_vectors
	.hidden	tl_install_low_vectors
	.type	tl_install_low_vectors, %function
tl_install_low_vectors:
	mov	r0, #0				@ vector base
	ldr	r1, .Lldr_pc_pc_24		@ ldr pc, [pc, #24]
	adr	r2, tl_vector_stubs
1:	str	r1, [r0]
	str	r2, [r0, #0x20]			@ the slot's target
	add	r0, r0, #4
	add	r2, r2, #(tl_vector_stub_1 - tl_vector_stubs)
	cmp	r0, #0x20
	bne	1b
	mov	pc, lr
	.balign	4
.Lldr_pc_pc_24:
	.word	0xE59FF018
	.size	tl_install_low_vectors, . - tl_install_low_vectors

/* Stub i: r0 = i (0 reset, 1 undefined, 2 SVC, 3 prefetch abort, 4 data abort, 5 unused,
 * 6 IRQ, 7 FIQ), then tl_trap. */
	.type	tl_vector_stubs, %function
tl_vector_stubs:
	mov	r0, #0
	b	tl_trap
tl_vector_stub_1:
	.irp	n, 1, 2, 3, 4, 5, 6, 7
	mov	r0, #\n
	b	tl_trap
	.endr
	.size	tl_vector_stubs, . - tl_vector_stubs

/*
 * tl_trap: r0 = vector number; lr, SPSR and CPSR of the exception mode as the exception left
 * them. Takes the loader's stack (the loader is done with it) and reports through
 * tl_exception, which ends the run.
 */
	.type	tl_trap, %function
tl_trap:
	mov	r1, lr
	mrs	r2, spsr
	mrs	r3, cpsr
	ldr	r12, .Ltrap_stack_offset
.Ltrap_stack_pc:
	add	sp, pc, r12
	bl	tl_exception			@ does not return
2:	b	2b
	.balign	4
.Ltrap_stack_offset:
	.word	__tl_stack_top - (.Ltrap_stack_pc + 8)
	.size	tl_trap, . - tl_trap

/*
 * uint32_t tl_call(uint32_t r0, uint32_t r1, uint32_t r4, uint32_t entry)
 * Calls entry as a routine of the image's register interface: r0, r1 as given, r4 = the
 * third argument, lr = the return address. Out: r0 = r4 as the routine left it (the routine
 * must keep r4, r5, r7, r8 and sp). Clobbers: r1-r3, r12 (r4-r11 are restored).
 */
	.section .text.tl_call, "ax", %progbits
	.global	tl_call
	.hidden	tl_call
	.type	tl_call, %function
tl_call:
	stmfd	sp!, {r4-r11, lr}
	mov	r4, r2
	mov	lr, pc				@ ARMv4 has no blx: lr = the instruction after next
	mov	pc, r3
	mov	r0, r4
	ldmfd	sp!, {r4-r11, pc}
	.size	tl_call, . - tl_call

/* uint32_t tk_semihost(uint32_t op, const void *arg): as in entry.S. */
	.section .text.tk_semihost, "ax", %progbits
	.global	tk_semihost
	.hidden	tk_semihost
	.type	tk_semihost, %function
tk_semihost:
	svc	0x123456
	mov	pc, lr				@ ARMv4 has no bx
	.size	tk_semihost, . - tk_semihost
