// The image's XZ decoder as a user-mode program for qemu-arm: the decoder objects and
// lib's memory functions exactly as the target build makes them for the image, driven
// through xz_decompress_bounded on a 64 KiB heap as unpack_kernel drives it.
//
//   xz-run decode IN.xz OUT   decodes one stream; the call is bracketed by the marker
//                             routines bench_mark_start and bench_mark_stop (user_start.S),
//                             between which the counting plugin counts (tests/bench/a32-bench)
//   xz-run corpus FILE        decodes every record of a corpus (u32 stream length, u32 output
//                             room, the stream, zero fill to 4 bytes; little-endian) and
//                             prints one line per record: "index result bytes crc32 message",
//                             for the differential test (tests/bench/a32/differential)
// Exit status 0 when every decode (decode) or record (corpus) was run, 1 on a usage or file
// error, 2 when the decode failed.
#include <stdint.h>

#include "start-up/heap.h"
#include "tests/bench/a32/user_io.h"
#include "xz/xz.h"

namespace {

constexpr uint32_t input_room = 48u << 20;
constexpr uint32_t output_room = 96u << 20;
constexpr uint32_t heap_room = 64 * 1024;  // the image's decompressor heap

uint8_t input[input_room] __attribute__((aligned(64)));
uint8_t output[output_room] __attribute__((aligned(64)));
uint8_t heap[heap_room] __attribute__((aligned(8)));
const char *last_message;

void record_message(const char *message)
{
    last_message = message;
}

void reset_heap()
{
    heap_start = heap;
    heap_end = heap + heap_room;
    heap_cursor = nullptr;
    live_block_count = 0;
}

uint32_t read_u32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

int decode_one(const char *in_path, const char *out_path)
{
    const int32_t n = user_read_file(in_path, input, input_room);
    if (n < 0) {
        user_print("xz-run: cannot read the input\n");
        return 1;
    }
    reset_heap();
    uint32_t written = 0;
    bench_mark_start();
    const int r = xz_decompress_bounded(input, static_cast<uint32_t>(n), output, output_room,
                                        &written, record_message);
    bench_mark_stop();
    if (r != 0) {
        user_print("xz-run: ");
        user_print(last_message);
        user_print("\n");
        return 2;
    }
    if (!user_write_file(out_path, output, written)) {
        user_print("xz-run: cannot write the output\n");
        return 1;
    }
    return 0;
}

int decode_corpus(const char *path)
{
    const int32_t n = user_read_file(path, input, input_room);
    if (n < 0) {
        user_print("xz-run: cannot read the corpus\n");
        return 1;
    }
    const uint32_t size = static_cast<uint32_t>(n);
    uint32_t at = 0;
    char number[12];
    for (uint32_t index = 0; at + 8 <= size; ++index) {
        const uint32_t length = read_u32(input + at);
        const uint32_t room = read_u32(input + at + 4);
        at += 8;
        if (length > size - at || room > output_room) {
            user_print("xz-run: malformed corpus\n");
            return 1;
        }
        reset_heap();
        last_message = "";
        uint32_t written = 0;
        const int r = xz_decompress_bounded(input + at, length, output, room, &written,
                                            record_message);
        const uint32_t crc = r == 0 ? crc32_update(output, written, 0) : 0;
        user_print(user_decimal(index, number));
        user_print(r == 0 ? " ok " : " fail ");
        user_print(user_decimal(r == 0 ? written : 0, number));
        user_print(" ");
        user_print(user_decimal(crc, number));
        user_print(" ");
        user_print(user_decimal(static_cast<uint32_t>(live_block_count), number));
        user_print(" ");
        user_print(last_message);
        user_print("\n");
        at += (length + 3) & ~uint32_t{3};
    }
    return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv)
{
    if (argc == 4 && argv[1][0] == 'd')
        return decode_one(argv[2], argv[3]);
    if (argc == 3 && argv[1][0] == 'c')
        return decode_corpus(argv[2]);
    user_print("usage: xz-run decode IN.xz OUT | xz-run corpus FILE\n");
    return 1;
}
