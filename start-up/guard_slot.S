/*
 * The stack-protector guard's address-table slot while the address table still holds link
 * addresses.
 *
 * The device-tree library is compiled with the stack protector and reads __stack_chk_guard
 * through its own address-table (GOT) slot. Two roads call the library before the start-up
 * code fixes the table up at the join point of boot_entry: boot_entry itself (the RAM base
 * resolution) and the whole EFI stub. Both point the slot at the running copy of the guard
 * for the time of those calls and give it its link value back afterwards, so that the fix-up
 * adds the relocation delta to it exactly once:
 *
 *	link = guard_slot_use_running_guard();	@ before the first library call
 *	...					@ the library reads the running guard
 *	guard_slot_exchange(link);		@ before the join point is reached
 *
 * The slot's place comes from the linker symbol __guard_got_slot (image.ld), which the
 * builder checks to name the guard's slot.
 */

	.syntax	unified
	.arm

#include "asm_macros.inc"

	.section .text.guard_slot, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * uintptr_t guard_slot_use_running_guard(void)
 * uintptr_t guard_slot_exchange(uintptr_t value)
 * Store a value in the stack guard's address-table slot; return what the slot held. The
 * first door stores the run address of __stack_chk_guard.
 * In:       r0 = value (guard_slot_exchange only); lr = return address.
 * Out:      r0 = the slot's previous content; the slot holds the new value.
 * Clobbers: r1, r2 (AAPCS: callers from C++ keep r4-r11).
 * Stack:    none.
 * State:    any mode, MMU on or off, caches on or off, ARM state (ARMv4 instructions only:
 *           boot_entry runs it on every processor); before the address-table fix-up.
 * ---------------------------------------------------------------------------------------
 */
func guard_slot_use_running_guard
	load_run_address r0, .Lrunning_guard
	b	guard_slot_exchange
endfunc guard_slot_use_running_guard

func guard_slot_exchange
	load_run_address r1, .Lguard_slot
	ldr	r2, [r1]			@ what the slot held
	str	r0, [r1]
	mov	r0, r2
	ret_lr					@ ARM callers only (the EFI stub is A32 too)
endfunc guard_slot_exchange

	pc_offset_word .Lrunning_guard, __stack_chk_guard
	pc_offset_word .Lguard_slot, __guard_got_slot
