// The tests' LZMA symbol encoder (see lzma_test_encoder.h): a range encoder with carry
// propagation over the decoder's probability layout.
#include "tests/xz/lzma_test_encoder.h"

#include "xz/xz_internal.h"  // the probability layout

namespace {

// Coder state after a literal, indexed by the state before it. States below 7 mean the previous
// symbol was a literal, so a match in state 7 takes three literals to reach 0: 7, 4, 1, 0.
constexpr uint8_t state_after_literal[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

}  // namespace

lzma_test_encoder::lzma_test_encoder(uint32_t lc_, uint32_t lp_, uint32_t pb_)
    : lc(lc_), lp(lp_), pb(pb_)
{
    // 0x400 is half of the 2048 scale, so both bit values start equally likely, as the decoder
    // must also assume.
    for (uint16_t &p : probs)
        p = 0x400;
}

uint8_t lzma_test_encoder::properties() const
{
    // For lc 3, lp 0, pb 2 this gives (2 * 5 + 0) * 9 + 3 = 93.
    return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}

uint32_t lzma_test_encoder::pos_state() const
{
    return static_cast<uint32_t>(history.size()) & ((1u << pb) - 1);
}

// Moves the top byte of low towards the output. A later carry can still change it, so one byte
// waits in cache and following 0xFF bytes are only counted. With cache 0x12, cache_size 3 and a
// carry, the output is 0x13 0x00 0x00.
void lzma_test_encoder::shift_low()
{
    if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low >> 32);
        uint8_t temp = cache;
        do {
            out.push_back(static_cast<uint8_t>(temp + carry));
            temp = 0xFF;
        } while (--cache_size != 0);
        cache = static_cast<uint8_t>(low >> 24);
    }
    ++cache_size;
    low = (low & 0x00FFFFFF) << 8;
}

void lzma_test_encoder::encode_bit(uint16_t &p, uint32_t bit)
{
    // A 0 takes the lower part of the range, a 1 the upper. Each adaptation moves p by 1/32 of the
    // remaining gap: 1024 becomes 1056 after a 0, 992 after a 1.
    const uint32_t bound = (range >> 11) * p;
    if (bit == 0) {
        range = bound;
        p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
    } else {
        low += bound;
        range -= bound;
        p = static_cast<uint16_t>(p - (p >> 5));
    }
    while (range < (1u << 24)) {
        range <<= 8;
        shift_low();
    }
}

void lzma_test_encoder::encode_tree(uint16_t *tree, uint32_t bits, uint32_t value)
{
    // Node 1 is the root, so tree[0] stays unused. Value 5 in three bits visits nodes 1, 3 and 6.
    uint32_t node = 1;
    for (uint32_t i = bits; i-- > 0;) {
        const uint32_t bit = (value >> i) & 1;
        encode_bit(tree[node], bit);
        node = node * 2 + bit;
    }
}

// Lowest bit first: value 6 in three bits visits nodes 1, 2 and 5.
void lzma_test_encoder::encode_reverse_tree(uint16_t *tree, uint32_t bits, uint32_t value)
{
    uint32_t node = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = (value >> i) & 1;
        encode_bit(tree[node], bit);
        node = node * 2 + bit;
    }
}

void lzma_test_encoder::encode_direct(uint32_t value, uint32_t bits)
{
    for (uint32_t i = bits; i-- > 0;) {
        // Each bit halves the range with no probability involved, so nothing adapts.
        range >>= 1;
        if (((value >> i) & 1) != 0)
            low += range;
        while (range < (1u << 24)) {
            range <<= 8;
            shift_low();
        }
    }
}

void lzma_test_encoder::encode_length(uint16_t *coder, uint32_t length, uint32_t ps)
{
    // Length must be 2 to 273. Length 12 gives l = 10: choice bits 1 and 0, then value 2 in the
    // middle tree for ps.
    const uint32_t l = length - 2;
    if (l < 8) {
        encode_bit(coder[length_choice], 0);
        encode_tree(coder + length_low + ps * 8, 3, l);
    } else if (l < 16) {
        encode_bit(coder[length_choice], 1);
        encode_bit(coder[length_choice2], 0);
        encode_tree(coder + length_mid + ps * 8, 3, l - 8);
    } else {
        encode_bit(coder[length_choice], 1);
        encode_bit(coder[length_choice2], 1);
        encode_tree(coder + length_high, 8, l - 16);
    }
}

