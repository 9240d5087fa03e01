// The decompression driver: unpack_kernel gives the XZ decoder its heap and unpacks the
// payload to the kernel run address.
#ifndef TARVO_START_UP_UNPACK_H
#define TARVO_START_UP_UNPACK_H

#include <stdint.h> // uint8_t, uint32_t

#ifdef __cplusplus
extern "C" {
#endif

// Records of the last unpack_kernel call; zero-initialised data that nothing reads back (the
// kernel gets its machine number from the start-up code's registers).
extern uint8_t *kernel_output_address;
extern uint32_t machine_number;

#if defined(TARVO_HOST_BUILD)
// Host build: the test names the payload region (the .xz stream followed by the 4-byte size
// word; the end points just past the size word).
extern const uint8_t *payload_start_host;
extern const uint8_t *payload_end_host;
#else
// Linker symbols around the image's payload: the .xz stream, then its decoded length as an
// unaligned little-endian 32-bit word; payload_end is just past that word.
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];
#endif

// Sets the heap to [heap_start_arg, heap_end_arg), records output and machine, and unpacks
// the payload to output through the one-call decoder, with halt_with_message as its error
// routine and the output room limited to the decoded length in the size word, so a damaged
// payload never writes past the kernel's end. Returns 0; on any failure it halts instead.
__attribute__((visibility("hidden"))) int unpack_kernel(uint8_t *output, uint8_t *heap_start_arg,
                                                        uint8_t *heap_end_arg, uint32_t machine);

#ifdef __cplusplus
}
#endif

#endif // TARVO_START_UP_UNPACK_H
