// Tests of the stub's options and text helpers (efi-stub/options.cpp): apply_stub_options on the
// fake firmware (globals set, the pool copy freed, the caller's line untouched, an allocation
// failure returned), the word splitter, comma lists, white space, the character class table and
// the number helpers, integer lists with ranges included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/options.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

using options_test = fake_firmware_test;

// The option globals in one record, for comparisons.
struct option_state {
    // The brace lists of current() and initial fill these fields by position, so a field added or
    // moved here must change in both of them, and in operator== and operator<<.
    INT32 threshold;
    UINT8 nokaslr, noinitrd, nochunk, novamap, spare, pci;
    UINT32 video_kind;
    bool operator==(const option_state &o) const
    {
        return threshold == o.threshold && nokaslr == o.nokaslr && noinitrd == o.noinitrd &&
               nochunk == o.nochunk && novamap == o.novamap && spare == o.spare && pci == o.pci &&
               video_kind == o.video_kind;
    }
};

// GoogleTest prints both records through this when a comparison fails. The UINT8 flags are cast to
// int because a stream would write them as characters, and a flag of 0 would come out as a NUL
// byte.
std::ostream &operator<<(std::ostream &os, const option_state &s)
{
    return os << "{threshold " << s.threshold << ", nokaslr " << int(s.nokaslr) << ", noinitrd "
              << int(s.noinitrd) << ", nochunk " << int(s.nochunk) << ", novamap " << int(s.novamap)
              << ", spare " << int(s.spare) << ", pci " << int(s.pci) << ", video " << s.video_kind << "}";
}

option_state current()
{
    return {message_threshold, opt_nokaslr, opt_noinitrd, opt_nochunk, opt_novamap, spare_efi_flag,
            opt_disable_early_pci_dma, video_option.kind};
}

// The load-time values.
const option_state initial = {7, 1, 0, 0, 0, 0, 0, 0};

// s is a copy, so initial stays as it is and a row names just the fields that differ from it. A
// lambda converts to the function pointer only while it captures nothing.
option_state with(option_state s, void (*change)(option_state &))
{
    change(s);
    return s;
}

// Applies the options to a copy of line, checking that the line is not changed and that the
// parser's copy is freed.
EFI_STATUS apply(const std::string &line)
{
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    EFI_STATUS status = apply_stub_options(text.data());
    EXPECT_EQ(line, std::string(text.data())) << "the caller's line was changed";
    EXPECT_EQ(0, memcmp(text.data(), line.c_str(), line.size() + 1));
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    // The counts are compared with each other, not with 1, so the check also holds when a test
    // calls apply several times without fake_reset in between.
    EXPECT_EQ(fake_calls("AllocatePool"), fake_calls("FreePool"));
    return status;
}

struct options_row {
    std::string line;
    option_state expected;
};

