// Unit rows for the decoder's small parts: the CRC32 and its update, the BCJ ARM conversion
// and filter, the LZMA2 chunk decoder's end byte, and the symbol decoder's pending match.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/xz/xz_test_support.h"

namespace {

// ---- CRC32 ----

uint32_t bitwise_crc32(const uint8_t *p, size_t n)
{
    // A reference that needs no table: bits are taken lowest first, starting from all ones, with
    // the result inverted. It can only compute a whole run, not continue an earlier one.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

TEST(crc32, table_entries)
{
    crc32_build_table();
    EXPECT_EQ(crc32_table[0], 0u);
    // Index 128 has only bit 7 set. Seven shifts bring it to bit 0 and the eighth folds in the
    // polynomial, so the entry is the polynomial itself.
    EXPECT_EQ(crc32_table[128], 0xEDB88320u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

TEST(crc32, check_value_of_the_nine_digits)
{
    crc32_build_table();
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32_update(digits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc32_update(digits, 0, 0), 0u);
    EXPECT_EQ(crc32_update(digits, 0, 0x1234), 0x1234u);  // no bytes leave it unchanged
}

// A returned CRC can be passed straight back in as the start value of the next piece, which is
// what lets data be checked in parts.
TEST(crc32, split_updates_equal_one_update)
{
    crc32_build_table();
    const uint8_t three[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(crc32_update(three + 2, 1, crc32_update(three, 2, 0)), crc32_update(three, 3, 0));

    // Every split of runs on both sides of the size where the lanes begin, at every alignment.
    const bytes data = random_data(200000, 9);
    for (uint32_t offset : {0u, 1u, 2u, 3u}) {
        // The largest run ends at 3 + 199990 = 199993, inside the 200000 bytes. The odd lengths
        // leave tails that do not fill a whole word.
        for (uint32_t n : {65535u, 65536u, 65539u, 131075u, 199990u}) {
            const uint8_t *p = data.data() + offset;
            const uint32_t whole = crc32_update(p, n, 0);
            EXPECT_EQ(whole, bitwise_crc32(p, n)) << offset << " " << n;
            // Cuts of 1 and 7 shift the alignment of the second piece; n - 5 leaves it only five
            // bytes long.
            for (uint32_t cut : {1u, 7u, n / 3, n - 5}) {
                EXPECT_EQ(crc32_update(p + cut, n - cut, crc32_update(p, cut, 0)), whole)
                    << offset << " " << n << " " << cut;
            }
        }
    }
}

// ---- BCJ ARM ----

struct bcj_row {
    const char *name;
    // Position of the first input byte within the block; the conversion subtracts it to turn
    // absolute targets into relative ones.
    uint32_t block_offset;
    bytes in;
    bytes out;
    // Bytes in whole groups of four, converted or not. A tail of up to three bytes is not counted.
    uint32_t handled;
};

// For a BL group the stored value times 4, minus the position plus 8, is divided by 4 again. At
// 0x100, 0x50 becomes 0x140 - 0x108 = 0x38, stored as 0x0E. At 0, value 0 becomes -8, stored as
// 0xFFFFFE. In the last row the second group sits at 0xFFFFFFFC + 4, which wraps to 0 and so gives
// the same bytes.
const bcj_row bcj_rows[] = {
    {"branch_to_itself_at_0", 0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}, 4},
    {"at_0x100", 0x100, {0x50, 0x00, 0x00, 0xEB}, {0x0E, 0x00, 0x00, 0xEB}, 4},
    {"bl_eq_untouched", 0, {0x50, 0x00, 0x00, 0x0B}, {0x50, 0x00, 0x00, 0x0B}, 4},
    {"blx_untouched", 0, {0x50, 0x00, 0x00, 0xFA}, {0x50, 0x00, 0x00, 0xFA}, 4},
    {"tail_of_3_untouched", 0x100,
     {0x50, 0x00, 0x00, 0xEB, 0x00, 0x00, 0xEB},
     {0x0E, 0x00, 0x00, 0xEB, 0x00, 0x00, 0xEB}, 4},
    {"size_0_to_3", 0, {0x00, 0x00, 0xEB}, {0x00, 0x00, 0xEB}, 0},
    {"pattern_off_the_group_grid", 0,
     {0x11, 0x00, 0x00, 0x00, 0xEB, 0x22, 0x22, 0x22},
     {0x11, 0x00, 0x00, 0x00, 0xEB, 0x22, 0x22, 0x22}, 8},
    {"second_group_and_wrap", 0xFFFFFFFC,
     {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0xEB},
     {0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0xFF, 0xEB}, 8},
};

class bcj_conversion : public testing::TestWithParam<bcj_row> {};

TEST_P(bcj_conversion, converts_in_place)
{
    const bcj_row &row = GetParam();
    arm_filter_context f{};
    reset_arm_filter(&f);
    // Set after the reset, so that the reset cannot undo it.
    f.block_offset = row.block_offset;
    bytes b = row.in;
    EXPECT_EQ(convert_arm_branch_targets(&f, b.data(), static_cast<uint32_t>(b.size())),
              row.handled);
    EXPECT_TRUE(b == row.out);
    EXPECT_EQ(f.block_offset, row.block_offset);  // the callers add the count
}

INSTANTIATE_TEST_SUITE_P(rows, bcj_conversion, testing::ValuesIn(bcj_rows),
                         [](const testing::TestParamInfo<bcj_row> &info) {
                             // The row name becomes part of the test name, so it must be unique
                             // and consist of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(bcj_conversion, the_wide_scan_finds_every_group)
{
    // Groups of every kind at every place of a long buffer, against one group at a time.
    bytes data = random_data(4096, 17);
    for (size_t i = 3; i < data.size(); i += 4) {
        // Marks every third group as a BL (bytes 3, 15, 27 and so on). Since 3 shares no factor
        // with a power of two, the marks fall on every position within a step of 2, 4 or 8 groups.
        if (i % 12 == 3)
            data[i] = 0xEB;
    }
    bytes wide = data;
    arm_filter_context f{};
    reset_arm_filter(&f);
    f.block_offset = 0x1234;
    convert_arm_branch_targets(&f, wide.data(), static_cast<uint32_t>(wide.size()));
    bytes narrow = data;
    for (uint32_t i = 0; i < narrow.size(); i += 4) {
        // The conversion leaves block_offset alone, so each single-group call must be given its
        // own position to match the one long call.
        f.block_offset = 0x1234 + i;
        convert_arm_branch_targets(&f, narrow.data() + i, 4);
    }
    EXPECT_TRUE(wide == narrow);
}

// One block through run_arm_filter over a buffer_pair, in one_shot mode.
TEST(bcj_filter, a_corrupt_chunk_returns_at_once_unconverted)
{
    // Literals that form a BL group, then a match that fails the distance test.
    lzma_test_encoder e(3, 0, 2);
    for (uint8_t c : {0x00, 0x00, 0x00, 0xEB, 0x11, 0x22})
        e.literal(c);
    // Only six bytes have been decoded, so distance 100 points before the start of the dictionary.
    e.match(100, 2);
    // The unpacked size of 8 is the six literals plus the match of 2; the decoder therefore still
    // expects output when it meets the match.
    bytes lzma2 = lzma2_lzma_chunk(0xE0, 8, e.finish(), e.properties());
    lzma2.push_back(0x00);

    reset_heap();
    crc32_build_table();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    // No block header is parsed in this test, so the LZMA2 and filter states that it would set up
    // are reset by hand.
    lzma2_decoder_reset(s->lzma2, 0);
    reset_arm_filter(s->arm_filter);
    bytes out(64, 0x55);
    buffer_pair b{lzma2.data(), 0, static_cast<uint32_t>(lzma2.size()), out.data(), 0, 64};
    EXPECT_EQ(run_arm_filter(s->arm_filter, s->lzma2, &b), decode_result::corrupt);
    // A conversion at position 0 would have turned this group into FE FF FF EB.
    const bytes written(out.begin(), out.begin() + 4);
    EXPECT_TRUE(written == bytes({0x00, 0x00, 0x00, 0xEB}));  // as decoded, not converted
    stream_decoder_release(s);
    EXPECT_TRUE(heap_given_back());
}

// Conversion needs a whole group of four, while each call has room for one byte, so finished bytes
// must wait inside the filter between calls. The length 5003 is 1250 groups and a tail of 3, which
// has to come out unconverted at the end.
TEST(bcj_filter, window_mode_one_byte_of_output_per_call)
{
    const bytes data = a32_like_data(5003, 31);
    const bytes stream = xz_compress(data, "--check=crc32 --arm --lzma2=dict=4KiB");
    reset_heap(1 << 20);
    crc32_build_table();
    // The decoder uses this buffer as its window, and its size must cover the 4 KiB dictionary
    // that the stream was encoded with.
    static uint8_t dictionary[4096];
    xz_stream_state *s = stream_decoder_create_fixed(4096, dictionary);
    bytes out(data.size());
    buffer_pair b{stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0, 0};
    decode_result r = decode_result::in_progress;
    uint32_t calls_with_output = 0;
    while (r == decode_result::in_progress) {
        // All input is present from the start; only the output limit moves, by one byte per call
        // until the buffer is full.
        if (b.out_size < out.size())
            b.out_size += 1;
        const uint32_t before = b.out_pos;
        r = stream_decoder_process(s, &b);
        calls_with_output += b.out_pos != before;
        ASSERT_LE(b.out_pos - before, 1u);
    }
    EXPECT_EQ(r, decode_result::finished);
    EXPECT_TRUE(out == data);
    // Each of the 5003 bytes arrived in a call of its own.
    EXPECT_EQ(calls_with_output, data.size());
    stream_decoder_release(s);
}

// ---- LZMA2 chunks and the symbol decoder ----

TEST(lzma2_chunks, the_end_byte_finishes_with_nothing_read_after_it)
{
    reset_heap();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    // Byte 26 means 32 MiB, far more than the 64 KiB heap, and is still accepted: in one_shot mode
    // the output buffer serves as the dictionary.
    ASSERT_EQ(lzma2_decoder_reset(s->lzma2, 26), decode_result::finished);
    const bytes in = {0x00, 0xFF, 0xFF};
    bytes out(8);
    buffer_pair b{in.data(), 0, 3, out.data(), 0, 8};
    EXPECT_EQ(lzma2_decode_chunks(s->lzma2, &b), decode_result::finished);
    EXPECT_EQ(b.in_pos, 1u);
    EXPECT_EQ(b.out_pos, 0u);
    stream_decoder_release(s);
}

// The size is 2 or 3, by the lowest bit of the byte, shifted left by byte / 2 + 11. Byte 1 gives 3
// << 11 = 6144, and byte 39 gives 3 << 30. The same decoder is reset for each row, so no size may
// carry over from the one before.
TEST(lzma2_chunks, dictionary_sizes_of_the_dictionary_byte)
{
    reset_heap();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    const struct {
        uint8_t byte;
        uint32_t size;
    } rows[] = {{0, 4096}, {1, 6144}, {26, 32u << 20}, {39, 3u << 30}};
    for (const auto &row : rows) {
        EXPECT_EQ(lzma2_decoder_reset(s->lzma2, row.byte), decode_result::finished);
        EXPECT_EQ(s->lzma2->dictionary_size, row.size);
    }
    stream_decoder_release(s);
}

TEST(lzma_symbols, a_match_cut_by_the_write_limit_goes_on_in_the_next_call)
{
    // 'a', then a match of length 273 at distance 1, decoded with a write limit 1 byte ahead.
    lzma_test_encoder e(3, 0, 2);
    e.literal('a');
    e.match(1, 273);
    e.literal('b');
    const bytes packed = e.finish();

    reset_heap();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    lzma2_context *c = s->lzma2;
    lzma2_decoder_reset(c, 0);
    // No LZMA2 chunk header is parsed here, so the test fills in the fields that one would set
    // before it calls the symbol decoder.
    bytes out(300, 0);
    c->buffer = out.data();
    c->window_end = 300;
    c->write_pos = c->flush_pos = c->valid_bytes = 0;
    // These match the encoder's parameters 3, 0, 2. The masks are (1 << 0) - 1 = 0 for literal
    // positions and (1 << 2) - 1 = 3 for the others.
    c->lc = 3;
    c->literal_pos_mask = 0;
    c->pos_mask = 3;
    lzma_state_reset(c);
    bytes in = packed;
    // Zero bytes behind the data keep reads slightly past the packed end inside the vector.
    in.resize(packed.size() + 64, 0);
    // The range decoder starts from five bytes. The first is shifted out of the 32-bit code by the
    // other four, and input_pos then continues at 5.
    c->code = 0;
    for (int i = 0; i < 5; ++i)
        c->code = (c->code << 8) + in[i];
    c->init_bytes_left = 0;
    c->input = in.data();
    c->input_pos = 5;
    c->input_limit = static_cast<uint32_t>(packed.size());

    // Reaching the limit is no error: the call returns true and records the other 272 of the 273
    // bytes as pending.
    c->write_limit = 2;  // 'a' and one byte of the match
    ASSERT_TRUE(lzma_decode_symbols(c));
    EXPECT_EQ(c->write_pos, 2u);
    EXPECT_EQ(c->pending_match_len, 272u);

    const uint32_t input_after_match = c->input_pos;
    c->write_limit = 100;  // the next call copies what its limit allows first
    ASSERT_TRUE(lzma_decode_symbols(c));
    EXPECT_EQ(c->write_pos, 100u);
    // The limit allowed 100 - 2 = 98 more bytes, and 272 - 98 = 174 are left.
    EXPECT_EQ(c->pending_match_len, 174u);
    EXPECT_EQ(c->input_pos, input_after_match);  // nothing else was decoded

    // 1 + 273 + 1 bytes: the rest of the match must be copied before the final literal is decoded.
    c->write_limit = 275;
    ASSERT_TRUE(lzma_decode_symbols(c));
    EXPECT_EQ(c->pending_match_len, 0u);
    EXPECT_EQ(c->write_pos, 275u);
    bytes expected(274, 'a');
    expected.push_back('b');
    EXPECT_TRUE(bytes(out.begin(), out.begin() + 275) == expected);
    // A code of 0 with all input used is how the range coder's data ends when it was decoded
    // completely.
    EXPECT_EQ(c->code, 0u);
    EXPECT_EQ(c->input_pos, packed.size());
    stream_decoder_release(s);
}

// One block's LZMA2 data through lzma2_decode_chunks in one_shot mode, the whole data in one
// buffer (with room behind it) and 4 KiB of output room.
struct chunk_run {
    decode_result result;
    uint32_t in_pos;
    uint32_t out_pos;
    // Position in the dictionary, which also counts bytes that were decoded but never flushed to
    // the output.
    uint32_t write_pos;
};

chunk_run run_chunks(const bytes &lzma2, uint8_t dictionary_byte = 0)
{
    reset_heap();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    lzma2_decoder_reset(s->lzma2, dictionary_byte);
    bytes in = lzma2;
    in.resize(lzma2.size() + 64, 0);
    bytes out(8192);
    // The input limit includes the 64 zero bytes, so it is the chunk's own packed size, not the
    // end of the buffer, that must stop the decoder.
    buffer_pair b{in.data(), 0, static_cast<uint32_t>(in.size()), out.data(), 0, 8192};
    chunk_run r;
    r.result = lzma2_decode_chunks(s->lzma2, &b);
    r.in_pos = b.in_pos;
    r.out_pos = b.out_pos;
    // Must be read before the release, which gives the decoder's memory back.
    r.write_pos = s->lzma2->write_pos;
    stream_decoder_release(s);
    return r;
}

// The caller states the unpacked size, which must count the literals and the match even where the
// match is going to be refused. Calling finish ends the encoder's data, so an encoder serves for
// one chunk.
bytes one_chunk(lzma_test_encoder &e, uint32_t unpacked)
{
    bytes lzma2 = lzma2_lzma_chunk(0xE0, unpacked, e.finish(), e.properties());
    lzma2.push_back(0x00);
    return lzma2;
}

// The distance test refuses at the match itself: the symbols before it stay in the dictionary
// and nothing of the match is copied.
TEST(lzma_symbols, the_distance_test_refuses_at_the_match)
{
    struct {
        const char *name;
        std::function<bytes()> build;
        // Expected write_pos after the failure: the bytes decoded since the latest dictionary
        // reset.
        uint32_t bytes_before;
    } const rows[] = {
        {"empty_dictionary", [] {
             lzma_test_encoder e(3, 0, 2);
             e.match(1, 4);
             return one_chunk(e, 4);
         }, 0},
        {"one_byte_after_the_reset", [] {
             lzma_test_encoder e(3, 0, 2);
             e.literal('a');
             e.match(2, 4);
             return one_chunk(e, 5);
         }, 1},
        {"before_the_latest_reset", [] {
             lzma_test_encoder first(3, 0, 2);
             for (char ch : {'a', 'b', 'c', 'd'})
                 first.literal(static_cast<uint8_t>(ch));
             bytes lzma2 = lzma2_lzma_chunk(0xE0, 4, first.finish(), 0x5D);
             lzma_test_encoder second(3, 0, 2);
             // Control byte 0xE0 resets the dictionary again, so only 'x' counts as history.
             // Distance 2 would reach the 'd' of the first chunk, and the expected position is 1,
             // not 5.
             second.literal('x');
             second.match(2, 3);
             const bytes chunk = one_chunk(second, 4);
             lzma2.insert(lzma2.end(), chunk.begin(), chunk.end());
             return lzma2;
         }, 1},
        {"beyond_the_dictionary_size", [] {
             lzma_test_encoder e(3, 0, 2);
             for (uint8_t c : random_data(4200, 3))
                 e.literal(c);
             // 4200 bytes have been written, but dictionary byte 0 allows only 4096 of them to be
             // referenced, so 4097 is one too far.
             e.match(4097, 8);
             return one_chunk(e, 4208);
         }, 4200},
        {"end_marker", [] {
             lzma_test_encoder e(3, 0, 2);
             for (char ch : {'a', 'b', 'c', 'd'})
                 e.literal(static_cast<uint8_t>(ch));
             // The marker is coded as a match at the largest possible distance, which fails the
             // same test. The unpacked size of 5 is one more than the literals, so the decoder
             // goes on to read it.
             e.end_marker();
             return one_chunk(e, 5);
         }, 4},
    };
    for (const auto &row : rows) {
        const chunk_run r = run_chunks(row.build());
        EXPECT_EQ(r.result, decode_result::corrupt) << row.name;
        EXPECT_EQ(r.write_pos, row.bytes_before) << row.name;
    }
    // The largest distance that the dictionary holds is accepted.
    lzma_test_encoder e(3, 0, 2);
    for (uint8_t c : random_data(4200, 3))
        e.literal(c);
    e.match(4096, 8);
    const chunk_run ok = run_chunks(one_chunk(e, 4208));
    EXPECT_EQ(ok.result, decode_result::finished);
    EXPECT_EQ(ok.out_pos, 4208u);
}

TEST(lzma2_chunks, consumption_beyond_the_packed_size_stops_the_step)
{
    lzma_test_encoder e(3, 0, 2);
    for (uint8_t c : text_data(300))
        e.literal(c);
    bytes packed = e.finish();
    const uint8_t last = packed.back();
    packed.pop_back();
    // The chunk header gives a packed size one byte short, and the missing byte follows the chunk
    // directly. The decoder could therefore read correct data past the end, and only its count of
    // consumed bytes reveals the error.
    bytes lzma2 = lzma2_lzma_chunk(0xE0, 300, packed, e.properties());
    lzma2.push_back(last);
    lzma2.push_back(0x00);
    const chunk_run r = run_chunks(lzma2);
    EXPECT_EQ(r.result, decode_result::corrupt);
    EXPECT_EQ(r.out_pos, 0u);  // the failing step flushed nothing
    // The header takes 6 bytes: control, two for each size, and the properties. With the 5 start
    // bytes that makes 11.
    EXPECT_EQ(r.in_pos, 11u);  // nor took its input: the chunk header and the five start
                               // bytes of the range decoder stay consumed

    // The same data one byte per call: the chunk's last bytes go through the holding buffer,
    // whose zero fill the decoder then reads; the failing step flushes nothing either, so
    // the chunk's last decoded bytes never reach the output.
    reset_heap();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    lzma2_decoder_reset(s->lzma2, 0);
    bytes out(8192);
    buffer_pair b{lzma2.data(), 0, 0, out.data(), 0, 8192};
    decode_result result = decode_result::in_progress;
    // The bound on in_size ends the loop even if the decoder never reports an error; the result is
    // then still in_progress and the check below fails.
    while (result == decode_result::in_progress && b.in_size < lzma2.size()) {
        b.in_size += 1;
        result = lzma2_decode_chunks(s->lzma2, &b);
    }
    EXPECT_EQ(result, decode_result::corrupt);
    EXPECT_LT(b.out_pos, 300u);
    EXPECT_EQ(b.out_pos, s->lzma2->flush_pos);
    stream_decoder_release(s);
}

TEST(lzma_symbols, literal_contexts_follow_lc_and_lp)
{
    // The same literals under every lc/lp/pb with lc + lp <= 4 decode to themselves.
    const bytes text = a32_like_data(3000, 41);
    for (uint32_t lc = 0; lc <= 4; ++lc) {
        // LZMA2 limits lc + lp to 4, which leaves 15 pairs; with three values of pb, 45 streams
        // are decoded.
        for (uint32_t lp = 0; lc + lp <= 4; ++lp) {
            for (uint32_t pb : {0u, 2u, 4u}) {
                lzma_test_encoder e(lc, lp, pb);
                for (size_t i = 0; i < text.size(); ++i) {
                    // The first match comes at i = 100, when 100 bytes of history cover its
                    // distance of 48. Matches also vary the decoder state in which the following
                    // literals are decoded.
                    if (i >= 64 && i % 50 == 0)
                        e.match(48, 9);
                    else
                        e.literal(text[i]);
                }
                // The expected output comes from the encoder, not from text, because a match
                // writes 9 bytes in place of one literal. The 58 matches bring the 3000 bytes to
                // 3464, still within the 4096-byte dictionary.
                const bytes plain = e.produced();
                const bytes packed = e.finish();
                bytes lzma2 = lzma2_lzma_chunk(0xE0, static_cast<uint32_t>(plain.size()),
                                               packed, e.properties());
                lzma2.push_back(0x00);
                // Wrapped as a full stream with a CRC32 check, so a wrongly decoded literal also
                // makes the decoder itself report a failure.
                const test_stream ts =
                    make_stream({make_block(block_header_body(false, 0), lzma2, plain, 1)}, 1);
                bytes out;
                EXPECT_EQ(one_shot_process(ts.join(), static_cast<uint32_t>(plain.size()), &out),
                          decode_result::finished)
                    << lc << lp << pb;
                EXPECT_TRUE(out == plain) << lc << lp << pb;
            }
        }
    }
}

}  // namespace
