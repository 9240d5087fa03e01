// Tests of the stub's console (efi-stub/console.cpp) against the fake firmware's ConOut, which
// records every OutputString call: the chunks of the UTF-8 writer (written past 125 pending
// units, a CR before every LF), its decoding of well-formed and malformed UTF-8, and stub_log's
// level markers, threshold, prefix, 256-byte buffer and truncation line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

using console_test = fake_firmware_test;

std::u16string units(std::initializer_list<char16_t> list)
{
    return std::u16string(list);
}

std::vector<size_t> call_lengths()
{
    std::vector<size_t> lengths;
    for (const std::u16string &call : fake_fw.output_calls)
        lengths.push_back(call.size());
    return lengths;
}

TEST_F(console_test, LongAsciiTextIsWrittenInChunksOf126Units)
{
    std::string text(300, 'a');
    console_write_utf8(text.c_str());
    EXPECT_EQ((std::vector<size_t>{126, 126, 48}), call_lengths());
    EXPECT_EQ(std::u16string(300, u'a'), fake_fw.con_out_utf16);
}

TEST_F(console_test, LineFeedAfter125PendingUnitsGivesA127UnitChunk)
{
    std::string text = std::string(125, 'a') + "\nb";
    console_write_utf8(text.c_str());
    ASSERT_EQ((std::vector<size_t>{127, 1}), call_lengths());
    EXPECT_EQ(std::u16string(125, u'a') + u"\r\n", fake_fw.output_calls[0]);
    EXPECT_EQ(u"b", fake_fw.output_calls[1]);
}

TEST_F(console_test, SurrogatePairAfter125PendingUnitsStaysInOneChunk)
{
    std::string text = std::string(125, 'a') + "\xf0\x9f\x98\x80" "c";
    console_write_utf8(text.c_str());
    ASSERT_EQ((std::vector<size_t>{127, 1}), call_lengths());
    EXPECT_EQ(std::u16string(125, u'a') + units({0xd83d, 0xde00}), fake_fw.output_calls[0]);
}

TEST_F(console_test, ChunkIsWrittenAsSoonAsMoreThan125UnitsArePending)
{
    // 124 units, then a line feed (126 pending: written), then one more character.
    std::string text = std::string(124, 'a') + "\n" + "z";
    console_write_utf8(text.c_str());
    EXPECT_EQ((std::vector<size_t>{126, 1}), call_lengths());
    // 125 units exactly are not yet written: the text's end writes them.
    fake_reset();
    console_write_utf8(std::string(125, 'q').c_str());
    EXPECT_EQ((std::vector<size_t>{125}), call_lengths());
    // A chunk that fills up just as the text ends is written once.
    fake_reset();
    console_write_utf8(std::string(126, 'r').c_str());
    EXPECT_EQ((std::vector<size_t>{126}), call_lengths());
    fake_reset();
    console_write_utf8(std::string(251, 's').c_str());
    EXPECT_EQ((std::vector<size_t>{126, 125}), call_lengths());
}

TEST_F(console_test, LineFeedsAndEmptyText)
{
    console_write_utf8("");
    EXPECT_TRUE(fake_fw.output_calls.empty());
    console_write_utf8("\n");
    ASSERT_EQ(1u, fake_fw.output_calls.size());
    EXPECT_EQ(u"\r\n", fake_fw.output_calls[0]);
    console_write_utf8("x\r\ny\n\n");
    ASSERT_EQ(2u, fake_fw.output_calls.size());
    EXPECT_EQ(u"x\r\r\ny\r\n\r\n", fake_fw.output_calls[1]);
}

struct utf8_row {
    const char *bytes;
    std::u16string expected;
};