TEST_F(options_test, OptionWords)
{
    // The threshold is 7 at load time, 4 after quiet and 10 after debug in an efi= list; the last
    // of these on the line decides. A bare -- ends the parsing, so quiet after it is not seen,
    // while --=x is an ordinary word with a value. Names match whole and in lower case. A value
    // given to quiet or noinitrd is not looked at, so noinitrd=no still sets the flag.
    const options_row rows[] = {
        {"", initial},
        {"  \t \r ", initial},
        {"root=/dev/vda console=ttyAMA0", initial},
        {"noinitrd -- quiet", with(initial, [](option_state &s) { s.noinitrd = 1; })},
        {"--=x noinitrd", with(initial, [](option_state &s) { s.noinitrd = 1; })},
        {"quiet", with(initial, [](option_state &s) { s.threshold = 4; })},
        {"quiet=0", with(initial, [](option_state &s) { s.threshold = 4; })},
        {"\"quiet\"", with(initial, [](option_state &s) { s.threshold = 4; })},
        {"QUIET Quiet quiet1", initial},
        {"noinitrd=no", with(initial, [](option_state &s) { s.noinitrd = 1; })},
        {"efi", initial},
        {"efi= quiet", with(initial, [](option_state &s) { s.threshold = 4; })},
        {"efi=novamap,debug quiet", with(initial, [](option_state &s) {
             s.novamap = 1;
             s.threshold = 4;
         })},
        {"quiet efi=novamap,debug", with(initial, [](option_state &s) {
             // The same words as in the row above, in the other order: quiet sets 4, then debug in
             // the later list replaces it with 10.
             s.novamap = 1;
             s.threshold = 10;
         })},
        {"efi=novamap efi=debug", with(initial, [](option_state &s) { s.threshold = 10; })},
        {"efi=nochunk", with(initial, [](option_state &s) { s.nochunk = 1; })},
        {"efi=nochunk efi=novamap", with(initial, [](option_state &s) { s.novamap = 1; })},
        {"efi=disable_early_pci_dma", with(initial, [](option_state &s) { s.pci = 1; })},
        {"efi=disable_early_pci_dma efi=debug", with(initial, [](option_state &s) {
             // The PCI flag outlives a second list, unlike nochunk and novamap: efi=nochunk
             // followed by efi=novamap ends with nochunk back at 0, because a list that does not
             // name such an item clears it. When one list names both PCI items, as in the next two
             // rows, the no_ form wins in either order.
             s.pci = 1;
             s.threshold = 10;
         })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", initial},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", initial},
        {"efi=no_disable_early_pci_dma", initial},
        {"efi=debugx", initial},
        {"efi=xdebug,nochunkx", initial},
        {"efi=nochunk,debug", with(initial, [](option_state &s) {
             s.nochunk = 1;
             s.threshold = 10;
         })},
        {"efi=,debug,", with(initial, [](option_state &s) { s.threshold = 10; })},
        {"efi=DEBUG", initial},
        {"video=efifb:list", with(initial, [](option_state &s) { s.video_kind = 4; })},
        {"video=efifb:auto", with(initial, [](option_state &s) { s.video_kind = 3; })},
        {"video=\"efifb:list\"", with(initial, [](option_state &s) { s.video_kind = 4; })},
        {"video=efifb:mode=3,list", with(initial, [](option_state &s) { s.video_kind = 4; })},
        {"video=efifb:list video=efifb:mode=3", with(initial, [](option_state &s) { s.video_kind = 1; })},
        {"video=vesafb:list", initial},
        {"video", initial},
        {"video=efifb", initial},
        {"-- video=efifb:list", initial},
        // 0xa0 is white space: it splits words even inside a UTF-8 character.
        {"quiet\xa0noinitrd", with(initial, [](option_state &s) {
             // Here 0xa0 stands alone and both words stay intact. In the next row the 0xc2 before
             // it remains on the first word, which is then no longer quiet, so only noinitrd takes
             // effect.
             s.threshold = 4;
             s.noinitrd = 1;
         })},
        {"quiet\xc2\xa0noinitrd", with(initial, [](option_state &s) { s.noinitrd = 1; })},
        {"\"noinitrd quiet\"", initial},
        {"a=\"x y\" noinitrd", with(initial, [](option_state &s) { s.noinitrd = 1; })},
        {"a=\"x noinitrd", initial},
    };
    for (const options_row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.line));
        // The expected records are built on the load-time values, so each row must start from
        // them; noinitrd set by one row would otherwise still be set in the next.
        fake_reset();
        EXPECT_EQ(EFI_SUCCESS, apply(row.line));
        EXPECT_EQ(row.expected, current());
        EXPECT_EQ("", fake_fw.con_out_text);
    }
}

