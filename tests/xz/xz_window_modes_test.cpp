// The window modes (fixed_window with a dictionary of the caller's, growing_window with one
// from the heap): input and output handed over in slices of every size from 1 byte give the
// same bytes and results as one call; two calls in a row without progress give stalled; the
// dictionary limit and the heap refuse what does not fit.
#include <gtest/gtest.h>

#include <string>

#include "tests/xz/xz_test_support.h"

namespace {

// Streams from xz_compress, or joined from hand-made blocks, are run through
// stream_decoder_process with a buffer_pair whose positions the decoder moves and whose sizes the
// test raises. A decoder is created after reset_heap and crc32_build_table, called until it stops
// returning in_progress, and then released. decode_in_slices holds that loop for the slicing test;
// the other tests drive the calls themselves to look at positions, results or decoder fields
// between them. The limit set here is both the size of the fixed dictionaries and the largest
// dictionary that most of the decoders accept.
constexpr uint32_t dictionary_limit = 64 * 1024;

// One stream for the slicing tests. The name gets _fixed or _growing appended to form the test
// name.
struct window_stream_row {
    const char *name;
    const char *options;
    int data;  // 0 A32-like, 1 mixed (stored chunks among them), 2 text
    size_t size;
};

// Each dictionary is within dictionary_limit, the first exactly at it. In the option text dict
// follows preset, because a preset resets the settings before it. A block size of 9000 cuts 30000
// bytes into 4 blocks, the last of 3000. The 20001 bytes of the third row pass a 4 KiB window more
// than four times and leave 1 byte after the ARM filter's 4-byte units.
const window_stream_row window_streams[] = {
    {"bcj_arm_crc32", "--check=crc32 --arm --lzma2=preset=9e,dict=64KiB", 0, 24000},
    {"blocks_and_stored_chunks", "--check=crc32 --block-size=9000 --lzma2=dict=8KiB", 1, 30000},
    {"wrapping_4KiB_window", "--check=none --arm --lzma2=dict=4KiB,lc=1,lp=2,pb=1", 0, 20001},
    {"long_matches", "--check=crc32 --lzma2=preset=9e,dict=4KiB", 2, 20000},
};

// Called anew by each test; the default branch takes 2 and any other number as text.
bytes window_data(const window_stream_row &row)
{
    switch (row.data) {
    case 0: return a32_like_data(row.size, 21);
    case 1: return mixed_data(row.size, 22);
    default: return text_data(row.size);
    }
}

// Names the side that is handed over in slices; the other side is given whole.
enum class split { input, output, both };

// Decodes stream in a window mode, giving in_slice more input bytes and out_slice more output
// room per call (0: all at once). Returns the final result; output receives the bytes.
decode_result decode_in_slices(const bytes &stream, decoder_mode mode, uint32_t in_slice,
                               uint32_t out_slice, bytes *output, uint32_t room)
{
    // Static, so 64 KiB stay off the stack. The buffer keeps the bytes of earlier decodes, so a
    // decoder that relied on a cleared dictionary would show up here.
    static uint8_t dictionary[dictionary_limit];
    // 1 MiB holds the records and a dictionary of up to dictionary_limit in growing mode.
    reset_heap(1 << 20);
    crc32_build_table();
    xz_stream_state *s = mode == decoder_mode::fixed_window
                             ? stream_decoder_create_fixed(dictionary_limit, dictionary)
                             : stream_decoder_create(decoder_mode::growing_window,
                                                     dictionary_limit);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a result.
    EXPECT_NE(s, nullptr);
    // Sized before its address goes into the buffer pair; resizing it during the loop could move
    // the bytes away from under the decoder.
    output->assign(room, 0);
    buffer_pair b{stream.data(), 0, 0, output->data(), 0, 0};
    const uint32_t in_total = static_cast<uint32_t>(stream.size());
    decode_result r = decode_result::in_progress;
    // Ends even if the stream never completes: once both sizes have reached their ends, calls
    // without progress turn into stalled.
    while (r == decode_result::in_progress) {
        // in_size is the end of the available input, not the length of a slice. Comparing the
        // remainder with the slice caps it without overflow: 10 bytes in slices of 4 give 4, 8 and
        // then 10, where it stays.
        b.in_size = in_slice == 0 || in_total - b.in_size < in_slice ? in_total
                                                                     : b.in_size + in_slice;
        // Room grows in the same way, so output can run out while input is left, and the decoder
        // has to resume in the middle of a match or a stored chunk.
        b.out_size = out_slice == 0 || room - b.out_size < out_slice ? room
                                                                     : b.out_size + out_slice;
        r = stream_decoder_process(s, &b);
    }
    stream_decoder_release(s);
    EXPECT_TRUE(heap_given_back());
    // Cut to what was written, so that the caller's comparison also checks the length.
    output->resize(b.out_pos);
    return r;
}

// Pairs each stream with each window mode, so both ways of getting a dictionary face the same
// slices.
class window_mode : public testing::TestWithParam<std::tuple<window_stream_row, decoder_mode>> {};

TEST_P(window_mode, slices_of_every_size_give_the_same_bytes)
{
    const window_stream_row &row = std::get<0>(GetParam());
    const decoder_mode mode = std::get<1>(GetParam());
    const bytes data = window_data(row);
    const bytes stream = xz_compress(data, row.options);
    // The 100 spare bytes mean the end must come from the stream and not from a full buffer.
    const uint32_t room = static_cast<uint32_t>(data.size()) + 100;

    bytes whole;
    // Decoded whole first. A failure here is about the stream or the mode, and one in the loop
    // below is about slicing.
    ASSERT_EQ(decode_in_slices(stream, mode, 0, 0, &whole, room), decode_result::finished);
    ASSERT_TRUE(whole == data);

    std::vector<uint32_t> sizes;
    // The small sizes end calls inside headers, checksums and chunk headers, at changing offsets.
    for (uint32_t n = 1; n <= 80; ++n)
        sizes.push_back(n);
    // 4095, 4096 and 4097 lie around the smallest dictionary size, where the end of a slice and
    // the wrap of the window can meet.
    for (uint32_t n : {97u, 128u, 255u, 1000u, 4095u, 4096u, 4097u, 20000u})
        sizes.push_back(n);
    for (uint32_t n : sizes) {
        for (split how : {split::input, split::output, split::both}) {
            bytes out;
            // Zero hands over that side at once; with split::both neither is zero.
            const uint32_t in_slice = how == split::output ? 0 : n;
            const uint32_t out_slice = how == split::input ? 0 : n;
            const decode_result r = decode_in_slices(stream, mode, in_slice, out_slice, &out, room);
            // ASSERT stops at the first failing size, and the message names the slice and the
            // split needed to repeat it.
            ASSERT_EQ(r, decode_result::finished) << "slice " << n << " split " << int(how);
            ASSERT_TRUE(out == data) << "slice " << n << " split " << int(how);
        }
    }
}

TEST_P(window_mode, bytes_after_the_footer_are_not_read)
{
    const window_stream_row &row = std::get<0>(GetParam());
    const decoder_mode mode = std::get<1>(GetParam());
    const bytes data = window_data(row);
    bytes stream = xz_compress(data, row.options);
    // Taken before the four extra bytes are appended, as it is the position where reading must
    // stop.
    const size_t stream_size = stream.size();
    append_le32(stream, 0x12345678);

    static uint8_t dictionary[dictionary_limit];
    reset_heap(1 << 20);
    crc32_build_table();
    xz_stream_state *s = mode == decoder_mode::fixed_window
                             ? stream_decoder_create_fixed(dictionary_limit, dictionary)
                             : stream_decoder_create(mode, dictionary_limit);
    // Exactly the decoded size, so finishing must not need spare room.
    bytes out(data.size());
    buffer_pair b{stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0,
                  static_cast<uint32_t>(out.size())};
    // All input and room are there from the start, so a single call must reach the end.
    EXPECT_EQ(stream_decoder_process(s, &b), decode_result::finished);
    EXPECT_EQ(b.in_pos, stream_size);
    EXPECT_EQ(b.out_pos, data.size());
    stream_decoder_release(s);
    EXPECT_TRUE(heap_given_back());
}

// Four streams in two modes give eight instances, with names such as long_matches_growing.
INSTANTIATE_TEST_SUITE_P(
    streams, window_mode,
    testing::Combine(testing::ValuesIn(window_streams),
                     testing::Values(decoder_mode::fixed_window, decoder_mode::growing_window)),
    [](const testing::TestParamInfo<std::tuple<window_stream_row, decoder_mode>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == decoder_mode::fixed_window ? "_fixed" : "_growing");
    });

