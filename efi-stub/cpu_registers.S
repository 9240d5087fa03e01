/*
 * The EFI stub's register reads (cpu_registers.h): the CPSR, SCTLR, HSCTLR and ID_MMFR0, each
 * a leaf routine of the AAPCS that returns the register in r0. The stub runs only on ARMv7
 * (it refuses a CPU without LPAE before it relies on anything else), so the routines are
 * assembled for ARMv7-A; HSCTLR needs the virtualisation extensions and may be read in HYP
 * mode only, which the caller checks in the CPSR first.
 *
 * The symbols are hidden: the stub reaches them PC-relative, before any address fix-up.
 */

	.syntax	unified
	.arm

#include "asm_macros.inc"
#include "cp15.inc"

	.section .text.efi_stub_registers, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * uint32_t read_cpsr(void)
 * In:       lr = return address (A32 or Thumb caller).
 * Out:      r0 = CPSR.
 * Clobbers: r0.
 * Stack:    none.
 * State:    any mode, MMU on or off.
 * ---------------------------------------------------------------------------------------
 */
func read_cpsr, armv7-a
	.hidden	read_cpsr
	mrs	r0, cpsr
	bx	lr
endfunc read_cpsr

/*
 * ---------------------------------------------------------------------------------------
 * uint32_t read_sctlr(void)
 * In:       lr = return address.
 * Out:      r0 = SCTLR (the PL1 system control register).
 * Clobbers: r0.
 * Stack:    none.
 * State:    any privileged mode (in HYP mode this reads the non-secure PL1 copy).
 * ---------------------------------------------------------------------------------------
 */
func read_sctlr, armv7-a
	.hidden	read_sctlr
	cp15_read_sctlr r0
	bx	lr
endfunc read_sctlr

/*
 * ---------------------------------------------------------------------------------------
 * uint32_t read_hsctlr(void)
 * In:       lr = return address.
 * Out:      r0 = HSCTLR (the HYP system control register).
 * Clobbers: r0.
 * Stack:    none.
 * State:    HYP mode only (undefined in every other mode).
 * ---------------------------------------------------------------------------------------
 */
func read_hsctlr, armv7-a, virt
	.hidden	read_hsctlr
	cp15_read_hsctlr r0
	bx	lr
endfunc read_hsctlr

/*
 * ---------------------------------------------------------------------------------------
 * uint32_t read_id_mmfr0(void)
 * In:       lr = return address.
 * Out:      r0 = ID_MMFR0 (memory model feature register 0; bits 3:0 are the VMSA support).
 * Clobbers: r0.
 * Stack:    none.
 * State:    any privileged mode, ARMv7.
 * ---------------------------------------------------------------------------------------
 */
func read_id_mmfr0, armv7-a
	.hidden	read_id_mmfr0
	cp15_read_id_mmfr0 r0
	bx	lr
endfunc read_id_mmfr0
