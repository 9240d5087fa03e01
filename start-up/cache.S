/*
 * Cache and MMU control through the CPU-type table, the kernel entry and the UEFI re-entry.
 *
 * Three operations, each looked up by the main ID register in cpu_cache_table:
 *	cache_op_enable		turn on the I-cache, the D-cache (and write buffer) and the MMU
 *				with a flat section map, or the protection unit;
 *	cache_op_disable	turn the MMU or protection unit and the D-cache off again (the
 *				I-cache stays on);
 *	cache_op_clean_range	write back the D-cache (over [r0, r1) on ARMv7, whole caches
 *				elsewhere) and invalidate the I-cache.
 *
 * Register interface shared by all of them: r4 = kernel run address K with the deferred-cache
 * flag in bit 0 (set: the caches were never turned on, so the clean routines skip D-cache
 * work); r4, r5, r7, r8 and sp are kept; r0-r3, r6, r9-r12 and the flags may change; they
 * return through lr. No routine here uses a stack.
 *
 * Section .text.cache_stretch is one unbroken stretch, in this order: the dispatcher, the
 * table, the disable routines, the clean routines, the HYP hand-over vectors, jump_to_kernel,
 * hyp_mmu_off_then_jump, the set/way clean of the UEFI road (clean_dcache_to_poc_v7) and
 * uefi_reentry. The UEFI re-entry cleans the caches over exactly
 * that stretch, because this code runs while and after the caches are turned off. The enable
 * routines, the flat section map builder and the MMU switch-on are in .text.startup.
 */

	.syntax	unified
	.arm

#include "asm_macros.inc"
#include "cp15.inc"
#include "image_layout.h"

/* cpu_cache_table row: five words. */
	.equ	row_id_value,		0
	.equ	row_id_mask,		4
	.equ	row_enable_slot,	8
	.equ	row_disable_slot,	12
	.equ	row_clean_slot,		16
	.equ	cache_row_size,		20

/* System control register bits. */
	.equ	sctlr_m,		1 << 0		@ MMU / protection unit
	.equ	sctlr_a,		1 << 1		@ alignment fault checking
	.equ	sctlr_c,		1 << 2		@ D-cache (unified cache)
	.equ	sctlr_w,		1 << 3		@ write buffer
	.equ	sctlr_bits_4_5,		3 << 4		@ ARMv4 SBO bits (bit 5 is CP15BEN on ARMv7)
	.equ	sctlr_cp15ben,		1 << 5
	.equ	sctlr_i,		1 << 12		@ I-cache
	.equ	sctlr_rr,		1 << 14		@ round-robin replacement
	.equ	sctlr_u,		1 << 22		@ ARMv6 unaligned access model
	.equ	sctlr_tre,		1 << 28
	.equ	hsctlr_m,		1 << 0
	.equ	hsctlr_c,		1 << 2
	.equ	hsctlr_te,		1 << 30

/* Flat section map. */
	.equ	flat_map_size,		IMAGE_FLAT_MAP_SIZE		@ 4096 section descriptors
	.equ	flat_map_align_shift,	14		@ 16 KiB aligned
	.equ	window_align_shift,	18		@ cacheable window starts on 256 KiB
	.equ	window_size,		0x10000000	@ 256 MiB
	.equ	section_size,		0x100000
	.equ	section_ap_full,	0xC00		@ AP = 0b11
	.equ	section_type,		0x2
	.equ	section_xn,		0x10
	.equ	cacheable_bits_v4,	0x1E		@ section, B, C, bit 4
	.equ	cacheable_bits_v7,	0x0E		@ section, B, C; executable

	.equ	deferred_cache_flag,	1		@ bit 0 of r4

/* ====================================================================================== */
	.section .text.cache_stretch, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * void cache_op_enable(void)
 * Turn the caches (and MMU or protection unit) on for the running processor.
 * In:       r4 = K, bit 0 clear (the flat section map goes 16 KiB below it); lr.
 * Out:      as the enable routine of the matching row.
 * Clobbers: r0-r3, r6, r9-r12, flags.
 * Stack:    none.
 * State:    supervisor mode, MMU and caches off.
 * ---------------------------------------------------------------------------------------
 */
func cache_op_enable
	mov	r3, #row_enable_slot
	b	dispatch_cache_op
endfunc cache_op_enable

/*
 * ---------------------------------------------------------------------------------------
 * dispatch_cache_op: enter the slot r3 of the first cpu_cache_table row that matches MIDR.
 * In:       r3 = slot offset in the row (8 enable, 12 disable, 16 clean); lr = the front
 *           door's caller, to which the routine returns; r0, r11 = range (clean only).
 * Out:      r9 = MIDR (clean_caches_mmu_v4 relies on it); the slot's routine runs.
 * Clobbers: r1, r2, r12 and the flags before the routine's own.
 * Stack:    none.
 * State:    any privileged mode, MMU on or off.
 * ---------------------------------------------------------------------------------------
 */
