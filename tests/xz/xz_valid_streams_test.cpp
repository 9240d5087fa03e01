// Valid .xz streams made by the xz command at test time, decoded through the one-call driver
// and compared byte for byte with their input: check types, presets, dictionary sizes,
// filter chains, several blocks, stored chunks, literal and position settings, empty input.
// Also: the refused settings (CRC64, SHA-256, wrong magic), the exact output room, bytes
// after the stream, repeated calls, and the heap given back after each call.
#include <gtest/gtest.h>

#include <string>

#include "tests/xz/xz_test_support.h"

namespace {

// Input built in memory is compressed by xz_compress with option text, and the stream then goes to
// the decoder through decompress_bounded, one_shot_process or a direct driver call. Two tables
// drive the parameterised suites: valid_rows for streams that must decode, refused_rows for
// settings that must give a message. A further setting therefore needs a row and no new test body.
// The plain tests below them damage or shorten a stream, or shrink the heap. The heap is global
// state, so the tests that call the decoder directly run reset_heap first, and the heap checks
// come after the call they judge.
enum class data_kind { a32, random, text, mixed, empty };

// One compression setting with the input it is tried on. The name becomes part of the test's name,
// so it must be unique and hold nothing but letters, digits and underscores.
struct valid_row {
    const char *name;
    const char *options;
    data_kind kind;
    size_t size;
};

// The second arguments are constants because each test builds its data anew for both the
// compressor and the comparison.
bytes make_data(data_kind kind, size_t size)
{
    switch (kind) {
    case data_kind::a32: return a32_like_data(size, 11);
    case data_kind::random: return random_data(size, 12);
    case data_kind::text: return text_data(size);
    case data_kind::mixed: return mixed_data(size, 13);
    case data_kind::empty: return bytes();
    }
    // Reached only for a value outside the enumerators; the switch returns for each of them.
    return bytes();
}

// CRC32 or none is named in each row because xz defaults to CRC64, which refused_rows expects to
// fail. Odd sizes leave a tail behind the ARM filter's 4-byte units: 100001 leaves 1 byte, 70003
// leaves 3. A block size of 20000 splits 150000 bytes into 8 blocks, the last of 10000. The 3 MiB
// row exceeds the 2 MiB an LZMA2 chunk can hold, so it needs several. The lc and lp values add up
// to at most 4, the limit of LZMA2.
const valid_row valid_rows[] = {
    {"check_none", "--check=none", data_kind::a32, 100000},
    {"check_crc32", "--check=crc32", data_kind::a32, 100000},
    {"preset_0", "--check=crc32 -0", data_kind::mixed, 150000},
    {"preset_1", "--check=crc32 -1", data_kind::mixed, 150000},
    {"preset_2", "--check=crc32 -2", data_kind::mixed, 150000},
    {"preset_3", "--check=crc32 -3", data_kind::mixed, 150000},
    {"preset_4", "--check=crc32 -4", data_kind::mixed, 150000},
    {"preset_5", "--check=crc32 -5", data_kind::mixed, 150000},
    {"preset_6", "--check=crc32 -6", data_kind::mixed, 150000},
    {"preset_7", "--check=crc32 -7", data_kind::mixed, 150000},
    {"preset_8", "--check=crc32 -8", data_kind::mixed, 150000},
    {"preset_9", "--check=crc32 -9", data_kind::mixed, 150000},
    {"preset_9e", "--check=crc32 -9e", data_kind::mixed, 150000},
    {"dict_4KiB", "--check=crc32 --lzma2=dict=4KiB", data_kind::a32, 100000},
    {"dict_6KiB", "--check=crc32 --lzma2=dict=6KiB", data_kind::a32, 100000},
    {"dict_64KiB", "--check=crc32 --lzma2=dict=64KiB", data_kind::mixed, 200000},
    {"dict_1MiB", "--check=crc32 --lzma2=dict=1MiB", data_kind::mixed, 200000},
    {"dict_32MiB", "--check=crc32 --lzma2=dict=32MiB", data_kind::a32, 100000},
    {"dict_64MiB", "--check=crc32 --lzma2=dict=64MiB", data_kind::a32, 100000},
    {"bcj_arm_payload_settings", "--check=crc32 --arm --lzma2=preset=9e,dict=32MiB",
     data_kind::a32, 300000},
    {"bcj_arm_check_none", "--check=none --arm --lzma2", data_kind::a32, 100001},
    {"several_blocks", "--check=crc32 --block-size=20000", data_kind::mixed, 150000},
    {"several_blocks_bcj_arm", "--check=crc32 --arm --lzma2 --block-size=7777", data_kind::a32, 60000},
    {"stored_chunks", "--check=crc32", data_kind::random, 150000},
    {"stored_chunks_bcj_arm", "--check=none --arm --lzma2", data_kind::random, 70003},
    {"lc0_lp0_pb0", "--check=crc32 --lzma2=lc=0,lp=0,pb=0", data_kind::mixed, 100000},
    {"lc4_lp0_pb4", "--check=crc32 --lzma2=lc=4,lp=0,pb=4", data_kind::mixed, 100000},
    {"lc0_lp4_pb2", "--check=crc32 --lzma2=lc=0,lp=4,pb=2", data_kind::mixed, 100000},
    {"lc1_lp3_pb1", "--check=crc32 --lzma2=lc=1,lp=3,pb=1", data_kind::mixed, 100000},
    {"lc2_lp2_pb3", "--check=crc32 --lzma2=lc=2,lp=2,pb=3", data_kind::a32, 100000},
    {"lc3_lp1_pb0", "--check=crc32 --arm --lzma2=lc=3,lp=1,pb=0", data_kind::a32, 100000},
    {"long_matches", "--check=crc32 -9e", data_kind::text, 300000},
    {"several_chunks", "--check=crc32 --arm --lzma2=preset=6", data_kind::mixed, 3 << 20},
    {"empty_check_crc32", "--check=crc32", data_kind::empty, 0},
    {"empty_check_none", "--check=none", data_kind::empty, 0},
    {"one_byte", "--check=crc32", data_kind::text, 1},
};

class valid_stream : public testing::TestWithParam<valid_row> {};

// Checks the status, the message count and the bytes together, since a decoder could write correct
// bytes and still report an error, or the reverse.
TEST_P(valid_stream, decodes_to_its_input)
{
    const valid_row &row = GetParam();
    const bytes data = make_data(row.kind, row.size);
    const bytes stream = xz_compress(data, row.options);

    // Exactly the room needed.
    one_call_result r = decompress_bounded(stream, static_cast<uint32_t>(data.size()));
    // The message is printed on failure because the status alone does not tell which refusal
    // occurred.
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.messages, 0);
    EXPECT_TRUE(r.output == data);
    EXPECT_TRUE(heap_given_back());

