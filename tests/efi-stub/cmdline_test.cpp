// Tests of the command-line conversion (efi-stub/cmdline.cpp) on the fake firmware's loaded
// image: UTF-16 load options to the UTF-8 line, ended by a NUL or a line feed, limited to 1023
// bytes and cut at the last white space outside quotes; the line and the size it reports always
// agree; the pool buffer is the only allocation left, and a failed allocation leaves nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "efi-stub/cmdline.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/utf8_reference.h"

namespace {

using cmdline_test = fake_firmware_test;

const char too_long_message[] = "EFI stub: ERROR: Command line is too long: truncated to ";

struct converted {
    bool ok;
    std::string line;  // up to the NUL
    UINT32 size;       // as reported
    size_t buffer;     // the pool block's size
};

// Converts the fake's load options, checks the one pool block the result is, and frees it.
converted convert()
{
    converted c = {false, "", 0xdeadbeef, 0};
    char *line = load_options_to_utf8(&fake_fw.loaded_image, &c.size);
    if (line == nullptr)
        return c;
    c.ok = true;
    std::vector<fake_allocation> live = fake_live_allocations();
    EXPECT_EQ(1u, live.size()) << fake_describe_live();
    if (live.size() == 1) {
        EXPECT_FALSE(live[0].pages);
        EXPECT_EQ(static_cast<UINT32>(EfiLoaderData), live[0].type);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(line), live[0].address);
        c.buffer = live[0].size;
        // The whole buffer is written: the text, then its NUL as the last byte.
        EXPECT_EQ('\0', line[live[0].size - 1]);
        EXPECT_EQ(live[0].size - 1, strlen(line));
    }
    c.line = line;
    EXPECT_EQ(EFI_SUCCESS, boot_services()->FreePool(line));
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    return c;
}

std::u16string ascii(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

TEST_F(cmdline_test, MissingOrEmptyLoadOptionsGiveAnEmptyLine)
{
    fake_fw.loaded_image.LoadOptions = nullptr;
    fake_fw.loaded_image.LoadOptionsSize = 20;
    converted c = convert();
    ASSERT_TRUE(c.ok);
    EXPECT_EQ("", c.line);
    EXPECT_EQ(1u, c.size);

    for (UINT32 bytes : {0u, 1u}) {
        fake_set_load_options(u"quiet");
        fake_fw.loaded_image.LoadOptionsSize = bytes;
        c = convert();
        ASSERT_TRUE(c.ok);
        EXPECT_EQ("", c.line);
        EXPECT_EQ(1u, c.size);
    }

    fake_set_load_options(u"");
    c = convert();
    EXPECT_EQ("", c.line);
    EXPECT_EQ(1u, c.size);
    EXPECT_EQ("", fake_fw.con_out_text);
}

TEST_F(cmdline_test, LineFeedOrNulEndsTheText)
{
    fake_set_load_options(u"quiet noinitrd\nfurther text");
    converted c = convert();
    EXPECT_EQ("quiet noinitrd", c.line);
    EXPECT_EQ(15u, c.size);

    const char16_t with_nul[] = u"root=/dev/vda\0ignored";
    fake_set_load_options_bytes(with_nul, sizeof with_nul);
    c = convert();
    EXPECT_EQ("root=/dev/vda", c.line);
    EXPECT_EQ(14u, c.size);
}

TEST_F(cmdline_test, TextWithoutNulEndsWithLoadOptionsSize)
{
    // 5 bytes: two whole units and an odd byte, which is ignored.
    const char bytes[] = {'a', 0, 'b', 0, 'c'};
    fake_set_load_options_bytes(bytes, sizeof bytes);
    converted c = convert();
    EXPECT_EQ("ab", c.line);
    EXPECT_EQ(3u, c.size);
}

TEST_F(cmdline_test, NonAsciiCharactersAndSurrogates)
{
    struct row {
        std::u16string text;
        std::string line;
    };
    const row rows[] = {
        {u"\u00e9", "\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"x\U0001F600y", "x\xf0\x9f\x98\x80y"},
        {std::u16string(u"a") + char16_t(0xdc00) + u"b", "a\xef\xbf\xbd" "b"},
        {std::u16string(u"a") + char16_t(0xd800) + u"b", "a\xef\xbf\xbd" "b"},
        {std::u16string(u"a") + char16_t(0xd800) + char16_t(0xd800) + char16_t(0xdc00),
         "a\xef\xbf\xbd\xf0\x90\x80\x80"},
        // A lone high surrogate at the end of the text (before its NUL or a line feed) is
        // written as U+FFFD, and the size covers exactly the line.
        {std::u16string(u"ab") + char16_t(0xd800), "ab\xef\xbf\xbd"},
        {std::u16string(u"ab") + char16_t(0xd800) + u"\nrest", "ab\xef\xbf\xbd"},
        {u"\u00a0x", "\xc2\xa0x"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.line));
        fake_set_load_options(r.text);
        converted c = convert();
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.line.size() + 1, c.size);
    }
}

