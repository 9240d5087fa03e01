// memset, memcpy, memmove, memcmp and memchr of lib/ against the host's C library, over every
// pair of alignments within two words, lengths 0..64 and (for memmove) overlaps both ways.
// Whole buffers are compared, so a byte written outside the destination fails too.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "lib/lib_functions.h"

namespace {

constexpr size_t max_length = 64;
constexpr size_t max_offset = 8;  // two words: every alignment of both pointers
constexpr size_t buffer_size = 2 * max_offset + max_length + 16;

int sign(int v) { return (v > 0) - (v < 0); }

void fill_pattern(uint8_t *p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(seed + i * 37u + (i >> 3));
}

TEST(memcpy, every_alignment_pair_and_length_matches_host)
{
    alignas(8) uint8_t source[buffer_size];
    alignas(8) uint8_t actual[buffer_size];
    alignas(8) uint8_t expected[buffer_size];
    fill_pattern(source, buffer_size, 1);
    for (size_t src_off = 0; src_off < max_offset; ++src_off) {
        for (size_t dst_off = 0; dst_off < max_offset; ++dst_off) {
            for (size_t n = 0; n <= max_length; ++n) {
                memset(actual, 0xEE, buffer_size);
                memset(expected, 0xEE, buffer_size);
                memcpy(expected + dst_off, source + src_off, n);
                void *r = tarvo_memcpy(actual + dst_off, source + src_off, n);
                ASSERT_EQ(r, actual + dst_off);
                ASSERT_EQ(0, memcmp(actual, expected, buffer_size))
                    << "src_off " << src_off << " dst_off " << dst_off << " n " << n;
            }
        }
    }
}

TEST(memcpy, long_aligned_copy_uses_whole_buffer)
{
    alignas(4) static uint8_t source[4099];
    alignas(4) static uint8_t dest[4099 + 8];
    fill_pattern(source, sizeof source, 9);
    memset(dest, 0, sizeof dest);
    tarvo_memcpy(dest + 4, source, sizeof source);
    EXPECT_EQ(0, memcmp(dest + 4, source, sizeof source));
    EXPECT_EQ(0, dest[3]);
    EXPECT_EQ(0, dest[4 + sizeof source]);
}

// Source and destination inside one buffer, at every pair of offsets 0..23: destination below,
// equal to and above the source, overlapping by every amount up to the length.
TEST(memmove, every_overlap_matches_host)
{
    constexpr size_t span = 24;
    alignas(8) uint8_t actual[span + max_length + 8];
    alignas(8) uint8_t expected[sizeof actual];
    for (size_t src_off = 0; src_off < span; ++src_off) {
        for (size_t dst_off = 0; dst_off < span; ++dst_off) {
            for (size_t n = 0; n <= max_length; ++n) {
                fill_pattern(actual, sizeof actual, 3);
                fill_pattern(expected, sizeof expected, 3);
                memmove(expected + dst_off, expected + src_off, n);
                void *r = tarvo_memmove(actual + dst_off, actual + src_off, n);
                ASSERT_EQ(r, actual + dst_off);
                ASSERT_EQ(0, memcmp(actual, expected, sizeof actual))
                    << "src_off " << src_off << " dst_off " << dst_off << " n " << n;
            }
        }
    }
}

TEST(memmove, disjoint_buffers_every_alignment_matches_host)
{
    alignas(8) uint8_t source[buffer_size];
    alignas(8) uint8_t actual[buffer_size];
    alignas(8) uint8_t expected[buffer_size];
    fill_pattern(source, buffer_size, 5);
    for (size_t src_off = 0; src_off < max_offset; ++src_off) {
        for (size_t dst_off = 0; dst_off < max_offset; ++dst_off) {
            for (size_t n = 0; n <= max_length; ++n) {
                memset(actual, 0x11, buffer_size);
                memset(expected, 0x11, buffer_size);
                memmove(expected + dst_off, source + src_off, n);
                tarvo_memmove(actual + dst_off, source + src_off, n);
                ASSERT_EQ(0, memcmp(actual, expected, buffer_size))
                    << "src_off " << src_off << " dst_off " << dst_off << " n " << n;
            }
        }
    }
}

TEST(memset, every_alignment_length_and_value_matches_host)
{
    // 0x1A5 and -1 check that only the low byte of c is stored.
    const int values[] = {0, 0x5A, 0x80, 0xFF, 0x1A5, -1};
    alignas(8) uint8_t actual[buffer_size];
    alignas(8) uint8_t expected[buffer_size];
    for (int value : values) {
        for (size_t off = 0; off < max_offset; ++off) {
            for (size_t n = 0; n <= max_length; ++n) {
                fill_pattern(actual, buffer_size, 7);
                fill_pattern(expected, buffer_size, 7);
                memset(expected + off, value, n);
                void *r = tarvo_memset(actual + off, value, n);
                ASSERT_EQ(r, actual + off);
                ASSERT_EQ(0, memcmp(actual, expected, buffer_size))
                    << "value " << value << " off " << off << " n " << n;
            }
        }
    }
}

// One differing byte at every position of every length and alignment pair; the sign of the
// result must match the host's, and bytes compare as unsigned (0x80 above 0x7F).
TEST(memcmp, sign_matches_host_for_every_difference_position)
{
    const uint8_t byte_pairs[][2] = {{0x10, 0x20}, {0x20, 0x10}, {0x7F, 0x80}, {0x80, 0x7F},
                                     {0x00, 0xFF}, {0xFF, 0x00}};
    alignas(8) uint8_t a[buffer_size];
    alignas(8) uint8_t b[buffer_size];
    for (size_t a_off = 0; a_off < 4; ++a_off) {
        for (size_t b_off = 0; b_off < 4; ++b_off) {
            for (size_t n = 0; n <= max_length; ++n) {
                fill_pattern(a + a_off, n, 2);
                fill_pattern(b + b_off, n, 2);
                ASSERT_EQ(0, tarvo_memcmp(a + a_off, b + b_off, n));
                for (size_t at = 0; at < n; ++at) {
                    for (const auto &pair : byte_pairs) {
                        fill_pattern(a + a_off, n, 2);
                        fill_pattern(b + b_off, n, 2);
                        a[a_off + at] = pair[0];
                        b[b_off + at] = pair[1];
                        ASSERT_EQ(sign(memcmp(a + a_off, b + b_off, n)),
                                  sign(tarvo_memcmp(a + a_off, b + b_off, n)))
                            << "n " << n << " at " << at;
                    }
                }
            }
        }
    }
}

TEST(memcmp, stops_at_length)
{
    EXPECT_EQ(0, tarvo_memcmp("abcX", "abcY", 3));
    EXPECT_GT(tarvo_memcmp("abcY", "abcX", 4), 0);
    EXPECT_EQ(0, tarvo_memcmp(nullptr, nullptr, 0));
}

struct memchr_case {
    const char *text;
    size_t n;
    int c;
};

const memchr_case memchr_cases[] = {
    {"hello", 5, 'l'},       // first of two
    {"hello", 5, 'h'},       // at the start
    {"hello", 5, 'o'},       // at the last byte
    {"hello", 4, 'o'},       // just past the length: not found
    {"hello", 0, 'h'},       // empty range
    {"hello", 6, '\0'},      // the terminator is an ordinary byte
    {"hello", 5, 'z'},       // absent
    {"h\xE9llo", 5, 0xE9},   // a byte above 0x7F
    {"h\xE9llo", 5, -23},    // the same byte as a negative int
    {"hAllo", 5, 0x141},     // c is converted to unsigned char: 'A'
};

TEST(memchr, table_matches_host)
{
    for (const memchr_case &row : memchr_cases) {
        const void *expected = memchr(row.text, row.c, row.n);
        EXPECT_EQ(expected, tarvo_memchr(row.text, row.c, row.n))
            << '"' << row.text << "\" n " << row.n << " c " << row.c;
    }
}

TEST(memchr, every_position_and_alignment)
{
    alignas(8) uint8_t buf[max_offset + max_length];
    for (size_t off = 0; off < max_offset; ++off) {
        for (size_t n = 1; n <= max_length; ++n) {
            for (size_t at = 0; at < n; ++at) {
                memset(buf, 0x33, sizeof buf);
                buf[off + at] = 0xC4;
                ASSERT_EQ(buf + off + at, tarvo_memchr(buf + off, 0xC4, n));
                ASSERT_EQ(nullptr, tarvo_memchr(buf + off, 0xC4, at));
            }
        }
    }
}

}  // namespace