TEST(window_mode_progress, two_calls_without_progress_stall)
{
    const bytes data = text_data(5000);
    const bytes stream = xz_compress(data, "--check=crc32 --lzma2=dict=4KiB");
    static uint8_t dictionary[dictionary_limit];
    reset_heap(1 << 20);
    crc32_build_table();
    xz_stream_state *s = stream_decoder_create_fixed(dictionary_limit, dictionary);
    bytes out(data.size());
    // All input, but only 100 bytes of output room: the calls progress until the output is
    // full; the first call that moves nothing is in_progress, the second stalled.
    buffer_pair b{stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0, 100};
    // Counts calls in a row that return in_progress and move neither position.
    int still = 0;
    decode_result r;
    for (;;) {
        // Saved before the call, since progress is judged by comparing both positions afterwards.
        const uint32_t in_before = b.in_pos, out_before = b.out_pos;
        r = stream_decoder_process(s, &b);
        const bool moved = b.in_pos != in_before || b.out_pos != out_before;
        // Leaves before the counter is updated, so the stalled call itself is not counted and
        // still ends at 1.
        if (r != decode_result::in_progress)
            break;
        still = moved ? 0 : still + 1;
        // Keeps a decoder that never reports the stall from looping forever.
        ASSERT_LT(still, 2);
    }
    EXPECT_EQ(r, decode_result::stalled);
    EXPECT_EQ(still, 1);
    EXPECT_EQ(b.out_pos, 100u);
    // More room afterwards lets a new decoder finish the same stream.
    stream_decoder_release(s);
    EXPECT_TRUE(heap_given_back());
}