    // The same call again gives the same result.
    one_call_result again = decompress_bounded(stream, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.output == data);

    // The unbounded form, as the image calls it.
    bytes out(data.size() + 64, 0x5A);
    // The driver is called directly here, so the test prepares the heap itself.
    reset_heap();
    // No room is passed and no length comes back, so the buffer must already be large enough. The
    // lambda captures nothing, which lets it convert to a plain function pointer; being called at
    // all fails the test.
    EXPECT_EQ(xz_decompress_buffer(stream.data(), static_cast<uint32_t>(stream.size()),
                                   out.data(), [](const char *) { ADD_FAILURE(); }),
              0);
    // Compares just the first data.size() bytes, as out is longer than the data.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(heap_given_back());
}

// Takes the exact room of the previous test and removes one byte: 100000 bytes of data get 99999.
// Together the two tests pin the limit from both sides.
TEST_P(valid_stream, one_byte_too_little_room_is_corrupt)
{
    const valid_row &row = GetParam();
    const bytes data = make_data(row.kind, row.size);
    const bytes stream = xz_compress(data, row.options);
    // Handled apart because size() - 1 would wrap for empty data and the cast would turn it into
    // 0xFFFFFFFF, the largest room instead of one too small. The one_byte row does go on below,
    // with a room of 0, and must fail.
    if (data.empty()) {
        // No room at all is enough for an empty stream.
        const one_call_result r = decompress_bounded(stream, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.output.empty());
        return;
    }
    const one_call_result r = decompress_bounded(stream, static_cast<uint32_t>(data.size() - 1));
    EXPECT_EQ(r.status, -1);
    // One failure must be reported once, not again by each layer it passes through.
    EXPECT_EQ(r.messages, 1);
    EXPECT_EQ(r.message, message_corrupt);
    EXPECT_TRUE(heap_given_back());
}

