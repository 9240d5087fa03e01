// Fuzz target: the decoder's one-call bounded form, as the image and tools/xz-unpack use it.
//
// The fuzz input is the whole payload. The output buffer is a heap block of its real size
// (so the sanitizer sees any write past it), the decoder's records come from a 64 KiB
// decompressor heap as in the image. After every call the heap must be given back, the
// result must be 0 or -1 with exactly one message on failure, and a success must report no
// more bytes than the room.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "start-up/heap.h"
#include "xz/xz.h"

namespace {

constexpr uint32_t heap_size = 0x10000;
constexpr uint32_t output_size = 4u << 20;

alignas(8) uint8_t heap_region[heap_size];
uint8_t *output;
int messages;

void count_message(const char *message)
{
    if (message == nullptr || message[0] == '\0')
        abort();
    ++messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFFF)
        return 0;
    if (output == nullptr)
        output = static_cast<uint8_t *>(malloc(output_size));

    heap_start = heap_region;
    heap_end = heap_region + heap_size;
    heap_cursor = nullptr;
    live_block_count = 0;
    messages = 0;

    uint32_t written = 0xDEADBEEF;
    const int r = xz_decompress_bounded(data, static_cast<uint32_t>(size), output, output_size,
                                        &written, count_message);
    if (live_block_count != 0 || heap_cursor != heap_start)
        abort();  // the records were not all given back
    if (r == 0) {
        if (messages != 0 || written > output_size)
            abort();
    } else if (r != -1 || messages != 1 || written != 0xDEADBEEF) {
        abort();
    }
    return 0;
}