func dispatch_cache_op
	cp15_read_midr r9
	adr	r12, cpu_cache_table
1:	ldmia	r12, {r1, r2}			@ id_value, id_mask
	eor	r1, r1, r9
	tst	r1, r2				@ ((id_value ^ MIDR) & id_mask) == 0 ?
	addeq	pc, r12, r3			@ yes: into the slot, lr untouched
	add	r12, r12, #cache_row_size
	b	1b				@ the last row matches every processor
endfunc dispatch_cache_op

/*
 * cache_row id_value, id_mask, enable, disable, clean
 * One row of cpu_cache_table. Each slot is one instruction: a branch to the named routine,
 * or, for `none`, a return through lr.
 */
	.macro	cache_slot routine
	.ifc	\routine, none
	ret_lr
	.else
	b	\routine
	.endif
	.endm

	.macro	cache_row id_value, id_mask, enable, disable, clean
.Lrow_start\@:
	.word	\id_value
	.word	\id_mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
	.if	(. - .Lrow_start\@) != cache_row_size
	.error	"a cpu_cache_table row must be five words"
	.endif
	.endm

/*
 * cpu_cache_table: {id_value, id_mask, enable slot, disable slot, clean slot}, first match
 * wins. Implementers: 0x41 ARM, 0x44 DEC, 0x56 Marvell, 0x66 Faraday, 0x69 Intel.
 */
	.global	cpu_cache_table
	.type	cpu_cache_table, %object
cpu_cache_table:
	@         id_value    id_mask     enable                disable                clean
	cache_row 0x41000000, 0xFF00F000, none,                 none,                  none			@  0 pre-ARM7 ID format
	cache_row 0x41007000, 0xFFF8FE00, none,                 none,                  none			@  1 ARM7 0x700-0x71F
	cache_row 0x41807200, 0xFFFFFF00, enable_caches_mmu_v4, disable_caches_mmu_v4, none			@  2 ARM720T
	cache_row 0x41007400, 0xFF00FF00, enable_caches_pu_v3,  disable_caches_pu_v3,  clean_caches_pu_v3	@  3 ARM740T
	cache_row 0x41009400, 0xFF00FF00, enable_caches_pu_v4,  disable_caches_pu_v4,  clean_caches_pu_v4	@  4 ARM940T
	cache_row 0x41069260, 0xFF0FFFF0, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_v5tej	@  5 ARM926EJ-S
	cache_row 0x00007000, 0x0000F000, none,                 none,                  none			@  6 ARM7-format IDs
	cache_row 0x4401A100, 0xFFFFFFE0, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_mmu_v4	@  7 SA-110, SA-1100
	cache_row 0x6901B110, 0xFFFFFFF0, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_mmu_v4	@  8 SA-1110
	cache_row 0x56056900, 0xFFFFFF00, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_mmu_v4	@  9 Marvell v5 0x69x
	cache_row 0x56158000, 0xFFFFF000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_v5tej	@ 10 Marvell v5 var 1 0x8xx
	cache_row 0x56050000, 0xFF0F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_v5tej	@ 11 Marvell v5
	cache_row 0x66015261, 0xFF01FFF1, enable_caches_fa526,  disable_caches_mmu_v4, clean_caches_fa526	@ 12 FA526
	cache_row 0x00020000, 0x000F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_mmu_v4	@ 13 ARMv4T
	cache_row 0x00050000, 0x000F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_mmu_v4	@ 14 ARMv5TE
	cache_row 0x00060000, 0x000F0000, enable_caches_mmu_v4, disable_caches_mmu_v4, clean_caches_v5tej	@ 15 ARMv5TEJ
	cache_row 0x0007B000, 0x000FF000, enable_caches_v6,     disable_caches_mmu_v4, clean_caches_v6	@ 16 ARMv6 0xBxx
	cache_row 0x000F0000, 0x000F0000, enable_caches_v7,     disable_caches_v7,     clean_caches_v7	@ 17 CPUID scheme
	cache_row 0x00000000, 0x00000000, none,                 none,                  none			@ 18 any: caches stay off
cpu_cache_table_end:
	.size	cpu_cache_table, . - cpu_cache_table

	.if	(cpu_cache_table_end - cpu_cache_table) != 19 * cache_row_size
	.error	"cpu_cache_table must have 19 rows"
	.endif

/*
 * ---------------------------------------------------------------------------------------
 * void cache_op_disable(void)
 * Turn the MMU or protection unit and the D-cache off; the I-cache stays as it is.
 * In:       r4 (unused by every disable routine); lr.
 * Out:      as the disable routine of the matching row.
 * Clobbers: r0-r3, r6, r9-r12, flags.
 * Stack:    none.
 * State:    supervisor mode, or HYP mode on the UEFI road (then the PL1 registers change).
 * ---------------------------------------------------------------------------------------
 */
