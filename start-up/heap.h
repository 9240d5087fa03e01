// The decompressor heap: a bump region above the start-up stack from which the XZ decoder
// takes its state records.
//
// Blocks are 4-byte aligned, carry no header and are never reused one by one: the whole heap
// becomes free again when the live block count falls back to 0. The four words live in the
// zero-initialised data and have default visibility, so the decoder's position-independent
// code reaches them through the image's address table; unpack_kernel sets the bounds.
#ifndef TARVO_START_UP_HEAP_H
#define TARVO_START_UP_HEAP_H

#include <stdint.h> // uint8_t, int32_t

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t *heap_start;      // first byte of the heap
extern uint8_t *heap_end;        // first byte past the heap; 0: no limit
extern uint8_t *heap_cursor;     // where the next block goes; 0: at heap_start
extern int32_t live_block_count; // blocks handed out and not yet released

// A 4-byte-aligned block of size bytes that ends below heap_end, or NULL (size < 0, or no
// room). The cursor moves past the block even when it is refused.
__attribute__((visibility("hidden"))) void *heap_alloc(int32_t size);

// Gives a block back. The pointer is not looked at: only the count matters, and when it
// reaches 0 the whole heap is free again.
static inline void heap_free(void *block)
{
    (void)block;
    live_block_count -= 1;
    if (live_block_count == 0)
        heap_cursor = heap_start;
}

#ifdef __cplusplus
}
#endif

#endif // TARVO_START_UP_HEAP_H
