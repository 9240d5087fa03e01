/*
 * Layout facts of lzma2_context that the A32 assembly of the LZMA symbol loop
 * (xz_lzma_a32.S) reads: byte offsets of the fields and of the probability arrays. Plain
 * defines, so that the assembler's preprocessor takes them too; xz_lzma.cpp checks every one
 * against the record with static_assert.
 */
#ifndef TARVO_XZ_XZ_A32_H
#define TARVO_XZ_XZ_A32_H

/* Fields of lzma2_context. */
#define XZ_A32_RANGE		0
#define XZ_A32_CODE		4
#define XZ_A32_INPUT		12
#define XZ_A32_INPUT_POS	16
#define XZ_A32_INPUT_LIMIT	20
#define XZ_A32_BUFFER		24
#define XZ_A32_WRITE_POS	32
#define XZ_A32_VALID_BYTES	36
#define XZ_A32_WRITE_LIMIT	40
#define XZ_A32_DICTIONARY_SIZE	48
#define XZ_A32_REP0		84
#define XZ_A32_REP1		88
#define XZ_A32_REP2		92
#define XZ_A32_REP3		96
#define XZ_A32_LZMA_STATE	100
#define XZ_A32_PENDING		104
#define XZ_A32_LC		108
#define XZ_A32_LITERAL_POS_MASK	112
#define XZ_A32_POS_MASK		116
#define XZ_A32_PROBABILITIES	120

/* Byte offsets of the probability arrays inside probabilities (2 bytes per value). */
#define XZ_A32_IS_REP		(192 * 2)
#define XZ_A32_IS_REP_G0	(204 * 2)
#define XZ_A32_IS_REP_G1	(216 * 2)
#define XZ_A32_IS_REP_G2	(228 * 2)
#define XZ_A32_IS_REP0_LONG	(240 * 2)
#define XZ_A32_DISTANCE_SLOT	(432 * 2)
#define XZ_A32_DISTANCE_MID	(688 * 2)
#define XZ_A32_DISTANCE_ALIGN	(802 * 2)
#define XZ_A32_MATCH_LENGTH	(818 * 2)
#define XZ_A32_REP_LENGTH	(1332 * 2)
#define XZ_A32_LITERAL		(1846 * 2)

/* Inside a length coder. */
#define XZ_A32_LENGTH_CHOICE2	(1 * 2)
#define XZ_A32_LENGTH_LOW	(2 * 2)
#define XZ_A32_LENGTH_MID	(130 * 2)
#define XZ_A32_LENGTH_HIGH	(258 * 2)

#endif /* TARVO_XZ_XZ_A32_H */
