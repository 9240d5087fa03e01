// heap_alloc and the four heap words (see heap.h).
#include "start-up/heap.h"

#include <stdint.h> // uintptr_t

// Zero-initialised data, each reached through its own address-table slot.
uint8_t *heap_start;
uint8_t *heap_end;
uint8_t *heap_cursor;
int32_t live_block_count;

void *heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;

    const uint8_t *next = heap_cursor != nullptr ? heap_cursor : heap_start;
    uintptr_t block = reinterpret_cast<uintptr_t>(next);
    block = (block + 3) & ~static_cast<uintptr_t>(3);
    const uintptr_t block_end = block + static_cast<uint32_t>(size);

    // Stored before the bound test: a refused request leaves the cursor past the refused
    // block, so later requests start beyond it until the count next returns to 0.
    heap_cursor = reinterpret_cast<uint8_t *>(block_end);

    if (heap_end != nullptr) {
        // The block must end below heap_end: the heap's last byte is never handed out. A sum
        // that wraps past the top of the address space is refused too.
        if (block_end >= reinterpret_cast<uintptr_t>(heap_end) || block_end < block)
            return nullptr;
    }
    live_block_count += 1;
    return reinterpret_cast<void *>(block);
}
