// unpack_kernel: the start-up code's one call into the XZ decoder.
//
// It runs after the address table has been fixed up and the zero-initialised data cleared:
// the payload bounds, halt_with_message and the heap and record words are all reached through
// the table.
#include "start-up/unpack.h"

#include <stdint.h> // uint8_t, uint32_t

#include "start-up/halt.h" // halt_with_message, output_text
#include "start-up/heap.h" // heap_start, heap_end
#include "xz/xz.h"         // xz_decompress_bounded

// Zero-initialised data, each reached through its own address-table slot.
uint8_t *kernel_output_address;
uint32_t machine_number;

#if defined(TARVO_HOST_BUILD)
const uint8_t *payload_start_host;
const uint8_t *payload_end_host;
#endif

namespace {

const char uncompressing_text[] = "Uncompressing Tarvo...";
const char done_text[] = " done, booting the kernel.\n";
const char decoder_error_text[] = "decompressor returned an error";

const uint8_t *payload_first_byte()
{
#if defined(TARVO_HOST_BUILD)
    return payload_start_host;
#else
    return payload_start;
#endif
}

const uint8_t *payload_past_end()
{
#if defined(TARVO_HOST_BUILD)
    return payload_end_host;
#else
    return payload_end;
#endif
}

// The size word stands at any byte offset: read it byte by byte, little-endian.
uint32_t read_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int unpack_kernel(uint8_t *output, uint8_t *heap_start_arg, uint8_t *heap_end_arg,
                  uint32_t machine)
{
    kernel_output_address = output;
    heap_start = heap_start_arg;
    heap_end = heap_end_arg;
    machine_number = machine;

    output_text(uncompressing_text);

    const uint8_t *in = payload_first_byte();
    const uint8_t *in_end = payload_past_end();
    // The decoder stops at the stream footer and never reads the size word; it is handed
    // the whole payload, so the length is the stream's plus 4.
    const uint32_t in_len = static_cast<uint32_t>(in_end - in);
    // The size word is the payload's last 4 bytes (reached from the start: payload_end is
    // only a bound).
    const uint32_t decoded_size = read_le32(in + (in_len - 4));

    // With halt_with_message as the error routine a failure halts inside the decoder with
    // its own message; the result test below only guards against a routine that returns.
    if (xz_decompress_bounded(in, in_len, output, decoded_size, nullptr, halt_with_message) != 0)
        halt_with_message(decoder_error_text);

    output_text(done_text);
    return 0;
}