void lzma_test_encoder::copy_from(uint32_t distance, uint32_t length)
{
    // Going byte by byte lets a copy overlap its own output: distance 1 repeats the last byte. A
    // distance outside the history appends zeros, so the position still advances by length.
    for (uint32_t i = 0; i < length; ++i) {
        const size_t n = history.size();
        history.push_back(distance >= 1 && distance <= n ? history[n - distance] : 0);
    }
}

void lzma_test_encoder::preset_history(const bytes &data)
{
    // These bytes are never encoded, but they count towards the position and serve as literal
    // context and match source.
    history.insert(history.end(), data.begin(), data.end());
}

void lzma_test_encoder::literal(uint8_t byte)
{
    const uint32_t ps = pos_state();
    encode_bit(probs[probs_is_match + state * 16 + ps], 0);
    const uint32_t pos = static_cast<uint32_t>(history.size());
    const uint32_t prev = history.empty() ? 0 : history.back();
    // Each literal coder has 0x300 probabilities, selected by the low lp position bits and the
    // high lc bits of the previous byte. With lc 3, lp 0 and previous byte 0x61, coder 3 is used.
    uint16_t *coder = probs + probs_literal_coders +
                      0x300 * (((pos & ((1u << lp) - 1)) << lc) + (prev >> (8 - lc)));
    if (state < 7) {
        encode_tree(coder, 8, byte);
    } else {
        // After a match or repeat, the byte at the latest distance predicts this literal.
        // Distances in reps are stored minus one.
        const uint32_t back = reps[0] + 1;
        const uint32_t match_byte = back <= pos ? history[pos - back] : 0;
        uint32_t m = match_byte << 1;
        uint32_t offset = 0x100;
        uint32_t node = 1;
        for (int i = 7; i >= 0; --i) {
            const uint32_t bit = (byte >> i) & 1;
            const uint32_t match_bit = m & offset;
            m <<= 1;
            encode_bit(coder[offset + match_bit + node], bit);
            node = node * 2 + bit;
            // offset stays 0x100 while the coded bits agree with match_byte and drops to 0 at the
            // first difference, leaving the plain tree. Byte 0x80 against 0xC0 uses entries 0x201,
            // 0x203, then 6.
            offset = bit != 0 ? match_bit : offset & ~match_bit;
        }
    }
    state = state_after_literal[state];
    history.push_back(byte);
}