// Appends four bytes and checks both that decoding still succeeds and that the input position
// stops before them.
TEST_P(valid_stream, bytes_after_the_footer_are_never_read)
{
    const valid_row &row = GetParam();
    const bytes data = make_data(row.kind, row.size);
    const bytes stream = xz_compress(data, row.options);
    bytes payload = stream;
    append_le32(payload, static_cast<uint32_t>(data.size()));  // the payload size word

    const one_call_result r = decompress_bounded(payload, static_cast<uint32_t>(data.size()));
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_TRUE(r.output == data);

    // The first call gives no input position, so the stream is decoded a second time through the
    // helper that reports it.
    uint32_t in_used = 0;
    bytes out;
    EXPECT_EQ(one_shot_process(payload, static_cast<uint32_t>(data.size()), &out, 3, 5,
                               nullptr, &in_used),
              decode_result::finished);
    EXPECT_EQ(in_used, stream.size());  // in_pos stands at the size word's first byte
    EXPECT_TRUE(out == data);
}

// The row's name replaces the default index, giving test names that end in preset_0 or one_byte
// and can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(made_by_xz, valid_stream, testing::ValuesIn(valid_rows),
                         [](const testing::TestParamInfo<valid_row> &info) {
                             return std::string(info.param.name);
                         });

// ---- Refused settings ----

struct refused_row {
    const char *name;
    const char *options;
    const char *message;
};

const refused_row refused_rows[] = {
    {"check_crc64", "--check=crc64", message_unsupported},
    {"check_sha256", "--check=sha256", message_unsupported},
};

// The plain TEST cases below share this suite name but not the fixture, so they take no row.
class refused_stream : public testing::TestWithParam<refused_row> {};

TEST_P(refused_stream, gives_its_message)
{
    const refused_row &row = GetParam();
    const bytes stream = xz_compress(text_data(1000), row.options);
    // The room is far above the 1000 bytes of text, so lack of room cannot be the cause of the
    // refusal.
    const one_call_result r = decompress_bounded(stream, 100000);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.messages, 1);
    EXPECT_EQ(r.message, row.message);
    EXPECT_TRUE(heap_given_back());
    // Starts false, so the last check holds only if the helper sets it.
    bool restored = false;
    EXPECT_EQ(one_shot_process(stream, 100000, nullptr, 2, 3, &restored),
              decode_result::unsupported_settings);
    EXPECT_TRUE(restored);
}

INSTANTIATE_TEST_SUITE_P(made_by_xz, refused_stream, testing::ValuesIn(refused_rows),
                         [](const testing::TestParamInfo<refused_row> &info) {
                             return std::string(info.param.name);
                         });

TEST(refused_stream, wrong_magic_gives_the_bad_magic_message)
{
    bytes stream = xz_compress(text_data(1000), "--check=crc32");
    // Changes the first magic byte from 0xFD. The header's CRC32 covers the stream flags and not
    // the magic, so the rest of the header stays valid and the magic alone is wrong.
    stream[0] = 0xFE;
    const one_call_result r = decompress_bounded(stream, 100000);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.message, message_bad_magic);
    EXPECT_TRUE(heap_given_back());
}

