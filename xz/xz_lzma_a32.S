/*
 * The LZMA symbol loop in A32 assembly, for the image: the body of lzma_decode_symbols
 * (xz_lzma.cpp) in one_shot mode, where the dictionary is the output buffer itself and never
 * wraps. The portable C++ loop in xz_lzma.cpp is the reference it is tested against
 * (tests/bench/a32/differential_test.py) and stays the path of the window modes and of the
 * host.
 *
 * It keeps the range decoder (range, code, input pointer), the write position, the LZMA
 * state and rep0 in registers for the whole run of symbols, and everything else of the run
 * in its stack frame; it writes the record back once at the end. The rules are those of the
 * C++ loop: the input limit is tested only before a symbol, every match distance is tested
 * against the dictionary (rep0 below the write position, which in one_shot mode is the count
 * of valid bytes, and below the dictionary size), and a match cut off by the write limit
 * leaves its rest in pending_match_len.
 *
 * ARMv4 instructions only (no BX, CLZ, LDRD or DSP multiplies), so the ARMv4 baseline build
 * assembles the same file; word accesses only at word-aligned addresses; everything reached
 * through registers or the program counter (no address-table slot).
 */

	.syntax	unified
	.arm

#include "xz/xz_a32.h"

	.equ	top_value,	0x1000000	@ the range is normalised below 2^24
	.equ	first_matched_state, 7

/* Registers of the symbol loop. */
range	.req	r0
code	.req	r1
in	.req	r2			@ next input byte
buf	.req	r3			@ dictionary (output) base
pos	.req	r4			@ write position
probs	.req	r5			@ the probabilities
state	.req	r6			@ LZMA state 0..11
rep0	.req	r7
t0	.req	r8			@ scratch
prob	.req	r9
bound	.req	r10			@ also the scratch of rc_normalise
node	.req	r11			@ 2 * tree node: the byte offset of its probability
tree	.req	r12			@ base of the current probability tree
x	.req	lr			@ position state, then the match length

/* The stack frame (above it the nine saved registers). */
	.equ	f_limit,	0		@ write limit
	.equ	f_in_limit,	4		@ address of the input limit
	.equ	f_rep1,		8
	.equ	f_rep2,		12
	.equ	f_rep3,		16
	.equ	f_pos_mask,	20
	.equ	f_lit_mask,	24		@ (literal_pos_mask << 8) | 0xFF
	.equ	f_lit_shift,	28		@ 8 - lc
	.equ	f_dictionary,	32		@ dictionary size
	.equ	f_context,	36
	.equ	f_pending,	40		@ pending match length
	.equ	f_state,	44		@ state and rep0 during a matched literal
	.equ	f_rep0,		48
	.equ	f_length,	52		@ match length during the distance bits
	.equ	f_lit_base,	56		@ address of the literal coders
	.equ	frame_size,	60		@ + 36 bytes of saved registers: 8-byte aligned

/*
 * range < 2^24: shift in one input byte (bound is the scratch). That happens for about one
 * bit in ten, so the shift is a branch to a few instructions out of line (in subsection 1 of
 * the section, behind the routines' code) that come back after the test.
 */
	.macro	rc_normalise
	cmp	range, #top_value
	blo	.Lrefill\@
.Lrefilled\@:
	.subsection 1
.Lrefill\@:
	ldrb	bound, [in], #1
	orr	code, bound, code, lsl #8
	mov	range, range, lsl #8
	b	.Lrefilled\@
	.subsection 0
	.endm

