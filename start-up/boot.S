/*
 * boot_entry: the start-up code that a boot loader reaches through the start stub at offset 0.
 *
 * It brings the processor to supervisor mode (remembering the entry mode, so that a HYP entry
 * gets the kernel entered in HYP mode), chooses the kernel run address K from its own address
 * and the boot loader's device tree, turns the caches on (or defers that), copies itself above
 * the end of the unpacked kernel when the kernel would overwrite it, fixes up the address
 * table, clears the zero-initialised data, unpacks the kernel, cleans and turns off the caches
 * and enters the kernel.
 *
 * Placement (relied on by the self-copy and by the UEFI re-entry):
 *   - boot_entry is the first code of .text, at 0x1000 (section .text.boot_entry, first);
 *   - everything that runs only before the join point lies below it; everything that runs or
 *     is read after it (steps 12-18, the leave path, their constants) lies above it, so the
 *     unpacked kernel may overwrite the lower part;
 *   - the self-copy moves [restart point rounded down to 32, end of the file) and nothing else.
 *
 * Register plan, from the mode change to the kernel entry:
 *   r4  K, the kernel run address; bit 0 = deferred-cache flag (caches not yet on)
 *   r5  start of the copy source during the self-copy; 0 at the join point
 *   r6  run address of the end of the file; during the self-copy, the distance moved
 *   r7  machine number (the boot loader's r1)
 *   r8  boot-argument address (the boot loader's r2: ATAGs or a device tree)
 *   r9  the entry CPSR until the entry mode record is written, then the decoded length
 *   r10 the no-copy bound, then the copy destination
 *   sp  top of the start-up stack before every call that may use a stack
 * The entry mode record is SPSR_svc: the whole CPSR found at entry.
 *
 * The run addresses of the stack top, the end of the file, the payload size word and the
 * deferred-cache bound come from program-counter-relative words; the only link addresses are
 * the five link-address constants read at the join point.
 */

	.syntax	unified
	.arm

#include "asm_macros.inc"
#include "cp15.inc"
#include "image_layout.h"

	.equ	kernel_load_offset,	IMAGE_KERNEL_LOAD_OFFSET		@ K = RAM base + 0x8000
	.equ	heap_size,		IMAGE_HEAP_SIZE		@ decompressor heap above the stack top
	.equ	flat_map_room,		IMAGE_FLAT_MAP_SIZE		@ flat section map below K
	.equ	deferred_cache_bound,	0x103FF8	@ 1 MiB + 16 KiB - 8, above the BSS end
	.equ	ram_guess_mask,		0xF8000000	@ 128 MiB boundary below the code
	.equ	copy_margin,		0x900		@ copy lands 2049..2304 bytes above the kernel
	.equ	copy_dest_align,	0xFF		@ ... on a 256-byte boundary
	.equ	copy_chunk_mask,	31		@ 32 bytes per ldmdb/stmdb step
	.equ	deferred_cache_flag,	1
	.equ	semihosting_enter_svc,	0x17		@ ARM semihosting request: enter SVC
	.equ	semihosting_svc_number,	0x123456	@ ARM-state semihosting call

	.section .text.boot_entry, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * [[noreturn]] void boot_entry(void)
 * Boot-loader road from the start stub to the kernel entry.
 * In:       r1 = machine number, r2 = boot-argument address (device tree or ATAGs); r0 is
 *           ignored. Any processor mode, ARM state, MMU off; the image at a multiple of 32.
 * Out:      does not return. The kernel runs at K with r0 = 0, r1 = machine number,
 *           r2 = boot-argument address, in supervisor mode (IRQ/FIQ masked) or, when entered
 *           in HYP mode, in HYP mode through the hand-over vectors; MMU and D-cache off.
 * Clobbers: everything.
 * Stack:    its own, 4 KiB below __stack_top (set at steps 7 and 9; also at step 15).
 * State:    any mode at entry; supervisor mode from step 6 to the leave path.
 * Calls:    hyp_handler_install, guard_slot_use_running_guard, resolve_ram_base,
 *           guard_slot_exchange, cache_op_enable, hyp_call_set_hvbar,
 *           cache_op_clean_range, unpack_kernel, cache_op_disable, jump_to_kernel.
 * Extra:    libfdt (called by resolve_ram_base before the address table is fixed up) reads
 *           the stack-protector guard through its address-table slot, which still holds a
 *           link address then. Around that call guard_slot_use_running_guard points the slot
 *           at the running copy of the guard and guard_slot_exchange gives it its link value
 *           back, so the fix-up at the join point adds the relocation delta to it exactly
 *           once (start-up/guard_slot.S; the EFI stub does the same around its whole run).
 * ---------------------------------------------------------------------------------------
 */