TEST(window_mode_progress, progress_clears_the_first_call_without_it)
{
    const bytes data = text_data(3000);
    const bytes stream = xz_compress(data, "--check=crc32 --lzma2=dict=4KiB");
    reset_heap(1 << 20);
    crc32_build_table();
    xz_stream_state *s = stream_decoder_create(decoder_mode::growing_window, dictionary_limit);
    bytes out(data.size());
    // Starts with no input but the full output room, so that the missing input alone holds the
    // decoder back.
    buffer_pair b{stream.data(), 0, 0, out.data(), 0, static_cast<uint32_t>(out.size())};
    // No input: in_progress; then one more byte each time: never stalled.
    EXPECT_EQ(stream_decoder_process(s, &b), decode_result::in_progress);
    decode_result r = decode_result::in_progress;
    while (r == decode_result::in_progress) {
        // One byte is enough for progress, and that must forget the earlier idle call.
        b.in_size += 1;
        r = stream_decoder_process(s, &b);
        if (r == decode_result::in_progress) {
            // An idle call after each byte. It counts as the first one again, so it gives
            // in_progress; if the count survived progress, this would be stalled.
            EXPECT_EQ(stream_decoder_process(s, &b), decode_result::in_progress);
        }
    }
    EXPECT_EQ(r, decode_result::finished);
    EXPECT_TRUE(out == data);
    stream_decoder_release(s);
}