func cache_op_disable
	mov	r3, #row_disable_slot
	b	dispatch_cache_op
endfunc cache_op_disable

/*
 * ---------------------------------------------------------------------------------------
 * Disable routines, entered only through a table slot.
 * In:       lr = return address.
 * Out:      MMU/PU, D-cache (and write buffer) off.
 * Clobbers: r0, flags.
 * Stack:    none.
 * State:    privileged mode, MMU/PU on or off.
 * ---------------------------------------------------------------------------------------
 */
local_func disable_caches_pu_v4			@ ARM940T
	cp15_read_sctlr r0
	bic	r0, r0, #(sctlr_m | sctlr_c | sctlr_w)
	cp15_write_sctlr r0
	mov	r0, #0
	cp15_dsb r0				@ drain the write buffer
	cp15_inval_dcache r0
	cp15_inval_icache r0
	ret_lr
endfunc disable_caches_pu_v4

local_func disable_caches_pu_v3			@ ARM740T
	cp15_read_sctlr r0
	bic	r0, r0, #(sctlr_m | sctlr_c | sctlr_w)
	cp15_write_sctlr r0
	mov	r0, #0
	cp15_inval_cache_v3 r0
	ret_lr
endfunc disable_caches_pu_v3

local_func disable_caches_mmu_v4		@ ARMv4 .. ARMv6 MMU parts
	cp15_read_sctlr r0
	bic	r0, r0, #(sctlr_m | sctlr_c | sctlr_w)
	cp15_write_sctlr r0
	mov	r0, #0
	cp15_inval_idcache r0
	cp15_tlbiall r0
	ret_lr
endfunc disable_caches_mmu_v4

local_func disable_caches_v7			@ CPUID-scheme parts
	cp15_read_sctlr r0
	bic	r0, r0, #(sctlr_m | sctlr_c)
	cp15_write_sctlr r0
	mov	r0, #0
	cp15_tlbiall r0
	cp15_bpiall r0
	cp15_dsb r0
	cp15_isb r0
	ret_lr
endfunc disable_caches_v7

/*
 * ---------------------------------------------------------------------------------------
 * void cache_op_clean_range(uintptr_t start, uintptr_t end)
 * Make memory and instruction fetch agree over [start, end) (most parts: whole caches).
 * In:       r0 = start, r1 = end (exclusive); r4 bit 0 = deferred-cache flag; lr.
 * Out:      the clean routine of the matching row has run; r11 = end.
 * Clobbers: r0-r3, r6, r9-r12, flags.
 * Stack:    none.
 * State:    supervisor mode (HYP mode on one UEFI path); MMU on or off.
 * ---------------------------------------------------------------------------------------
 */
func cache_op_clean_range
	mov	r11, r1				@ the dispatcher uses r1 and r2
	mov	r3, #row_clean_slot
	b	dispatch_cache_op
endfunc cache_op_clean_range

/*
 * ---------------------------------------------------------------------------------------
 * Clean routines, entered only through a table slot.
 * In:       r0 = start, r11 = end (clean_caches_v7 only); r4 bit 0 = deferred-cache flag;
 *           r9 = MIDR (left by the dispatcher); lr = return address.
 * Out:      D-cache written back and invalidated (unless the flag is set), I-cache
 *           invalidated, write buffer drained, as each routine's steps say.
 * Clobbers: r0-r3, r11, r12, flags.
 * Stack:    none.
 * State:    privileged mode, MMU/PU on or off.
 * ---------------------------------------------------------------------------------------
 */
local_func clean_caches_pu_v4			@ ARM940T: 8 segments x 64 indices
	tst	r4, #deferred_cache_flag
	movne	pc, lr
	mov	r1, #(7 << 5)			@ segment 7, counting down
1:	orr	r2, r1, #(63 << 26)		@ index 63, counting down
2:	cp15_clean_inval_dline_index r2
	subs	r2, r2, #(1 << 26)
	bcs	2b				@ until index 0 is done
	subs	r1, r1, #(1 << 5)
	bcs	1b				@ until segment 0 is done
	mov	r0, #0
	cp15_inval_icache r0
	cp15_dsb r0				@ drain the write buffer
	ret_lr
endfunc clean_caches_pu_v4

local_func clean_caches_fa526			@ Faraday FA526
	tst	r4, #deferred_cache_flag
	movne	pc, lr
	mov	r0, #0
	cp15_clean_inval_dcache r0
	cp15_inval_icache r0
	cp15_dsb r0				@ drain the write buffer
	ret_lr
endfunc clean_caches_fa526

local_func clean_caches_v6			@ ARMv6: the I-cache work is done even deferred
	mov	r0, #0
	tst	r4, #deferred_cache_flag	@ Z set: caches on, clean the D side
	beq	1f
	cp15_inval_icache r0			@ deferred: I-cache and write buffer only
	cp15_dsb r0
	ret_lr