void lzma_test_encoder::match(uint32_t distance, uint32_t length)
{
    const uint32_t ps = pos_state();
    encode_bit(probs[probs_is_match + state * 16 + ps], 1);
    encode_bit(probs[probs_is_rep + state], 0);
    // Changed only after both flags are coded, since they are selected by the old state.
    state = state < 7 ? 7 : 10;
    reps[3] = reps[2];
    reps[2] = reps[1];
    reps[1] = reps[0];
    const uint32_t d = distance - 1;  // 0xFFFFFFFF for distance 0: the end marker
    reps[0] = d;
    encode_length(probs + probs_match_length_coder, length, ps);
    const uint32_t length_state = (length < 6 ? length : 5) - 2;
    uint32_t slot;
    if (d < 4) {
        slot = d;
    } else {
        uint32_t top = 31;
        while ((d >> top) == 0)
            --top;
        // The slot holds the top bit's position and the bit below it. For d = 100, top is 6 and
        // the next bit 1, so slot is 13, base 96 and extra 4.
        slot = (top << 1) | ((d >> (top - 1)) & 1);
    }
    encode_tree(probs + probs_distance_slot + length_state * 64, 6, slot);
    if (slot >= 4) {
        const uint32_t n = (slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << n;
        const uint32_t extra = d - base;
        if (slot < 14) {
            // Subtracting slot packs the trees of slots 4 to 13 next to each other without gaps.
            encode_reverse_tree(probs + probs_distance_mid + base - slot - 1, n, extra);
        } else {
            // Only the last four bits are modelled, in one tree shared by these slots. For d =
            // 1000, extra is 232: direct value 14, then 8.
            encode_direct(extra >> 4, n - 4);
            encode_reverse_tree(probs + probs_distance_align, 4, extra & 15);
        }
    }
    copy_from(distance, length);
}

void lzma_test_encoder::end_marker()
{
    match(0, 2);
}

// which must be 0 to 3. The chosen distance moves to the front and those ahead of it shift back: A
// B C D with which 2 becomes C A B D.
void lzma_test_encoder::rep_match(uint32_t which, uint32_t length)
{
    const uint32_t ps = pos_state();
    encode_bit(probs[probs_is_match + state * 16 + ps], 1);
    encode_bit(probs[probs_is_rep + state], 1);
    if (which == 0) {
        encode_bit(probs[probs_is_rep_g0 + state], 0);
        // The 1 announces a length; short_rep codes 0 here and copies a single byte.
        encode_bit(probs[probs_is_rep0_long + state * 16 + ps], 1);
    } else {
        encode_bit(probs[probs_is_rep_g0 + state], 1);
        const uint32_t d = reps[which];
        if (which == 1) {
            encode_bit(probs[probs_is_rep_g1 + state], 0);
        } else {
            encode_bit(probs[probs_is_rep_g1 + state], 1);
            encode_bit(probs[probs_is_rep_g2 + state], which == 3 ? 1 : 0);
            if (which == 3)
                reps[3] = reps[2];
            reps[2] = reps[1];
        }
        reps[1] = reps[0];
        reps[0] = d;
    }
    state = state < 7 ? 8 : 11;
    encode_length(probs + probs_rep_length_coder, length, ps);
    copy_from(reps[0] + 1, length);
}

void lzma_test_encoder::short_rep()
{
    const uint32_t ps = pos_state();
    encode_bit(probs[probs_is_match + state * 16 + ps], 1);
    encode_bit(probs[probs_is_rep + state], 1);
    encode_bit(probs[probs_is_rep_g0 + state], 0);
    encode_bit(probs[probs_is_rep0_long + state * 16 + ps], 0);
    state = state < 7 ? 9 : 11;
    copy_from(reps[0] + 1, 1);
}

bytes lzma_test_encoder::finish()
{
    // Five shifts push out the waiting byte and all four bytes of low. Call this once, after the
    // last symbol.
    for (int i = 0; i < 5; ++i)
        shift_low();
    return out;
}

bytes lzma2_lzma_chunk(uint8_t control, uint32_t unpacked_size, const bytes &packed,
                       int properties)
{
    // Sizes are stored minus one: unpacked_size in 21 bits, its top five in control, and the
    // packed size in 16, so neither may be 0. An unpacked_size of 0x12345 puts 1 in control, then
    // 0x23 0x44.
    const uint32_t u = unpacked_size - 1;
    const uint32_t p = static_cast<uint32_t>(packed.size()) - 1;
    bytes chunk = {static_cast<uint8_t>(control | (u >> 16)), static_cast<uint8_t>(u >> 8),
                   static_cast<uint8_t>(u), static_cast<uint8_t>(p >> 8),
                   static_cast<uint8_t>(p)};
    // A negative value omits the byte; the caller must keep this consistent with control. The
    // packed size doesn't count it.
    if (properties >= 0)
        chunk.push_back(static_cast<uint8_t>(properties));
    chunk.insert(chunk.end(), packed.begin(), packed.end());
    return chunk;
}

bytes lzma2_stored_chunk(bool reset_dictionary, const bytes &data)
{
    // The 16-bit field holds the size minus one, so data must have 1 to 65536 bytes.
    const uint32_t s = static_cast<uint32_t>(data.size()) - 1;
    bytes chunk = {static_cast<uint8_t>(reset_dictionary ? 0x01 : 0x02),
                   static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
    chunk.insert(chunk.end(), data.begin(), data.end());
    return chunk;
}
