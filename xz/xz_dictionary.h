// The match copy at the heart of the dictionary, shared by copy_match_from_window and the
// LZMA symbol loop (which keeps the dictionary position in a local while it runs).
#ifndef TARVO_XZ_XZ_DICTIONARY_H
#define TARVO_XZ_XZ_DICTIONARY_H

#include "xz/xz_internal.h"

#define XZ_ALWAYS_INLINE inline __attribute__((always_inline))

// Hosts that load and store 8 unaligned bytes in one go copy matches 8 or 16 bytes at a time;
// the image (built without unaligned accesses), and a host build with XZ_PORTABLE_ONLY, copy
// aligned words where the distance keeps both sides equally aligned, else bytes.
#if !defined(XZ_PORTABLE_ONLY) && (defined(__x86_64__) || defined(__i386__) || \
                                   defined(__aarch64__) || defined(__ARM_FEATURE_UNALIGNED))
#define XZ_WIDE_COPY 1
#else
#define XZ_WIDE_COPY 0
#endif

#if XZ_WIDE_COPY
XZ_ALWAYS_INLINE void copy_eight(uint8_t *d, const uint8_t *s)
{
    uint64_t v;
    __builtin_memcpy(&v, s, 8);
    __builtin_memcpy(d, &v, 8);
}

XZ_ALWAYS_INLINE void copy_sixteen(uint8_t *d, const uint8_t *s)
{
    struct sixteen {
        uint64_t a, b;
    } v;
    __builtin_memcpy(&v, s, 16);
    __builtin_memcpy(d, &v, 16);
}
#endif

// Copies n >= 1 bytes from distance rep + 1 behind write position pos of the window buf (of
// window_end bytes) to pos, forwards, so that a distance shorter than the length repeats the
// last bytes. The caller guarantees pos + n <= limit <= window_end and a valid rep. When
// free_tail is set, the bytes from pos up to limit hold nothing that is still to be read
// (the dictionary has not wrapped) and may be written ahead of time; they are written again
// before they are read or handed out.
XZ_ALWAYS_INLINE void dictionary_copy(uint8_t *buf, uint32_t pos, uint32_t n, uint32_t rep,
                                      uint32_t window_end, uint32_t limit, bool free_tail)
{
    uint8_t *d = buf + pos;
    if (rep < pos) {
        const uint8_t *s = d - rep - 1;
#if XZ_WIDE_COPY
        if (rep >= 15 && free_tail && limit - pos >= ((n + 15) & ~uint32_t{15})) {
            // Every 16-byte group read lies wholly before the group being written.
            uint8_t *const end = d + n;
            do {
                copy_sixteen(d, s);
                d += 16;
                s += 16;
            } while (d < end);
            return;
        }
        if (rep >= 7) {
            // Every 8-byte group read lies wholly before the group being written.
            if (free_tail && limit - pos >= ((n + 7) & ~uint32_t{7})) {
                uint8_t *const end = d + n;
                do {
                    copy_eight(d, s);
                    d += 8;
                    s += 8;
                } while (d < end);
                return;
            }
            if (n >= 8) {
                uint32_t i = 0;
                for (; i + 8 < n; i += 8)
                    copy_eight(d + i, s + i);
                copy_eight(d + n - 8, s + n - 8);  // the tail, overlapping the last group
                return;
            }
        }
#else
        (void)limit;
        (void)free_tail;
        // A distance that is a multiple of 4 (most of them in machine code) keeps source and
        // destination equally aligned: once the destination is, words are moved. Every word
        // read lies wholly before the word written (the distance is at least 4).
        if ((rep & 3) == 3 && n >= 8) {
            while ((reinterpret_cast<uintptr_t>(d) & 3) != 0) {
                *d++ = *s++;
                --n;
            }
            typedef uint32_t __attribute__((may_alias)) dictionary_word;
            dictionary_word *dw = reinterpret_cast<dictionary_word *>(d);
            const dictionary_word *sw = reinterpret_cast<const dictionary_word *>(s);
            for (; n >= 8; n -= 8, dw += 2, sw += 2) {
                dw[0] = sw[0];
                dw[1] = sw[1];
            }
            if (n >= 4) {
                *dw++ = *sw++;
                n -= 4;
            }
            d = reinterpret_cast<uint8_t *>(dw);
            s = reinterpret_cast<const uint8_t *>(sw);
            if (n == 0)
                return;
        }
#endif
        do {
            *d++ = *s++;
        } while (--n != 0);
        return;
    }
    // The source starts in the previous lap of a wrapped window (window modes only).
    uint32_t source = pos - rep - 1 + window_end;
    do {
        *d++ = buf[source++];
        if (source == window_end)
            source = 0;
    } while (--n != 0);
}

#endif  // TARVO_XZ_XZ_DICTIONARY_H
