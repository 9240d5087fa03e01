// The XZ decoder's one-call interface.
//
// The start-up code hands the whole payload (one .xz stream, possibly followed by bytes that
// are never read, such as the payload size word) and an output buffer to one of the two
// calls below; the call decodes the stream completely into the buffer or reports the failure
// through the error routine with one of five messages and returns -1. The decoder takes its
// three state records from the decompressor heap (start-up/heap.h) and gives them back before
// it returns.
//
// Freestanding: only the compiler's own <stdint.h> is needed.
#ifndef TARVO_XZ_XZ_H
#define TARVO_XZ_XZ_H

#include <stdint.h>  // uint8_t, uint32_t

#ifdef __cplusplus
extern "C" {
#endif

// Receives one NUL-terminated message; halt_with_message in the image.
typedef void (*xz_error_routine)(const char *message);

// Decodes the .xz stream at in (in_len bytes, trailing bytes allowed) into out, whose room is
// declared as 0xFFFFFFFF bytes. Returns 0 on success, else -1 after one call of error.
int xz_decompress_buffer(const uint8_t *in, uint32_t in_len, uint8_t *out,
                         xz_error_routine error);

// The same with the output room limited to out_size bytes: nothing is ever written at or past
// out + out_size, and a stream that needs more room fails as "XZ-compressed data is corrupt".
// On success, when out_written is not null, *out_written receives the bytes written.
int xz_decompress_bounded(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_size,
                          uint32_t *out_written, xz_error_routine error);

// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320) through crc32_table, which the two
// calls above build; a running CRC of 0 starts a fresh CRC.
uint32_t crc32_update(const uint8_t *p, uint32_t n, uint32_t crc);

// Entry i is the CRC remainder of the byte i. Zero-initialised data, reached through the
// image's address table.
extern uint32_t crc32_table[256];

#ifdef __cplusplus
}
#endif

#endif  // TARVO_XZ_XZ_H
