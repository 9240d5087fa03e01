// The LZMA symbol decoder: range decoder, probability model, the 12-state machine and the
// decoding of literals, matches and repeated matches into the dictionary.
//
// lzma_decode_symbols keeps the range decoder, the dictionary position and the LZMA state in
// locals for a whole run of symbols and writes them back once at the end. It tests the input
// limit only before each symbol (the chunk decoder leaves 21 readable bytes behind it), tests
// every match distance against the dictionary, and leaves the part of a match that does not
// fit below the write limit in pending_match_len for the next call. Bits that choose the kind
// of symbol are decoded with branches; on x86-64 hosts the bits inside a tree (literal,
// length, distance slot, distance bits) without. In the image, one_shot mode runs the same
// loop as A32 assembly (xz_lzma_a32.S); the C++ loop here is its reference and serves the
// window modes and the host.
#include <stddef.h>  // offsetof

#include "xz/xz_dictionary.h"
#include "xz/xz_internal.h"

// x86-64 hosts decode the bits inside trees with one assembly block each, without a branch
// on the bit (see tree_bit). The image, other hosts and a host build with XZ_PORTABLE_ONLY
// use plain C with a branch on each bit, which the ARM compiler turns into conditionally
// executed instructions.
#if !defined(XZ_PORTABLE_ONLY) && defined(__x86_64__)
#define XZ_X86_64_TREE_BITS 1
#else
#define XZ_X86_64_TREE_BITS 0
#endif

// The image runs the symbol loop of one_shot mode in A32 assembly (xz_lzma_a32.S), built
// into the target's decoder library with XZ_A32_SYMBOLS; everything else uses the C++ loop.
#if defined(XZ_A32_SYMBOLS) && !defined(XZ_PORTABLE_ONLY)
#undef XZ_A32_SYMBOLS
#define XZ_A32_SYMBOLS 1
#include "xz/xz_a32.h"

extern "C" __attribute__((visibility("hidden"))) bool lzma_decode_symbols_a32(lzma2_context *c);

// The record layout the assembly reads.
static_assert(offsetof(lzma2_context, range) == XZ_A32_RANGE, "a32 layout");
static_assert(offsetof(lzma2_context, code) == XZ_A32_CODE, "a32 layout");
static_assert(offsetof(lzma2_context, input) == XZ_A32_INPUT, "a32 layout");
static_assert(offsetof(lzma2_context, input_pos) == XZ_A32_INPUT_POS, "a32 layout");
static_assert(offsetof(lzma2_context, input_limit) == XZ_A32_INPUT_LIMIT, "a32 layout");
static_assert(offsetof(lzma2_context, buffer) == XZ_A32_BUFFER, "a32 layout");
static_assert(offsetof(lzma2_context, write_pos) == XZ_A32_WRITE_POS, "a32 layout");
static_assert(offsetof(lzma2_context, valid_bytes) == XZ_A32_VALID_BYTES, "a32 layout");
static_assert(offsetof(lzma2_context, write_limit) == XZ_A32_WRITE_LIMIT, "a32 layout");
static_assert(offsetof(lzma2_context, dictionary_size) == XZ_A32_DICTIONARY_SIZE,
              "a32 layout");
static_assert(offsetof(lzma2_context, rep0) == XZ_A32_REP0, "a32 layout");
static_assert(offsetof(lzma2_context, rep1) == XZ_A32_REP1, "a32 layout");
static_assert(offsetof(lzma2_context, rep2) == XZ_A32_REP2, "a32 layout");
static_assert(offsetof(lzma2_context, rep3) == XZ_A32_REP3, "a32 layout");
static_assert(offsetof(lzma2_context, lzma_state) == XZ_A32_LZMA_STATE, "a32 layout");
static_assert(offsetof(lzma2_context, pending_match_len) == XZ_A32_PENDING, "a32 layout");
static_assert(offsetof(lzma2_context, lc) == XZ_A32_LC, "a32 layout");
static_assert(offsetof(lzma2_context, literal_pos_mask) == XZ_A32_LITERAL_POS_MASK,
              "a32 layout");