/*
 * rc_bit base, offset, one: the bit of the probability at [base, #offset]; branches to one
 * for a 1, where rc_bit_one must finish it; falls through for a 0, finished. prob and bound
 * are changed.
 */
	.macro	rc_bit base, offset, one
	rc_normalise
	ldrh	prob, [\base, #\offset]
	mov	bound, range, lsr #11
	mul	bound, prob, bound
	cmp	code, bound
	bhs	\one
	mov	range, bound
	rsb	bound, prob, #2048
	add	prob, prob, bound, lsr #5
	strh	prob, [\base, #\offset]
	.endm

	.macro	rc_bit_one base, offset
	sub	range, range, bound
	sub	code, code, bound
	sub	prob, prob, prob, lsr #5
	strh	prob, [\base, #\offset]
	.endm

/*
 * tree_bit: one bit of the tree at tree. node holds twice the tree node (the byte offset of
 * its probability) and afterwards twice the child, node * 2 + bit. With mask given, a 1 also
 * sets that bit (an immediate or a register) in rep0 (the reverse trees of the distance).
 */
	.macro	tree_bit mask=
	rc_normalise
	ldrh	prob, [tree, node]
	mov	bound, range, lsr #11
	mul	bound, prob, bound
	cmp	code, bound
	bhs	.Ltree_one\@
	mov	range, bound
	rsb	bound, prob, #2048
	add	prob, prob, bound, lsr #5
	strh	prob, [tree, node]
	add	node, node, node
	b	.Ltree_next\@
.Ltree_one\@:
	sub	range, range, bound
	sub	code, code, bound
	sub	prob, prob, prob, lsr #5
	strh	prob, [tree, node]
	add	node, node, node
	add	node, node, #2
	.ifnb	\mask
	orr	rep0, rep0, \mask
	.endif
.Ltree_next\@:
	.endm

/*
 * decode_length: the match length (2..273) from the length coder at tree and the position
 * state in x; the length in x. tree, node, prob, bound are changed.
 */
	.macro	decode_length
	rc_bit	tree, 0, .Llength_not_low\@
	add	tree, tree, #XZ_A32_LENGTH_LOW
	add	tree, tree, x, lsl #4		@ 8 values of 2 bytes per position state
	mvn	x, #5				@ 2 - 8: node 8..15 gives 2..9
	b	.Llength_three\@
.Llength_not_low\@:
	rc_bit_one tree, 0
	rc_bit	tree, XZ_A32_LENGTH_CHOICE2, .Llength_high\@
	add	tree, tree, #XZ_A32_LENGTH_MID
	add	tree, tree, x, lsl #4
	mov	x, #2				@ 10 - 8
.Llength_three\@:
	mov	node, #2
	tree_bit
	tree_bit
	tree_bit
	add	x, x, node, lsr #1
	b	.Llength_done\@
.Llength_high\@:
	rc_bit_one tree, XZ_A32_LENGTH_CHOICE2
	add	tree, tree, #XZ_A32_LENGTH_HIGH
	mov	node, #2
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	mov	x, node, lsr #1
	sub	x, x, #238			@ node 256..511 gives 18..273
.Llength_done\@:
	.endm

/*
 * matched_bit: one bit of a literal after a match (see .Lmatched_literal); m, offset, lit
 * and node are the registers named there.
 */
	.macro	matched_bit
	and	match_bit, m, offset
	mov	m, m, lsl #1
	add	node, offset, match_bit
	add	node, node, lit
	add	node, node, node
	rc_normalise
	ldrh	prob, [tree, node]
	mov	bound, range, lsr #11
	mul	bound, prob, bound
	cmp	code, bound
	bhs	.Lmatched_one\@
	mov	range, bound
	rsb	bound, prob, #2048
	add	prob, prob, bound, lsr #5
	strh	prob, [tree, node]
	add	lit, lit, lit
	eor	offset, offset, match_bit	@ offset AND NOT match_bit
	b	.Lmatched_next\@
.Lmatched_one\@:
	sub	range, range, bound
	sub	code, code, bound
	sub	prob, prob, prob, lsr #5
	strh	prob, [tree, node]
	adc	lit, lit, lit			@ carry set: lit * 2 + 1
	mov	offset, match_bit
.Lmatched_next\@:
	.endm

	.section .text.lzma_decode_symbols_a32, "ax", %progbits

/* The out-of-line input refills of rc_normalise, counted as part of the symbol loop. */
	.subsection 1
	.type	lzma_decode_symbols_a32_refills, %function
lzma_decode_symbols_a32_refills:
	.subsection 0

/*
 * ---------------------------------------------------------------------------------------
 * bool lzma_decode_symbols_a32(lzma2_context *c)
 * Decodes symbols while write_pos < write_limit and input_pos <= input_limit, in one_shot
 * mode (the dictionary does not wrap and valid_bytes equals write_pos); then normalises the
 * range once more and writes range, code, input_pos, write_pos, valid_bytes, lzma_state,
 * rep0..rep3 and pending_match_len back. A match whose distance fails the test ends the run
 * at once: pending_match_len and lzma_state become 0 and false is returned.
 * In:       r0 = c. The caller has copied any pending match (pending_match_len is 0 unless
 *           write_pos = write_limit), started the range decoder and set the input fields;
 *           21 readable bytes follow input + input_limit.
 * Out:      r0 = 1 (true), or 0 when a match distance failed the test.
 * Clobbers: r1-r3, r12 and the flags (AAPCS).
 * Stack:    96 bytes (nine registers and the frame).
 * State:    any mode, MMU on or off; no coprocessor access.
 * ---------------------------------------------------------------------------------------
 */
	.global	lzma_decode_symbols_a32
	.hidden	lzma_decode_symbols_a32
	.type	lzma_decode_symbols_a32, %function
lzma_decode_symbols_a32:
	push	{r4-r11, lr}
	sub	sp, sp, #frame_size
	mov	x, r0
	str	x, [sp, #f_context]
	ldr	range, [x, #XZ_A32_RANGE]
	ldr	code, [x, #XZ_A32_CODE]
	ldr	in, [x, #XZ_A32_INPUT]
	ldr	t0, [x, #XZ_A32_INPUT_LIMIT]
	ldr	prob, [x, #XZ_A32_INPUT_POS]
	add	t0, in, t0
	str	t0, [sp, #f_in_limit]
	add	in, in, prob
	ldr	buf, [x, #XZ_A32_BUFFER]
	ldr	pos, [x, #XZ_A32_WRITE_POS]
	ldr	t0, [x, #XZ_A32_WRITE_LIMIT]
	str	t0, [sp, #f_limit]
	ldr	t0, [x, #XZ_A32_DICTIONARY_SIZE]
	str	t0, [sp, #f_dictionary]
	ldr	state, [x, #XZ_A32_LZMA_STATE]
	ldr	rep0, [x, #XZ_A32_REP0]
	ldr	t0, [x, #XZ_A32_REP1]
	str	t0, [sp, #f_rep1]
	ldr	t0, [x, #XZ_A32_REP2]
	str	t0, [sp, #f_rep2]
	ldr	t0, [x, #XZ_A32_REP3]
	str	t0, [sp, #f_rep3]
	ldr	t0, [x, #XZ_A32_PENDING]
	str	t0, [sp, #f_pending]
	ldr	t0, [x, #XZ_A32_POS_MASK]
	str	t0, [sp, #f_pos_mask]
	ldr	t0, [x, #XZ_A32_LC]
	rsb	t0, t0, #8
	str	t0, [sp, #f_lit_shift]
	ldr	t0, [x, #XZ_A32_LITERAL_POS_MASK]
	mov	t0, t0, lsl #8
	orr	t0, t0, #0xFF
	str	t0, [sp, #f_lit_mask]
	add	probs, x, #XZ_A32_PROBABILITIES
	add	t0, probs, #(XZ_A32_LITERAL & 0xF00)
	add	t0, t0, #(XZ_A32_LITERAL & 0xFF)
	str	t0, [sp, #f_lit_base]

.Lsymbol:
	ldr	t0, [sp, #f_limit]
	ldr	prob, [sp, #f_in_limit]
	cmp	pos, t0
	bhs	.Lend
	cmp	in, prob
	bhi	.Lend
	ldr	x, [sp, #f_pos_mask]
	and	x, pos, x			@ position state
	add	tree, probs, state, lsl #5	@ is_match[state][pos_state]
	add	tree, tree, x, lsl #1
	rc_bit	tree, 0, .Lmatch

	/* A literal: the coder of the previous byte and the position. */
	subs	t0, pos, #1
	ldrbhs	t0, [buf, t0]
	movlo	t0, #0				@ an empty dictionary: previous byte 0
	ldr	prob, [sp, #f_lit_mask]
	add	t0, t0, pos, lsl #8
	and	t0, t0, prob
	ldr	prob, [sp, #f_lit_shift]
	ldr	tree, [sp, #f_lit_base]
	mov	t0, t0, lsr prob
	add	t0, t0, t0, lsl #1
	add	tree, tree, t0, lsl #9		@ 0x300 values of 2 bytes per coder
	mov	node, #2
	cmp	state, #first_matched_state
	bhs	.Lmatched_literal
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	mov	t0, node, lsr #1		@ node 256..511: the byte in bits 0..7
	strb	t0, [buf, pos]
	add	pos, pos, #1
	subs	state, state, #3		@ 0..3 -> 0, 4..6 -> 1..3
	movlo	state, #0
	b	.Lsymbol

	/*
	 * A literal after a match: while the decoded bits equal those of the match byte, the
	 * probabilities 0x100..0x2FF are used, from the first difference on 1..0xFF. state and
	 * rep0 lend their registers: m (the match byte, shifted) and offset.
	 */
m	.req	r6
offset	.req	r7
match_bit .req	r8
lit	.req	lr			@ the literal's tree node
.Lmatched_literal:
	str	state, [sp, #f_state]
	str	rep0, [sp, #f_rep0]
	sub	t0, pos, rep0
	sub	t0, t0, #1
	ldrb	m, [buf, t0]			@ rep0 < pos: tested when it was decoded
	mov	m, m, lsl #1
	mov	offset, #0x100
	mov	lit, #1
	.rept	8
	matched_bit
	.endr
	strb	lit, [buf, pos]			@ lit 256..511: the byte in bits 0..7
	add	pos, pos, #1
	ldr	state, [sp, #f_state]
	ldr	rep0, [sp, #f_rep0]
	sub	state, state, #3		@ 7..9 -> 4..6, 10..11 -> 4..5
	cmp	state, #first_matched_state
	subhs	state, state, #3
	b	.Lsymbol
	.unreq	m
	.unreq	offset
	.unreq	match_bit
	.unreq	lit

.Lmatch:
	rc_bit_one tree, 0
	add	tree, probs, #XZ_A32_IS_REP
	add	tree, tree, state, lsl #1
	rc_bit	tree, 0, .Lrep

	/* A new match: the distances move up, a length, then the distance. */
	cmp	state, #first_matched_state
	movlo	state, #7
	movhs	state, #10
	ldr	t0, [sp, #f_rep2]
	str	t0, [sp, #f_rep3]
	ldr	t0, [sp, #f_rep1]
	str	t0, [sp, #f_rep2]
	str	rep0, [sp, #f_rep1]
	add	tree, probs, #(XZ_A32_MATCH_LENGTH & 0xF00)
	add	tree, tree, #(XZ_A32_MATCH_LENGTH & 0xFF)
	decode_length
	cmp	x, #5				@ length state min(length, 5) - 2
	movhs	t0, #5
	movlo	t0, x
	add	tree, probs, t0, lsl #7		@ 64 values of 2 bytes per length state
	add	tree, tree, #(XZ_A32_DISTANCE_SLOT - 2 * 128)
	mov	node, #2
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	tree_bit
	mov	t0, node, lsr #1
	sub	t0, t0, #64			@ the distance slot, 0..63
	cmp	t0, #4
	movlo	rep0, t0
	blo	.Lcheck_distance
	and	rep0, t0, #1
	orr	rep0, rep0, #2			@ 2 | (slot AND 1)
	mov	prob, t0, lsr #1
	sub	prob, prob, #1			@ n = (slot >> 1) - 1 extra bits
	cmp	t0, #14
	bhs	.Ldirect_bits

	/* Slots 4..13: n bits of the slot's reverse tree, element base - slot - 1 + node. */
	mov	rep0, rep0, lsl prob		@ base
	sub	tree, rep0, t0
	add	tree, probs, tree, lsl #1
	add	tree, tree, #XZ_A32_DISTANCE_MID
	sub	tree, tree, #2
	str	x, [sp, #f_length]
	mov	t0, prob			@ bits left
	mov	x, #1				@ the value of the next bit
	mov	node, #2
.Lreverse_bit:
	tree_bit x
	mov	x, x, lsl #1
	subs	t0, t0, #1
	bne	.Lreverse_bit
	ldr	x, [sp, #f_length]
	b	.Lcheck_distance

	/* Slots 14..63: n - 4 direct bits, then the 4 align bits of a reverse tree. */
.Ldirect_bits:
	sub	t0, prob, #4
.Ldirect_bit:
	rc_normalise
	mov	range, range, lsr #1
	cmp	code, range
	subhs	code, code, range
	adc	rep0, rep0, rep0		@ rep0 * 2 + bit
	subs	t0, t0, #1
	bne	.Ldirect_bit
	mov	rep0, rep0, lsl #4
	add	tree, probs, #(XZ_A32_DISTANCE_ALIGN & 0xF00)
	add	tree, tree, #(XZ_A32_DISTANCE_ALIGN & 0xFF)
	mov	node, #2
	tree_bit #1
	tree_bit #2
	tree_bit #4
	tree_bit #8
	b	.Lcheck_distance

	/* A repeated match. x is still the position state. */
.Lrep:
	rc_bit_one tree, 0
	add	tree, probs, #XZ_A32_IS_REP_G0
	add	tree, tree, state, lsl #1
	rc_bit	tree, 0, .Lrep_not_rep0
	add	tree, probs, #XZ_A32_IS_REP0_LONG
	add	tree, tree, state, lsl #5
	add	tree, tree, x, lsl #1
	rc_bit	tree, 0, .Lrep0_long
	cmp	state, #first_matched_state	@ a short repeat: one byte from rep0
	movlo	state, #9
	movhs	state, #11
	mov	x, #1
	b	.Lcheck_distance
.Lrep0_long:
	rc_bit_one tree, 0
	b	.Lrep_state
.Lrep_not_rep0:
	rc_bit_one tree, 0
	add	tree, probs, #XZ_A32_IS_REP_G1
	add	tree, tree, state, lsl #1
	rc_bit	tree, 0, .Lrep_not_rep1
	ldr	t0, [sp, #f_rep1]		@ rep1: it and rep0 change places
	str	rep0, [sp, #f_rep1]
	mov	rep0, t0
	b	.Lrep_state
.Lrep_not_rep1:
	rc_bit_one tree, 0
	add	tree, probs, #XZ_A32_IS_REP_G2
	add	tree, tree, state, lsl #1
	rc_bit	tree, 0, .Lrep_3
	ldr	t0, [sp, #f_rep2]		@ rep2: (rep2, rep0, rep1, rep3)
	b	.Lrep_shift
.Lrep_3:
	rc_bit_one tree, 0
	ldr	t0, [sp, #f_rep3]		@ rep3: (rep3, rep0, rep1, rep2)
	ldr	prob, [sp, #f_rep2]
	str	prob, [sp, #f_rep3]
.Lrep_shift:
	ldr	prob, [sp, #f_rep1]
	str	prob, [sp, #f_rep2]
	str	rep0, [sp, #f_rep1]
	mov	rep0, t0
.Lrep_state:
	cmp	state, #first_matched_state
	movlo	state, #8
	movhs	state, #11
	add	tree, probs, #(XZ_A32_REP_LENGTH & 0xF00)
	add	tree, tree, #(XZ_A32_REP_LENGTH & 0xFF)
	decode_length

	/*
	 * The distance test, then the copy of as much as the write limit allows; the rest of
	 * the match waits in f_pending. x = length, rep0 = distance - 1.
	 */
.Lcheck_distance:
	cmp	rep0, pos
	bhs	.Lbad_distance			@ before the last dictionary reset
	ldr	t0, [sp, #f_dictionary]
	cmp	rep0, t0
	bhs	.Lbad_distance			@ beyond the dictionary size
	ldr	t0, [sp, #f_limit]
	sub	t0, t0, pos			@ room below the write limit
	subs	prob, x, t0			@ what does not fit
	movls	t0, x
	movls	prob, #0
	str	prob, [sp, #f_pending]
	bl	lzma_match_copy_a32
	b	.Lsymbol

.Lbad_distance:
	mov	t0, #0
	str	t0, [sp, #f_pending]		@ keep a further call away from the distance
	mov	state, #0
	b	.Lwrite_back

.Lend:
	rc_normalise
	mov	t0, #1

.Lwrite_back:
	ldr	x, [sp, #f_context]
	str	range, [x, #XZ_A32_RANGE]
	str	code, [x, #XZ_A32_CODE]
	ldr	prob, [x, #XZ_A32_INPUT]
	sub	prob, in, prob
	str	prob, [x, #XZ_A32_INPUT_POS]
	str	pos, [x, #XZ_A32_WRITE_POS]
	ldr	prob, [x, #XZ_A32_VALID_BYTES]
	cmp	prob, pos
	strlo	pos, [x, #XZ_A32_VALID_BYTES]
	str	state, [x, #XZ_A32_LZMA_STATE]
	str	rep0, [x, #XZ_A32_REP0]
	ldr	prob, [sp, #f_rep1]
	str	prob, [x, #XZ_A32_REP1]
	ldr	prob, [sp, #f_rep2]
	str	prob, [x, #XZ_A32_REP2]
	ldr	prob, [sp, #f_rep3]
	str	prob, [x, #XZ_A32_REP3]
	ldr	prob, [sp, #f_pending]
	str	prob, [x, #XZ_A32_PENDING]
	mov	r0, t0
	add	sp, sp, #frame_size
	pop	{r4-r11, pc}
	.size	lzma_decode_symbols_a32, . - lzma_decode_symbols_a32

/*
 * ---------------------------------------------------------------------------------------
 * lzma_match_copy_a32: the match copy of the symbol loop (its own routine, so that the
 * benchmark can tell its instructions apart).
 * Copies t0 >= 1 bytes from distance rep0 + 1 behind buf + pos to buf + pos, forwards, so
 * that a distance shorter than the length repeats the last bytes; pos += t0. A distance that
 * is a multiple of 4 keeps source and destination equally aligned: once the destination is
 * word-aligned, words are moved (each word read lies wholly before the word written).
 * Distance 1 repeats one byte; other distances move two bytes per step (both read before
 * either is written, which distance 2 and more allow).
 * In:       r3 = buf, r4 = pos, r7 = rep0 (rep0 < pos), r8 = count.
 * Out:      r4 = pos + count.
 * Clobbers: r8-r12, the flags.
 * Stack:    none.
 * State:    any mode, MMU on or off.
 * ---------------------------------------------------------------------------------------
 */
dst	.req	r12
src	.req	r11
	.section .text.lzma_match_copy_a32, "ax", %progbits
	.type	lzma_match_copy_a32, %function
lzma_match_copy_a32:
	add	dst, buf, pos
	sub	src, dst, rep0
	sub	src, src, #1
	add	pos, pos, t0
	and	prob, rep0, #3
	cmp	prob, #3
	bne	.Lcopy_bytes
	cmp	t0, #8
	blo	.Lcopy_bytes
.Lcopy_align:
	tst	dst, #3
	ldrbne	prob, [src], #1
	strbne	prob, [dst], #1
	subne	t0, t0, #1
	bne	.Lcopy_align
	subs	t0, t0, #8
	blo	.Lcopy_words_done
.Lcopy_words:
	ldr	prob, [src], #4			@ each word stored before the next is read:
	str	prob, [dst], #4			@ at distance 4 it is that next word
	ldr	prob, [src], #4
	str	prob, [dst], #4
	subs	t0, t0, #8
	bhs	.Lcopy_words
.Lcopy_words_done:
	adds	t0, t0, #8			@ 0..7 left
	moveq	pc, lr
	tst	t0, #4
	ldrne	prob, [src], #4
	strne	prob, [dst], #4
	ands	t0, t0, #3
	moveq	pc, lr
.Lcopy_bytes:
	cmp	rep0, #0
	beq	.Lcopy_repeat
	tst	t0, #1
	ldrbne	prob, [src], #1
	strbne	prob, [dst], #1
	movs	t0, t0, lsr #1
	moveq	pc, lr
.Lcopy_pairs:
	ldrb	prob, [src], #1
	ldrb	bound, [src], #1
	strb	prob, [dst], #1
	strb	bound, [dst], #1
	subs	t0, t0, #1
	bne	.Lcopy_pairs
	mov	pc, lr
.Lcopy_repeat:
	ldrb	prob, [src]
.Lcopy_repeat_byte:
	strb	prob, [dst], #1
	subs	t0, t0, #1
	bne	.Lcopy_repeat_byte
	mov	pc, lr
	.size	lzma_match_copy_a32, . - lzma_match_copy_a32

	.section .text.lzma_decode_symbols_a32, "ax", %progbits
	.subsection 1
	.size	lzma_decode_symbols_a32_refills, . - lzma_decode_symbols_a32_refills
	.subsection 0
	.unreq	dst
	.unreq	src

	.section .note.GNU-stack, "", %progbits