TEST_F(console_test, Utf8Decoding)
{
    const utf8_row rows[] = {
        {"\xc3\x28", units({0x00c3, 0x0028})},
        {"\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
        {"\xed\xa0\x80", units({0x00ed, 0x00a0, 0x0080})},          // an encoded surrogate
        {"\xc0\x80", units({0x00c0, 0x0080})},                      // overlong
        {"\xe0\x80\x80", units({0x00e0, 0x0080, 0x0080})},          // overlong
        {"\xf0\x8f\xbf\xbf", units({0x00f0, 0x008f, 0x00bf, 0x00bf})}, // overlong
        {"\xf4\x90\x80\x80", units({0x00f4, 0x0090, 0x0080, 0x0080})}, // past U+10FFFF
        {"\xe2", units({0x00e2})},                                   // cut by the end of the text
        {"\xe2\x82", units({0x00e2, 0x0082})},
        {"\xe2\x82" "a", units({0x00e2, 0x0082, 0x0061})},
        {"\xc3\xc3\xa9", units({0x00c3, 0x00e9})},
        {"\xc3\xa9", units({0x00e9})},
        {"\xc2\x80", units({0x0080})},
        {"\xdf\xbf", units({0x07ff})},
        {"\xe0\xa0\x80", units({0x0800})},
        {"\xe2\x82\xac", units({0x20ac})},
        {"\xed\x9f\xbf", units({0xd7ff})},
        {"\xee\x80\x80", units({0xe000})},
        {"\xef\xbf\xbd", units({0xfffd})},
        {"\xef\xbf\xbf", units({0xffff})},
        {"\xf0\x90\x80\x80", units({0xd800, 0xdc00})},
        {"\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
        {"\x80\xbf", units({0x0080, 0x00bf})},                       // stray continuation bytes
        {"\xf8\x88\x80\x80\x80", units({0x00f8, 0x0088, 0x0080, 0x0080, 0x0080})},
        {"\xff\xfe", units({0x00ff, 0x00fe})},
        {"\xf5\x80\x80\x80", units({0x00f5, 0x0080, 0x0080, 0x0080})},
        {"\x01\x7f", units({0x0001, 0x007f})},
        {"\xc3\x0a", units({0x00c3, 0x000d, 0x000a})},
    };
    for (const utf8_row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.bytes)));
        fake_reset();
        console_write_utf8(row.bytes);
        ASSERT_EQ(1u, fake_fw.output_calls.size());
        EXPECT_EQ(row.expected, fake_fw.output_calls[0]);
    }
}

// A chunk the console refuses is lost; the next one is written as usual.
TEST_F(console_test, RefusedChunkIsLostAndOutputGoesOn)
{
    fake_fail_service("OutputString", 1, EFI_DEVICE_ERROR);
    console_write_utf8(std::string(300, 'a').c_str());
    EXPECT_EQ(3u, fake_calls("OutputString"));
    EXPECT_EQ((std::vector<size_t>{126, 48}), call_lengths());
}

TEST_F(console_test, Utf16WriterReturnsTheConsoleStatus)
{
    const CHAR16 text[] = {'o', 'k', 0};
    EXPECT_EQ(EFI_SUCCESS, console_write_utf16(text));
    fake_fail_service("OutputString", 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(EFI_DEVICE_ERROR, console_write_utf16(text));
    EXPECT_EQ(u"ok", fake_fw.con_out_utf16);
}

struct log_row {
    INT32 threshold;
    const char *format;
    std::string printed; // what the console shows, UTF-8 with CR LF
    int result;
};

TEST_F(console_test, LevelsThresholdsAndMarkers)
{
    const log_row rows[] = {
        {7, "\x01" "7" "DEBUG: x\n", "", 0},
        {10, "\x01" "7" "DEBUG: x\n", "EFI stub: DEBUG: x\r\n", 9},
        {4, "\x01" "6" "Booting Tarvo Kernel...\n", "", 0},
        {7, "\x01" "6" "Booting Tarvo Kernel...\n", "EFI stub: Booting Tarvo Kernel...\r\n", 24},
        {4, "\x01" "3" "ERROR: bad\n", "EFI stub: ERROR: bad\r\n", 11},
        {4, "\x01" "4" "WARNING: w\n", "", 0},
        {5, "\x01" "4" "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
        {1, "\x01" "0" "zero", "EFI stub: zero", 4},
        {0, "\x01" "0" "zero", "", 0},
        {3, "\x01" "2" "two", "EFI stub: two", 3},
        {2, "\x01" "2" "two", "", 0},
        {6, "\x01" "5" "five", "EFI stub: five", 4},
        {8, "\x01" "7" "seven", "EFI stub: seven", 5},
        // No level: printed at every threshold of 0 or more, without the prefix.
        {4, "Available graphics modes are 0-3\n", "Available graphics modes are 0-3\r\n", 33},
        {7, "plain", "plain", 5},
        {10, "plain", "plain", 5},
        {0, "plain", "plain", 5},
        {-1, "plain", "", 0},
        {7, "\x01" "c" "abc", "abc", 3},
        {4, "\x01" "c" "abc", "abc", 3},
        {7, "\x01" "x" "abc", "\x01" "xabc", 5},
        {7, "\x01" "8" "abc", "\x01" "8abc", 5},
        {7, "\x01", "\x01", 1},
        {7, "\x01" "3", "EFI stub: ", 0},
        {7, "\x02" "3x", "\x02" "3x", 3},
    };
    for (const log_row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.format)) + " threshold " +
                     std::to_string(row.threshold));
        fake_reset();
        message_threshold = row.threshold;
        EXPECT_EQ(row.result, stub_log(row.format));
        EXPECT_EQ(row.printed, fake_fw.con_out_text);
        if (row.printed.empty()) {
            EXPECT_TRUE(fake_fw.output_calls.empty());
        }
    }
}