static_assert(offsetof(lzma2_context, pos_mask) == XZ_A32_POS_MASK, "a32 layout");
static_assert(offsetof(lzma2_context, probabilities) == XZ_A32_PROBABILITIES, "a32 layout");
static_assert(probs_is_rep * 2 == XZ_A32_IS_REP && probs_is_rep_g0 * 2 == XZ_A32_IS_REP_G0 &&
                  probs_is_rep_g1 * 2 == XZ_A32_IS_REP_G1 &&
                  probs_is_rep_g2 * 2 == XZ_A32_IS_REP_G2 &&
                  probs_is_rep0_long * 2 == XZ_A32_IS_REP0_LONG &&
                  probs_distance_slot * 2 == XZ_A32_DISTANCE_SLOT &&
                  probs_distance_mid * 2 == XZ_A32_DISTANCE_MID &&
                  probs_distance_align * 2 == XZ_A32_DISTANCE_ALIGN &&
                  probs_match_length_coder * 2 == XZ_A32_MATCH_LENGTH &&
                  probs_rep_length_coder * 2 == XZ_A32_REP_LENGTH &&
                  probs_literal_coders * 2 == XZ_A32_LITERAL,
              "a32 probability layout");
static_assert(length_choice2 * 2 == XZ_A32_LENGTH_CHOICE2 &&
                  length_low * 2 == XZ_A32_LENGTH_LOW && length_mid * 2 == XZ_A32_LENGTH_MID &&
                  length_high * 2 == XZ_A32_LENGTH_HIGH,
              "a32 length coder layout");
#else
#undef XZ_A32_SYMBOLS
#define XZ_A32_SYMBOLS 0
#endif