1:	cp15_clean_inval_dcache r0
	cp15_inval_icache r0
	cp15_clean_inval_ucache_v6 r0
	cp15_dsb r0				@ drain the write buffer
	ret_lr
endfunc clean_caches_v6

local_func clean_caches_v7, armv7-a		@ CPUID-scheme parts; the range is used here only
	cp15_read_sctlr r1			@ CP15 barriers need CP15BEN
	tst	r1, #sctlr_cp15ben
	bne	1f
	orr	r1, r1, #sctlr_cp15ben
	cp15_write_sctlr r1
	isb					@ the instruction: CP15 barriers were off (ARMv6
						@ parts of this row read bit 5 as one: not reached)
1:	tst	r4, #deferred_cache_flag
	bne	4f				@ deferred: no D-cache work
	cp15_read_id_mmfr1 r1
	tst	r1, #0xF0000			@ bits 19:16: whole-cache maintenance by CP15?
	beq	2f
	mov	r1, #0
	cp15_clean_inval_dcache r1
	b	4f
2:	cp15_read_ctr r2
	mov	r2, r2, lsr #16
	and	r2, r2, #0xF			@ DminLine: log2 of the line in words
	mov	r3, #4
	mov	r3, r3, lsl r2			@ r3 = line size in bytes
	sub	r2, r3, #1
	cmp	r0, r11				@ start = end on a line boundary: no line, also
	tsteq	r0, r2				@ at 0, where end - 1 would wrap to the top line
	beq	4f
	bic	r0, r0, r2			@ first line
	sub	r11, r11, #1
	bic	r11, r11, r2			@ last line
	cmp	r0, r11
	bhi	4f				@ no line in the range
3:	cp15_dccimvac r0
	cmp	r0, r11				@ stop after the last line, even when it is the
	add	r0, r0, r3			@ top line and the address wraps to 0
	bne	3b
4:	mov	r0, #0
	cp15_dsb r0
	cp15_inval_icache r0			@ ICIALLU
	cp15_dsb r0
	cp15_isb r0
	ret_lr
endfunc clean_caches_v7

local_func clean_caches_v5tej			@ ARMv5TEJ: test, clean and invalidate
	tst	r4, #deferred_cache_flag
	movne	pc, lr
1:	cp15_test_clean_inval_dcache		@ Z set when the D-cache is clean
	bne	1b
	mov	r0, #0
	cp15_inval_icache r0
	cp15_dsb r0				@ drain the write buffer
	ret_lr
endfunc clean_caches_v5tej

local_func clean_caches_mmu_v4			@ ARMv4/v5 without clean operations: evict
	tst	r4, #deferred_cache_flag	@ the D-cache by reading our own code area
	movne	pc, lr
	mov	r1, #0x10000			@ amount to read: 64 KiB
	mov	r2, #32				@ line size
	cp15_read_ctr r3
	teq	r3, r9				@ reads as MIDR: no cache type register
	beq	1f
	mov	r12, r3, lsr #18
	and	r12, r12, #7			@ D-cache size field, bits 20:18
	mov	r1, #0x400
	mov	r1, r1, lsl r12			@ 0x400 << size
	tst	r3, #(1 << 14)
	addne	r1, r1, r1, lsr #1		@ M bit: one and a half times that
	mov	r12, r3, lsr #12
	and	r12, r12, #3			@ D-cache line length field, bits 13:12
	mov	r2, #8
	mov	r2, r2, lsl r12			@ 8 << len bytes
1:	adr	r12, clean_caches_mmu_v4
	bic	r12, r12, #63			@ own address rounded down to 64 bytes
	add	r1, r1, r12			@ end of the area read
2:	ldr	r3, [r12], r2			@ one word per line
	cmp	r12, r1
	blo	2b
	mov	r0, #0
	cp15_inval_icache r0
	cp15_inval_dcache r0
	cp15_dsb r0				@ drain the write buffer
	ret_lr
endfunc clean_caches_mmu_v4

local_func clean_caches_pu_v3			@ ARM740T: one unified cache
	tst	r4, #deferred_cache_flag
	movne	pc, lr
	mov	r0, #0
	cp15_inval_cache_v3 r0
	ret_lr
endfunc clean_caches_pu_v3
	.global	cache_clean_routines_end	@ for the link-time check in image.ld
	.hidden	cache_clean_routines_end
cache_clean_routines_end:
.Lclean_routines_end:

/*
 * A self-copy lands at least 0x801 bytes above boot_join and is made over the running image;
 * after the copy loop the original image calls cache_op_clean_range, so everything from
 * boot_join to the end of the clean routines must lie below the copy's destination.
 * boot.S keeps its part after boot_join within 0x180 bytes; with at most 28 bytes of
 * alignment before this section, this part must stay within 0x660. image.ld checks the
 * whole distance once more after the link.
 */
	.if	(.Lclean_routines_end - cache_op_enable) > 0x660
	.error	"front doors, dispatcher, table and clean routines exceed 0x660 bytes"
	.endif

