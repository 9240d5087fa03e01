// Debian's armel liblzma as the peer of the A32 benchmark (tests/bench/a32-bench): a
// user-mode program for qemu-arm, linked against liblzma.so.5 unpacked from the armel package
// (never installed), that decodes one .xz stream with lzma_stream_buffer_decode and writes
// the output. The call is bracketed by bench_mark_start and bench_mark_stop (user_start.S),
// between which the counting plugin counts, so the loading of the shared libraries stays out.
// Afterwards it prints /proc/self/maps (which qemu-arm shows as the guest's), so that counted
// addresses can be placed in the libraries.
//
//   lzma-run IN.xz OUT
// Exit status 0 on success, 1 on a usage or file error, 2 when the decode failed.
#include <stddef.h>
#include <stdint.h>

#include "tests/bench/a32/user_io.h"

// liblzma's one-call decoder, declared from its documented interface: lzma_ret is 0 for
// LZMA_OK; a null allocator means malloc and free.
extern "C" int lzma_stream_buffer_decode(uint64_t *memlimit, uint32_t flags,
                                         const void *allocator, const uint8_t *in,
                                         size_t *in_pos, size_t in_size, uint8_t *out,
                                         size_t *out_pos, size_t out_size);

namespace {

constexpr uint32_t input_room = 48u << 20;
constexpr uint32_t output_room = 96u << 20;

uint8_t input[input_room] __attribute__((aligned(64)));
uint8_t output[output_room] __attribute__((aligned(64)));

}  // namespace

extern "C" int main(int argc, char **argv)
{
    if (argc != 3) {
        user_print("usage: lzma-run IN.xz OUT\n");
        return 1;
    }
    const int32_t n = user_read_file(argv[1], input, input_room);
    if (n < 0) {
        user_print("lzma-run: cannot read the input\n");
        return 1;
    }
    uint64_t memlimit = ~uint64_t{0};
    size_t in_pos = 0, out_pos = 0;
    bench_mark_start();
    const int r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, input,
                                            &in_pos, static_cast<size_t>(n), output, &out_pos,
                                            output_room);
    bench_mark_stop();
    if (r != 0) {
        user_print("lzma-run: decode failed\n");
        return 2;
    }
    if (!user_write_file(argv[2], output, static_cast<uint32_t>(out_pos))) {
        user_print("lzma-run: cannot write the output\n");
        return 1;
    }
    const int32_t maps = user_read_file("/proc/self/maps", input, input_room);
    if (maps < 0) {
        user_print("lzma-run: cannot read /proc/self/maps\n");
        return 1;
    }
    user_write_all(1, input, static_cast<uint32_t>(maps));
    return 0;
}