func boot_entry
kernel		.req	r4
copy_source	.req	r5
file_end	.req	r6
moved		.req	r6
machine		.req	r7
boot_args	.req	r8
entry_psr	.req	r9
payload_size	.req	r9
copy_pointer	.req	r6
no_copy_bound	.req	r10
copy_dest	.req	r10

	mrs	entry_psr, cpsr			@ 1. entry CPSR
	bl	hyp_handler_install		@ 2. HYP only; changes r4, r7 alone
	mov	machine, r1			@ 3.
	mov	boot_args, r2

	mrs	r0, cpsr			@ 4. User mode (bits 1:0 both 0)?
	tst	r0, #3
	bne	1f
	mov	r0, #semihosting_enter_svc	@    ask the semihosting host for SVC
	svc	#semihosting_svc_number		@    (nothing checks the outcome)
1:
	switch_to_svc r0, r1			@ 5. SVC, IRQ/FIQ (and from HYP: aborts) masked

	msr	spsr_cxsf, entry_psr		@ 6. the entry mode record

	load_run_address r0, .Lstack_top_7	@ 7. stack, then the kernel run address
	mov	sp, r0
	bl	guard_slot_use_running_guard	@    guard slot -> running guard, for libfdt
	mov	r10, r0				@    the slot's link value
	mov	r0, pc
	and	r0, r0, #ram_guess_mask		@    guess = pc AND 0xF8000000
	mov	r1, boot_args
	bl	resolve_ram_base		@    (AAPCS: keeps r4-r11, sp)
	mov	r9, r0
	mov	r0, r10
	bl	guard_slot_exchange		@    slot back to its link value
	add	kernel, r9, #kernel_load_offset

	mov	r0, pc				@ 8. cache decision: P < K < BSS end + bound?
	cmp	r0, kernel
	bhs	.Lcaches_now			@    K <= P: at once
	load_run_address r1, .Ldeferred_bound
	cmp	kernel, r1
	orrlo	kernel, kernel, #deferred_cache_flag
	blo	.Lrestart			@    deferred until after the BSS clear
.Lcaches_now:
	bl	cache_op_enable

/* Restart point: the self-copy starts here (rounded down to 32) and runs steps 9, 10 again. */
.Lrestart:
	load_run_address r0, .Lstack_top_9	@ 9.
	mov	sp, r0
	load_run_address file_end, .Lfile_end_9
	load_run_address r1, .Lsize_word_9
	read_size_word payload_size, r1, r2	@    decoded length of the payload
	mov	copy_source, #0

	bic	r0, kernel, #deferred_cache_flag @ 10. no-copy tests, r0 = K
	add	no_copy_bound, sp, #(heap_size + flat_map_room)
	cmp	r0, no_copy_bound
	bhs	boot_join			@    K >= heap end + 16 KiB
	add	r0, r0, payload_size
	load_run_address r1, .Ljoin_10
	cmp	r0, r1
	bls	boot_join			@    K + length <= join point

	bic	copy_dest, kernel, #deferred_cache_flag	@ 11.1 D
	add	copy_dest, copy_dest, payload_size
	add	copy_dest, copy_dest, #copy_margin
	bic	copy_dest, copy_dest, #copy_dest_align
	adr	copy_source, .Lrestart		@ 11.2 S
	bic	copy_source, copy_source, #copy_chunk_mask

	mrs	r0, spsr			@ 11.3 HYP entry: HVBAR -> the copy's vectors
	and	r0, r0, #psr_mode_mask
	cmp	r0, #psr_mode_hyp
	bne	2f
	load_run_address r0, .Lhyp_handler_vectors_11
	sub	r0, r0, copy_source
	add	r0, r0, copy_dest
	bl	hyp_call_set_hvbar		@    changes r0, r1
2:
	sub	copy_pointer, file_end, copy_source	@ 11.4 length, rounded up to 32
	add	copy_pointer, copy_pointer, #copy_chunk_mask
	bic	copy_pointer, copy_pointer, #copy_chunk_mask
	add	copy_dest, copy_dest, copy_pointer	@    destination end
	add	copy_pointer, copy_pointer, copy_source	@    source end