/*
 * ---------------------------------------------------------------------------------------
 * hyp_handover_vectors: the HYP vector table named by HVBAR when the kernel is entered in HYP
 * mode (32-byte aligned). Offset 0x08 (HVC taken in HYP mode) turns the HYP MMU off and enters
 * the kernel; offset 0x14 (HYP trap, HVC from supervisor mode) enters the kernel; every other
 * vector stops the processor in a branch to itself.
 * ---------------------------------------------------------------------------------------
 */
	.balignl 32, arm_hint_nop
	.global	hyp_handover_vectors
	.type	hyp_handover_vectors, %object
hyp_handover_vectors:
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	hyp_mmu_off_then_jump		@ 0x08 HVC taken from HYP mode
	b	.				@ 0x0C prefetch abort
	b	.				@ 0x10 data abort
	b	jump_to_kernel			@ 0x14 HYP trap: HVC from supervisor mode
	b	.				@ 0x18 IRQ
	b	.				@ 0x1C FIQ
	.size	hyp_handover_vectors, . - hyp_handover_vectors

/*
 * ---------------------------------------------------------------------------------------
 * [[noreturn]] void jump_to_kernel(void)
 * Enter the kernel with the kernel entry registers, in the mode this runs in.
 * In:       r4 = K (bit 0 clear), r7 = machine number, r8 = boot-argument address.
 * Out:      does not return: pc = K (ARM state), r0 = 0, r1 = r7, r2 = r8.
 * Clobbers: r0-r2.
 * Stack:    none.
 * State:    supervisor mode or HYP mode (from the hand-over vectors); MMU and D-cache off.
 * ---------------------------------------------------------------------------------------
 */
func jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4				@ no BX: ARMv4 parts have none; bit 0 is clear
endfunc jump_to_kernel

/*
 * ---------------------------------------------------------------------------------------
 * [[noreturn]] void hyp_mmu_off_then_jump(void)
 * Turn the HYP MMU and D-cache off, then enter the kernel as jump_to_kernel does.
 * In:       r4, r7, r8 as for jump_to_kernel.
 * Out:      does not return; HSCTLR bits 0 and 2 clear.
 * Clobbers: r0-r2.
 * Stack:    none.
 * State:    HYP mode (offset 0x08 of the hand-over vectors), HYP MMU on, identity mapped.
 * ---------------------------------------------------------------------------------------
 */
func hyp_mmu_off_then_jump, armv7-a, virt
	cp15_read_hsctlr r0
	bic	r0, r0, #(hsctlr_m | hsctlr_c)
	cp15_write_hsctlr r0
	isb
	b	jump_to_kernel
endfunc hyp_mmu_off_then_jump

/*
 * ---------------------------------------------------------------------------------------
 * void clean_dcache_to_poc_v7(void)
 * Clean and invalidate every data and unified cache level up to the point of coherency, by
 * set/way: the levels that CLIDR lists below its LoC, innermost first; inside each level
 * every way from the highest down, inside each way every set from the highest down. The
 * UEFI road needs it because the firmware ran with the caches on: what the firmware and the
 * EFI stub wrote for the kernel (initial RAM disk, memory map, configuration tables) may sit
 * dirty in any level when the kernel starts with the caches off.
 * In:       lr.
 * Out:      data side written back to the point of coherency; CSSELR = 0 (level 1 data).
 * Clobbers: r0-r3, r6, r9-r12, flags (the register contract of the cache routines: r4, r5,
 *           r7, r8 and sp are kept).
 * Stack:    none.
 * State:    ARMv7 (CLIDR, CCSIDR, CSSELR), supervisor or HYP mode, MMU and caches on or off.
 * ---------------------------------------------------------------------------------------
 */
func clean_dcache_to_poc_v7, armv7-a
clidr		.req	r0
set		.req	r1
line_shift	.req	r2
loc2		.req	r3
way_shift	.req	r6
way		.req	r9
level2		.req	r10
operand		.req	r11
max_set		.req	r12

	dsb					@ earlier stores reach the caches first
	cp15_read_clidr clidr
	and	loc2, clidr, #0x07000000	@ LoC, bits 26:24
	mov	loc2, loc2, lsr #23		@ ... times 2, as CSSELR counts levels
	mov	level2, #0			@ level 1 (CSSELR value: level - 1, times 2)
