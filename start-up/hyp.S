/*
 * The HYP-mode handler: when a boot loader enters the image in HYP mode, the start-up code
 * works in supervisor mode and comes back to HYP mode only to enter the kernel. This file
 * prepares the HYP registers, installs a minimal HYP vector table and serves the two
 * hypervisor calls (HVC #0 from supervisor mode) that the start-up code makes:
 *
 *	r0 = 0	set HVBAR to r1 (a multiple of 32); returns r0 = 0
 *	r0 = 1	continue at r1 in HYP mode; does not return (r0 is still 1 there)
 *	other	returns r0 = 0x0BADCA11, changes nothing
 *
 * Nothing here uses a stack or memory besides its own code. The routines run on processors
 * with the virtualisation extensions only, except the mode test at the top of
 * hyp_handler_install, which every processor runs and which uses ARMv4 instructions only.
 */

	.syntax	unified
	.arm

#include "asm_macros.inc"
#include "cp15.inc"

	.equ	hyp_op_set_hvbar,	0
	.equ	hyp_op_continue_at,	1
	.equ	hyp_call_error,		0x0BADCA11

	.equ	sctlr_cp15ben,		1 << 5
	.equ	sctlr_bits_7_8,		3 << 7		@ B (ARMv6 and earlier) and SW
	.equ	sctlr_wxn_uwxn,		3 << 19
	.equ	hdcr_hpmn_mask,		0x1F
	.equ	id_pfr1_gic_sysreg,	0xF0000000	@ GIC CPU interface system registers
	.equ	icc_hsre_sre_enable,	0x9		@ bit 0 SRE, bit 3 Enable
	.equ	icc_hsre_sre,		0x1

	.section .text.hyp_handler, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * void hyp_handler_install(void)
 * Install the HYP-mode handler when running in HYP mode; elsewhere do nothing.
 * In:       nothing (lr = return address).
 * Out:      HYP mode: HVBAR = hyp_handler_vectors; HCR, HCPTR, HSTR, HSCTLR = 0; HDCR keeps
 *           only HPMN; SCTLR.CP15BEN set, bits 7, 8, 19, 20 clear; VPIDR = MIDR,
 *           VMPIDR = MPIDR; the GIC system-register interface enabled for HYP when present.
 *           Returns in the mode it was called in.
 * Clobbers: r4 always, r7 in HYP mode, the flags. r0-r3, r5, r6, r8-r12 are kept.
 * Stack:    none.
 * State:    any mode, MMU off (boot entry) or HYP MMU off (UEFI re-entry).
 * ---------------------------------------------------------------------------------------
 */
func hyp_handler_install, armv7-a, virt
	mrs	r4, cpsr			@ ARMv4 instructions up to the return:
	and	r4, r4, #psr_mode_mask		@ every processor runs them
	cmp	r4, #psr_mode_hyp
	movne	pc, lr				@ not HYP: nothing to do

	adr	r7, hyp_handler_vectors
	cp15_write_hvbar r7

	mov	r7, #0				@ no traps to HYP; HYP MMU and caches off
	cp15_write_hcr r7
	cp15_write_hcptr r7
	cp15_write_hstr r7
	cp15_write_hsctlr r7

	cp15_read_hdcr r7			@ keep HPMN, clear every trap and enable bit
	and	r7, r7, #hdcr_hpmn_mask
	cp15_write_hdcr r7

	cp15_read_sctlr r7			@ PL1 system control
	orr	r7, r7, #sctlr_cp15ben
	bic	r7, r7, #sctlr_bits_7_8
	bic	r7, r7, #sctlr_wxn_uwxn
	cp15_write_sctlr r7

	cp15_read_midr r7			@ PL1 sees the real IDs
	cp15_write_vpidr r7
	cp15_read_mpidr r7
	cp15_write_vmpidr r7

	cp15_read_id_pfr1 r7
	tst	r7, #id_pfr1_gic_sysreg
	beq	1f				@ no GIC system registers
	cp15_read_icc_hsre r7
	orr	r7, r7, #icc_hsre_sre_enable
	cp15_write_icc_hsre r7
	isb
	cp15_read_icc_hsre r7
	tst	r7, #icc_hsre_sre		@ did SRE stick?
	movne	r7, #0
	beq	1f
	cp15_write_ich_hcr r7