// The data is 3000 bytes, so the refusal follows from the 128 KiB the stream declares, twice the
// limit, and not from the amount of output.
TEST(window_mode_limits, a_dictionary_above_the_limit_is_too_large)
{
    const bytes stream = xz_compress(text_data(3000), "--check=crc32 --lzma2=dict=128KiB");
    for (decoder_mode mode : {decoder_mode::fixed_window, decoder_mode::growing_window}) {
        static uint8_t dictionary[dictionary_limit];
        reset_heap(1 << 20);
        crc32_build_table();
        xz_stream_state *s = mode == decoder_mode::fixed_window
                                 ? stream_decoder_create_fixed(dictionary_limit, dictionary)
                                 : stream_decoder_create(mode, dictionary_limit);
        bytes out(3000);
        buffer_pair b{stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0,
                      3000};
        // The result comes from the first call, in both modes, with all input at hand.
        EXPECT_EQ(stream_decoder_process(s, &b), decode_result::dictionary_too_large);
        stream_decoder_release(s);
        EXPECT_TRUE(heap_given_back());
    }
}

TEST(window_mode_limits, a_dictionary_the_heap_cannot_hold_is_out_of_memory)
{
    const bytes stream = xz_compress(text_data(3000), "--check=crc32 --lzma2=dict=64KiB");
    reset_heap(0x10000);  // the image's heap: the records fit, a 64 KiB dictionary does not
    crc32_build_table();
    // The limit of 1 MiB allows the stream's dictionary, which leaves the heap as the one thing
    // that can refuse it. Creation itself must succeed, since the dictionary is taken during
    // decoding.
    xz_stream_state *s = stream_decoder_create(decoder_mode::growing_window, 1 << 20);
    ASSERT_NE(s, nullptr);
    bytes out(3000);
    buffer_pair b{stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0, 3000};
    EXPECT_EQ(stream_decoder_process(s, &b), decode_result::out_of_memory);
    // After the refusal the decoder must record neither a buffer nor a size, and releasing it must
    // still return its records.
    EXPECT_EQ(s->lzma2->buffer, nullptr);
    EXPECT_EQ(s->lzma2->allocated_size, 0u);
    stream_decoder_release(s);
    EXPECT_TRUE(heap_given_back());
}

TEST(window_mode_limits, a_growing_dictionary_is_taken_again_only_when_larger)
{
    // Three blocks of dictionary 4 KiB, 8 KiB and 4 KiB: the second takes a new buffer, the
    // third uses it again.
    const bytes a = text_data(2000), b2 = a32_like_data(3000, 4), c = text_data(1000);
    std::vector<test_block> blocks;
    // The second argument is the dictionary size code of the block header and must agree with the
    // option text beside it: 0 stands for 4 KiB, 2 for 8 KiB.
    blocks.push_back(make_block(block_header_body(false, 0), raw_lzma2(a, "dict=4KiB"), a, 1));
    blocks.push_back(make_block(block_header_body(false, 2), raw_lzma2(b2, "dict=8KiB"), b2, 1));
    blocks.push_back(make_block(block_header_body(false, 0), raw_lzma2(c, "dict=4KiB"), c, 1));
    const test_stream ts = make_stream(blocks, 1);
    const bytes stream = ts.join();
    const bytes expected = ts.uncompressed();

    reset_heap(1 << 20);
    crc32_build_table();
    xz_stream_state *s = stream_decoder_create(decoder_mode::growing_window, 1 << 20);
    bytes out(expected.size());
    buffer_pair b{stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0,
                  static_cast<uint32_t>(out.size())};
    EXPECT_EQ(stream_decoder_process(s, &b), decode_result::finished);
    EXPECT_TRUE(out == expected);
    // Read before the release, while the decoder still exists. 8192 after a last block of 4 KiB
    // shows that the larger buffer was kept.
    EXPECT_EQ(s->lzma2->allocated_size, 8192u);
    // A fifth block would mean that the first 4 KiB buffer was not given back when the larger one
    // was taken.
    EXPECT_EQ(live_block_count, 4);  // three records and the 8 KiB dictionary
    stream_decoder_release(s);
    EXPECT_TRUE(heap_given_back());
}

}  // namespace
