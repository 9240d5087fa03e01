// The BCJ ARM filter, decoding side.
//
// The encoder replaced the 24-bit word offset of every BL instruction with the condition
// always (byte 3 of an aligned 4-byte group is 0xEB) by an absolute target; this filter turns
// it back into the offset relative to the instruction. It sits between the container decoder
// and the LZMA2 decoder: in one_shot mode the LZMA2 decoder writes the whole block straight
// into the output and the filter then converts it in place in one pass; in the window modes a
// 16-byte holding buffer takes over when the caller's output room runs short.
#include "xz/xz_dictionary.h"  // XZ_WIDE_COPY
#include "xz/xz_internal.h"

// x86-64 hosts look at 16 bytes per step with SSE2 (part of every x86-64 processor).
#if XZ_WIDE_COPY && defined(__x86_64__) && defined(__SSE2__)
#define XZ_SSE2_SCAN 1
#include <emmintrin.h>
#else
#define XZ_SSE2_SCAN 0
#endif

namespace {

constexpr uint8_t bl_always = 0xEB;

}  // namespace

void reset_arm_filter(arm_filter_context *f)
{
    f->filter_id = 7;
    f->last_result = decode_result::in_progress;
    f->block_offset = 0;
    f->converted = 0;
    f->buffered = 0;
}

namespace {

// One BL group (byte 3 is 0xEB) at block offset here - 8.
inline void convert_bl(uint8_t *g, uint32_t here)
{
    const uint32_t v = uint32_t{g[0]} | uint32_t{g[1]} << 8 | uint32_t{g[2]} << 16;
    const uint32_t d = (v << 2) - here;
    g[0] = static_cast<uint8_t>(d >> 2);
    g[1] = static_cast<uint8_t>(d >> 10);
    g[2] = static_cast<uint8_t>(d >> 18);
}

// One 4-byte group at block offset here - 8.
inline void convert_group(uint8_t *g, uint32_t here)
{
    if (g[3] == bl_always)
        convert_bl(g, here);
}

}  // namespace

uint32_t convert_arm_branch_targets(arm_filter_context *f, uint8_t *bytes, uint32_t size)
{
    const uint32_t whole = size & ~uint32_t{3};
    // d = target - (offset of the group + 8); offset counted from the block's start.
    const uint32_t here = f->block_offset + 8;
    uint32_t i = 0;
#if XZ_SSE2_SCAN
    // Four groups per 16-byte load: a byte compare against 0xEB, and bits 3, 7, 11 and 15 of
    // its byte mask flag the groups to convert.
    const __m128i bl_byte = _mm_set1_epi8(static_cast<char>(bl_always));
    for (; i + 16 <= whole; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        uint32_t flags =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, bl_byte))) & 0x8888;
        while (flags != 0) {
            const uint32_t g = static_cast<uint32_t>(__builtin_ctz(flags)) - 3;
            convert_group(bytes + i + g, here + i + g);
            flags &= flags - 1;
        }
    }
#elif XZ_WIDE_COPY && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Two groups per 8-byte load; the test finds every group whose byte 3 is 0xEB (and may
    // flag a few more), so only flagged pairs are looked at one by one.
    constexpr uint64_t bl_bytes = 0xEB000000EB000000;
    constexpr uint64_t low_of_tops = 0x0100000001000000;
    constexpr uint64_t tops = 0x8000000080000000;
    for (; i + 8 <= whole; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, bytes + i, 8);
        const uint64_t x = w ^ bl_bytes;
        if (((x - low_of_tops) & ~x & tops) == 0)
            continue;
        convert_group(bytes + i, here + i);
        convert_group(bytes + i + 4, here + i + 4);
    }
#else
    // Four groups per step, one byte test each; BL groups are the rare case.
    for (; i + 16 <= whole; i += 16) {
        uint8_t *const g = bytes + i;
        if (__builtin_expect(g[3] == bl_always, 0))
            convert_bl(g, here + i);
        if (__builtin_expect(g[7] == bl_always, 0))
            convert_bl(g + 4, here + i + 4);
        if (__builtin_expect(g[11] == bl_always, 0))
            convert_bl(g + 8, here + i + 8);
        if (__builtin_expect(g[15] == bl_always, 0))
            convert_bl(g + 12, here + i + 12);
    }
#endif
    for (; i < whole; i += 4)
        convert_group(bytes + i, here + i);
    return whole;
}

void emit_converted_bytes(arm_filter_context *f, buffer_pair *b)
{
    uint32_t n = b->out_size - b->out_pos;
    if (n > f->converted)
        n = f->converted;
    memcpy(b->out + b->out_pos, f->filter_buffer, n);
    b->out_pos += n;
    f->converted -= n;
    f->buffered -= n;
    memmove(f->filter_buffer, f->filter_buffer + n, f->buffered);
}

decode_result run_arm_filter(arm_filter_context *f, lzma2_context *c, buffer_pair *b)
{
    if (f->converted > 0) {
        emit_converted_bytes(f, b);
        if (f->converted > 0)
            return decode_result::in_progress;
        if (f->last_result == decode_result::finished)
            return decode_result::finished;
    }

    if (f->buffered == 0 || f->buffered < b->out_size - b->out_pos) {
        uint32_t start = b->out_pos;
        memcpy(b->out + b->out_pos, f->filter_buffer, f->buffered);
        b->out_pos += f->buffered;

        f->last_result = lzma2_decode_chunks(c, b);
        if (f->last_result != decode_result::finished &&
            f->last_result != decode_result::in_progress)
            return f->last_result;
        if (f->last_result == decode_result::in_progress && f->one_shot_mode)
            return decode_result::in_progress;

        const uint32_t n = convert_arm_branch_targets(f, b->out + start, b->out_pos - start);
        f->block_offset += n;
        start += n;
        if (f->last_result == decode_result::finished)
            return decode_result::finished;  // 0 to 3 trailing bytes stay as decoded

        f->buffered = b->out_pos - start;
        b->out_pos = start;
        memcpy(f->filter_buffer, b->out + start, f->buffered);
        if (b->out_pos + f->buffered < b->out_size)
            return decode_result::in_progress;  // the LZMA2 decoder wants more input
    }

    if (b->out_pos < b->out_size) {
        f->saved_output = b->out;
        f->saved_output_position = b->out_pos;
        f->saved_output_size = b->out_size;
        b->out = f->filter_buffer;
        b->out_pos = f->buffered;
        b->out_size = arm_filter_buffer_size;

        f->last_result = lzma2_decode_chunks(c, b);
        f->buffered = b->out_pos;
        b->out = f->saved_output;
        b->out_pos = f->saved_output_position;
        b->out_size = f->saved_output_size;
        if (f->last_result != decode_result::finished &&
            f->last_result != decode_result::in_progress)
            return f->last_result;

        const uint32_t n = convert_arm_branch_targets(f, f->filter_buffer + f->converted,
                                                      f->buffered - f->converted);
        f->converted += n;
        f->block_offset += n;
        if (f->last_result == decode_result::finished)
            f->converted = f->buffered;  // the block's last 0 to 3 bytes, unconverted

        emit_converted_bytes(f, b);
        if (f->converted > 0)
            return decode_result::in_progress;
    }

    return f->last_result;
}