TEST_F(console_test, FormatsItsArguments)
{
    EXPECT_EQ(33, stub_log("Available graphics modes are 0-%u\n", 3u));
    EXPECT_EQ("Available graphics modes are 0-3\r\n", fake_fw.con_out_text);
    fake_reset();
    EXPECT_EQ(55, stub_log("\x01" "3" "ERROR: Command line is too long: truncated to %d bytes\n", 12));
    EXPECT_EQ("EFI stub: ERROR: Command line is too long: truncated to 12 bytes\r\n", fake_fw.con_out_text);
}

TEST_F(console_test, LongMessagesAreTruncated)
{
    std::string body(300, 'm');
    EXPECT_EQ(-1, stub_log("\x01" "3" "%s", body.c_str()));
    EXPECT_EQ("EFI stub: " + std::string(255, 'm') + "[Message truncated]\r\n", fake_fw.con_out_text);

    fake_reset();
    std::string exact(255, 'e');
    EXPECT_EQ(255, stub_log("\x01" "6" "%s", exact.c_str()));
    EXPECT_EQ("EFI stub: " + exact, fake_fw.con_out_text);

    fake_reset();
    std::string over(256, 'o');
    EXPECT_EQ(-1, stub_log("%s", over.c_str()));
    EXPECT_EQ(std::string(255, 'o') + "[Message truncated]\r\n", fake_fw.con_out_text);

    // The width alone can make the text long.
    fake_reset();
    EXPECT_EQ(-1, stub_log("\x01" "c" "%300d", 5));
    EXPECT_EQ(std::string(255, ' ') + "[Message truncated]\r\n", fake_fw.con_out_text);
}

TEST_F(console_test, TruncationCutsWideTextBetweenCharactersAndNarrowTextAnywhere)
{
    // 254 ASCII bytes, then U+00E9: its two bytes would reach the last byte of the buffer.
    std::u16string wide(254, u'w');
    wide += u'\u00e9';
    EXPECT_EQ(-1, stub_log("%ls", wide.c_str()));
    EXPECT_EQ(std::string(254, 'w') + "[Message truncated]\r\n", fake_fw.con_out_text);

    // The same as narrow UTF-8: the first byte of the sequence stays and shows as U+00C3.
    fake_reset();
    std::string narrow = std::string(254, 'n') + "\xc3\xa9";
    EXPECT_EQ(-1, stub_log("%s", narrow.c_str()));
    EXPECT_EQ(std::string(254, 'n') + "\xc3\x83" "[Message truncated]\r\n", fake_fw.con_out_text);
}

TEST_F(console_test, TruncatedMessageIsWrittenInChunks)
{
    std::string body(300, 'k');
    stub_log("\x01" "3" "%s", body.c_str());
    // The prefix, then 255 bytes in chunks of 126, 126 and 3, then the truncation line.
    EXPECT_EQ((std::vector<size_t>{10, 126, 126, 3, 21}), call_lengths());
}

}  // namespace
