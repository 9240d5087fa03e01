// Shared parts of the XZ decoder's tests: the heap they run on, test data, the xz encoder
// run at test time, a builder of .xz streams from their parts, and one-call runs.
#ifndef TARVO_TESTS_XZ_XZ_TEST_SUPPORT_H
#define TARVO_TESTS_XZ_XZ_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "start-up/heap.h"  // heap_start, heap_cursor, live_block_count
#include "tests/xz/lzma_test_encoder.h"  // bytes
#include "xz/xz_internal.h"

// ---- Heap ----

// Points the decompressor heap at a static region of size bytes (at most 8 MiB), as
// unpack_kernel does: cursor and live block count 0.
void reset_heap(uint32_t size = 0x10000);
// The heap is wholly given back: live block count 0 and cursor at heap start.
bool heap_given_back();

// ---- Data ----

bytes a32_like_data(size_t n, uint32_t seed);  // instruction-like words, BL among them
bytes random_data(size_t n, uint32_t seed);    // incompressible
bytes text_data(size_t n);
bytes mixed_data(size_t n, uint32_t seed);     // runs of the above and of zeros

// ---- The xz command ----

// xz --format=FORMAT -T1 -c OPTIONS over data (options split at spaces).
bytes xz_compress(const bytes &data, const std::string &options,
                  const std::string &format = "xz");

// ---- CRC32 and little-endian fields ----

uint32_t crc32_of(const bytes &b, size_t from = 0, size_t n = SIZE_MAX);
void put_le32(bytes &b, size_t at, uint32_t v);
void append_le32(bytes &b, uint32_t v);
bytes multibyte(uint64_t v);

// ---- Streams from their parts ----

struct test_block {
    bytes header;        // the whole block header: size byte .. CRC32
    bytes data;          // LZMA2 data, end byte included
    bytes padding;       // block padding as stored
    bytes check;         // as stored (4 bytes for CRC32)
    bytes uncompressed;  // what the block decodes to
    uint64_t unpadded_size() const { return header.size() + data.size() + check.size(); }
};

struct test_stream {
    bytes header;  // 12 bytes
    std::vector<test_block> blocks;
    bytes index;   // indicator .. CRC32
    bytes footer;  // 12 bytes
    bytes join() const;
    bytes uncompressed() const;
};

// Block header fields after the size byte: flags, sizes, filters (CRC32 and padding added by
// block_header). Filters: optional BCJ ARM, then LZMA2 with the dictionary byte.
bytes block_header_body(bool bcj, uint8_t dictionary_byte, int64_t compressed_size = -1,
                        int64_t uncompressed_size = -1);
// Size byte, body, zero padding to a multiple of 4 (with pad) and CRC32.
bytes block_header(const bytes &body, bool pad = true);
// Recomputes the CRC32 of a block header whose bytes were changed.
void reseal_block_header(bytes &header);

// A block with the given header body around LZMA2 data; padding and check computed.
test_block make_block(const bytes &header_body, const bytes &lzma2_data,
                      const bytes &uncompressed, uint8_t check_type);
// Stream header, index and footer for the blocks.
test_stream make_stream(std::vector<test_block> blocks, uint8_t check_type);
bytes stream_header(uint8_t flags0, uint8_t check_type);
bytes stream_footer(uint32_t backward_size, uint8_t flags0, uint8_t check_type);
bytes index_for(const std::vector<test_block> &blocks);

// LZMA2 data (chunks and the end byte) of data, by xz --format=raw.
bytes raw_lzma2(const bytes &data, const std::string &lzma2_options);

// ---- One-call runs ----

struct one_call_result {
    int status;           // xz_decompress_bounded's return value
    std::string message;  // what the error routine received (empty if not called)
    int messages;         // how many times it was called
    bytes output;         // the bytes written (on success)
};

// xz_decompress_bounded on a fresh 64 KiB heap, with out_size bytes of room.
one_call_result decompress_bounded(const bytes &stream, uint32_t out_size);

// stream_decoder_process in one_shot mode over stream, placed at in_entry in the input
// buffer (with junk before it) and writing from out_entry; checks that a failure leaves both
// positions at their entry values. Returns the result; output receives the written bytes.
decode_result one_shot_process(const bytes &stream, uint32_t out_room, bytes *output = nullptr,
                               uint32_t in_entry = 0, uint32_t out_entry = 0,
                               bool *positions_restored = nullptr, uint32_t *in_used = nullptr);

extern const char message_corrupt[];
extern const char message_unsupported[];
extern const char message_bad_magic[];
extern const char message_out_of_memory[];

#endif  // TARVO_TESTS_XZ_XZ_TEST_SUPPORT_H
