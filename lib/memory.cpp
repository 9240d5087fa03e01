// Memory functions of the image: memset, memcpy, memmove, memcmp, memchr.
//
// The image runs with the MMU off, where an unaligned word access faults, so a word access
// happens only at an address that is a multiple of 4. memcpy, memmove and memset move whole
// words when the two pointers share their alignment (after a byte-wise head that brings them
// to a word boundary); otherwise, and for the tail, they move bytes. In the image, memcpy and
// memmove move runs of 32 bytes and more as 8-word blocks with the load-multiple and
// store-multiple loops of memory_blocks_a32.S; the host build moves 4 words per step.
//
// Built with -fno-builtin -fno-tree-loop-distribute-patterns so that the compiler never turns
// one of these loops back into a call of the function itself.
#include <stdint.h> // uint32_t, uintptr_t

#include "lib/lib_functions.h"

// The image copies 32-byte blocks with load-multiple and store-multiple in A32 assembly
// (memory_blocks_a32.S); the host build with the C++ loops below.
#if defined(__arm__) && !defined(__thumb__) && !defined(TARVO_LIB_HOST_NAMES)
#define TARVO_LIB_A32_BLOCKS 1
extern "C" {
__attribute__((visibility("hidden"))) void lib_copy_blocks_forward(uint32_t *d,
                                                                   const uint32_t *s,
                                                                   size_t blocks);
__attribute__((visibility("hidden"))) void lib_copy_blocks_backward(uint32_t *d_end,
                                                                    const uint32_t *s_end,
                                                                    size_t blocks);
}
#else
#define TARVO_LIB_A32_BLOCKS 0
#endif

namespace {

// A word that may alias any object, so that word copies of byte buffers are well defined.
typedef uint32_t __attribute__((may_alias)) word;
constexpr uintptr_t word_size = sizeof(word);
constexpr uintptr_t word_mask = word_size - 1;

#if TARVO_LIB_A32_BLOCKS
// The assembly's blocks: eight words, all loaded before any is stored.
constexpr size_t block_words = 8;
constexpr size_t block_size = block_words * word_size;
#endif

inline bool same_alignment(const void *a, const void *b)
{
    return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & word_mask) == 0;
}

inline bool word_aligned(const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & word_mask) == 0;
}

// Copies n bytes from s to d in ascending order; safe for overlap when d is below s.
void copy_forward(unsigned char *d, const unsigned char *s, size_t n)
{
    if (n >= word_size && same_alignment(d, s)) {
        while (!word_aligned(d)) {  // at most 3 bytes, and n >= 4
            *d++ = *s++;
            --n;
        }
        word *dw = reinterpret_cast<word *>(d);
        const word *sw = reinterpret_cast<const word *>(s);
#if TARVO_LIB_A32_BLOCKS
        if (n >= block_size) {
            const size_t blocks = n / block_size;
            lib_copy_blocks_forward(dw, sw, blocks);
            dw += blocks * block_words;
            sw += blocks * block_words;
            n %= block_size;
        }
#endif
        while (n >= 4 * word_size) {
            dw[0] = sw[0];
            dw[1] = sw[1];
            dw[2] = sw[2];
            dw[3] = sw[3];
            dw += 4;
            sw += 4;
            n -= 4 * word_size;
        }
        while (n >= word_size) {
            *dw++ = *sw++;
            n -= word_size;
        }
        d = reinterpret_cast<unsigned char *>(dw);
        s = reinterpret_cast<const unsigned char *>(sw);
    }
    while (n != 0) {
        *d++ = *s++;
        --n;
    }
}

// Copies n bytes from s to d in descending order; safe for overlap when d is above s.
void copy_backward(unsigned char *d, const unsigned char *s, size_t n)
{
    d += n;  // one past the last byte of each range
    s += n;
    if (n >= word_size && same_alignment(d, s)) {
        while (!word_aligned(d)) {
            *--d = *--s;
            --n;
        }
        word *dw = reinterpret_cast<word *>(d);
        const word *sw = reinterpret_cast<const word *>(s);
#if TARVO_LIB_A32_BLOCKS
        if (n >= block_size) {
            const size_t blocks = n / block_size;
            lib_copy_blocks_backward(dw, sw, blocks);
            dw -= blocks * block_words;
            sw -= blocks * block_words;
            n %= block_size;
        }
#endif
        while (n >= 4 * word_size) {
            dw[-1] = sw[-1];
            dw[-2] = sw[-2];
            dw[-3] = sw[-3];
            dw[-4] = sw[-4];
            dw -= 4;
            sw -= 4;
            n -= 4 * word_size;
        }
        while (n >= word_size) {
            *--dw = *--sw;
            n -= word_size;
        }
        d = reinterpret_cast<unsigned char *>(dw);
        s = reinterpret_cast<const unsigned char *>(sw);
    }
    while (n != 0) {
        *--d = *--s;
        --n;
    }
}

}  // namespace

extern "C" void *TARVO_LIB(memset)(void *dest, int c, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char byte = static_cast<unsigned char>(c);
    if (n >= word_size) {
        while (!word_aligned(d)) {
            *d++ = byte;
            --n;
        }
        const word pattern = byte * 0x01010101u;
        word *dw = reinterpret_cast<word *>(d);
        while (n >= 4 * word_size) {
            dw[0] = pattern;
            dw[1] = pattern;
            dw[2] = pattern;
            dw[3] = pattern;
            dw += 4;
            n -= 4 * word_size;
        }
        while (n >= word_size) {
            *dw++ = pattern;
            n -= word_size;
        }
        d = reinterpret_cast<unsigned char *>(dw);
    }
    while (n != 0) {
        *d++ = byte;
        --n;
    }
    return dest;
}

extern "C" void *TARVO_LIB(memcpy)(void *__restrict dest, const void *__restrict src, size_t n)
{
    copy_forward(static_cast<unsigned char *>(dest), static_cast<const unsigned char *>(src), n);
    return dest;
}

extern "C" void *TARVO_LIB(memmove)(void *dest, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    // Unsigned distance: d below s wraps to a large value, so one test covers "d below s"
    // and "d at or past the end of the source"; both copy forward.
    const uintptr_t distance = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);
    if (distance == 0 || n == 0)
        return dest;
    if (distance >= n)
        copy_forward(d, s, n);
    else
        copy_backward(d, s, n);
    return dest;
}

extern "C" int TARVO_LIB(memcmp)(const void *a, const void *b, size_t n)
{
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    for (; n != 0; --n, ++pa, ++pb) {
        if (*pa != *pb)
            return *pa < *pb ? -1 : 1;
    }
    return 0;
}

extern "C" void *TARVO_LIB(memchr)(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    const unsigned char byte = static_cast<unsigned char>(c);
    for (; n != 0; --n, ++p) {
        if (*p == byte)
            return const_cast<unsigned char *>(p);
    }
    return nullptr;
}
