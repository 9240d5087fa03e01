// Kernel placement (efi-stub/placement.cpp) against the fake firmware: where the kernel base
// goes for each offset of the claim, what is given back, the messages, the refusal of a
// kernel that does not fit the reservation, memory above 4 GiB, and the decompressor heap
// (inside the loaded image's pages) never inside the claim.
#include <string>
#include <vector>

#include "efi-stub/placement.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

constexpr UINT32 MiB = 0x100000;

struct placement : fake_firmware_test {
    UINT8 size_word[5] = {0, 0, 0, 0, 0};
    void SetUp() override
    {
        fake_firmware_test::SetUp();
        set_kernel(16 * MiB, 1 * MiB);
    }
    void TearDown() override
    {
        set_kernel(16 * MiB, 1 * MiB);
        fake_firmware_test::TearDown();
    }
    // The size word at an odd address, as it stands in the image.
    void set_kernel(UINT32 decoded, UINT32 bss)
    {
        for (int i = 0; i < 4; i++)
            size_word[1 + i] = static_cast<UINT8>(decoded >> (8 * i));
        kernel_size_word_host = size_word + 1;
        kernel_bss_size_host = bss;
    }
};

struct placement_row {
    UINT32 base;
    UINT32 kernel_base;
    UINT32 reserve;
    UINT32 image;
    UINTN head_pages;  // 0: no head given back
    UINTN tail_pages;
    UINT32 tail_at;
    bool message;
};

class placement_table : public placement, public ::testing::WithParamInterface<placement_row> {};

TEST_P(placement_table, reserves_32_mib_above_a_2_mib_kernel_base)
{
    const placement_row &row = GetParam();
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, row.base, (40 * MiB) / 4096, fake_ram_attributes, false));

    UINT32 image = 1, image_size = 1, reserve = 1, reserve_size = 1;
    ASSERT_EQ(choose_kernel_location(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(image, row.image);
    EXPECT_EQ(image_size, 0u);
    EXPECT_EQ(reserve, row.reserve);
    EXPECT_EQ(reserve_size, 0x2000000u);
    EXPECT_EQ(image - 0x8000, row.kernel_base);

    // The claim, then the head (when there is one) and the tail given back.
    ASSERT_EQ(fake_fw.allocate_requests.size(), 1u);
    EXPECT_EQ(fake_fw.allocate_requests[0].address, row.base);
    EXPECT_EQ(fake_fw.allocate_requests[0].pages, 0x2200000u / 4096);
    std::vector<fake_page_request> expected;
    if (row.head_pages != 0)
        expected.push_back({0, 0, row.base, row.head_pages, EFI_SUCCESS});
    expected.push_back({0, 0, row.tail_at, row.tail_pages, EFI_SUCCESS});
    ASSERT_EQ(fake_fw.free_requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(fake_fw.free_requests[i].address, expected[i].address) << i;
        EXPECT_EQ(fake_fw.free_requests[i].pages, expected[i].pages) << i;
        EXPECT_EQ(fake_fw.free_requests[i].status, EFI_SUCCESS) << i;
    }

    // Exactly the reservation stays allocated; the map buffer is gone.
    std::vector<fake_allocation> live = fake_live_allocations();
    ASSERT_EQ(live.size(), 1u) << fake_describe_live();
    EXPECT_TRUE(live[0].pages);
    EXPECT_EQ(live[0].type, EfiLoaderData);
    EXPECT_EQ(live[0].address, row.reserve);
    EXPECT_EQ(live[0].size, 0x2000000u);

    char line[128];
    snprintf(line, sizeof line, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\n", row.base,
             row.kernel_base);
    EXPECT_EQ(fake_console_text(), row.message ? std::string(line) : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    placement, placement_table,
    ::testing::Values(placement_row{0x80000000, 0x80000000, 0x80003000, 0x80008000, 3, 509, 0x82003000, false},
                      placement_row{0x80001000, 0x80000000, 0x80003000, 0x80008000, 2, 510, 0x82003000, false},
                      placement_row{0x80003000, 0x80000000, 0x80003000, 0x80008000, 0, 512, 0x82003000, false},
                      placement_row{0x80004000, 0x80200000, 0x80203000, 0x80208000, 511, 1, 0x82203000, true},
                      placement_row{0x801fe000, 0x80200000, 0x80203000, 0x80208000, 5, 507, 0x82203000, true},
                      // The claim ends at 4 GiB exactly.
                      placement_row{0xfde00000, 0xfde00000, 0xfde03000, 0xfde08000, 3, 509, 0xffe03000, false}));

TEST_F(placement, the_debug_line_needs_the_debug_threshold)
{
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x80000000, (40 * MiB) / 4096, fake_ram_attributes, false));
    message_threshold = 10;  // "efi=debug"
    UINT32 image = 0, image_size = 0, reserve = 0, reserve_size = 0;
    ASSERT_EQ(choose_kernel_location(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(fake_console_text(), "EFI stub: DEBUG: image addr == 0x80008000, reserve_addr == 0x80003000\n");
}

TEST_F(placement, no_34_mib_region_claims_nothing_and_writes_no_output)
{
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x80000000, (34 * MiB) / 4096 - 1, fake_ram_attributes, false));
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x90000000, (20 * MiB) / 4096, fake_ram_attributes, false));
    UINT32 image = 1, image_size = 2, reserve = 3, reserve_size = 4;
    EXPECT_EQ(choose_kernel_location(&image, &image_size, &reserve, &reserve_size), EFI_NOT_FOUND);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
    EXPECT_EQ(fake_calls("FreePages"), 0u);
    EXPECT_EQ(image, 1u);
    EXPECT_EQ(image_size, 2u);
    EXPECT_EQ(reserve, 3u);
    EXPECT_EQ(reserve_size, 4u);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(placement, a_failed_snapshot_is_the_placements_status)
{
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    UINT32 image = 1, image_size = 2, reserve = 3, reserve_size = 4;
    EXPECT_EQ(choose_kernel_location(&image, &image_size, &reserve, &reserve_size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
    EXPECT_EQ(image, 1u);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(placement, a_kernel_that_does_not_fit_the_reservation_is_refused_before_any_claim)
{
    struct {
        UINT32 decoded;
        UINT32 bss;
        bool fits;
    } rows[] = {
        {0x1ffb000 - 0x10000, 0x10000, true},  // ends exactly at the end of the reservation
        {0x1ffb000, 0, true},
        {0x1ffb000 - 0x10000, 0x10001, false},
        {0x1ffb001, 0, false},
        {0xffffffff, 0x00000002, false},        // the sum must not wrap
        {0x00000010, 0xfffffff8, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.decoded);
        fake_reset();
        set_kernel(row.decoded, row.bss);
        UINT32 image = 1, image_size = 2, reserve = 3, reserve_size = 4;
        EFI_STATUS status = choose_kernel_location(&image, &image_size, &reserve, &reserve_size);
        if (row.fits) {
            ASSERT_EQ(status, EFI_SUCCESS);
            EXPECT_LE(static_cast<UINT64>(image) + row.decoded + row.bss, static_cast<UINT64>(reserve) + reserve_size);
            EXPECT_EQ(fake_console_text(), "");
            continue;
        }
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
        char line[160];
        snprintf(line, sizeof line,
                 "EFI stub: ERROR: Kernel of 0x%x bytes with 0x%x bytes of BSS does not fit the 0x1ffb000 bytes "
                 "reserved for it.\n",
                 row.decoded, row.bss);
        EXPECT_EQ(fake_console_text(), line);
        EXPECT_EQ(fake_fw.calls_total, 0u);  // nothing claimed, no firmware call
        EXPECT_EQ(image, 1u);
        EXPECT_EQ(reserve, 3u);
    }
}

TEST_F(placement, memory_above_4_gib_is_never_claimed)
{
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x102000000ull, (256 * MiB) / 4096, fake_ram_attributes, false));
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0xfe000000, (64 * MiB) / 4096, fake_ram_attributes, false));
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x48000000, (64 * MiB) / 4096, fake_ram_attributes, false));
    UINT32 image = 0, image_size = 0, reserve = 0, reserve_size = 0;
    ASSERT_EQ(choose_kernel_location(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
    EXPECT_EQ(reserve, 0x48003000u);
    EXPECT_EQ(image, 0x48008000u);
    for (const fake_page_request &r : fake_fw.allocate_requests)
        EXPECT_LE(r.address + r.pages * 4096ull, 0x100000000ull);

    // Nothing below 4 GiB: refused, nothing claimed.
    fake_reset();
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x100000000ull, (256 * MiB) / 4096, fake_ram_attributes, false));
    EXPECT_EQ(choose_kernel_location(&image, &image_size, &reserve, &reserve_size), EFI_NOT_FOUND);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