namespace {

constexpr uint32_t top_value = 1u << 24;
constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;
constexpr uint32_t move_bits = 5;
constexpr uint16_t probability_half = probability_one / 2;
constexpr uint32_t first_matched_literal_state = 7;

// The state after a literal, by state (a table: the three-way choice mispredicts).
constexpr uint8_t state_after_literal[lzma_states] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// The range decoder's values, kept in registers for a run of symbols.
struct range_locals {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;
};

XZ_ALWAYS_INLINE void normalise_range(range_locals &rc)
{
    if (rc.range < top_value) {
        rc.range <<= 8;
        rc.code = (rc.code << 8) + *rc.in++;
    }
}

// One bit with its probability, branching on the bit.
XZ_ALWAYS_INLINE bool decode_bit(range_locals &rc, uint16_t *p)
{
    normalise_range(rc);
    const uint32_t prob = *p;
    const uint32_t bound = (rc.range >> probability_bits) * prob;
    if (rc.code < bound) {
        rc.range = bound;
        *p = static_cast<uint16_t>(prob + ((probability_one - prob) >> move_bits));
        return false;
    }
    rc.range -= bound;
    rc.code -= bound;
    *p = static_cast<uint16_t>(prob - (prob >> move_bits));
    return true;
}

// One bit with its probability, as decode_bit, for the bits inside trees outside x86-64: the
// new probability is stored once after the two cases, so that the image's ARM compiler turns
// both cases into conditionally executed instructions and one store.
XZ_ALWAYS_INLINE uint32_t select_bit(range_locals &rc, uint16_t *p)
{
    normalise_range(rc);
    const uint32_t prob = *p;
    const uint32_t bound = (rc.range >> probability_bits) * prob;
    const uint32_t bit = rc.code >= bound;
    uint32_t next;
    if (bit != 0) {
        rc.range -= bound;
        rc.code -= bound;
        next = prob - (prob >> move_bits);
    } else {
        rc.range = bound;
        next = prob + ((probability_one - prob) >> move_bits);
    }
    *p = static_cast<uint16_t>(next);
    return bit;
}

// The two halves of one bit decode that every x86-64 bit site shares (operands named range,
// code, prob, bound, code_if_one, mask, scratch). The first splits the range at the bound and
// leaves the borrow (set for a 0) in the flags for the site's own selects and its mask; the
// second moves prob towards the end the bit shows, from mask (all ones for a 0, else 0).
#define XZ_X86_BIT_RANGE \
    "movl %[range], %[bound]\n\t" \
    "shrl $11, %[bound]\n\t" \
    "imull %[prob], %[bound]\n\t" \
    "subl %[bound], %[range]\n\t" \
    "movl %[code], %[code_if_one]\n\t" \
    "subl %[bound], %[code_if_one]\n\t" \
    "cmovbl %[bound], %[range]\n\t" \
    "cmovael %[code_if_one], %[code]\n\t"
#define XZ_X86_BIT_PROB_UPDATE \
    "andl $2017, %k[mask]\n\t" \
    "movl %[prob], %[scratch]\n\t" \
    "subl %k[mask], %[scratch]\n\t" \
    "sarl $5, %[scratch]\n\t" \
    "subl %[scratch], %[prob]\n\t"

// One bit of a tree: node becomes node * 2 + bit; returns the bit. On x86-64 without a branch
// on the bit: prob holds probs[node], and unless this is the tree's last bit (more is false),
// the probabilities of both children are loaded while the bound is multiplied out and the
// one that the bit selects becomes the next prob, so that the next bit need not wait for a
// load. The portable form is select_bit (prob is not used).
XZ_ALWAYS_INLINE uint32_t tree_bit(range_locals &rc, uint16_t *probs, uintptr_t &node,
                                   uint32_t &prob, bool more)
{
#if XZ_X86_64_TREE_BITS
    // 22 instructions with the normalisation: the children are loaded from the node's 64-bit
    // index without a separate index computation, the subtraction that yields code - bound
    // also makes the comparison, and the mask (all ones for a 0) comes from its borrow; the
    // probability update is prob - ((prob - target) >> 5) with an arithmetic shift and target
    // 2017 for a 0 (the same as prob + ((2048 - prob) >> 5)) or 0 for a 1.
    normalise_range(rc);
    uint32_t bound, code_if_one, next_prob = 0, child1 = 0, scratch;
    uintptr_t mask, next_node;
    if (more) {
        __asm__("movzwl (%[probs],%[node],4), %[next_prob]\n\t"
                "movzwl 2(%[probs],%[node],4), %[child1]\n\t"
                : [next_prob] "=&r"(next_prob), [child1] "=&r"(child1)
                : [probs] "r"(probs), [node] "r"(node)
                : "memory");
    }
    __asm__(XZ_X86_BIT_RANGE
                        "cmovael %[child1], %[next_prob]\n\t"
            "sbbq %[mask], %[mask]\n\t"
            "leaq 1(%[node],%[node]), %[next_node]\n\t"
            "addq %[mask], %[next_node]\n\t"
            XZ_X86_BIT_PROB_UPDATE
                        "movw %w[prob], (%[probs],%[node],2)"
            : [range] "+&r"(rc.range), [code] "+&r"(rc.code), [next_prob] "+&r"(next_prob),
              [prob] "+&r"(prob), [bound] "=&r"(bound), [code_if_one] "=&r"(code_if_one),
              [mask] "=&r"(mask), [next_node] "=&r"(next_node), [scratch] "=&r"(scratch)
            : [child1] "r"(child1), [probs] "r"(probs), [node] "r"(node)
            : "cc", "memory");
    prob = next_prob;
    const uint32_t bit = static_cast<uint32_t>(next_node & 1);
    node = next_node;
    return bit;
#else
    (void)more;
    (void)prob;
    const uint32_t bit = select_bit(rc, probs + node);
    node = node * 2 + bit;
    return bit;
#endif
}

// decode_bit_tree: n bits, most significant first; the value is node - 2^n.
XZ_ALWAYS_INLINE uint32_t decode_bit_tree(range_locals &rc, uint16_t *probs, uint32_t n)
{
    uintptr_t node = 1;
    uint32_t prob = probs[1];
#pragma GCC unroll 8
    for (uint32_t i = 0; i < n; ++i)
        tree_bit(rc, probs, node, prob, i + 1 < n);
    return static_cast<uint32_t>(node) - (1u << n);
}

// decode_reverse_bit_tree: n bits, least significant first, added to v.
XZ_ALWAYS_INLINE uint32_t decode_reverse_bit_tree(range_locals &rc, uint16_t *probs,
                                                  uint32_t n, uint32_t v)
{
    uintptr_t node = 1;
    uint32_t prob = probs[1];
#pragma GCC unroll 8
    for (uint32_t i = 0; i < n; ++i)
        v += tree_bit(rc, probs, node, prob, i + 1 < n) << i;
    return v;
}

// decode_direct_bits: n bits of probability one half, shifted in below v.
XZ_ALWAYS_INLINE uint32_t decode_direct_bits(range_locals &rc, uint32_t n, uint32_t v)
{
    do {
        normalise_range(rc);
        rc.range >>= 1;
#if XZ_X86_64_TREE_BITS
        rc.code -= rc.range;
        const uint32_t top = 0u - (rc.code >> 31);  // all ones for a 0 bit
        rc.code += rc.range & top;
        v = v * 2 + (top + 1);
#else
        // A compare, a conditional subtraction and the bit added with the carry on ARM.
        const uint32_t bit = rc.code >= rc.range;
        if (bit != 0)
            rc.code -= rc.range;
        v = v * 2 + bit;
#endif
    } while (--n != 0);
    return v;
}

// decode_match_length: 2 to 273.
XZ_ALWAYS_INLINE uint32_t decode_match_length(range_locals &rc, uint16_t *coder,
                                              uint32_t pos_state)
{
    if (!decode_bit(rc, coder + length_choice))
        return 2 + decode_bit_tree(rc, coder + length_low + pos_state * 8, 3);
    if (!decode_bit(rc, coder + length_choice2))
        return 10 + decode_bit_tree(rc, coder + length_mid + pos_state * 8, 3);
    return 18 + decode_bit_tree(rc, coder + length_high, 8);
}

// The eight bits of a literal after a match: while the decoded bits equal those of the match
// byte, the probabilities 0x100 to 0x2FF are used, from the first difference on 1 to 0xFF.
// Per bit: match_bit = m AND offset, m shifted left, the bit from coder[offset + match_bit +
// node]; offset becomes match_bit after a 1 and offset AND NOT match_bit after a 0.
XZ_ALWAYS_INLINE uint32_t decode_matched_literal(range_locals &rc, uint16_t *coder,
                                                 uint32_t match_byte)
{
#if XZ_X86_64_TREE_BITS
    // Here the next probability is loaded once the bit is known: loading both candidates
    // would cost a dozen more instructions per bit than the load's wait is worth.
    uintptr_t m = uintptr_t{match_byte} << 1;
    uintptr_t node = 1;
    uintptr_t offset = 0x100;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) {
        normalise_range(rc);
        uint32_t bound, code_if_one, prob, scratch;
        uintptr_t match_bit, index, mask;
        __asm__("movq %[m], %[match_bit]\n\t"
                "andq %[offset], %[match_bit]\n\t"
                "addq %[m], %[m]\n\t"
                "leaq (%[offset],%[match_bit]), %[index]\n\t"
                "addq %[node], %[index]\n\t"
                "movzwl (%[coder],%[index],2), %[prob]\n\t"
                XZ_X86_BIT_RANGE
                                "sbbq %[mask], %[mask]\n\t"
                "leaq 1(%[node],%[node]), %[node]\n\t"
                "addq %[mask], %[node]\n\t"
                "xorq %[mask], %[match_bit]\n\t"
                "andq %[match_bit], %[offset]\n\t"
                XZ_X86_BIT_PROB_UPDATE
                                "movw %w[prob], (%[coder],%[index],2)"
                : [range] "+&r"(rc.range), [code] "+&r"(rc.code), [m] "+&r"(m),
                  [node] "+&r"(node), [offset] "+&r"(offset), [bound] "=&r"(bound),
                  [code_if_one] "=&r"(code_if_one), [prob] "=&r"(prob),
                  [scratch] "=&r"(scratch), [match_bit] "=&r"(match_bit),
                  [index] "=&r"(index), [mask] "=&r"(mask)
                : [coder] "r"(coder)
                : "cc", "memory");
    }
    return static_cast<uint32_t>(node) & 0xFF;
#else
    uint32_t m = match_byte << 1;
    uint32_t node = 1;
    uint32_t offset = 0x100;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t match_bit = m & offset;
        m <<= 1;
        const uint32_t bit = select_bit(rc, coder + offset + match_bit + node);
        node = node * 2 + bit;
        offset = bit != 0 ? match_bit : offset & ~match_bit;
    }
    return node & 0xFF;