TEST_F(options_test, NokaslrAndEfiSpareFlag)
{
    // The load-time value is 1, so the flag is cleared first; otherwise the test could not tell
    // whether the word set it. The 0 after the equals sign has no effect.
    opt_nokaslr = 0;
    EXPECT_EQ(EFI_SUCCESS, apply("nokaslr=0"));
    EXPECT_EQ(1, opt_nokaslr);

    fake_reset();
    spare_efi_flag = 1;
    // The function returns the inverse of the flag: 0 while the flag is 1, and 1 once an efi= word
    // with a value has cleared it, even one that names no known item.
    EXPECT_EQ(0, spare_efi_flag_clear());
    EXPECT_EQ(EFI_SUCCESS, apply("efi quiet"));
    EXPECT_EQ(1, spare_efi_flag);  // "efi" without a value is ignored
    EXPECT_EQ(EFI_SUCCESS, apply("efi=whatever"));
    EXPECT_EQ(0, spare_efi_flag);
    EXPECT_EQ(1, spare_efi_flag_clear());

    // A PCI flag already set stays set when a later list names neither item.
    fake_reset();
    opt_disable_early_pci_dma = 1;
    EXPECT_EQ(EFI_SUCCESS, apply("efi=novamap"));
    EXPECT_EQ(1, opt_disable_early_pci_dma);
    EXPECT_EQ(EFI_SUCCESS, apply("efi=no_disable_early_pci_dma"));
    EXPECT_EQ(0, opt_disable_early_pci_dma);
}

// The threshold the options set decides which messages the console shows.
TEST_F(options_test, ThresholdFromTheOptionsFiltersMessages)
{
    // A message is shown when its level is below the threshold; 7 is not below 7, so nothing is
    // written and the result is 0. The literal is split because a 7 directly after \x01 would be
    // read as part of the hexadecimal escape.
    EXPECT_EQ(0, stub_log("\x01" "7" "DEBUG: hidden\n"));
    EXPECT_EQ(EFI_SUCCESS, apply("efi=debug"));
    // The result counts the message after its level prefix: the 12 characters of "DEBUG: shown"
    // and the newline. The "EFI stub: " and the carriage return that the console output gains are
    // not counted.
    EXPECT_EQ(13, stub_log("\x01" "7" "DEBUG: shown\n"));
    EXPECT_EQ(EFI_SUCCESS, apply("quiet"));
    EXPECT_EQ(0, stub_log("\x01" "6" "Booting Tarvo Kernel...\n"));
    EXPECT_EQ(11, stub_log("\x01" "3" "ERROR: bad\n"));
    // A message without a level is shown even after quiet, and it gets no "EFI stub: " in front.
    EXPECT_EQ(7, stub_log("Mode %u\n", 7u));
    EXPECT_EQ("EFI stub: DEBUG: shown\r\nEFI stub: ERROR: bad\r\nMode 7\r\n", fake_fw.con_out_text);
}

TEST_F(options_test, NullLineSetsNothingAndAllocatesNothing)
{
    EXPECT_EQ(EFI_SUCCESS, apply_stub_options(nullptr));
    EXPECT_EQ(0u, fake_calls("AllocatePool"));
    EXPECT_EQ(initial, current());
}

TEST_F(options_test, OnlyTheFirst1023BytesAreRead)
{
    // 1014 letters, a blank and the 8 letters of noinitrd make exactly 1023 bytes. With one more
    // letter in front, the final d falls outside, the parser sees the unknown word noinitr, and
    // the flag stays 0.
    std::string pad(1014, 'x');
    fake_reset();
    EXPECT_EQ(EFI_SUCCESS, apply(pad + " noinitrd"));  // ends at byte 1023
    EXPECT_EQ(1, opt_noinitrd);
    fake_reset();
    EXPECT_EQ(EFI_SUCCESS, apply(pad + "x noinitrd"));  // its last letter is byte 1024
    EXPECT_EQ(0, opt_noinitrd);
    fake_reset();
    EXPECT_EQ(EFI_SUCCESS, apply(std::string(3000, 'y') + " quiet"));
    EXPECT_EQ(7, message_threshold);
}

