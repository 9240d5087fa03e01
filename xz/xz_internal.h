// What the parts of the XZ decoder share: result codes, decoder modes, the input/output
// descriptor, the three state records and the routines that work on them.
//
// The decoder is made of resumable state machines. The container decoder (xz_stream.cpp)
// parses the .xz stream and hands each block's data to the LZMA2 chunk decoder
// (xz_lzma2.cpp), through the BCJ ARM filter (xz_arm_filter.cpp) when the block names it; the
// chunk decoder runs the LZMA symbol decoder (xz_lzma.cpp) over compressed chunks. The
// one-call driver (xz_driver.cpp) creates the decoder in one_shot mode, runs it once and turns
// its result into a message. Every step reads and advances a buffer_pair and keeps partial
// headers, counts and up to 20 input bytes in its record.
//
// The three records come from the decompressor heap in the order stream, filter, LZMA2.
// Heap blocks are only 4-byte aligned, so the records' 64-bit fields are declared 4-byte
// aligned (the image's ARMv5TE target would otherwise use doubleword loads that need 8).
#ifndef TARVO_XZ_XZ_INTERNAL_H
#define TARVO_XZ_XZ_INTERNAL_H

#include <stddef.h>  // size_t, offsetof
#include <stdint.h>  // fixed-width integers

#include "xz/xz.h"

// memcpy, memmove and memset with their standard prototypes: from lib/include in the image
// (or declared here while that header is absent), from the C library on the host.
#if __has_include(<string.h>)
#include <string.h>
#else
extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
}
#endif

#pragma GCC visibility push(hidden)

// Result of every decoding step.
enum class decode_result : uint32_t {
    in_progress = 0,           // more input or output room is needed
    finished = 1,              // the stream (or the block's data) ended and was verified
    unknown_check_type = 2,    // never produced: an unsupported check is unsupported_settings
    out_of_memory = 3,         // a growing_window dictionary was refused by the heap
    dictionary_too_large = 4,  // a block asks for more than the dictionary limit (window modes)
    bad_magic = 5,             // the input does not begin with the stream header magic
    unsupported_settings = 6,  // a well-formed field that this decoder does not support
    corrupt = 7,               // a check, size, padding or index value is wrong; input cut short
    stalled = 8,               // no way forward (see the container's exit rules)
};

enum class decoder_mode : uint32_t {
    one_shot = 0,        // whole input and output in one call; the output is the dictionary
    fixed_window = 1,    // dictionary of the caller's, given at creation
    growing_window = 2,  // dictionary taken from the decompressor heap as blocks need it
};

// Input and output of a decoding step; positions advance as bytes are consumed and written.
struct buffer_pair {
    const uint8_t *in;
    uint32_t in_pos;
    uint32_t in_size;
    uint8_t *out;
    uint32_t out_pos;
    uint32_t out_size;
};

// ---- Container (xz_stream.cpp) ----

enum class stream_decoder_state : uint32_t {
    stream_header = 0,
    block_or_index = 1,
    block_header = 2,
    block_data = 3,
    block_padding = 4,
    block_check = 5,
    index = 6,
    index_padding = 7,
    index_crc32 = 8,
    stream_footer = 9,
};

enum class index_sub_state : uint32_t {
    record_count = 0,
    unpadded_size = 1,
    uncompressed_size = 2,
};

// A 64-bit field of a heap record: word alignment is all that the heap promises.
typedef uint64_t record_u64 __attribute__((aligned(4)));

// Sums of the blocks' (or index records') sizes with a running CRC32 over them.
struct size_digest {
    record_u64 unpadded_sum;
    record_u64 uncompressed_sum;
    uint32_t digest_crc32;
    uint32_t zero;  // always 0; part of the 24 compared bytes
};
static_assert(sizeof(size_digest) == 24, "a digest is compared as 24 bytes");

enum : uint32_t {
    stream_header_size = 12,      // stream header and stream footer
    block_header_size_max = 1024, // (255 + 1) * 4
};

struct lzma2_context;
struct arm_filter_context;