#endif
}

}  // namespace

void range_decoder_reset(lzma2_context *c)
{
    c->range = 0xFFFFFFFF;
    c->code = 0;
    c->init_bytes_left = 5;
}

void lzma_state_reset(lzma2_context *c)
{
    c->lzma_state = 0;
    c->rep0 = 0;
    c->rep1 = 0;
    c->rep2 = 0;
    c->rep3 = 0;
    for (uint32_t i = 0; i < probs_total; ++i)
        c->probabilities[i] = probability_half;
    range_decoder_reset(c);
}

namespace {

// The symbol loop in portable C++: every mode, the reference of the A32 assembly.
bool decode_symbols_portable(lzma2_context *c)
{
    range_locals rc;
    rc.range = c->range;
    rc.code = c->code;
    rc.in = c->input + c->input_pos;
    const uint8_t *const in_limit = c->input + c->input_limit;

    uint8_t *const buf = c->buffer;
    uint32_t pos = c->write_pos;
    const uint32_t limit = c->write_limit;
    const uint32_t window_end = c->window_end;
    const uint32_t valid_at_entry = c->valid_bytes;
    const uint32_t dictionary_size = c->dictionary_size;
    // Until the window wraps, nothing from pos on is still to be read: a match copy may then
    // write ahead of its end, up to the write limit (see dictionary_copy).
    const bool free_tail = valid_at_entry <= pos;

    uint32_t state = c->lzma_state;
    uint32_t rep0 = c->rep0, rep1 = c->rep1, rep2 = c->rep2, rep3 = c->rep3;
    uint32_t pending = c->pending_match_len;
    uint16_t *const probs = c->probabilities;
    const uint32_t pos_mask = c->pos_mask;
    const uint32_t literal_pos_mask = c->literal_pos_mask;
    const uint32_t lc = c->lc;
    const uint32_t prev_shift = 8 - lc;
    uint32_t prev = dictionary_byte_at(c, 0);
    bool distance_ok = true;

    while (pos < limit && rc.in <= in_limit) {
        const uint32_t pos_state = pos & pos_mask;

        if (!decode_bit(rc, probs + probs_is_match + state * lzma_pos_states_max + pos_state)) {
            uint16_t *coder = probs + probs_literal_coders +
                              literal_coder_size *
                                  ((prev >> prev_shift) + ((pos & literal_pos_mask) << lc));
            if (state < first_matched_literal_state) {
                prev = decode_bit_tree(rc, coder, 8);
            } else {
                uint32_t source = pos - rep0 - 1;
                if (rep0 >= pos)
                    source += window_end;
                prev = decode_matched_literal(rc, coder, buf[source]);
            }
            buf[pos++] = static_cast<uint8_t>(prev);
            state = state_after_literal[state];
            continue;
        }

        uint32_t len;
        if (!decode_bit(rc, probs + probs_is_rep + state)) {
            // A new match.
            state = state < 7 ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = decode_match_length(rc, probs + probs_match_length_coder, pos_state);
            const uint32_t length_state = len < 6 ? len - 2 : 3;
            const uint32_t slot =
                decode_bit_tree(rc, probs + probs_distance_slot + length_state * 64, 6);
            if (slot < 4) {
                rep0 = slot;
            } else {
                const uint32_t n = (slot >> 1) - 1;
                if (slot < 14) {
                    const uint32_t base = (2 | (slot & 1)) << n;
                    rep0 = decode_reverse_bit_tree(
                        rc, probs + probs_distance_mid + base - slot - 1, n, base);
                } else {
                    rep0 = decode_direct_bits(rc, n - 4, 2 | (slot & 1)) << 4;
                    rep0 = decode_reverse_bit_tree(rc, probs + probs_distance_align, 4, rep0);
                }
            }
        } else if (!decode_bit(rc, probs + probs_is_rep_g0 + state)) {
            if (!decode_bit(rc, probs + probs_is_rep0_long + state * lzma_pos_states_max +
                                    pos_state)) {
                // A short repeat: one byte from rep0.
                state = state < 7 ? 9 : 11;
                len = 1;
            } else {
                state = state < 7 ? 8 : 11;
                len = decode_match_length(rc, probs + probs_rep_length_coder, pos_state);
            }
        } else {
            uint32_t distance;
            if (!decode_bit(rc, probs + probs_is_rep_g1 + state)) {
                distance = rep1;
            } else {
                if (!decode_bit(rc, probs + probs_is_rep_g2 + state)) {
                    distance = rep2;
                } else {
                    distance = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = distance;
            state = state < 7 ? 8 : 11;
            len = decode_match_length(rc, probs + probs_rep_length_coder, pos_state);
        }

        // The distance test: no further back than the last dictionary reset (valid_bytes is
        // the larger of its value at entry and pos) nor than the dictionary size.
        if ((rep0 >= valid_at_entry && rep0 >= pos) || rep0 >= dictionary_size) {
            distance_ok = false;
            break;
        }
        const uint32_t room = limit - pos;
        const uint32_t n = len < room ? len : room;
        pending = len - n;
        dictionary_copy(buf, pos, n, rep0, window_end, limit, free_tail);
        pos += n;
        prev = buf[pos - 1];
    }

    if (distance_ok)
        normalise_range(rc);
    else {
        // The chunk is corrupt and the record is not used again for the block; clearing the
        // match and the state keeps a further call away from the refused distance.
        pending = 0;
        state = 0;
    }

    c->range = rc.range;
    c->code = rc.code;
    c->input_pos = static_cast<uint32_t>(rc.in - c->input);
    c->write_pos = pos;
    if (c->valid_bytes < pos)
        c->valid_bytes = pos;
    c->lzma_state = state;
    c->rep0 = rep0;
    c->rep1 = rep1;
    c->rep2 = rep2;
    c->rep3 = rep3;
    c->pending_match_len = pending;
    return distance_ok;
}

}  // namespace

bool lzma_decode_symbols(lzma2_context *c)
{
    if (c->write_pos < c->write_limit && c->pending_match_len > 0)
        copy_match_from_window(c, &c->pending_match_len, c->rep0);
#if XZ_A32_SYMBOLS
    // In one_shot mode the dictionary never wraps and valid_bytes is the write position:
    // the case the assembly handles.
    if (c->mode == decoder_mode::one_shot && c->valid_bytes == c->write_pos)
        return lzma_decode_symbols_a32(c);
#endif
    return decode_symbols_portable(c);
}