TEST_F(cmdline_test, HighSurrogateAsTheLastUnitIsDropped)
{
    const char16_t units[] = {u'o', u'k', char16_t(0xd83d)};  // no NUL
    fake_set_load_options_bytes(units, sizeof units);
    converted c = convert();
    EXPECT_EQ("ok", c.line);
    EXPECT_EQ(3u, c.size);
}

TEST_F(cmdline_test, Text1023BytesLongStaysWhole)
{
    std::string text;
    while (text.size() < 1023)
        text += "word ";
    text.resize(1023);
    text.back() = 'z';
    fake_set_load_options(ascii(text));
    converted c = convert();
    EXPECT_EQ(text, c.line);
    EXPECT_EQ(1024u, c.size);
    EXPECT_EQ("", fake_fw.con_out_text);
}

// The cut point for an ASCII text: the last white space outside quotes at an offset below 1024.
TEST_F(cmdline_test, LongTextIsCutAtItsLastSpaceBelowTheLimit)
{
    struct row {
        std::string text;
        size_t cut;
    };
    std::string words;
    while (words.size() < 1500)
        words += "opt" + std::to_string(words.size()) + " ";
    std::string exact(1023, 'a');
    exact[1000] = ' ';
    std::string tab_cut(1100, 'b');
    tab_cut[900] = '\t';
    tab_cut[950] = '\r';
    std::string at_1023(1024, 'c');
    at_1023[1023] = ' ';
    at_1023[500] = ' ';
    std::string beyond(1100, 'd');
    beyond[1024] = ' ';
    beyond[10] = ' ';
    std::string quoted(1100, 'e');
    quoted[100] = ' ';
    quoted[200] = '"';
    quoted[300] = ' ';
    quoted[400] = '"';
    quoted[500] = ' ';
    quoted[600] = '"';  // unmatched: no later cut point
    quoted[700] = ' ';
    const row rows[] = {
        {words, words.rfind(' ', 1023)},
        {exact + "b", 1000},
        {tab_cut, 950},
        {at_1023, 1023},
        {beyond, 10},
        {quoted, 500},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("cut " + std::to_string(r.cut));
        fake_reset();
        fake_set_load_options(ascii(r.text));
        converted c = convert();
        EXPECT_EQ(r.text.substr(0, r.cut), c.line);
        EXPECT_EQ(r.cut + 1, c.size);
        EXPECT_EQ(too_long_message + std::to_string(r.cut) + " bytes\r\n", fake_fw.con_out_text);
    }
}

TEST_F(cmdline_test, LongTextWithOnlyQuotedSpaceBecomesEmpty)
{
    std::string text(1100, 'q');
    text[5] = '"';
    text[50] = ' ';
    text[1090] = '"';
    fake_set_load_options(ascii(text));
    converted c = convert();
    EXPECT_EQ("", c.line);
    EXPECT_EQ(1u, c.size);
    EXPECT_EQ(std::string(too_long_message) + "0 bytes\r\n", fake_fw.con_out_text);
}