1:	cmp	level2, loc2
	bhs	4f				@ every level below LoC done
	add	set, level2, level2, lsr #1	@ level - 1, times 3: its CLIDR Ctype field
	mov	set, clidr, lsr set
	and	set, set, #7
	cmp	set, #2				@ 2 data, 3 separate, 4 unified; 0, 1: no data
	blo	5f
	cp15_write_csselr level2		@ data or unified cache of this level
	isb					@ CCSIDR follows CSSELR only after a barrier
	cp15_read_ccsidr set
	and	line_shift, set, #7
	add	line_shift, line_shift, #4	@ log2 of the line size in bytes
	movw	way, #0x3FF
	and	way, way, set, lsr #3		@ ways - 1 (Associativity, bits 12:3)
	clz	way_shift, way			@ the way field is at the top of the operand
	movw	max_set, #0x7FFF
	and	max_set, max_set, set, lsr #13	@ sets - 1 (NumSets, bits 27:13)
2:	mov	set, max_set			@ each way: every set from the highest down
3:	orr	operand, level2, way, lsl way_shift	@ (a shift by 32, one way: adds 0)
	orr	operand, operand, set, lsl line_shift
	cp15_clean_inval_dline_index operand	@ DCCISW
	subs	set, set, #1
	bhs	3b
	subs	way, way, #1
	bhs	2b
5:	add	level2, level2, #2		@ next level outward
	b	1b
4:	mov	r0, #0
	cp15_write_csselr r0			@ level 1 data selected again
	dsb
	isb
	ret_lr

	.unreq	clidr
	.unreq	set
	.unreq	line_shift
	.unreq	loc2
	.unreq	way_shift
	.unreq	way
	.unreq	level2
	.unreq	operand
	.unreq	max_set
endfunc clean_dcache_to_poc_v7

/*
 * ---------------------------------------------------------------------------------------
 * [[noreturn]] void uefi_reentry(uint32_t kernel, void *tree, uint32_t tree_size)
 * Take over from the EFI stub after the boot services have ended: clean this stretch, settle
 * HYP or supervisor mode, clean the device tree and then every data cache level to the point
 * of coherency, and join boot_entry at its join point.
 * In:       r0 = K (the EFI stub's placement + 0x8000), r1 = new device tree, r2 = its size.
 * Out:      does not return; at boot_join: r4 = K (bit 0 = deferred-cache flag), r5 = 0,
 *           r7 = 0xFFFFFFFF, r8 = tree, sp = start-up stack top, entry mode record written
 *           into the SPSR of the mode it continues in.
 * Clobbers: everything.
 * Stack:    none until it sets its own (the firmware's stack is left behind).
 * State:    HYP or supervisor mode, the firmware's MMU and caches. HYP with the HYP MMU on
 *           stays in HYP mode (hand-over vectors installed); HYP with the HYP MMU off drops
 *           to supervisor mode with the handler installed; otherwise the mode and interrupt
 *           masks stay as the firmware left them.
 * ---------------------------------------------------------------------------------------
 */
func uefi_reentry, armv7-a, virt
kernel		.req	r4
tree_size	.req	r5
tree		.req	r8

	mov	kernel, r0			@ K, deferred-cache flag clear
	mov	tree, r1
	mov	tree_size, r2			@ r5 survives the cache routines

	load_run_address r0, .Luefi_stretch_start
	load_run_address r1, .Luefi_stretch_end
	bl	cache_op_clean_range		@ the code that runs while caches go off

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ entry mode record
	and	r1, r0, #psr_mode_mask
	cmp	r1, #psr_mode_hyp
	bne	.Luefi_not_hyp

	cp15_read_hsctlr r1
	tst	r1, #hsctlr_m
	beq	.Luefi_hyp_mmu_off
	bic	r1, r1, #hsctlr_te		@ HYP exceptions in ARM state
	cp15_write_hsctlr r1
	load_run_address r1, .Luefi_handover_vectors
	cp15_write_hvbar r1
	isb
	b	.Luefi_clean_tree		@ stay in HYP on the firmware's tables

.Luefi_hyp_mmu_off:
	mov	r6, kernel			@ hyp_handler_install changes r4 and r7
	bl	hyp_handler_install
	mov	kernel, r6
	switch_to_svc r0, r1, armv7-a, virt
	mov	r0, #psr_mode_hyp
	msr	spsr_cxsf, r0			@ SPSR_svc = 0x1A: enter the kernel in HYP
	orr	kernel, kernel, #deferred_cache_flag
	b	.Luefi_clean_tree

.Luefi_not_hyp:
	cp15_read_sctlr r1
	tst	r1, #sctlr_m
	orreq	kernel, kernel, #deferred_cache_flag	@ firmware left the MMU off

.Luefi_clean_tree:
	mov	r0, tree
	add	r1, tree, tree_size
	bl	cache_op_clean_range		@ the whole device tree
	bl	clean_dcache_to_poc_v7		@ and everything else the firmware left dirty

	load_run_address r0, .Luefi_stack_top
	mov	sp, r0
	mov	tree_size, #0			@ r5 = 0 at the join point
	mvn	r7, #0				@ machine number 0xFFFFFFFF
	b	boot_join

	pc_offset_word .Luefi_stretch_start, dispatch_cache_op
	pc_offset_word .Luefi_stretch_end, .Luefi_reentry_end
	pc_offset_word .Luefi_handover_vectors, hyp_handover_vectors
	pc_offset_word .Luefi_stack_top, __stack_top