TEST_F(options_test, AllocationFailureIsReturnedAndNothingIsSet)
{
    // The 1 selects the first AllocatePool call. No option may take effect when the line could not
    // be copied, and FreePool must not be called for a buffer that was not obtained.
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, apply_stub_options("quiet noinitrd efi=debug"));
    EXPECT_EQ(initial, current());
    EXPECT_TRUE(fake_live_allocations().empty());
    EXPECT_EQ(0u, fake_calls("FreePool"));
}

struct split_row {
    const char *text;
    const char *param;
    const char *value;  // null: no value
    const char *rest;   // the text at the returned position
};

TEST(OptionHelpers, SplitNextWord)
{
    // A word is cut at the first = that is not its first character, so =a=b gives =a and b, while
    // a==b gives a and =b. A quote that opens the word or the value is dropped with its closing
    // one. A quote further inside is kept but still shields white space, as in a"b c"d. An
    // unclosed quote runs to the end of the text, so a=b" c leaves no rest.
    const split_row rows[] = {
        {"quiet noinitrd", "quiet", nullptr, "noinitrd"},
        {"dtb=\"a b\" next", "dtb", "a b", "next"},
        {"\"quiet\" x", "quiet", nullptr, "x"},
        {"=a=b", "=a", "b", ""},
        {"a==b", "a", "=b", ""},
        {"x=", "x", "", ""},
        {"x= y", "x", "", "y"},
        {"\"a=b c\" d", "a", "b c", "d"},
        {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
        {"a=\"b", "a", "b", ""},
        {"a=b\" c", "a", "b\" c", ""},
        {"\"unterminated word", "unterminated word", nullptr, ""},
        {"a\tb", "a", nullptr, "b"},
        {"a \t\r\n\v\f b", "a", nullptr, "b"},
        {"a\xa0" "b", "a", nullptr, "b"},
        {"a\xc2\xa0" "b", "a\xc2", nullptr, "b"},
        {"abc", "abc", nullptr, ""},
        {"\"\"", "", nullptr, ""},
        {"\"", "", nullptr, ""},
        {"k=\"\" z", "k", "", "z"},
        {"k=\" z", "k", " z", ""},
        {"a=\"1=2\"", "a", "1=2", ""},
    };
    for (const split_row &row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.text)));
        std::vector<char> text(row.text, row.text + strlen(row.text) + 1);
        // Both pointers start as a non-null address that no result can have, so a value left unset
        // does not pass for the null that means "no value".
        char *param = reinterpret_cast<char *>(1);
        char *value = reinterpret_cast<char *>(1);
        char *rest = split_next_word(text.data(), &param, &value);
        // These two are ASSERTs because rest is read as a string below. It may point at the
        // terminator, the last byte of the copy, but not past it.
        ASSERT_GE(rest, text.data());
        ASSERT_LT(rest, text.data() + text.size());
        EXPECT_STREQ(row.param, param);
        if (row.value == nullptr)
            EXPECT_EQ(nullptr, value);
        else if (value == nullptr)
            ADD_FAILURE() << "no value";
        else
            EXPECT_STREQ(row.value, value);
        EXPECT_STREQ(row.rest, rest);
    }
}