struct xz_stream_state {
    stream_decoder_state state;
    uint32_t integer_shift;  // bit position of the next 7-bit group (or CRC byte) to read
    record_u64 integer_value;
    uint32_t input_mark;     // in_pos from which consumed bytes are counted
    uint32_t output_mark;    // out_pos at the start of the block-data step
    uint32_t running_crc32;  // over the block's uncompressed data, or over the index
    uint32_t check_type;     // 0 None, 1 CRC32
    decoder_mode mode;
    uint8_t no_progress_seen;
    record_u64 stated_compressed_size;    // all ones when absent
    record_u64 stated_uncompressed_size;  // all ones when absent
    uint32_t block_header_size;         // CRC32 included
    record_u64 block_compressed_size;
    record_u64 block_uncompressed_size;
    record_u64 block_count;
    size_digest block_digest;
    index_sub_state index_step;
    record_u64 index_size;  // indicator byte through index padding
    record_u64 index_records_left;
    size_digest index_digest;
    uint32_t header_fill;
    uint32_t header_length;
    uint8_t header_bytes[block_header_size_max];
    lzma2_context *lzma2;
    arm_filter_context *arm_filter;
    uint8_t arm_filter_active;
};

// ---- BCJ ARM filter (xz_arm_filter.cpp) ----

enum : uint32_t { arm_filter_buffer_size = 16 };

struct arm_filter_context {
    uint32_t filter_id;  // 7 after reset_arm_filter
    decode_result last_result;
    uint8_t one_shot_mode;
    uint32_t block_offset;  // modulo 2^32
    uint8_t *saved_output;
    uint32_t saved_output_position;
    uint32_t saved_output_size;
    uint32_t converted;  // final bytes at the front of filter_buffer
    uint32_t buffered;   // bytes held in filter_buffer, converted ones first
    uint8_t filter_buffer[arm_filter_buffer_size];
};

// ---- LZMA2 chunk decoder and LZMA symbol decoder (xz_lzma2.cpp, xz_lzma.cpp) ----

enum class chunk_decoder_state : uint32_t {
    chunk_header = 0,
    unpacked_size_hi = 1,
    unpacked_size_lo = 2,
    packed_size_hi = 3,
    packed_size_lo = 4,
    props_byte = 5,
    range_init = 6,
    decode_lzma = 7,
    copy_stored = 8,
};

// Probability arrays inside lzma2_context::probabilities, in this order.
enum : uint32_t {
    lzma_states = 12,
    lzma_pos_states_max = 16,
    lzma_length_states = 4,

    // A length coder: choice, choice2, low[16][8], mid[16][8], high[256].
    length_choice = 0,
    length_choice2 = 1,
    length_low = 2,
    length_mid = length_low + lzma_pos_states_max * 8,
    length_high = length_mid + lzma_pos_states_max * 8,
    length_coder_size = length_high + 256,

    probs_is_match = 0,
    probs_is_rep = probs_is_match + lzma_states * lzma_pos_states_max,
    probs_is_rep_g0 = probs_is_rep + lzma_states,
    probs_is_rep_g1 = probs_is_rep_g0 + lzma_states,
    probs_is_rep_g2 = probs_is_rep_g1 + lzma_states,
    probs_is_rep0_long = probs_is_rep_g2 + lzma_states,
    probs_distance_slot = probs_is_rep0_long + lzma_states * lzma_pos_states_max,
    probs_distance_mid = probs_distance_slot + lzma_length_states * 64,
    probs_distance_align = probs_distance_mid + 114,
    probs_match_length_coder = probs_distance_align + 16,
    probs_rep_length_coder = probs_match_length_coder + length_coder_size,
    probs_literal_coders = probs_rep_length_coder + length_coder_size,
    literal_coder_size = 0x300,
    probs_total = probs_literal_coders + 16 * literal_coder_size,
};
static_assert(length_coder_size == 514, "length coder layout");
static_assert(probs_literal_coders == 1846, "probability layout");
static_assert(probs_total == 14134, "the probability model has 14134 values");

enum : uint32_t {
    holding_buffer_size = 63,  // up to 42 input bytes plus 21 bytes of zero fill
    holding_input_max = 42,
    symbol_input_slack = 21,   // bytes a symbol may read past input_limit
    held_bytes_max = 20,       // input bytes kept in the holding buffer between calls
};

struct lzma2_context {
    // Range decoder.
    uint32_t range;
    uint32_t code;
    uint32_t init_bytes_left;
    const uint8_t *input;
    uint32_t input_pos;
    uint32_t input_limit;  // a symbol begins only while input_pos <= input_limit

