// A small LZMA symbol encoder for the decoder's tests: it writes exactly the symbols a test
// asks for (literals, matches with any distance, repeated matches, end markers), with the
// same probability model and state machine as the decoder, so that a fixture can hold a
// symbol that no real encoder emits (a match reaching before the dictionary, an end marker,
// a chunk that stops inside a match). It keeps the bytes that a decoder would produce, so
// literal contexts and match bytes are those the decoder sees.
#ifndef TARVO_TESTS_XZ_LZMA_TEST_ENCODER_H
#define TARVO_TESTS_XZ_LZMA_TEST_ENCODER_H

#include <cstdint>
#include <vector>

using bytes = std::vector<uint8_t>;

struct lzma_test_encoder {
    lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb);

    // Bytes already in the dictionary (a stored chunk's, say) before the first symbol.
    void preset_history(const bytes &data);

    // Symbols. Distances count from 1 (the previous byte); lengths are 2 to 273.
    void literal(uint8_t byte);
    void match(uint32_t distance, uint32_t length);
    void rep_match(uint32_t which, uint32_t length);  // which: 0 to 3
    void short_rep();
    void end_marker();

    // The range coder's closing bytes; returns the compressed bytes.
    bytes finish();

    // The LZMA2 properties byte for lc, lp, pb.
    uint8_t properties() const;

    // What a decoder produces from the symbols so far (zeros where a distance reached
    // outside the bytes produced).
    const bytes &produced() const { return history; }

  private:
    void encode_bit(uint16_t &p, uint32_t bit);
    void encode_tree(uint16_t *probs, uint32_t bits, uint32_t value);
    void encode_reverse_tree(uint16_t *probs, uint32_t bits, uint32_t value);
    void encode_direct(uint32_t value, uint32_t bits);
    void encode_length(uint16_t *coder, uint32_t length, uint32_t pos_state);
    void shift_low();
    void copy_from(uint32_t distance, uint32_t length);
    uint32_t pos_state() const;

    uint32_t lc, lp, pb;
    uint16_t probs[14134];
    uint32_t state = 0;
    uint32_t reps[4] = {0, 0, 0, 0};  // distances minus 1
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFF;
    uint8_t cache = 0;
    uint64_t cache_size = 1;
    bytes out;
    bytes history;
};

// LZMA2 chunks around compressed or stored data.
// control: 0x80, 0xA0, 0xC0 or 0xE0 (the size bits are added); properties < 0: none.
bytes lzma2_lzma_chunk(uint8_t control, uint32_t unpacked_size, const bytes &packed,
                       int properties);
// reset_dictionary: control 0x01, else 0x02.
bytes lzma2_stored_chunk(bool reset_dictionary, const bytes &data);

#endif  // TARVO_TESTS_XZ_LZMA_TEST_ENCODER_H
