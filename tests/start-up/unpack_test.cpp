// unpack_kernel on the host: real payloads (an .xz stream made by xz at test time with the
// image's settings, then the 4-byte little-endian size word) decoded by the project's own
// decoder with a 64 KiB heap. Checks the output, the texts handed to the hook, the records,
// the heap afterwards, and that a damaged payload halts with the decoder's message without
// writing past the kernel's end.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "start-up/halt_host.h"
#include "start-up/heap.h"
#include "start-up/unpack.h"

namespace {

constexpr uint32_t heap_size = 0x10000;
constexpr size_t guard_size = 4096;
constexpr uint8_t guard_byte = 0xA5;
constexpr uint32_t machine = 0x12345678;

const std::string uncompressing = "Uncompressing Tarvo...";
const std::string done = " done, booting the kernel.\n";

std::string halt_text(const std::string &message)
{
    return "\n\n" + message + "\n\n -- System halted";
}

// Kernel-like input: A32 words with a branch-with-link every few words (the BCJ filter's
// work) and some repetition, 192 KiB.
std::vector<uint8_t> make_kernel_image()
{
    std::vector<uint8_t> image;
    uint32_t state = 0x2545F491;
    for (uint32_t i = 0; i < 48 * 1024; ++i) {
        state = state * 1664525u + 1013904223u;
        uint32_t word;
        if (i % 5 == 0)
            word = 0xEB000000u | ((state >> 8) & 0xFFFF);  // bl to a nearby routine
        else if (i % 3 == 0)
            word = 0xE1A00000u | (i & 0xF);                 // mov
        else
            word = 0xE5900000u | ((state >> 12) & 0xFFFFF);  // ldr
        for (int b = 0; b < 4; ++b)
            image.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
    return image;
}

// Compresses with the image builder's settings; empty on failure.
std::vector<uint8_t> xz_compress(const std::vector<uint8_t> &input)
{
    const std::string base = ::testing::TempDir() + "tarvo_unpack_" + std::to_string(getpid());
    const std::string raw = base + ".bin", packed = base + ".bin.xz";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char *>(input.data()),
                  static_cast<std::streamsize>(input.size()));
    }
    const std::string command = std::string(TARVO_XZ_COMMAND) +
                                " --format=xz --check=crc32 --arm --lzma2=preset=9e,dict=32MiB"
                                " -q -c " + raw + " > " + packed;
    std::vector<uint8_t> stream;
    if (system(command.c_str()) == 0) {
        std::ifstream in(packed, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    remove(raw.c_str());
    remove(packed.c_str());
    return stream;
}

void append_le32(std::vector<uint8_t> &bytes, uint32_t value)
{
    for (int b = 0; b < 4; ++b)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

std::string hook_text;
jmp_buf spin_exit;
void record_char(char c) { hook_text += c; }
[[noreturn]] void leave_spin() { longjmp(spin_exit, 1); }

struct unpack_outcome {
    bool halted;
    int result;
    std::string text;
};

class unpack_kernel_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kernel_image = new std::vector<uint8_t>(make_kernel_image());
        stream = new std::vector<uint8_t>(xz_compress(*kernel_image));
    }
    static void TearDownTestSuite()
    {
        delete kernel_image;
        delete stream;
    }

    void SetUp() override
    {
        ASSERT_GT(stream->size(), 32u) << "xz did not produce a stream";
        // As after the start-up code has cleared the zero-initialised data.
        heap_start = heap_end = heap_cursor = nullptr;
        live_block_count = 0;
        kernel_output_address = nullptr;
        machine_number = 0;
        output.assign(kernel_image->size() + guard_size, guard_byte);
    }

    // The stream followed by a size word, placed offset bytes into its buffer.
    std::vector<uint8_t> payload(const std::vector<uint8_t> &xz, uint32_t size_word,
                                 size_t offset = 0)
    {
        std::vector<uint8_t> bytes(offset, 0);
        bytes.insert(bytes.end(), xz.begin(), xz.end());
        append_le32(bytes, size_word);
        return bytes;
    }

    unpack_outcome run(const std::vector<uint8_t> &region, size_t offset = 0,
                       uint32_t heap_bytes = heap_size)
    {
        payload_start_host = region.data() + offset;
        payload_end_host = region.data() + region.size();
        hook_text.clear();
        halt_host_output = record_char;
        halt_host_spin = leave_spin;
        volatile bool halted = false;
        volatile int result = -1;
        if (setjmp(spin_exit) == 0)
            result = unpack_kernel(output.data(), heap, heap + heap_bytes, machine);
        else
            halted = true;
        halt_host_output = nullptr;
        halt_host_spin = nullptr;
        return {halted, result, hook_text};
    }

    bool output_matches_kernel() const
    {
        return memcmp(output.data(), kernel_image->data(), kernel_image->size()) == 0;
    }

    // True when no byte at or past output + from was written.
    bool untouched_from(size_t from) const
    {
        for (size_t i = from; i < output.size(); ++i)
            if (output[i] != guard_byte)
                return false;
        return true;
    }

    static std::vector<uint8_t> *kernel_image;
    static std::vector<uint8_t> *stream;
    alignas(8) static uint8_t heap[heap_size];
    std::vector<uint8_t> output;
};

std::vector<uint8_t> *unpack_kernel_test::kernel_image;
std::vector<uint8_t> *unpack_kernel_test::stream;
alignas(8) uint8_t unpack_kernel_test::heap[heap_size];

TEST_F(unpack_kernel_test, good_payload_unpacks_with_both_texts_and_returns_0)
{
    const std::vector<uint8_t> region = payload(*stream, kernel_image->size());
    const unpack_outcome outcome = run(region);
    ASSERT_FALSE(outcome.halted) << outcome.text;
    EXPECT_EQ(0, outcome.result);
    EXPECT_EQ(uncompressing + done, outcome.text);
    EXPECT_TRUE(output_matches_kernel());
    EXPECT_TRUE(untouched_from(kernel_image->size()));
}

TEST_F(unpack_kernel_test, records_output_machine_and_heap_and_leaves_the_heap_free)
{
    const std::vector<uint8_t> region = payload(*stream, kernel_image->size());
    ASSERT_EQ(0, run(region).result);
    EXPECT_EQ(output.data(), kernel_output_address);
    EXPECT_EQ(machine, machine_number);
    EXPECT_EQ(heap, heap_start);
    EXPECT_EQ(heap + heap_size, heap_end);
    EXPECT_EQ(0, live_block_count);
    EXPECT_EQ(heap, heap_cursor);  // the first block of a next user starts at heap start
    EXPECT_EQ(heap, heap_alloc(4));
}

// The stream and the size word stand at any byte offset.
TEST_F(unpack_kernel_test, payload_at_every_byte_alignment)
{
    for (size_t offset = 0; offset < 4; ++offset) {
        SetUp();
        const std::vector<uint8_t> region = payload(*stream, kernel_image->size(), offset);
        const unpack_outcome outcome = run(region, offset);
        ASSERT_FALSE(outcome.halted) << "offset " << offset << ": " << outcome.text;
        EXPECT_EQ(0, outcome.result) << "offset " << offset;
        EXPECT_TRUE(output_matches_kernel()) << "offset " << offset;
    }
}

TEST_F(unpack_kernel_test, size_word_larger_than_the_output_leaves_room_to_spare)
{
    const std::vector<uint8_t> region = payload(*stream, kernel_image->size() + guard_size);
    const unpack_outcome outcome = run(region);
    ASSERT_FALSE(outcome.halted) << outcome.text;
    EXPECT_TRUE(output_matches_kernel());
    EXPECT_TRUE(untouched_from(kernel_image->size()));
}

struct damage_case {
    const char *what;
    // Changes the stream and/or the size word; returns the size word to use.
    uint32_t (*damage)(std::vector<uint8_t> &xz, uint32_t decoded_size);
    const char *message;
};

const damage_case damage_cases[] = {
    {"wrong magic",
     [](std::vector<uint8_t> &xz, uint32_t size) {
         xz[0] ^= 0xFF;
         return size;
     },
     "Input is not in the XZ format (wrong magic bytes)"},
    {"a byte of the compressed data flipped",
     [](std::vector<uint8_t> &xz, uint32_t size) {
         xz[xz.size() / 2] ^= 0x5A;
         return size;
     },
     "XZ-compressed data is corrupt"},
    {"size word one byte short of the decoded length",
     [](std::vector<uint8_t> &, uint32_t size) { return size - 1; },
     "XZ-compressed data is corrupt"},
    {"size word half the decoded length",
     [](std::vector<uint8_t> &, uint32_t size) { return size / 2; },
     "XZ-compressed data is corrupt"},
    {"size word 0", [](std::vector<uint8_t> &, uint32_t) { return 0u; },
     "XZ-compressed data is corrupt"},
};

TEST_F(unpack_kernel_test, damaged_payload_halts_with_the_decoders_message_inside_the_bound)
{
    for (const damage_case &row : damage_cases) {
        SetUp();
        std::vector<uint8_t> xz = *stream;
        const uint32_t size_word = row.damage(xz, kernel_image->size());
        const std::vector<uint8_t> region = payload(xz, size_word);
        const unpack_outcome outcome = run(region);
        EXPECT_TRUE(outcome.halted) << row.what;
        EXPECT_EQ(uncompressing + halt_text(row.message), outcome.text) << row.what;
        // Never a byte at or past output + size word, whatever the stream says.
        EXPECT_TRUE(untouched_from(size_word)) << row.what;
        EXPECT_EQ(0, live_block_count) << row.what << ": heap given back before the halt";
    }
}

TEST_F(unpack_kernel_test, heap_too_small_halts_out_of_memory)
{
    const std::vector<uint8_t> region = payload(*stream, kernel_image->size());
    const unpack_outcome outcome = run(region, 0, 1024);
    EXPECT_TRUE(outcome.halted);
    EXPECT_EQ(uncompressing + halt_text("XZ decompressor ran out of memory"), outcome.text);
    EXPECT_TRUE(untouched_from(0));
}

}  // namespace