3:	ldmdb	copy_pointer!, {r0-r3, r9, r11, r12, lr}	@ top down, 32 bytes a step
	stmdb	copy_dest!, {r0-r3, r9, r11, r12, lr}
	cmp	copy_pointer, copy_source
	bhi	3b				@    until the source start; copy_dest = D again

	sub	moved, copy_dest, copy_source	@ 11.5 distance moved

	add	sp, sp, moved			@ 11.6 clean (D, the copy's stack top); sp holds
	mov	r0, copy_dest			@      the copy's stack top across the call, as
	mov	r1, sp				@      the cache routines may change r6 and r10
	bl	cache_op_clean_range
	load_run_address r0, .Lstack_top_11
	sub	moved, sp, r0

	adr	r0, .Lrestart			@ 11.7 into the copy, at the restart point
	add	pc, r0, moved

/* Offsets of the steps before the join point (below it: not needed after a copy). */
	pc_offset_word .Lstack_top_7, __stack_top
	pc_offset_word .Ldeferred_bound, __bss_end, deferred_cache_bound
	pc_offset_word .Lstack_top_9, __stack_top
	pc_offset_word .Lfile_end_9, __data_end
	pc_offset_word .Lsize_word_9, payload_end, -4
	pc_offset_word .Ljoin_10, boot_join
	pc_offset_word .Lhyp_handler_vectors_11, hyp_handler_vectors
	pc_offset_word .Lstack_top_11, __stack_top

/*
 * Join point: everything from here on runs after a self-copy too, and is entered by
 * uefi_reentry with r4 = K (flag set or clear), r5 = 0, r7 = machine number, r8 = boot
 * arguments, sp = stack top and the entry mode record in the current mode's SPSR.
 */
	.global	boot_join
	.type	boot_join, %function
boot_join:
	adr	r0, .Llink_constants		@ 12. address-table fix-up
	ldmia	r0, {r1, r2, r3, r9, r10}	@    own link address, BSS start, BSS end,
						@    table start, table end
	subs	r0, r0, r1			@    delta = run - link
	beq	5f				@    run at the link address: as linked
	add	r2, r2, r0
	add	r3, r3, r0
	add	r9, r9, r0
	add	r10, r10, r0
4:	cmp	r9, r10				@    every table word += delta
	ldrlo	r1, [r9]
	addlo	r1, r1, r0
	strlo	r1, [r9], #4
	blo	4b

5:	mov	r0, #0				@ 13. clear the BSS
6:	cmp	r2, r3
	strlo	r0, [r2], #4
	blo	6b

	tst	kernel, #deferred_cache_flag	@ 14. deferred caches on now
	beq	7f
	bic	kernel, kernel, #deferred_cache_flag
	bl	cache_op_enable
7:
	load_run_address r1, .Lstack_top_15	@ 15. unpack_kernel(K, stack top,
	mov	sp, r1				@     stack top + 64 KiB, machine)
	add	r2, r1, #heap_size
	mov	r0, kernel
	mov	r3, machine
	bl	unpack_kernel

	load_run_address r1, .Lsize_word_16	@ 16. clean over [K, K + length)
	read_size_word r2, r1, r3
	mov	r0, kernel
	add	r1, kernel, r2
	bl	cache_op_clean_range

	bl	cache_op_disable		@ 17.

/* 18. Leave path: the entry mode record decides how the kernel is entered. */
	mrs	r0, spsr
	and	r0, r0, #psr_mode_mask
	cmp	r0, #psr_mode_hyp
	bne	jump_to_kernel			@ not HYP: enter in this mode
	load_run_address r0, .Lhyp_handover_vectors_18
	bl	hyp_call_set_hvbar		@ from SVC: through the handler; still in HYP
						@ (UEFI, HYP MMU on): taken at handover + 0x08
	.arch	armv7-a				@ reached only when entered in HYP mode
	.arch_extension virt
	hvc	#0				@ HYP trap: handover + 0x14, jump_to_kernel
	.arch	armv5te
	b	.				@ never reached

.Llink_constants:				@ link addresses; the only ones in this code
	.word	.Llink_constants
	.word	__bss_start
	.word	__bss_end
	.word	__got_start
	.word	__got_end
	pc_offset_word .Lstack_top_15, __stack_top
	pc_offset_word .Lsize_word_16, payload_end, -4
	pc_offset_word .Lhyp_handover_vectors_18, hyp_handover_vectors
boot_entry_end:
	.size	boot_join, boot_entry_end - boot_join

/* Size budget after the join point: see the matching check at the end of the clean routines
   in cache.S (the copy lands at least 0x801 bytes above boot_join). */
	.if	(boot_entry_end - boot_join) > 0x180
	.error	"boot_entry after the join point exceeds 0x180 bytes"
	.endif

	.unreq	kernel
	.unreq	copy_source
	.unreq	file_end
	.unreq	moved
	.unreq	machine
	.unreq	boot_args
	.unreq	entry_psr
	.unreq	payload_size
	.unreq	copy_pointer
	.unreq	no_copy_bound
	.unreq	copy_dest
endfunc boot_entry