1:	ret_lr
endfunc hyp_handler_install

/*
 * ---------------------------------------------------------------------------------------
 * hyp_handler_vectors: HYP vector table of the handler (HVBAR target, 32-byte aligned).
 * Offset 0x14, the HYP trap (HVC from a non-HYP mode), goes to hyp_call_dispatch; every other
 * vector stops the processor in a branch to itself. The hyp call error code follows the table.
 * ---------------------------------------------------------------------------------------
 */
	.balignl 32, arm_hint_nop
	.global	hyp_handler_vectors
	.type	hyp_handler_vectors, %object
hyp_handler_vectors:
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	.				@ 0x08 HVC taken from HYP mode
	b	.				@ 0x0C prefetch abort
	b	.				@ 0x10 data abort
	b	hyp_call_dispatch		@ 0x14 HYP trap: HVC from supervisor mode
	b	.				@ 0x18 IRQ
	b	.				@ 0x1C FIQ
	.size	hyp_handler_vectors, . - hyp_handler_vectors
hyp_call_error_word:
	.word	hyp_call_error

	.if	hyp_call_error_word - hyp_handler_vectors != 0x20
	.error	"hyp_handler_vectors must be eight words followed by the error code"
	.endif

/*
 * ---------------------------------------------------------------------------------------
 * hyp_call_dispatch: serve a hypervisor call made with HVC #0 from a non-HYP mode.
 * In:       r0 = operation, r1 = its argument; ELR_hyp/SPSR_hyp = the caller's return state.
 * Out:      op 0: HVBAR = r1, r0 = 0, ERET to the caller.
 *           op 1: branch to r1 in HYP mode, r0 = 1; no exception return.
 *           other: r0 = 0x0BADCA11, ERET to the caller.
 * Clobbers: r0 and the flags only.
 * Stack:    none.
 * State:    HYP mode, entered only through offset 0x14 of hyp_handler_vectors.
 * ---------------------------------------------------------------------------------------
 */
func hyp_call_dispatch, armv7-a, virt
	cmp	r0, #hyp_op_set_hvbar
	beq	1f
	cmp	r0, #hyp_op_continue_at
	bxeq	r1				@ continue at r1, staying in HYP mode
	ldr	r0, hyp_call_error_word		@ unknown operation
	eret
1:	cp15_write_hvbar r1
	mov	r0, #0
	eret
endfunc hyp_call_dispatch

/*
 * ---------------------------------------------------------------------------------------
 * void hyp_call_set_hvbar(uint32_t vector_base)
 * Move the HYP vector base through the handler (operation 0).
 * In:       r0 = new HVBAR, a multiple of 32.
 * Out:      r0 = 0, r1 = the new base.
 * Clobbers: r0, r1.
 * Stack:    none.
 * State:    supervisor mode with the handler installed, MMU any. From HYP mode the HVC goes
 *           to offset 0x08 of whatever table HVBAR names (the leave path relies on that).
 * ---------------------------------------------------------------------------------------
 */
func hyp_call_set_hvbar, armv7-a, virt
	mov	r1, r0
	mov	r0, #hyp_op_set_hvbar
	hvc	#0
	ret_lr
endfunc hyp_call_set_hvbar

/*
 * ---------------------------------------------------------------------------------------
 * [[noreturn]] void hyp_call_continue_at(void *address)
 * Continue at an address in HYP mode (operation 1).
 * In:       r0 = address to continue at (A32).
 * Out:      does not return; the target runs in HYP mode with r0 = 1, r1 = the address.
 * Clobbers: r0, r1.
 * Stack:    none.
 * State:    supervisor mode with the handler installed.
 * ---------------------------------------------------------------------------------------
 */
func hyp_call_continue_at, armv7-a, virt
	mov	r1, r0
	mov	r0, #hyp_op_continue_at
	hvc	#0
	b	.				@ not reached
endfunc hyp_call_continue_at