TEST(OptionHelpers, ListHasItem)
{
    struct row {
        const char *list;
        const char *item;
        int result;
    };
    // An item must fill the whole stretch between commas or list ends: debug is not found in
    // debugx or xdebug, nor in de,bug, where a comma divides its letters. An empty item is not
    // found in an empty list.
    const row rows[] = {
        {"a,b,c", "b", 1},
        {"a,b,c", "c", 1},
        {"a,b,c", "a", 1},
        {"debugx", "debug", 0},
        {"deb", "debug", 0},
        {"nochunk,debug", "debug", 1},
        {"debug,", "debug", 1},
        {",debug", "debug", 1},
        {"", "debug", 0},
        {"", "", 0},
        {"a,,b", "x", 0},
        {"xdebug", "debug", 0},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
        {"disable_early_pci_dma", "no_disable_early_pci_dma", 0},
        {"de,bug", "debug", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.result, list_has_item(r.list, r.item)) << r.list << " / " << r.item;
}

TEST(OptionHelpers, FirstNonBlank)
{
    // Seven blanks come before the x. The comparisons here are of addresses, so they check where
    // the scan stopped; in an empty or all-blank text that is the terminator.
    const char text[] = " \t\n\v\f\r\xa0x";
    EXPECT_EQ(text + 7, first_non_blank(text));
    const char none[] = "x ";
    EXPECT_EQ(none, first_non_blank(none));
    const char empty[] = "";
    EXPECT_EQ(empty, first_non_blank(empty));
    const char spaces[] = "   ";
    EXPECT_EQ(spaces + 3, first_non_blank(spaces));
    const char next_line[] = "\x85" "a";  // 0x85 has no class
    EXPECT_EQ(next_line, first_non_blank(next_line));
}

// Every byte's classes, from the member lists of each class.
TEST(OptionHelpers, CharacterClassTable)
{
    auto in = [](int b, std::initializer_list<std::pair<int, int>> ranges) {
        for (const auto &r : ranges)
            if (b >= r.first && b <= r.second)
                return true;
        return false;
    };
    for (int b = 0; b < 256; ++b) {
        // Classes are bits and can add up: 0x41 is upper and hex_letter, 0x09 is control and
        // space, 0x20 is space and hard_space. The whole byte is compared, so an extra class fails
        // as well as a missing one.
        UINT8 expected = 0;
        if (in(b, {{0x41, 0x5a}, {0xc0, 0xd6}, {0xd8, 0xde}}))
            expected |= char_class_upper;
        if (in(b, {{0x61, 0x7a}, {0xdf, 0xf6}, {0xf8, 0xff}}))
            expected |= char_class_lower;
        if (in(b, {{0x30, 0x39}}))
            expected |= char_class_digit;
        if (in(b, {{0x00, 0x1f}, {0x7f, 0x7f}}))
            expected |= char_class_control;
        if (in(b, {{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}, {0xa1, 0xbf}, {0xd7, 0xd7}, {0xf7, 0xf7}}))
            expected |= char_class_punct;
        if (in(b, {{0x09, 0x0d}, {0x20, 0x20}, {0xa0, 0xa0}}))
            expected |= char_class_space;
        if (in(b, {{0x41, 0x46}, {0x61, 0x66}}))
            expected |= char_class_hex_letter;
        if (in(b, {{0x20, 0x20}, {0xa0, 0xa0}}))
            expected |= char_class_hard_space;
        EXPECT_EQ(expected, char_class_table[b]) << "byte " << b;
    }
    for (int b = 0x80; b <= 0x9f; ++b)
        EXPECT_EQ(0, char_class_table[b]) << "byte " << b;
}

TEST(OptionHelpers, TextToU64)
{
    struct row {
        const char *text;
        unsigned base;
        UINT64 value;
        size_t end;
    };
    // Base 0 takes the base from the text: 16 after 0x, 8 after another leading 0, else 10. The 0x
    // is a prefix only if a hexadecimal digit follows, for base 16 too; otherwise the 0 is the
    // number and end stays on the x. Blanks and signs are not skipped, so end does not move, which
    // tells "no number" from a real zero. Overflow keeps the low 64 bits while the digits are
    // still consumed.
    const row rows[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0x1G", 0, 1, 3},
        {"0xg", 0, 0, 1},  // no hexadecimal digit after 0x: octal 0, then 'x'
        {"0x", 0, 0, 1},
        {"010", 0, 8, 3},
        {"09", 0, 0, 1},
        {"0", 0, 0, 1},
        {"123abc", 0, 123, 3},
        {"abc", 10, 0, 0},
        {"", 0, 0, 0},
        {" 5", 0, 0, 0},
        {"-5", 0, 0, 0},
        {"+5", 0, 0, 0},
        {"ff", 16, 255, 2},
        {"0xff", 16, 255, 4},
        {"0x", 16, 0, 1},
        {"0xfz", 16, 15, 3},
        {"777", 8, 511, 3},
        {"778", 8, 63, 2},
        {"1010", 2, 10, 4},
        {"zZ", 36, 35 * 36 + 35, 2},
        {"0x10", 10, 0, 1},
        {"18446744073709551615", 10, 0xffffffffffffffffull, 20},
        {"18446744073709551616", 10, 0, 20},  // wraps
        {"0x1ffffffffffffffff", 0, 0xffffffffffffffffull, 19},
        {"\xb9", 10, 0, 0},  // Latin-1 superscript one is no digit
        {"\xc1", 16, 0, 0},  // nor is a Latin-1 letter
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(r.value, text_to_u64(r.text, &end, r.base)) << r.text;
        EXPECT_EQ(r.text + r.end, end) << r.text;
        EXPECT_EQ(r.value, text_to_u64(r.text, nullptr, r.base)) << r.text;
    }
}

TEST(OptionHelpers, TextToS64)
{
    const char *end;
    EXPECT_EQ(-5, text_to_s64("-5", &end, 0));
    EXPECT_STREQ("", end);
    EXPECT_EQ(-16, text_to_s64("-0x10", &end, 0));
    EXPECT_EQ(5, text_to_s64("5x", &end, 0));
    EXPECT_STREQ("x", end);
    EXPECT_EQ(-1, text_to_s64("-4294967297", nullptr, 10));  // the low 32 bits, negated
    EXPECT_EQ(static_cast<int64_t>(-2147483647 - 1), text_to_s64("-2147483648", nullptr, 10));
    // The cut to 32 bits concerns negative numbers; without a sign, 2^32 comes back whole.
    EXPECT_EQ(4294967296ll, text_to_s64("4294967296", nullptr, 10));
    EXPECT_EQ(0, text_to_s64("-", &end, 0));
}

TEST(OptionHelpers, ScanIntItem)
{
    struct row {
        const char *text;
        // 0 means no number, 1 a number with neither comma nor dash after it, 2 a number whose
        // comma is consumed as well, 3 a number followed by a dash, on which the cursor stays.
        int result;
        INT32 value;
        size_t cursor;  // where the cursor is left
    };
    const row rows[] = {
        {"12,3", 2, 12, 3},
        {"12-3", 3, 12, 2},
        {"12x", 1, 12, 2},
        {"12", 1, 12, 2},
        {"-7", 1, -7, 2},
        {"-7,", 2, -7, 3},
        {"0x10,", 2, 16, 5},
        {"4294967295", 1, -1, 10},
        {"x", 0, 0, 0},
        {"-", 0, 0, 0},
        {",1", 0, 0, 0},
        {"", 0, 99, 0},  // nothing stored at the end of the text
    };
    for (const row &r : rows) {
        const char *cursor = r.text;
        // The preset 99 shows whether anything was stored: text that is not a number, such as x,
        // stores 0, while an empty text leaves the 99 in place.
        INT32 value = 99;
        EXPECT_EQ(r.result, scan_int_item(&cursor, &value)) << r.text;
        EXPECT_EQ(r.value, value) << r.text;
        EXPECT_EQ(r.text + r.cursor, cursor) << r.text;
        cursor = r.text;
        EXPECT_EQ(r.result, scan_int_item(&cursor, nullptr)) << r.text;
    }
    const char *null_cursor = nullptr;
    EXPECT_EQ(0, scan_int_item(&null_cursor, nullptr));
}

// Runs scan_int_list into an array of 12 with sentinels; returns the elements and the offset of
// the returned position.
std::vector<INT32> scan_list(const char *text, UINT32 nints, size_t *stopped)
{
    // Twelve elements match the largest nints in the table. Element 0 receives the count even when
    // nints is 0, so the array must have at least that one.
    std::vector<INT32> ints(12, 0x5a5a5a5a);
    const char *end = scan_int_list(text, nints, ints.data());
    *stopped = static_cast<size_t>(end - text);
    return ints;
}

TEST(OptionHelpers, ScanIntList)
{
    constexpr INT32 s = 0x5a5a5a5a;  // untouched
    struct row {
        const char *text;
        UINT32 nints;
        std::vector<INT32> expected;
        size_t stopped;
    };
    // Element 0 is the count, and the numbers go into elements 1 to nints - 1. With nints 0 the
    // text is just counted: 1-3,5 gives 4. When the room runs out inside a range, the position is
    // left after its dash, offset 2 for 1-100. A number can be stored without being counted: 5-3
    // leaves 5 in element 1 with a count of 0, and 7,x leaves a 0 after the 7. Readers must go by
    // the count.
    const row rows[] = {
        {"1-3,5", 10, {4, 1, 2, 3, 5, s, s, s, s, s, s, s}, 5},
        {"1-3,5", 0, {4, s, s, s, s, s, s, s, s, s, s, s}, 5},
        {"1-100", 4, {3, 1, 2, 3, s, s, s, s, s, s, s, s}, 2},
        {"1,2,3", 3, {2, 1, 2, s, s, s, s, s, s, s, s, s}, 4},
        {"1,2,3", 12, {3, 1, 2, 3, s, s, s, s, s, s, s, s}, 5},
        {"3-3,4", 10, {2, 3, 4, s, s, s, s, s, s, s, s, s}, 5},
        {"5-3", 10, {0, 5, s, s, s, s, s, s, s, s, s, s}, 2},
        {"-5--3", 10, {3, -5, -4, -3, s, s, s, s, s, s, s, s}, 5},
        {"", 10, {0, s, s, s, s, s, s, s, s, s, s, s}, 0},
        {"7,x", 10, {1, 7, 0, s, s, s, s, s, s, s, s, s}, 2},
        {"7", 1, {0, s, s, s, s, s, s, s, s, s, s, s}, 0},
        // A range spanning almost 2^32 values: never stored at or past nints, and the
        // counted size saturates.
        {"-2000000000-2000000000,7", 4, {3, -2000000000, -1999999999, -1999999998, s, s, s, s, s, s, s, s}, 12},
        {"-2000000000-2000000000,7", 0, {0x7fffffff, s, s, s, s, s, s, s, s, s, s, s}, 24},
        {"0-2147483647,1", 5, {4, 0, 1, 2, 3, s, s, s, s, s, s, s}, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.text) + " nints " + std::to_string(r.nints));
        size_t stopped;
        EXPECT_EQ(r.expected, scan_list(r.text, r.nints, &stopped));
        EXPECT_EQ(r.stopped, stopped);
    }
}

TEST(OptionHelpers, ParseSize)
{
    struct row {
        const char *text;
        UINT64 value;
        size_t end;
    };
    // The base comes from the text, so 077m is 63 << 20. One suffix letter in either case
    // multiplies by a power of 1024, from k for the first to e for the sixth, and end is left
    // right after it: 16MiB stops on the i at offset 3. A letter that is no suffix, as in 5x, is
    // not consumed.
    const row rows[] = {
        {"4k", 4096, 2},
        {"4K", 4096, 2},
        {"16MiB", 16ull << 20, 3},
        {"0x10G", 16ull << 30, 5},
        {"3t", 3ull << 40, 2},
        {"2P", 2ull << 50, 2},
        {"1e", 1ull << 60, 2},
        {"16E", 0, 3},  // 2^64: the bits shifted out are lost
        {"077m", 63ull << 20, 4},
        {"5", 5, 1},
        {"5x", 5, 1},
        {"", 0, 0},
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(r.value, parse_size(r.text, &end)) << r.text;
        EXPECT_EQ(r.text + r.end, end) << r.text;
        EXPECT_EQ(r.value, parse_size(r.text, nullptr)) << r.text;
    }
}

}  // namespace