    // Dictionary.
    uint8_t *buffer;
    uint32_t flush_pos;
    uint32_t write_pos;
    uint32_t valid_bytes;
    uint32_t write_limit;
    uint32_t window_end;
    uint32_t dictionary_size;
    uint32_t dictionary_limit;
    uint32_t allocated_size;
    decoder_mode mode;

    // LZMA2 chunk.
    chunk_decoder_state chunk_state;
    chunk_decoder_state next_chunk_state;
    uint32_t unpacked_left;
    uint32_t packed_left;
    uint8_t need_dictionary_reset;
    uint8_t need_properties;

    // LZMA state.
    uint32_t rep0, rep1, rep2, rep3;  // distances minus 1
    uint32_t lzma_state;              // 0 to 11
    uint32_t pending_match_len;
    uint32_t lc;
    uint32_t literal_pos_mask;
    uint32_t pos_mask;

    uint16_t probabilities[probs_total];

    // Holding buffer.
    uint32_t held_count;
    uint8_t holding_buffer[holding_buffer_size];
};

// Heap blocks are 4-byte aligned: so are the records in the image. (A 64-bit host aligns its
// pointers to 8; there the record sizes keep each record as aligned as the first.)
static_assert(sizeof(void *) != 4 ||
                  (alignof(xz_stream_state) == 4 && alignof(arm_filter_context) == 4 &&
                   alignof(lzma2_context) == 4),
              "the image's records need no more than the heap's 4-byte alignment");
static_assert(sizeof(xz_stream_state) % alignof(arm_filter_context) == 0 &&
                  (sizeof(xz_stream_state) + sizeof(arm_filter_context)) %
                          alignof(lzma2_context) ==
                      0,
              "records taken one after the other stay aligned");

// The one_shot decoder's three heap blocks must stay well inside the 64 KiB heap.
enum : uint32_t {
    decoder_records_size =
        sizeof(xz_stream_state) + sizeof(arm_filter_context) + sizeof(lzma2_context),
};
static_assert(decoder_records_size < 30 * 1024, "the three records total less than 30 KiB");

// ---- Routines ----

// xz_driver.cpp
void crc32_build_table();

// xz_stream.cpp
xz_stream_state *stream_decoder_create(decoder_mode mode, uint32_t dictionary_limit);
// fixed_window creation: dictionary is the caller's buffer of dictionary_limit bytes.
xz_stream_state *stream_decoder_create_fixed(uint32_t dictionary_limit, uint8_t *dictionary);
decode_result stream_decoder_process(xz_stream_state *s, buffer_pair *b);
// Gives back the records (and a growing_window dictionary) with the heap_free rule.
void stream_decoder_release(xz_stream_state *s);
void reset_stream_state(xz_stream_state *s);
decode_result decode_multibyte_integer(xz_stream_state *s, const uint8_t *bytes,
                                       uint32_t *position, uint32_t size);
bool fill_header_buffer(xz_stream_state *s, buffer_pair *b);
void index_account_input(xz_stream_state *s, buffer_pair *b);

// xz_arm_filter.cpp
void reset_arm_filter(arm_filter_context *f);
decode_result run_arm_filter(arm_filter_context *f, lzma2_context *c, buffer_pair *b);
uint32_t convert_arm_branch_targets(arm_filter_context *f, uint8_t *bytes, uint32_t size);
void emit_converted_bytes(arm_filter_context *f, buffer_pair *b);

// xz_lzma2.cpp. lzma2_decoder_reset returns finished for success.
decode_result lzma2_decoder_reset(lzma2_context *c, uint8_t dictionary_byte);
decode_result lzma2_decode_chunks(lzma2_context *c, buffer_pair *b);
uint32_t dictionary_byte_at(const lzma2_context *c, uint32_t rep);
void dictionary_put_byte(lzma2_context *c, uint8_t byte);
bool copy_match_from_window(lzma2_context *c, uint32_t *pending_length, uint32_t rep);

// xz_lzma.cpp
void range_decoder_reset(lzma2_context *c);
void lzma_state_reset(lzma2_context *c);
bool lzma_decode_symbols(lzma2_context *c);

#pragma GCC visibility pop

#endif  // TARVO_XZ_XZ_INTERNAL_H
