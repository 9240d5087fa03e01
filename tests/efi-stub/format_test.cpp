// Tests of the stub's bounded formatter (efi-stub/format.cpp): every directive, flag and
// modifier case of the formatter's rules in one table, each row also run into every buffer size
// from 0 to one past its length (nothing stored at or past the size, the NUL where it belongs),
// and cross-checked with the host's snprintf where the two define the same output; the wide
// conversions and their cut rules; the decimal conversion against the host over many 64-bit
// values; and the digit helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efi-stub/format.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

constexpr size_t buffer_bytes = 96;
constexpr unsigned char sentinel = 0xAA;

const char *const null_narrow = nullptr;
const uint16_t *const null_wide = nullptr;
const char abc_text[] = "abc";
const char ab_text[] = "ab";
const char cut_utf8_text[] = "a\xc3\xa9";
const uint16_t wide_mix[] = {0x0061, 0x00e9, 0x20ac, 0xd83d, 0xde00, 0};
const uint16_t wide_lone_low[] = {0xdc00, 0};
const uint16_t wide_high_then_a[] = {0xd800, 0x0041, 0};
const uint16_t wide_a_e_acute[] = {0x0061, 0x00e9, 0};
const uint16_t wide_a_e_euro[] = {0x0061, 0x00e9, 0x20ac, 0};
const uint16_t wide_e_acute[] = {0x00e9, 0};
const uint16_t wide_pair[] = {0xd83d, 0xde00, 0};
const uint16_t wide_high_end[] = {0xd800, 0};
const uint16_t wide_abc_high_b[] = {0x0061, 0x0062, 0x0063, 0xd800, 0x0042, 0};

struct format_row {
    const char *format;
    std::string expected; // the bytes before the terminating NUL (a NUL may be among them)
    int result;
    bool wide;                            // converts UTF-16: its cut rule differs from a byte prefix
    int (*ours)(char *, uint32_t);        // format_text with the row's arguments
    int (*host)(char *, size_t);          // snprintf with the same, or null where they differ
};

#define BYTES(text) std::string(text, sizeof(text) - 1)

