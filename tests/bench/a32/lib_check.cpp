// lib's memcpy and memmove as the image runs them (A32, with the block loops of
// lib/memory_blocks_a32.S), checked under qemu-arm: every pair of source and destination
// alignments within two words, lengths 0..300 (so the 32-byte block loop runs from zero to
// nine times with every head and tail), and memmove overlaps both ways at every distance up
// to 80 bytes. Each result is compared with a byte-by-byte copy over the whole buffer, so a
// byte written outside the destination fails too. Prints "lib-check: ok" and exits 0, or
// names the first failing case and exits 1.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tests/bench/a32/user_io.h"

namespace {

constexpr uint32_t max_length = 300;
constexpr uint32_t max_offset = 8;
constexpr uint32_t room = 2 * max_offset + max_length + 96;

uint8_t source[room] __attribute__((aligned(8)));
uint8_t actual[room] __attribute__((aligned(8)));
uint8_t expected[room] __attribute__((aligned(8)));

void fill(uint8_t *p, uint32_t n, uint32_t seed)
{
    for (uint32_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(seed + i * 37u + (i >> 3));
}

bool same(const uint8_t *a, const uint8_t *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// The reference memmove: through a temporary copy, byte by byte.
void reference_move(uint8_t *d, const uint8_t *s, uint32_t n)
{
    static uint8_t temporary[room];
    for (uint32_t i = 0; i < n; ++i)
        temporary[i] = s[i];
    for (uint32_t i = 0; i < n; ++i)
        d[i] = temporary[i];
}

int fail(const char *what, uint32_t a, uint32_t b, uint32_t n)
{
    char number[12];
    user_print("lib-check: ");
    user_print(what);
    user_print(" differs at ");
    user_print(user_decimal(a, number));
    user_print(" ");
    user_print(user_decimal(b, number));
    user_print(" length ");
    user_print(user_decimal(n, number));
    user_print("\n");
    return 1;
}

}  // namespace

extern "C" int main(int, char **)
{
    fill(source, room, 1);
    for (uint32_t so = 0; so < max_offset; ++so)
        for (uint32_t d_off = 0; d_off < max_offset; ++d_off)
            for (uint32_t n = 0; n <= max_length; ++n) {
                fill(actual, room, 99);
                fill(expected, room, 99);
                for (uint32_t i = 0; i < n; ++i)
                    expected[d_off + i] = source[so + i];
                if (memcpy(actual + d_off, source + so, n) != actual + d_off ||
                    !same(actual, expected, room))
                    return fail("memcpy", so, d_off, n);
            }
    // Overlapping moves inside one buffer: destination below and above the source.
    for (uint32_t distance = 1; distance <= 80; ++distance)
        for (uint32_t start = 0; start < max_offset; ++start)
            for (uint32_t n = 0; n <= max_length; n += (n < 80 ? 1 : 7)) {
                for (int up = 0; up < 2; ++up) {
                    const uint32_t s_at = up ? start : start + distance;
                    const uint32_t d_at = up ? start + distance : start;
                    fill(actual, room, 5);
                    fill(expected, room, 5);
                    reference_move(expected + d_at, expected + s_at, n);
                    if (memmove(actual + d_at, actual + s_at, n) != actual + d_at ||
                        !same(actual, expected, room))
                        return fail(up ? "memmove up" : "memmove down", distance, start, n);
                }
            }
    user_print("lib-check: ok\n");
    return 0;
}