.Luefi_reentry_end:
	.unreq	kernel
	.unreq	tree_size
	.unreq	tree
endfunc uefi_reentry


/* ====================================================================================== */
	.section .text.startup, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * Enable routines, entered only through a table slot (flag always clear).
 * In:       r4 = K (bit 0 clear); lr = return address.
 * Out:      caches, write buffer and MMU (flat section map 16 KiB below K) or protection
 *           unit on.
 * Clobbers: r0-r3, r6, r9-r12, flags.
 * Stack:    none (lr is kept in r12 across the inner calls).
 * State:    supervisor mode, MMU/PU and caches off.
 * ---------------------------------------------------------------------------------------
 */
local_func enable_caches_pu_v4			@ ARM940T: region 7 = all 4 GiB
	mov	r0, #0x3F			@ base 0, size 4 GiB, enabled
	cp15_write_pu_region7_data r0
	cp15_write_pu_region7_insn r0
	mov	r0, #0x80			@ region 7
	cp15_write_pu_dcacheable r0
	cp15_write_pu_icacheable r0
	cp15_write_pu_bufferable r0
	mov	r0, #0xC000			@ region 7 full access
	cp15_write_pu_insn_ap r0
	cp15_write_pu_data_ap r0
	mov	r0, #0
	cp15_dsb r0				@ drain the write buffer
	cp15_inval_icache r0
	cp15_inval_dcache r0
	cp15_read_sctlr r0
	orr	r0, r0, #(sctlr_m | sctlr_c | sctlr_w | (1 << 5))
	orr	r0, r0, #sctlr_i
	cp15_write_sctlr r0
	mov	r0, #0
	cp15_inval_icache r0
	cp15_inval_dcache r0
	ret_lr
endfunc enable_caches_pu_v4

local_func enable_caches_pu_v3			@ ARM740T: region 7 = all 4 GiB
	mov	r0, #0x3F
	cp15_write_pu_region7_data r0
	mov	r0, #0x80
	cp15_write_pu_dcacheable r0
	cp15_write_pu_bufferable r0
	mov	r0, #0xC000
	cp15_write_pu_data_ap r0
	mov	r0, #0
	cp15_inval_cache_v3 r0
	cp15_read_sctlr r0
	orr	r0, r0, #(sctlr_m | sctlr_c | sctlr_w)
	cp15_write_sctlr r0
	mov	r0, #0
	cp15_inval_cache_v3 r0
	ret_lr
endfunc enable_caches_pu_v3

local_func enable_caches_v6			@ ARMv6: unaligned model first
	cp15_read_sctlr r0
	bic	r0, r0, #sctlr_a
	orr	r0, r0, #sctlr_u
	cp15_write_sctlr r0
	b	enable_caches_mmu_v4
endfunc enable_caches_v6

local_func enable_caches_mmu_v4			@ ARMv4 .. ARMv6 MMU parts
	mov	r12, lr
	mov	r6, #cacheable_bits_v4
	bl	build_flat_section_map		@ r3 = map
	mov	r0, #0
	cp15_dsb r0				@ drain the write buffer
	cp15_tlbiall r0
	cp15_read_sctlr r0
	orr	r0, r0, #(sctlr_i | sctlr_rr)
	orr	r0, r0, #sctlr_bits_4_5
	bl	enable_mmu_with_table
	mov	r0, #0
	cp15_tlbiall r0
	mov	pc, r12
endfunc enable_caches_mmu_v4

local_func enable_caches_fa526			@ Faraday FA526
	mov	r12, lr
	mov	r6, #cacheable_bits_v4
	bl	build_flat_section_map		@ r3 = map
	mov	r0, #0
	cp15_inval_idcache r0
	cp15_dsb r0				@ drain the write buffer
	cp15_tlbiall r0
	cp15_read_sctlr r0
	orr	r0, r0, #sctlr_i
	bl	enable_mmu_with_table
	mov	r0, #0
	cp15_tlbiall r0
	mov	pc, r12
endfunc enable_caches_fa526

local_func enable_caches_v7, armv7-a		@ CPUID-scheme parts (VMSA or PMSA)
	mov	r12, lr
	cp15_read_sctlr r0			@ CP15 barriers need CP15BEN
	tst	r0, #sctlr_cp15ben
	bne	1f
	orr	r0, r0, #sctlr_cp15ben
	cp15_write_sctlr r0
	isb					@ the instruction: CP15 barriers were off (ARMv6
						@ parts of this row read bit 5 as one: not reached)