// A row whose output the host's snprintf defines the same way.
#define ROW(expected, result, fmt, ...)                                                          \
    {fmt, BYTES(expected), result, false,                                                         \
     [](char *b, uint32_t n) { return format_text(b, n, fmt, ##__VA_ARGS__); },                  \
     [](char *b, size_t n) { return snprintf(b, n, fmt, ##__VA_ARGS__); }}
// A row where the stub's rules differ from (or go beyond) the host's.
#define OWN(expected, result, fmt, ...)                                                          \
    {fmt, BYTES(expected), result, false,                                                         \
     [](char *b, uint32_t n) { return format_text(b, n, fmt, ##__VA_ARGS__); }, nullptr}
#define WIDE(expected, result, fmt, ...)                                                         \
    {fmt, BYTES(expected), result, true,                                                          \
     [](char *b, uint32_t n) { return format_text(b, n, fmt, ##__VA_ARGS__); }, nullptr}

const format_row format_rows[] = {
    // Flags and the alternate forms.
    OWN("0x0", 3, "%#x", 0),
    ROW("", 0, "%#.0x", 0),
    ROW("0XFF", 4, "%#X", 255),
    ROW("0x000000ff", 10, "%#010x", 255),
    ROW("0", 1, "%#o", 0),
    ROW("010", 3, "%#o", 8),
    ROW("010", 3, "%#.3o", 8),
    ROW("00010", 5, "%#05o", 8),
    ROW("0", 1, "%#.0o", 0),
    ROW("", 0, "%.0d", 0),
    ROW("+", 1, "%+.0d", 0),
    ROW(" -007", 5, "%5.3d", -7),
    ROW("-0007", 5, "%05d", -7),
    ROW("     005", 8, "%08.3d", 5),
    ROW("7    |", 6, "%-05d|", 7),
    ROW(" 5", 2, "% d", 5),
    ROW("+5", 2, "%+ d", 5),
    ROW("5", 1, "%+u", 5),
    ROW("-5", 2, "% d", -5),
    ROW("42", 2, "%#d", 42),
    ROW("0x00ff", 6, "%#06x", 255),
    ROW("  0x1f", 6, "%#6x", 31),
    ROW("0x1f  |", 7, "%-#6x|", 31),
    ROW("+00042", 6, "%+06d", 42),
    ROW("-12345", 6, "%i", -12345),
    // Length modifiers.
    ROW("-1", 2, "%hhd", 255),
    ROW("255", 3, "%hhu", 511),
    ROW("-1", 2, "%hd", 65535),
    ROW("5678", 4, "%hx", 0x12345678),
    ROW("", 0, "%.0hhu", 0),
    ROW("24", 2, "%.0hhu", 24),
    ROW("-128", 4, "%hhi", 0x180),
    ROW("32768", 5, "%hu", 0x18000),
    ROW("18446744073709551615", 20, "%llu", 0xffffffffffffffffull),
    ROW("-9223372036854775808", 20, "%lld", static_cast<long long>(0x8000000000000000ull)),
    ROW("1777777777777777777777", 22, "%llo", 0xffffffffffffffffull),
    ROW("FFFFFFFFFFFFFFFF", 16, "%llX", 0xffffffffffffffffull),
    ROW("123456789abcdef0", 16, "%llx", 0x123456789abcdef0ull),
    ROW("10000000000000000000", 20, "%llu", 10000000000000000000ull),
    ROW("4294967295", 10, "%u", 0xffffffffu),
    ROW("-2147483648", 11, "%d", static_cast<int>(0x80000000u)),
    ROW("-2147483648", 11, "%ld", static_cast<long>(0x80000000u)),
    ROW("4294967295", 10, "%lu", 0xfffffffful),
    ROW("0", 1, "%u", 0),
    ROW("0", 1, "%x", 0),
    ROW("0", 1, "%o", 0),
    // Pointers: 8 digits unless a precision says otherwise.
    OWN("00000000", 8, "%p", static_cast<void *>(nullptr)),
    OWN("00001234", 8, "%p", reinterpret_cast<void *>(0x1234)),
    OWN("0x00001234", 10, "%#p", reinterpret_cast<void *>(0x1234)),
    OWN("1234", 4, "%.2p", reinterpret_cast<void *>(0x1234)),
    OWN("deadbeef", 8, "%llp", reinterpret_cast<void *>(0xdeadbeef)),
    OWN("  00000012", 10, "%10p", reinterpret_cast<void *>(0x12)),
    // Strings and characters.
    ROW("(null)", 6, "%s", null_narrow),
    ROW("", 0, "%.3s", null_narrow),
    ROW("(null)", 6, "%.6s", null_narrow),
    ROW("ab", 2, "%.2s", abc_text),
    ROW("   ab", 5, "%05s", ab_text),
    ROW("ab   |", 6, "%-5s|", ab_text),
    ROW("a   |", 5, "%-4c|", 'a'),
    ROW("    a", 5, "%05c", 'a'),
    ROW("a\0b", 3, "a%cb", 0),
    ROW("A", 1, "%c", 0x141),
    ROW("a\xc3", 2, "%.2s", cut_utf8_text),
    // '*' width and precision.
    ROW("42   ", 5, "%*d", -5, 42),
    ROW("7", 1, "%.*d", -1, 7),
    ROW("00042", 5, "%05.*d", -1, 42),
    ROW("   005", 6, "%*.*d", 6, 3, 5),
    ROW("abc  |", 6, "%-*s|", 5, abc_text),
    // Unrecognised conversions end the output; "%%" is one '%'.
    OWN("ab", 2, "ab%zu cd", 5),
    OWN("", 0, "%5%x"),
    ROW("100%", 4, "100%%"),
    OWN("x", 1, "x%"),
    OWN("1", 1, "%d%f", 1, 2.0),
    OWN("", 0, "%n", nullptr),
    OWN("", 0, "%jd", 1),
    OWN("", 0, "%Ld", 1),
    OWN("", 0, "%hls", abc_text),
    OWN("", 0, "%lhd", 1),
    OWN("abc", 3, "%lls", abc_text),
    // Wide strings and characters, converted to UTF-8 with the precision as a byte budget.
    WIDE("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10, "%ls", wide_mix),
    WIDE("a\xc3\xa9", 3, "%.5ls", wide_mix),
    WIDE("a\xc3\xa9\xe2\x82\xac", 6, "%.6ls", wide_mix),
    WIDE("a\xc3\xa9\xe2\x82\xac", 6, "%.9ls", wide_mix),
    WIDE("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10, "%.10ls", wide_mix),
    WIDE("\xef\xbf\xbd", 3, "%ls", wide_lone_low),
    WIDE("\xef\xbf\xbd" "A", 4, "%ls", wide_high_then_a),
    WIDE("     a\xc3\xa9", 8, "%8ls", wide_a_e_acute),
    WIDE("a\xc3\xa9  |", 6, "%-5ls|", wide_a_e_acute),
    WIDE("", 0, "%lc", 0),
    WIDE("\xef\xbf\xbd", 3, "%lc", 0xd800),
    WIDE("\xe2\x82\xac", 3, "%lc", 0x20ac),
    WIDE("  \xc3\xa9", 4, "%4lc", 0x100e9),
    WIDE("(null)", 6, "%ls", null_wide),
    WIDE("", 0, "%.2ls", null_wide),
    // A lone high surrogate with exactly 3 bytes of budget left is written as U+FFFD; a real
    // pair that does not fit ends the text.
    WIDE("abc\xef\xbf\xbd", 6, "%.6ls", wide_abc_high_b),
    WIDE("\xef\xbf\xbd", 3, "%.3ls", wide_high_then_a),
    WIDE("\xef\xbf\xbd", 3, "%.3ls", wide_high_end),
    WIDE("", 0, "%.3ls", wide_pair),
    WIDE("\xf0\x9f\x98\x80", 4, "%.4ls", wide_pair),
    WIDE("", 0, "%.0ls", wide_mix),
    WIDE("a", 1, "%.2ls", wide_a_e_acute),
};

std::string row_name(const format_row &row)
{
    return std::string("format \"") + row.format + "\"";
}

TEST(Formatter, TableRowsWithAmpleRoom)
{
    for (const format_row &row : format_rows) {
        SCOPED_TRACE(row_name(row));
        ASSERT_EQ(row.expected.size(), static_cast<size_t>(row.result));
        unsigned char buffer[buffer_bytes];
        memset(buffer, sentinel, sizeof buffer);
        int result = row.ours(reinterpret_cast<char *>(buffer), buffer_bytes);
        EXPECT_EQ(row.result, result);
        EXPECT_EQ(row.expected, std::string(reinterpret_cast<char *>(buffer), row.expected.size()));
        EXPECT_EQ(0, buffer[row.expected.size()]);
        for (size_t i = row.expected.size() + 1; i < buffer_bytes; ++i)
            ASSERT_EQ(sentinel, buffer[i]) << "byte " << i << " written";

        if (row.host != nullptr) {
            char host[buffer_bytes];
            int host_result = row.host(host, sizeof host);
            EXPECT_EQ(host_result, result);
            EXPECT_EQ(std::string(host, static_cast<size_t>(host_result)), row.expected);
        }
    }
}

// Every buffer size from 0 to one past the output: the result never changes, nothing is stored
// at or past the size, the NUL lands at min(size - 1, result), and narrow output is a prefix.
TEST(Formatter, TableRowsIntoEverySize)
{
    for (const format_row &row : format_rows) {
        for (uint32_t size = 0; size <= static_cast<uint32_t>(row.result) + 1; ++size) {
            SCOPED_TRACE(row_name(row) + " size " + std::to_string(size));
            unsigned char buffer[buffer_bytes];
            memset(buffer, sentinel, sizeof buffer);
            int result = row.ours(reinterpret_cast<char *>(buffer), size);
            EXPECT_EQ(row.result, result);
            for (size_t i = size; i < buffer_bytes; ++i)
                ASSERT_EQ(sentinel, buffer[i]) << "byte " << i << " written";
            if (size == 0)
                continue;
            size_t nul = std::min<size_t>(size - 1, static_cast<size_t>(row.result));
            EXPECT_EQ(0, buffer[nul]);
            if (!row.wide) {
                EXPECT_EQ(row.expected.substr(0, nul), std::string(reinterpret_cast<char *>(buffer), nul));
            }

            if (row.host != nullptr) {
                char host[buffer_bytes];
                memset(host, sentinel, sizeof host);
                row.host(host, size);
                EXPECT_EQ(0, memcmp(host, buffer, size));
            }
        }
    }
}

// Bounded output: exact bytes stored into a small buffer, and the full length returned.
struct bounded_row {
    uint32_t size;
    std::string stored; // exactly size bytes
    int result;
    int (*call)(char *, uint32_t);
};

#define BOUNDED(size, stored, result, fmt, ...)                                                   \
    {size, BYTES(stored), result,                                                                 \
     [](char *b, uint32_t n) { return format_text(b, n, fmt, ##__VA_ARGS__); }}

const bounded_row bounded_rows[] = {
    BOUNDED(4, "abc\0", 6, "abcdef"),
    BOUNDED(0, "", 6, "abcdef"),
    BOUNDED(4, "a\xc3\xa9\0", 6, "%ls", wide_a_e_euro),
    BOUNDED(3, "a\0\0", 3, "%ls", wide_a_e_acute),
    BOUNDED(3, "\xc3\xa9\0", 2, "%ls", wide_e_acute),
    BOUNDED(3, "a\xc3\0", 3, "%s", cut_utf8_text),
    BOUNDED(2, "0\0", 4, "%#x", 0xab),
    // A 4-byte sequence is stored only when it and one byte after it fit.
    BOUNDED(4, "\0\xAA\xAA\0", 4, "%ls", wide_pair),
    BOUNDED(5, "\xf0\x9f\x98\x80\0", 4, "%ls", wide_pair),
    BOUNDED(6, "\xf0\x9f\x98\x80\0\xAA", 4, "%ls", wide_pair),
    BOUNDED(1, "\0", 3, "%lc", 0x20ac),
    BOUNDED(4, "   \0", 5, "%5ls", wide_e_acute),
};

TEST(Formatter, BoundedOutput)
{
    for (const bounded_row &row : bounded_rows) {
        SCOPED_TRACE("size " + std::to_string(row.size));
        ASSERT_EQ(row.stored.size(), row.size);
        unsigned char buffer[buffer_bytes];
        memset(buffer, sentinel, sizeof buffer);
        EXPECT_EQ(row.result, row.call(reinterpret_cast<char *>(buffer), row.size));
        // 0xAA in a row marks a byte the formatter must leave as it was.
        for (uint32_t i = 0; i < row.size; ++i)
            EXPECT_EQ(static_cast<unsigned char>(row.stored[i]), buffer[i]) << "byte " << i;
        for (size_t i = row.size; i < buffer_bytes; ++i)
            ASSERT_EQ(sentinel, buffer[i]) << "byte " << i << " written";
    }
}

// A null buffer with size 0 is never touched.
TEST(Formatter, SizeZeroStoresNothing)
{
    EXPECT_EQ(11, format_text(nullptr, 0, "%s %d", "hello", 12345));
    EXPECT_EQ(10, format_text(nullptr, 0, "%ls", wide_mix));
}

// 64-bit values through every numeric conversion, against the host.
TEST(Formatter, NumbersMatchHost)
{
    std::vector<uint64_t> values = {0, 1, 9, 10, 99, 100, 9999, 10000, 65535, 65536, 0xffffffffull,
                                    0x100000000ull, 0xffffffffffffull, 0x1000000000000ull};
    for (uint64_t p = 1, i = 0; i < 20; ++i, p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
    }
    for (int bit = 0; bit < 64; ++bit) {
        values.push_back(1ull << bit);
        values.push_back((1ull << bit) - 1);
        values.push_back(~(1ull << bit));
    }
    std::mt19937_64 random(12345);
    for (int i = 0; i < 20000; ++i) {
        uint64_t v = random();
        values.push_back(v >> (random() & 63));
    }
    static const char *const formats[] = {"%llu", "%lld", "%llo", "%llx", "%llX", "%#llo", "%#llx", "%+lld",
                                          "% lld", "%30llu", "%-30lld|", "%030lld", "%.25llu", "%#.25llx"};
    for (uint64_t v : values) {
        for (const char *format : formats) {
            char ours[64];
            char host[64];
            int our_result = format_text(ours, sizeof ours, format, v);
            int host_result = snprintf(host, sizeof host, format, v);
            if (v == 0 && strchr(format, '#') != nullptr && strchr(format, 'x') != nullptr)
                continue; // %#x of 0 is 0x0 here, a lone 0 on the host
            ASSERT_EQ(host_result, our_result) << format << " of " << v;
            ASSERT_STREQ(host, ours) << format << " of " << v;
        }
        char ours[32];
        char host[32];
        uint32_t low = static_cast<uint32_t>(v);
        format_text(ours, sizeof ours, "%u %d %x %hu %hhd", low, low, low, low, low);
        snprintf(host, sizeof host, "%u %d %x %hu %hhd", low, low, low, low, low);
        ASSERT_STREQ(host, ours) << low;
    }
}

// Random directives (flags, width, precision, modifier, conversion) against the host, over the
// cases where the two define the same output.
TEST(Formatter, RandomDirectivesMatchHost)
{
    std::mt19937 random(2027);
    static const char flag_chars[] = "-0+ #";
    static const char conversions[] = "diouxX";
    static const char *const modifiers[] = {"", "hh", "h", "l", "ll"};
    for (int round = 0; round < 50000; ++round) {
        std::string format = "[%";
        for (int i = 0; i < 5; ++i)
            if (random() & 1)
                format += flag_chars[i];
        bool star_width = (random() & 3) == 0;
        int width = static_cast<int>(random() % 30) - 10;
        if (star_width)
            format += '*';
        else if (width > 0)
            format += std::to_string(width);
        bool star_precision = false;
        int precision = static_cast<int>(random() % 30) - 5;
        switch (random() % 4) {
        case 0:
            break;
        case 1:
            format += ".";
            break;
        case 2:
            format += "." + std::to_string(precision < 0 ? -precision : precision);
            break;
        default:
            format += ".*";
            star_precision = true;
            break;
        }
        const char *modifier = modifiers[random() % 5];
        format += modifier;
        char conversion = conversions[random() % 6];
        format += conversion;
        format += "]";
        uint64_t value = random();
        value = (value << 32) | random();
        value >>= random() % 64;
        // %#x of 0 is 0x0 here and a lone 0 on the host: keep such values from being 0 after
        // the modifier's cut.
        if ((conversion == 'x' || conversion == 'X') && format.find('#') != std::string::npos)
            value |= 1;

        char ours[128];
        char host[128];
        int our_result;
        int host_result;
        bool wide = strcmp(modifier, "ll") == 0;
        const char *f = format.c_str();
        if (star_width && star_precision) {
            our_result = wide ? format_text(ours, sizeof ours, f, width, precision, value)
                              : format_text(ours, sizeof ours, f, width, precision, static_cast<uint32_t>(value));
            host_result = wide ? snprintf(host, sizeof host, f, width, precision, value)
                               : snprintf(host, sizeof host, f, width, precision, static_cast<uint32_t>(value));
        } else if (star_width) {
            our_result = wide ? format_text(ours, sizeof ours, f, width, value)
                              : format_text(ours, sizeof ours, f, width, static_cast<uint32_t>(value));
            host_result = wide ? snprintf(host, sizeof host, f, width, value)
                               : snprintf(host, sizeof host, f, width, static_cast<uint32_t>(value));
        } else if (star_precision) {
            our_result = wide ? format_text(ours, sizeof ours, f, precision, value)
                              : format_text(ours, sizeof ours, f, precision, static_cast<uint32_t>(value));
            host_result = wide ? snprintf(host, sizeof host, f, precision, value)
                               : snprintf(host, sizeof host, f, precision, static_cast<uint32_t>(value));
        } else {
            our_result = wide ? format_text(ours, sizeof ours, f, value)
                              : format_text(ours, sizeof ours, f, static_cast<uint32_t>(value));
            host_result = wide ? snprintf(host, sizeof host, f, value)
                               : snprintf(host, sizeof host, f, static_cast<uint32_t>(value));
        }
        ASSERT_EQ(host_result, our_result) << f << " width " << width << " precision " << precision
                                           << " value " << value;
        ASSERT_STREQ(host, ours) << f << " width " << width << " precision " << precision << " value "
                                 << value;
    }
}

// Fields of any width are produced, and the position counts what does not fit.
TEST(Formatter, WideFieldsCountPastTheBuffer)
{
    char buffer[16];
    EXPECT_EQ(100000, format_text(buffer, sizeof buffer, "%100000d", 7));
    EXPECT_STREQ("               ", buffer);
    EXPECT_EQ(100001, format_text(buffer, sizeof buffer, "%-100000d|", 7));
    EXPECT_STREQ("7              ", buffer);
    EXPECT_EQ(5000, format_text(buffer, sizeof buffer, "%05000d", -3));
    EXPECT_STREQ("-00000000000000", buffer);
}

TEST(Formatter, ArgumentsTakenInDirectiveOrder)
{
    char buffer[64];
    EXPECT_EQ(13, format_text(buffer, sizeof buffer, "%*.*d|%-*s|%c", 6, 3, 5, 4, "ab", 'z'));
    EXPECT_STREQ("   005|ab  |z", buffer);
    // A '*' in a directive that ends the output is still read; the text before it stays.
    EXPECT_EQ(3, format_text(buffer, sizeof buffer, "abc%*zd", 5, 9));
    EXPECT_STREQ("abc", buffer);
}

// The digit helpers: every four-digit group, and the base-10000 split of the values the
// decimal conversion can form (the largest q1 is 1,125,520,955).
TEST(FormatterDigits, EmitFourDigitsEveryValue)
{
    for (uint32_t v = 0; v <= 9999; ++v) {
        char digits[5] = {0, 0, 0, 0, 0};
        char *first = emit_four_digits(digits + 4, v);
        ASSERT_EQ(digits, first);
        char expected[5];
        snprintf(expected, sizeof expected, "%04u", v);
        ASSERT_STREQ(expected, digits);
    }
}

TEST(FormatterDigits, EmitFourDigitsCarry)
{
    std::vector<uint32_t> values = {0, 1, 9999, 10000, 10001, 99999999, 100000000, 1125520955u};
    for (uint32_t v = 0; v < 1125520955u - 50000000u; v += 49999)
        values.push_back(v);
    for (uint32_t v = 1125520955u - 2000000u; v <= 1125520955u; ++v)
        values.push_back(v);
    for (uint32_t v : values) {
        char digits[5] = {0, 0, 0, 0, 0};
        uint32_t q = emit_four_digits_carry(digits + 4, v);
        ASSERT_EQ(v / 10000, q) << v;
        char expected[5];
        snprintf(expected, sizeof expected, "%04u", v % 10000);
        ASSERT_STREQ(expected, digits) << v;
    }
}

int spec_number(const char *text, const char **end, ...)
{
    format_args args;
    format_args_start(args, end);
    format_args copy;
    format_args_copy(copy, args);
    const char *cursor = text;
    int value = read_spec_number(&cursor, &copy);
    format_args_end(copy);
    format_args_end(args);
    *end = cursor;
    return value;
}

TEST(FormatterDigits, ReadSpecNumber)
{
    const char *end;
    const char text1[] = "123x";
    EXPECT_EQ(123, spec_number(text1, &end));
    EXPECT_EQ(text1 + 3, end);
    const char text2[] = "*d";
    EXPECT_EQ(-17, spec_number(text2, &end, -17));
    EXPECT_EQ(text2 + 1, end);
    const char text3[] = "d";
    EXPECT_EQ(0, spec_number(text3, &end, 99));
    EXPECT_EQ(text3, end);
    // 32-bit arithmetic without an overflow test: 4294967301 wraps to 5.
    const char text4[] = "4294967301.";
    EXPECT_EQ(5, spec_number(text4, &end));
    EXPECT_EQ(text4 + 10, end);
}

}  // namespace
