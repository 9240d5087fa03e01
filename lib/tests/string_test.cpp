// strlen, strnlen, strcmp, strncmp, strchr, strrchr and strstr of lib/ against the host's C
// library over tables of cases.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "lib/lib_functions.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(strlen, every_length_and_alignment)
{
    alignas(8) char buf[8 + 64 + 1];
    for (size_t off = 0; off < 8; ++off) {
        for (size_t n = 0; n <= 64; ++n) {
            memset(buf, 'a', sizeof buf);
            buf[off + n] = '\0';
            ASSERT_EQ(n, tarvo_strlen(buf + off));
        }
    }
}

TEST(strnlen, limit_below_at_and_above_length)
{
    const char *texts[] = {"", "a", "abc", "abcdefghijklmnop"};
    const size_t limits[] = {0, 1, 2, 3, 4, 16, 17, 1000};
    for (const char *text : texts) {
        for (size_t limit : limits) {
            ASSERT_EQ(strnlen(text, limit), tarvo_strnlen(text, limit))
                << '"' << text << "\" limit " << limit;
        }
    }
}

TEST(strnlen, unterminated_buffer_read_only_up_to_limit)
{
    const char buf[4] = {'w', 'x', 'y', 'z'};  // no NUL
    EXPECT_EQ(4u, tarvo_strnlen(buf, 4));
    EXPECT_EQ(2u, tarvo_strnlen(buf, 2));
}

struct compare_case {
    const char *a;
    const char *b;
    size_t n;  // for strncmp
};

const compare_case compare_cases[] = {
    {"", "", 0},
    {"", "", 5},
    {"abc", "abc", 3},
    {"abc", "abc", 10},
    {"abc", "abd", 3},
    {"abc", "abd", 2},     // difference past n
    {"abd", "abc", 3},
    {"ab", "abc", 3},      // prefix is smaller
    {"abc", "ab", 3},
    {"abc", "ab", 2},
    {"a", "", 1},
    {"", "a", 1},
    {"\xE9", "a", 1},      // bytes compare as unsigned: 0xE9 is above 'a'
    {"a", "\xE9", 1},
    {"\x80", "\x7F", 1},
    {"memory", "memory", 7},
    {"memory", "memoryx", 7},
    {"memoryx", "memory", 6},
    {"abc\0x", "abc\0y", 6},  // nothing after the terminator counts
};

TEST(strcmp, table_sign_matches_host)
{
    for (const compare_case &row : compare_cases) {
        EXPECT_EQ(sign(strcmp(row.a, row.b)), sign(tarvo_strcmp(row.a, row.b)))
            << '"' << row.a << "\" \"" << row.b << '"';
    }
}

TEST(strncmp, table_sign_matches_host)
{
    for (const compare_case &row : compare_cases) {
        EXPECT_EQ(sign(strncmp(row.a, row.b, row.n)), sign(tarvo_strncmp(row.a, row.b, row.n)))
            << '"' << row.a << "\" \"" << row.b << "\" n " << row.n;
    }
}

struct char_search_case {
    const char *text;
    int c;
};

const char_search_case char_search_cases[] = {
    {"hello", 'l'},    // two matches: strchr first, strrchr last
    {"hello", 'h'},
    {"hello", 'o'},
    {"hello", 'z'},    // absent
    {"hello", '\0'},   // the terminator is found
    {"", '\0'},
    {"", 'a'},
    {"a\xE9z\xE9", 0xE9},  // above 0x7F, as int 233
    {"a\xE9z\xE9", -23},   // the same as a negative int
    {"aAbA", 0x141},       // converted to char: 'A'
};

TEST(strchr, table_matches_host)
{
    for (const char_search_case &row : char_search_cases) {
        EXPECT_EQ(strchr(row.text, row.c), tarvo_strchr(row.text, row.c))
            << '"' << row.text << "\" c " << row.c;
    }
}

TEST(strrchr, table_matches_host)
{
    for (const char_search_case &row : char_search_cases) {
        EXPECT_EQ(strrchr(row.text, row.c), tarvo_strrchr(row.text, row.c))
            << '"' << row.text << "\" c " << row.c;
    }
}

struct strstr_case {
    const char *haystack;
    const char *needle;
};

const strstr_case strstr_cases[] = {
    {"", ""},             // empty needle: the haystack itself
    {"abc", ""},
    {"", "a"},
    {"abc", "abc"},
    {"abc", "abcd"},      // needle longer than the haystack
    {"abcabd", "abd"},    // a false start first
    {"aaab", "aab"},      // overlapping false starts
    {"abcabc", "bc"},     // the first of two
    {"hello", "lo"},      // at the end
    {"hello", "ol"},      // absent
    {"\xE9t\xE9", "t\xE9"},
};

TEST(strstr, table_matches_host)
{
    for (const strstr_case &row : strstr_cases) {
        EXPECT_EQ(strstr(row.haystack, row.needle), tarvo_strstr(row.haystack, row.needle))
            << '"' << row.haystack << "\" \"" << row.needle << '"';
    }
}

}  // namespace