// The loaded image's pages cover its BSS, the start-up stack and the decompressor heap (the
// last 64 KiB of SizeOfImage). Free memory right after the image, at the offsets where the
// kernel base is rounded down below the claim (0x2000 and 0x3000 into a 2 MiB block), is the
// case in which the kernel could have reached back into the heap: what the boot writes for the
// kernel (the flat section map 16 KiB below the run address, the kernel and its BSS) lies
// inside the reservation, and the reservation lies wholly above the image.
TEST_F(placement, the_claim_never_reaches_into_the_images_heap)
{
    constexpr UINT32 size_of_image = 0x56e000;
    constexpr UINT32 heap_size = 0x10000;
    for (UINT32 image_end : {0x80002000u, 0x80003000u, 0x80001000u, 0x80004000u, 0x80000000u}) {
        SCOPED_TRACE(image_end);
        fake_reset();
        set_kernel(0x1ffb000 - 0x20000, 0x20000);  // as large as fits
        fake_clear_map();
        const UINT32 image_base = image_end - size_of_image;
        ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x70000000, 0x100, fake_ram_attributes, false));
        ASSERT_TRUE(fake_add_region(EfiLoaderCode, image_base, size_of_image / 4096, fake_ram_attributes, false));
        ASSERT_TRUE(fake_add_region(EfiConventionalMemory, image_end, (64 * MiB) / 4096, fake_ram_attributes, false));

        UINT32 image = 0, image_size = 0, reserve = 0, reserve_size = 0;
        ASSERT_EQ(choose_kernel_location(&image, &image_size, &reserve, &reserve_size), EFI_SUCCESS);
        const UINT64 heap_start = image_end - heap_size;
        const UINT64 flat_map = image - 0x4000;
        const UINT64 kernel_end = static_cast<UINT64>(image) + 0x1ffb000;
        EXPECT_GE(reserve, image_end);
        EXPECT_GE(reserve, heap_start + heap_size);
        EXPECT_GE(flat_map, reserve);
        EXPECT_LE(kernel_end, static_cast<UINT64>(reserve) + reserve_size);
        // The image's pages are untouched, the reservation is claimed as loader data.
        EXPECT_TRUE(fake_pages_allocated(reserve, reserve_size, EfiLoaderData));
        const fake_region *own = fake_region_at(image_base);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->type, EfiLoaderCode);
        EXPECT_EQ(own->start + own->pages * 4096, image_end);
    }
}

}  // namespace
