/*
 * Entry of the test kernel: the first bytes of its file, entered at its run address by the
 * boot image (or directly by a loader) with r0, r1, r2 as the kernel entry registers.
 *
 * Before anything else touches them it records what it was handed: r0, r1, r2, the CPSR,
 * the PL1 system control register, in HYP mode HSCTLR and HVBAR, its own run address, the
 * main ID register and, on processors with the generic timer, the virtual count and the
 * counter frequency. Then it sets a stack of its own in the zero-initialised room after the
 * file (kernel.ld) and calls tk_report (report.c) with the record; tk_report never returns.
 *
 * The code is position-independent: everything is reached relative to the program counter.
 * It is ARMv4 code (so that it runs on every CPU model the boot tests try); the CP15 reads that
 * exist only on newer processors are guarded by the ID registers, and the HYP registers are
 * read only in HYP mode.
 *
 * Mode and MMU: any privileged mode, MMU off (as the image leaves it); no exception is taken.
 */

	.syntax unified
	.arm
	.arch	armv4				@ runs on every CPU model of the boot tests

/* Offsets in struct tk_entry_facts (report.h). */
	.equ	facts_r0,	0x00
	.equ	facts_r1,	0x04
	.equ	facts_r2,	0x08
	.equ	facts_cpsr,	0x0C
	.equ	facts_sctlr,	0x10
	.equ	facts_hsctlr,	0x14
	.equ	facts_hvbar,	0x18
	.equ	facts_run,	0x1C
	.equ	facts_midr,	0x20
	.equ	facts_id_pfr1,	0x24
	.equ	facts_cntvct_lo, 0x28
	.equ	facts_cntvct_hi, 0x2C
	.equ	facts_cntfrq,	0x30
	.equ	facts_flags,	0x34
	.equ	facts_size,	0x38

	.equ	flag_cpuid_scheme,	1		@ MIDR architecture field is 0xF
	.equ	flag_generic_timer,	2		@ ID_PFR1[19:16] != 0
	.equ	flag_hyp,		4		@ entered in HYP mode

	.equ	mode_mask,	0x1F
	.equ	mode_hyp,	0x1A

	.section .text.tk_entry, "ax", %progbits
	.global	tk_entry
	.hidden	tk_entry
	.type	tk_entry, %function
/*
 * void tk_entry(uint32_t r0, uint32_t r1, uint32_t r2)
 * In:       r0, r1, r2 as the loader or the boot image set them; MMU off.
 * Out:      does not return.
 * Clobbers: everything.
 * Stack:    sets its own (__tk_stack_top).
 */
tk_entry:
	mov	r4, r0				@ keep the entry registers first
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	mov	r9, #0				@ CNTVCT low
	mov	r10, #0				@ CNTVCT high
	mov	r11, #0				@ CNTFRQ
	mov	r12, #0				@ flags
	mrc	p15, 0, r8, c0, c0, 0		@ MIDR
	and	r0, r8, #0x000F0000
	cmp	r0, #0x000F0000			@ ID registers of the CPUID scheme?
	movne	r3, #0
	bne	1f
	orr	r12, r12, #flag_cpuid_scheme
	mrc	p15, 0, r3, c0, c1, 1		@ ID_PFR1
	tst	r3, #0x000F0000			@ generic timer present?
	beq	1f
	orr	r12, r12, #flag_generic_timer
	.arch	armv7-a
	mrrc	p15, 1, r9, r10, c14		@ CNTVCT
	.arch	armv4
	mrc	p15, 0, r11, c14, c0, 0		@ CNTFRQ
1:
	ldr	r0, .Lstack_offset
.Lstack_pc:
	add	sp, pc, r0			@ sp = __tk_stack_top
	sub	sp, sp, #facts_size
	str	r4, [sp, #facts_r0]
	str	r5, [sp, #facts_r1]
	str	r6, [sp, #facts_r2]
	str	r7, [sp, #facts_cpsr]
	str	r8, [sp, #facts_midr]
	str	r3, [sp, #facts_id_pfr1]
	str	r9, [sp, #facts_cntvct_lo]
	str	r10, [sp, #facts_cntvct_hi]
	str	r11, [sp, #facts_cntfrq]
	adr	r0, tk_entry
	str	r0, [sp, #facts_run]
	mrc	p15, 0, r0, c1, c0, 0		@ SCTLR
	str	r0, [sp, #facts_sctlr]
	mov	r0, #0
	mov	r1, #0
	and	r2, r7, #mode_mask
	cmp	r2, #mode_hyp
	bne	2f
	orr	r12, r12, #flag_hyp
	mrc	p15, 4, r0, c1, c0, 0		@ HSCTLR
	mrc	p15, 4, r1, c12, c0, 0		@ HVBAR
2:
	str	r0, [sp, #facts_hsctlr]
	str	r1, [sp, #facts_hvbar]
	str	r12, [sp, #facts_flags]
	mov	r0, sp
	bl	tk_report
3:	b	3b				@ tk_report does not return

	.balign	4
.Lstack_offset:
	.word	__tk_stack_top - (.Lstack_pc + 8)
	.size	tk_entry, . - tk_entry

/*
 * void tk_semihost(uint32_t op, const void *arg) -> uint32_t
 * The ARM semihosting call (SVC 0x123456 in ARM state). QEMU serves it with -semihosting in
 * supervisor and in HYP mode without taking the exception.
 * In: r0 = operation, r1 = argument. Out: r0 = result. Clobbers: r0.
 */
	.section .text.tk_semihost, "ax", %progbits
	.global	tk_semihost
	.hidden	tk_semihost
	.type	tk_semihost, %function
tk_semihost:
	svc	0x123456
	mov	pc, lr				@ ARMv4 has no bx
	.size	tk_semihost, . - tk_semihost

/*
 * The kernel's body: realistic A32 code (the loadable images of two Debian armel libraries),
 * so that one wrong byte of the unpacked kernel changes the CRC32 that tk_report computes.
 * The reporter-only variant links an empty body (TK_NO_BODY).
 */
	.section .tk_body, "a", %progbits
#ifndef TK_NO_BODY
	.incbin	"tk_body.bin"
#endif

/*
 * The seal: a word that tests/kernel/finish-program sets after the link to the CRC32 of every
 * byte before it, so that the kernel can check its whole file by itself.
 */
	.section .tk_seal, "a", %progbits
	.balign	4
	.global	tk_seal
	.hidden	tk_seal
tk_seal:
	.word	0
