// Fuzz target: the window modes (fixed_window, growing_window), fed in random slices.
//
// Fuzz input: byte 0 chooses the mode (bit 0) and the slice-size scale (bits 1-3); bytes 1-4
// seed the generator of slice sizes; the rest is the stream. The stream is decoded once in
// one_shot mode into a buffer of the same room, then in the window mode with input and output
// room handed over in slices of random sizes. Whenever the window mode's dictionary fits its
// limit, both must agree: one finishes exactly when the other does, with the same bytes and
// the same input consumed. The heap must be given back after each decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "start-up/heap.h"
#include "xz/xz_internal.h"

namespace {

constexpr uint32_t heap_size = 4u << 20;
constexpr uint32_t dictionary_limit = 1u << 20;
constexpr uint32_t output_room = 256u << 10;
constexpr size_t control_bytes = 5;

uint8_t *heap_region;
uint8_t *dictionary;
uint8_t *one_shot_out;
uint8_t *window_out;

void reset_heap()
{
    heap_start = heap_region;
    heap_end = heap_region + heap_size;
    heap_cursor = nullptr;
    live_block_count = 0;
}

void check_heap_given_back()
{
    if (live_block_count != 0 || heap_cursor != heap_start)
        abort();
}

struct slice_sizes {
    uint32_t state;
    uint32_t scale;

    uint32_t next()
    {
        state = state * 1103515245u + 12345u;
        const uint32_t r = state >> 8;
        // Mostly small slices, 1 byte included; now and then a large one.
        if ((r & 15) == 0)
            return 1 + (r >> 4) % 65536;
        return 1 + (r >> 4) % (1u << scale);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < control_bytes || size - control_bytes > 0xFFFFFFFF)
        return 0;
    if (heap_region == nullptr) {
        heap_region = static_cast<uint8_t *>(aligned_alloc(8, heap_size));
        dictionary = static_cast<uint8_t *>(malloc(dictionary_limit));
        one_shot_out = static_cast<uint8_t *>(malloc(output_room));
        window_out = static_cast<uint8_t *>(malloc(output_room));
    }
    const bool growing = (data[0] & 1) != 0;
    slice_sizes slices{uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 |
                           uint32_t{data[4]} << 24,
                       static_cast<uint32_t>(((data[0] >> 1) & 7) + 1)};
    const uint8_t *stream = data + control_bytes;
    const uint32_t stream_size = static_cast<uint32_t>(size - control_bytes);

    crc32_build_table();

    // The reference: one call in one_shot mode.
    reset_heap();
    xz_stream_state *s = stream_decoder_create(decoder_mode::one_shot, 0);
    if (s == nullptr)
        abort();
    buffer_pair b{stream, 0, stream_size, one_shot_out, 0, output_room};
    const decode_result one_shot_result = stream_decoder_process(s, &b);
    const uint32_t one_shot_in = b.in_pos;
    const uint32_t one_shot_written = b.out_pos;
    stream_decoder_release(s);
    check_heap_given_back();
    if (one_shot_result != decode_result::finished && (b.in_pos != 0 || b.out_pos != 0))
        abort();  // a failed one_shot call leaves both positions where they were

    // The window mode, in slices.
    reset_heap();
    s = growing ? stream_decoder_create(decoder_mode::growing_window, dictionary_limit)
                : stream_decoder_create_fixed(dictionary_limit, dictionary);
    if (s == nullptr)
        abort();
    b = buffer_pair{stream, 0, 0, window_out, 0, 0};
    decode_result r = decode_result::in_progress;
    bool too_large = false;
    for (uint32_t calls = 0; r == decode_result::in_progress; ++calls) {
        const uint32_t in_slice = slices.next();
        const uint32_t out_slice = slices.next();
        b.in_size = stream_size - b.in_size < in_slice ? stream_size : b.in_size + in_slice;
        b.out_size = output_room - b.out_size < out_slice ? output_room : b.out_size + out_slice;
        const uint32_t in_before = b.in_pos, out_before = b.out_pos;
        r = stream_decoder_process(s, &b);
        if (b.in_pos < in_before || b.in_pos > b.in_size || b.out_pos < out_before ||
            b.out_pos > b.out_size)
            abort();
        if (r == decode_result::dictionary_too_large || r == decode_result::out_of_memory)
            too_large = true;
        if (calls > 4 * (stream_size + output_room) + 16)
            abort();  // neither progress nor stalled
    }
    stream_decoder_release(s);
    check_heap_given_back();

    if (too_large)
        return 0;
    const bool one_shot_finished = one_shot_result == decode_result::finished;
    const bool window_finished = r == decode_result::finished;
    if (one_shot_finished != window_finished)
        abort();
    if (window_finished &&
        (b.in_pos != one_shot_in || b.out_pos != one_shot_written ||
         memcmp(one_shot_out, window_out, one_shot_written) != 0))
        abort();
    return 0;
}
