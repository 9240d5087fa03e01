// strtoul of lib/ against the host's over a table of texts and bases: white space, signs,
// prefixes, digits of every base, no digits, overflow. The value and the end pointer must
// match. (On the host unsigned long has 64 bits, as the host's own strtoul does.)
#include <gtest/gtest.h>

#include <stdlib.h>

#include "lib/lib_functions.h"

namespace {

const char *const texts[] = {
    "", " ", "+", "-", "  +", "0", "00", "7", "42", "  42", "\t\n\v\f\r 42", "+42", "-42",
    "42abc", "0x", "0x1f", "0X1F", "0xg", "0x 1", "-0x10", "+0x10", "0777", "0778", "08",
    "019", "1010", "z", "Z", "zz", "az", "10000000000000000", "4294967295", "4294967296",
    "18446744073709551615", "18446744073709551616", "99999999999999999999999",
    "-18446744073709551615", "-18446744073709551616", "0xFFFFFFFFFFFFFFFF",
    "0x10000000000000000", "1777777777777777777777", "2000000000000000000000",
    "3w5e11264sgsf", "3w5e11264sgsg", "--1", "+-1", " - 1", "\x80" "1",
};

const int bases[] = {0, 2, 8, 10, 16, 36, 3, 35};

TEST(strtoul, table_matches_host)
{
    for (const char *text : texts) {
        for (int base : bases) {
            char *expected_end = nullptr;
            char *actual_end = nullptr;
            const unsigned long expected = strtoul(text, &expected_end, base);
            const unsigned long actual = tarvo_strtoul(text, &actual_end, base);
            EXPECT_EQ(expected, actual) << '"' << text << "\" base " << base;
            EXPECT_EQ(expected_end - text, actual_end - text) << '"' << text << "\" base " << base;
        }
    }
}

TEST(strtoul, null_end_pointer_is_allowed)
{
    EXPECT_EQ(255ul, tarvo_strtoul("0xff", nullptr, 0));
    EXPECT_EQ(0ul, tarvo_strtoul("q", nullptr, 10));
}

TEST(strtoul, invalid_base_gives_zero_and_consumes_nothing)
{
    const char *text = "11";
    for (int base : {-1, 1, 37, 100}) {
        char *end = nullptr;
        EXPECT_EQ(0ul, tarvo_strtoul(text, &end, base)) << "base " << base;
        EXPECT_EQ(text, end) << "base " << base;
    }
}

}  // namespace