// Characters above 0x7f are never cut points, and one that straddles the limit counts.
TEST_F(cmdline_test, CharacterStraddlingTheLimitMakesTheTextTooLong)
{
    std::u16string text = ascii(std::string(1022, 'a'));
    text[700] = u' ';
    text += u"\U0001F600";  // 4 bytes from byte 1022
    fake_set_load_options(text);
    converted c = convert();
    EXPECT_EQ(std::string(700, 'a'), c.line);
    EXPECT_EQ(701u, c.size);

    fake_reset();
    std::u16string nbsp = ascii(std::string(600, 'n'));
    nbsp[100] = u' ';
    for (int i = 0; i < 300; ++i)
        nbsp += u'\u00a0';  // white space in Latin-1, but above 0x7f: no cut point
    fake_set_load_options(nbsp);
    c = convert();
    EXPECT_EQ(std::string(100, 'n'), c.line);
}

// A lone high surrogate just before the cut white space is written whole as U+FFFD.
TEST_F(cmdline_test, LoneHighSurrogateBeforeTheCutIsWritten)
{
    std::u16string text = ascii(std::string(1000, 'h'));
    text += char16_t(0xd800);
    text += u' ';
    text += ascii(std::string(100, 'i'));
    fake_set_load_options(text);
    converted c = convert();
    EXPECT_EQ(std::string(1000, 'h') + "\xef\xbf\xbd", c.line);
    EXPECT_EQ(1004u, c.size);
    EXPECT_EQ(std::string(too_long_message) + "1003 bytes\r\n", fake_fw.con_out_text);
}

TEST_F(cmdline_test, AllocationFailureGivesNullAndLeavesTheSize)
{
    fake_set_load_options(u"quiet");
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    UINT32 size = 77;
    EXPECT_EQ(nullptr, load_options_to_utf8(&fake_fw.loaded_image, &size));
    EXPECT_EQ(77u, size);
    EXPECT_TRUE(fake_live_allocations().empty());
    EXPECT_EQ("", fake_fw.con_out_text);
}

// UTF-8 of a UTF-16 text as the converter writes it (a pair as one character, any other
// surrogate as U+FFFD), ending at a NUL or a line feed.
std::string reference_utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 0 || text[i] == '\n')
            break;
        out += utf8_reference::encode(utf8_reference::next_character(text.data(), text.size(), &i));
    }
    return out;
}

// Short random texts (below the limit) convert exactly as the reference does.
TEST_F(cmdline_test, RandomShortTextsMatchTheReference)
{
    std::mt19937 random(99);
    static const char16_t alphabet[] = {u'a', u' ', u'"', u'\t', u'\n', 0x7f, 0x80, 0x7ff, 0x800, 0xe9,
                                        0xd800, 0xdbff, 0xdc00, 0xdfff, 0xfffd, 0xffff, 0x20ac, 0};
    for (int round = 0; round < 2000; ++round) {
        std::u16string text;
        size_t length = random() % 60;
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % (sizeof alphabet / sizeof alphabet[0])];
        fake_reset();
        // Without a NUL of its own, so that a final high surrogate is the text's last unit.
        fake_set_load_options_bytes(text.data(), text.size() * 2);
        converted c = convert();
        ASSERT_TRUE(c.ok);
        std::string expected = reference_utf8(text);
        // A high surrogate that is the very last unit is dropped rather than written.
        size_t end = text.find_first_of(std::u16string(u"\n") + char16_t(0));
        std::u16string counted = text.substr(0, end);
        if (!counted.empty() && counted.back() >= 0xd800 && counted.back() <= 0xdbff && end == std::u16string::npos)
            expected = reference_utf8(counted.substr(0, counted.size() - 1));
        ASSERT_EQ(expected, c.line) << round;
        ASSERT_EQ(expected.size() + 1, c.size) << round;
    }
}

TEST_F(cmdline_test, HookLeavesTheLoadOptionsAsTheyAre)
{
    char16_t text[] = u"abc";
    void *options = text;
    UINT32 size = sizeof text;
    load_options_hook(&options, &size);
    EXPECT_EQ(static_cast<void *>(text), options);
    EXPECT_EQ(sizeof text, size);
}

}  // namespace