// Twelve bytes is the size of a stream header. Below that, the length decides before the content
// does: a wrong first byte gives the corrupt message here, not the bad magic one.
TEST(refused_stream, fewer_than_twelve_bytes_are_corrupt_whatever_they_hold)
{
    const bytes stream = xz_compress(text_data(1000), "--check=crc32");
    for (size_t n = 0; n < 12; ++n) {
        bytes head(stream.begin(), stream.begin() + n);
        // With n of 0 the vector is empty and has no first byte to overwrite.
        if (n > 0)
            head[0] = 0x00;  // not even the magic
        const one_call_result r = decompress_bounded(head, 100000);
        EXPECT_EQ(r.status, -1) << n;
        EXPECT_EQ(r.message, message_corrupt) << n;
        bool restored = false;
        EXPECT_EQ(one_shot_process(head, 100, nullptr, 1, 1, &restored), decode_result::corrupt);
        EXPECT_TRUE(restored);
    }
}

// Starts at 12 because the previous test covers shorter input, and ends with a stream that lacks
// just the last footer byte. The room of 3000 equals the data, so cuts in the index or footer must
// fail even though the output could be complete.
TEST(refused_stream, a_stream_cut_short_anywhere_is_corrupt)
{
    const bytes stream = xz_compress(a32_like_data(3000, 5), "--check=crc32 --arm --lzma2");
    for (size_t n = 12; n < stream.size(); ++n) {
        const bytes head(stream.begin(), stream.begin() + n);
        bool restored = false;
        EXPECT_EQ(one_shot_process(head, 3000, nullptr, 4, 7, &restored),
                  decode_result::corrupt)
            << n;
        EXPECT_TRUE(restored) << n;
        // Checked for every length, since each cut can leave the decoder at a different point and
        // the records must come back from all of them.
        EXPECT_TRUE(heap_given_back());
    }
}

// ---- Heap ----

TEST(decoder_heap, three_records_taken_and_given_back)
{
    reset_heap();
    // The test goes below the driver, so it builds the CRC table before the decoder is created.
    crc32_build_table();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    // Stops the test here on failure, since the lines after it use the pointer.
    ASSERT_NE(s, nullptr);
    // No dictionary is among the blocks: one-shot mode is created with a dictionary size of 0.
    EXPECT_EQ(live_block_count, 3);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(s), heap_start);
    // The records lie one after another from heap_start, the stream state first. The cursor's
    // distance is therefore their total size, and the heap test below derives its sizes from it.
    EXPECT_EQ(heap_cursor - heap_start,
              static_cast<ptrdiff_t>(decoder_records_size));
    stream_decoder_release(s);
    EXPECT_TRUE(heap_given_back());
}

TEST(decoder_heap, a_heap_too_small_gives_the_out_of_memory_message)
{
    const bytes stream = xz_compress(text_data(1000), "--check=crc32");
    // Refuse the first, the second and the third record in turn.
    const uint32_t sizes[] = {
        static_cast<uint32_t>(sizeof(xz_stream_state)),
        static_cast<uint32_t>(sizeof(xz_stream_state) + sizeof(arm_filter_context)),
        static_cast<uint32_t>(decoder_records_size),
    };
    // Each size ends the heap exactly where one record would end. With the second size the stream
    // state fits, and the filter context would reach heap_end and is refused.
    for (uint32_t heap_size : sizes) {
        reset_heap(heap_size);  // a block must end below heap_end
        // Static because a lambda without captures can still use such variables. They keep their
        // values between passes, which is why both are reset before each call.
        static std::string message;
        static int messages;
        message.clear();
        messages = 0;
        bytes out(1000);
        const int status = xz_decompress_bounded(
            stream.data(), static_cast<uint32_t>(stream.size()), out.data(), 1000, nullptr,
            [](const char *m) {
                message = m;
                ++messages;
            });
        EXPECT_EQ(status, -1) << heap_size;
        EXPECT_EQ(messages, 1);
        EXPECT_EQ(message, message_out_of_memory);
        // Records obtained before the refused one must be given back too: none with the first
        // size, two with the third.
        EXPECT_EQ(live_block_count, 0);
    }
    // One byte more than the three records is enough.
    reset_heap(static_cast<uint32_t>(decoder_records_size) + 1);
    bytes out(1000);
    EXPECT_EQ(xz_decompress_bounded(stream.data(), static_cast<uint32_t>(stream.size()),
                                    out.data(), 1000, nullptr, [](const char *) {}),
              0);
    EXPECT_TRUE(heap_given_back());
}

}  // namespace