1:	cp15_read_id_mmfr0 r11
	ands	r11, r11, #0xF			@ r11 != 0: VMSA (an MMU)
	movne	r6, #cacheable_bits_v7
	blne	build_flat_section_map		@ r3 = map; keeps r11
	mov	r0, #0
	cp15_dsb r0
	cmp	r11, #0
	beq	2f
	cp15_tlbiall r0
2:	cp15_read_sctlr r0
	bic	r0, r0, #sctlr_tre
	orr	r0, r0, #(sctlr_i | sctlr_rr)
	orr	r0, r0, #(sctlr_c | sctlr_w | sctlr_bits_4_5)	@ 0x3C
	bic	r0, r0, #sctlr_a
	orr	r0, r0, #sctlr_u
	cmp	r11, #0
	orrne	r0, r0, #sctlr_m
	beq	3f
	cp15_read_ttbcr r1
	bic	r1, r1, #0x80000000		@ EAE: short descriptors
	bic	r1, r1, #0x17			@ N = 0, PD0 = 0
	cp15_write_ttbr0 r3
	mvn	r2, #2				@ 0xFFFFFFFD: domain 0 client, others manager
	cp15_write_dacr r2
	cp15_write_ttbcr r1
3:	mov	r1, #0
	cp15_isb r1
	cp15_write_sctlr r0
	cp15_read_sctlr r0
	cp15_isb r1
	mov	pc, r12
endfunc enable_caches_v7

/*
 * ---------------------------------------------------------------------------------------
 * build_flat_section_map: write the 16 KiB first-level table that maps every MiB to itself.
 * In:       r4 = K (bit 0 clear), r6 = cacheable-section bits (0x1E or 0x0E); lr.
 * Out:      r3 = map address = (K - 16 KiB) rounded down to 16 KiB. Entries inside the
 *           256 MiB cacheable window (from the map rounded down to 256 KiB; empty when it
 *           would wrap) get r6, the others XN; the MiB of this code and the next one get r6
 *           wherever the window lies.
 * Clobbers: r0-r3, r9, r10, flags.
 * Stack:    none.
 * State:    supervisor mode, MMU off.
 * ---------------------------------------------------------------------------------------
 */
local_func build_flat_section_map
	sub	r3, r4, #flat_map_size
	mov	r3, r3, lsr #flat_map_align_shift
	mov	r3, r3, lsl #flat_map_align_shift	@ map
	mov	r9, r3, lsr #window_align_shift
	mov	r9, r9, lsl #window_align_shift		@ window start
	add	r10, r9, #window_size			@ window end, modulo 2^32
	mov	r0, r3					@ entry pointer
	mov	r1, #0					@ section base
1:	orr	r2, r1, #section_ap_full
	orr	r2, r2, #section_type
	cmp	r1, r9					@ start <= section ...
	cmphs	r10, r1					@ ... and section < end ?
	orrhi	r2, r2, r6				@ inside: cacheable
	orrls	r2, r2, #section_xn			@ outside: execute never
	str	r2, [r0], #4
	adds	r1, r1, #section_size
	bcc	1b					@ 4096 entries, until it wraps
	mov	r1, pc, lsr #20				@ m = the MiB of this code
	mov	r2, r1, lsl #20
	orr	r2, r2, #section_ap_full
	orr	r2, r2, r6
	str	r2, [r3, r1, lsl #2]
	adds	r2, r2, #section_size			@ entry m + 1 unless m is the last MiB
	addcc	r1, r1, #1
	strcc	r2, [r3, r1, lsl #2]
	ret_lr
endfunc build_flat_section_map

/*
 * ---------------------------------------------------------------------------------------
 * enable_mmu_with_table: point the MMU at the flat map and turn it on with the caches.
 * In:       r0 = SCTLR value (M, C and W are added here), r3 = map; lr.
 * Out:      MMU, D-cache and write buffer on; TTBR0 = map; DACR = all domains manager.
 * Clobbers: r0, r1.
 * Stack:    none.
 * State:    supervisor mode, MMU off; returns with the MMU on (flat map, same addresses).
 * The SCTLR write, its read-back and the return lie in one 32-byte-aligned block, and the
 * return address depends on the value read (lr - (r0 >> 32) = lr), so the return waits for
 * the write to take effect.
 * ---------------------------------------------------------------------------------------
 */
local_func enable_mmu_with_table
	orr	r0, r0, #(sctlr_m | sctlr_c | sctlr_w)
	cp15_write_ttbr0 r3
	mvn	r1, #0				@ 0xFFFFFFFF: every domain manager
	cp15_write_dacr r1
	.balignl 32, arm_mov_nop
.Lmmu_on_block:
	cp15_write_sctlr r0
	cp15_read_sctlr r0
	sub	pc, lr, r0, lsr #32
	.if	(. - .Lmmu_on_block) != 12
	.error	"the MMU switch-on block must be three instructions"
	.endif
endfunc enable_mmu_with_table
