// heap_alloc and heap_free: the alignment, the bound test with the cursor stored before it,
// the never-handed-out last byte, heap_end 0 as no limit, negative sizes, and the return of
// the whole heap when the last block is released. Addresses are plain numbers here: the heap
// never touches the bytes it hands out.
#include <gtest/gtest.h>

#include <stdint.h>

#include "start-up/heap.h"

namespace {

uint8_t *at(uintptr_t address) { return reinterpret_cast<uint8_t *>(address); }
uintptr_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

class heap : public ::testing::Test {
protected:
    void SetUp() override { set_heap(0, 0, 0, 0); }
    void TearDown() override { set_heap(0, 0, 0, 0); }

    static void set_heap(uintptr_t start, uintptr_t end, uintptr_t cursor, int32_t count)
    {
        heap_start = at(start);
        heap_end = at(end);
        heap_cursor = at(cursor);
        live_block_count = count;
    }
};

struct alloc_case {
    const char *what;
    uintptr_t start, end, cursor;  // the heap before the call
    int32_t count;
    int32_t size;                  // the request
    uintptr_t result;              // 0: NULL
    uintptr_t cursor_after;
    int32_t count_after;
};

constexpr uintptr_t top = UINTPTR_MAX;

const alloc_case alloc_cases[] = {
    {"size -1 is refused, nothing changes", 0x1000, 0x2000, 0x1008, 1, -1, 0, 0x1008, 1},
    {"most negative size is refused", 0x1000, 0x2000, 0x1008, 1, INT32_MIN, 0, 0x1008, 1},
    {"fresh heap: first block at heap start", 0x1000, 0x2000, 0, 0, 8, 0x1000, 0x1008, 1},
    {"unaligned heap start is rounded up", 0x1001, 0x2000, 0, 0, 5, 0x1004, 0x1009, 1},
    {"unaligned cursor is rounded up", 0x1000, 0x2000, 0x1009, 1, 4, 0x100C, 0x1010, 2},
    {"size 0 gives the aligned cursor and counts", 0x1000, 0x2000, 0x100A, 1, 0, 0x100C,
     0x100C, 2},
    {"16 bytes of a 16-byte heap: the last byte is never handed out", 0x1000, 0x1010, 0, 0, 16,
     0, 0x1010, 0},
    {"15 bytes of a 16-byte heap fit", 0x1000, 0x1010, 0, 0, 15, 0x1000, 0x100F, 1},
    {"a block reaching heap end is refused, cursor moves past it", 0x1000, 0x2000, 0x1FFC, 2,
     4, 0, 0x2000, 2},
    {"a block ending one below heap end fits", 0x1000, 0x2000, 0x1FFC, 2, 3, 0x1FFC, 0x1FFF,
     3},
    {"a refused request far beyond heap end still moves the cursor", 0x1000, 0x2000, 0x1000,
     0, 0x100000, 0, 0x101000, 0},
    {"heap end 0: no limit", 0x1000, 0, 0, 0, INT32_MAX, 0x1000, 0x1000 + 0x7FFFFFFFu, 1},
    {"heap end 0: no limit from a high cursor", 0x1000, 0, 0x7FFFFF00, 1, 0x1000, 0x7FFFFF00,
     0x80000F00, 2},
    {"a block whose end wraps past the top of the address space is refused", 0x1000, top,
     top - 8, 1, 16, 0, top - 7 + 16, 1},
};

TEST_F(heap, alloc_table)
{
    for (const alloc_case &row : alloc_cases) {
        set_heap(row.start, row.end, row.cursor, row.count);
        void *block = heap_alloc(row.size);
        EXPECT_EQ(row.result, address_of(block)) << row.what;
        EXPECT_EQ(row.cursor_after, address_of(heap_cursor)) << row.what;
        EXPECT_EQ(row.count_after, live_block_count) << row.what;
        EXPECT_EQ(row.start, address_of(heap_start)) << row.what;
        EXPECT_EQ(row.end, address_of(heap_end)) << row.what;
    }
}

TEST_F(heap, refused_request_leaves_cursor_past_it_until_count_returns_to_zero)
{
    set_heap(0x1000, 0x1020, 0, 0);
    EXPECT_EQ(0x1000u, address_of(heap_alloc(8)));
    EXPECT_EQ(nullptr, heap_alloc(0x20));           // refused, cursor now 0x1028
    EXPECT_EQ(0x1028u, address_of(heap_cursor));
    EXPECT_EQ(nullptr, heap_alloc(4));              // starts beyond the refused block
    EXPECT_EQ(0x102Cu, address_of(heap_cursor));
    EXPECT_EQ(1, live_block_count);
    heap_free(nullptr);                             // the one live block
    EXPECT_EQ(0, live_block_count);
    EXPECT_EQ(0x1000u, address_of(heap_cursor));
    EXPECT_EQ(0x1000u, address_of(heap_alloc(4)));  // back at heap start
}

TEST_F(heap, releases_in_any_order_free_the_heap_only_at_the_last)
{
    set_heap(0x4000, 0x14000, 0, 0);
    void *a = heap_alloc(100);
    void *b = heap_alloc(200);
    void *c = heap_alloc(300);
    EXPECT_EQ(0x4000u, address_of(a));
    EXPECT_EQ(0x4064u, address_of(b));
    EXPECT_EQ(0x412Cu, address_of(c));
    EXPECT_EQ(3, live_block_count);

    heap_free(b);
    heap_free(a);
    EXPECT_EQ(1, live_block_count);
    EXPECT_EQ(0x4258u, address_of(heap_alloc(4)));  // no reuse while a block is live
    heap_free(c);
    heap_free(nullptr);                             // the pointer is not looked at
    EXPECT_EQ(0, live_block_count);
    EXPECT_EQ(0x4000u, address_of(heap_cursor));
    EXPECT_EQ(0x4000u, address_of(heap_alloc(1)));
}

TEST_F(heap, blocks_are_usable_memory_and_do_not_overlap)
{
    alignas(4) static uint8_t region[0x10000];
    set_heap(address_of(region), address_of(region) + sizeof region, 0, 0);
    uint8_t *blocks[3];
    const int32_t sizes[3] = {0x48, 0x3A9, 0x6E8C};  // small records and a large one
    for (int i = 0; i < 3; ++i) {
        blocks[i] = static_cast<uint8_t *>(heap_alloc(sizes[i]));
        ASSERT_NE(nullptr, blocks[i]);
        EXPECT_EQ(0u, address_of(blocks[i]) & 3);
        for (int32_t j = 0; j < sizes[i]; ++j)
            blocks[i][j] = static_cast<uint8_t>(i + 1);
    }
    for (int i = 0; i < 3; ++i)
        for (int32_t j = 0; j < sizes[i]; ++j)
            ASSERT_EQ(i + 1, blocks[i][j]);
    EXPECT_EQ(nullptr, heap_alloc(0x10000));
}

}  // namespace
