// Memory services of the stub (efi-stub/memory.cpp) against the fake firmware: the snapshot's
// regrowth, allocation below a limit, release by byte size, first fit (with memory above
// 4 GiB) and the image copy.
#include <cstring>
#include <vector>

#include "efi-stub/memory.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

using memory_services = fake_firmware_test;

// A map of `count` distinct one-page descriptors (not backed: only the map is read).
void make_map(unsigned count, UINTN descriptor_size)
{
    fake_clear_map();
    fake_fw.descriptor_size = descriptor_size;
    for (unsigned i = 0; i < count; i++)
        ASSERT_TRUE(fake_add_region(i % 3 ? EfiConventionalMemory : EfiBootServicesData, 0x200000000ull + i * 0x2000ull,
                                    1, fake_ram_attributes, false));
}

struct snapshot_case {
    unsigned descriptors;
    UINTN descriptor_size;
    std::vector<UINTN> pool_sizes;  // every AllocatePool in order
    UINTN buffer_size;
};

class snapshot_regrowth : public memory_services, public ::testing::WithParamInterface<snapshot_case> {};

TEST_P(snapshot_regrowth, keeps_eight_spare_descriptors)
{
    const snapshot_case &c = GetParam();
    make_map(c.descriptors, c.descriptor_size);
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 7, descriptor_size = 7, key = 0, buffer_size = 7;
    UINT32 version = 0;
    memory_map_request request = {&map, &map_size, &descriptor_size, &version, &key, &buffer_size};
    ASSERT_EQ(snapshot_memory_map(&request), EFI_SUCCESS);

    std::vector<UINTN> sizes;
    for (const fake_pool_block &b : fake_fw.pools)
        sizes.push_back(b.size);
    EXPECT_EQ(sizes, c.pool_sizes);
    EXPECT_EQ(map_size, c.descriptors * c.descriptor_size);
    EXPECT_EQ(descriptor_size, c.descriptor_size);
    EXPECT_EQ(buffer_size, c.buffer_size);
    EXPECT_GE(buffer_size - map_size, 8 * descriptor_size);
    EXPECT_EQ(key, fake_fw.map_key);
    EXPECT_EQ(version, 1u);

    // The caller owns exactly the one buffer, which holds the map at the firmware's stride.
    std::vector<fake_allocation> live = fake_live_allocations();
    ASSERT_EQ(live.size(), 1u) << fake_describe_live();
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(map));
    EXPECT_EQ(live[0].size, buffer_size);
    for (unsigned i = 0; i < c.descriptors; i++) {
        const EFI_MEMORY_DESCRIPTOR *d =
            reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<const UINT8 *>(map) + i * descriptor_size);
        EXPECT_EQ(d->PhysicalStart, fake_fw.map[i].start);
        EXPECT_EQ(d->Type, fake_fw.map[i].type);
    }
    EXPECT_EQ(system_table->BootServices->FreePool(map), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    memory, snapshot_regrowth,
    ::testing::Values(snapshot_case{20, 48, {1280, 1344}, 1344},   // 6 spare, then 8
                      snapshot_case{30, 40, {1280, 1520}, 1520},   // 2 spare, then 8
                      snapshot_case{60, 48, {1280, 3264}, 3264},   // too small: 2880 + 8 x 48
                      snapshot_case{32, 40, {1280, 1600}, 1600},   // exact fit has no spare room
                      snapshot_case{24, 40, {1280}, 1280},         // 8 spare at once
                      snapshot_case{10, 48, {1280}, 1280}));

// The map grows by 10 descriptors while the second buffer is being allocated: one more pass.
void grow_map_at_second_pool(const char *service, void *)
{
    if (std::string(service) == "AllocatePool" && fake_calls("AllocatePool") == 2) {
        for (unsigned i = 0; i < 10; i++) {
            ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x300000000ull + i * 0x2000ull, 1, fake_ram_attributes,
                                        false));
        }
    }
}

TEST_F(memory_services, snapshot_takes_another_pass_when_the_map_grows_meanwhile)
{
    make_map(30, 40);
    fake_fw.before_call = grow_map_at_second_pool;
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0, descriptor_size = 0, buffer_size = 0;
    memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr, &buffer_size};
    ASSERT_EQ(snapshot_memory_map(&request), EFI_SUCCESS);
    fake_fw.before_call = nullptr;
    std::vector<UINTN> sizes;
    for (const fake_pool_block &b : fake_fw.pools)
        sizes.push_back(b.size);
    // 1280 (2 spare), 1520 (too small for 40 descriptors: 1600 reported), 1600 + 320.
    EXPECT_EQ(sizes, (std::vector<UINTN>{1280, 1520, 1920}));
    EXPECT_EQ(map_size, 1600u);
    EXPECT_EQ(buffer_size, 1920u);
    EXPECT_EQ(fake_live_allocations().size(), 1u) << fake_describe_live();
    EXPECT_EQ(system_table->BootServices->FreePool(map), EFI_SUCCESS);
}

TEST_F(memory_services, snapshot_leaves_version_and_key_alone_when_not_asked)
{
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0, descriptor_size = 0, buffer_size = 0;
    memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr, &buffer_size};
    ASSERT_EQ(snapshot_memory_map(&request), EFI_SUCCESS);
    EXPECT_EQ(map_size, fake_fw.map.size() * 48);
    EXPECT_EQ(system_table->BootServices->FreePool(map), EFI_SUCCESS);
}

TEST_F(memory_services, snapshot_failures_leave_nothing_allocated)
{
    struct {
        const char *service;
        unsigned nth;
        EFI_STATUS status;
        unsigned map_reads;
    } rows[] = {
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, 0},    // at once
        {"GetMemoryMap", 1, EFI_INVALID_PARAMETER, 1},   // the read itself
        {"AllocatePool", 2, EFI_OUT_OF_RESOURCES, 1},    // the regrown buffer
        {"GetMemoryMap", 2, EFI_DEVICE_ERROR, 2},        // the second read
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.service) + " #" + std::to_string(row.nth));
        fake_reset();
        make_map(30, 40);  // needs a second pass
        fake_fail_service(row.service, row.nth, row.status);
        EFI_MEMORY_DESCRIPTOR *map = nullptr;
        UINTN map_size = 0, descriptor_size = 0, buffer_size = 0, key = 0x55;
        memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, &key, &buffer_size};
        EXPECT_EQ(snapshot_memory_map(&request), row.status);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(key, 0x55u);
        EXPECT_EQ(fake_calls("GetMemoryMap"), row.map_reads);
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    }
}

TEST_F(memory_services, snapshot_refuses_a_descriptor_size_below_the_record)
{
    // 0 would never step through the map (nor grow the buffer); 24 would read through records.
    for (UINTN bad_size : {UINTN(0), UINTN(24), UINTN(39)}) {
        SCOPED_TRACE(bad_size);
        fake_reset();
        make_map(30, bad_size);
        EFI_MEMORY_DESCRIPTOR *map = nullptr;
        UINTN map_size = 0, descriptor_size = 0, buffer_size = 0;
        memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr, &buffer_size};
        EXPECT_EQ(snapshot_memory_map(&request), EFI_UNSUPPORTED);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(fake_calls("GetMemoryMap"), 1u);
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    }
}

// ---- alloc_under_limit -------------------------------------------------------------------

TEST_F(memory_services, alloc_under_limit_rounds_size_up_and_limit_down_to_whole_pages)
{
    struct {
        UINT32 size;
        UINT32 max;
        UINTN pages;
        UINT64 limit;   // what the firmware is given
        UINT32 result;  // highest fitting pages of the map below
    } rows[] = {
        {1, 0xffffffff, 1, 0xffffffff, 0x40fff000},
        {0x1001, 0xffffffff, 2, 0xffffffff, 0x40ffe000},
        {1, 0x30000800, 1, 0x2fffffff, 0x2ffff000},
        {0x2000, 0x30001fff, 2, 0x30001fff, 0x30000000},
        {4096, 0x2ff00fff, 1, 0x2ff00fff, 0x2ff00000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.max);
        fake_reset();
        fake_clear_map();
        ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x2ff00000, 0x200, fake_ram_attributes, false));
        ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x40000000, 0x1000, fake_ram_attributes, false));
        UINT32 address = 0x1234;
        ASSERT_EQ(alloc_under_limit(row.size, &address, row.max), EFI_SUCCESS);
        ASSERT_EQ(fake_fw.allocate_requests.size(), 1u);
        EXPECT_EQ(fake_fw.allocate_requests[0].allocate_type, AllocateMaxAddress);
        EXPECT_EQ(fake_fw.allocate_requests[0].memory_type, EfiLoaderData);
        EXPECT_EQ(fake_fw.allocate_requests[0].pages, row.pages);
        EXPECT_EQ(fake_fw.allocate_requests[0].address, row.limit);
        EXPECT_EQ(address, row.result);
        EXPECT_TRUE(fake_pages_allocated(address, row.pages * 4096ull, EfiLoaderData));
    }
}

TEST_F(memory_services, alloc_under_limit_refuses_a_limit_below_the_first_whole_page)
{
    // Rounding a limit below 0xfff down to a page end would wrap to 0xffffffff (no limit).
    for (UINT32 max : {0u, 1u, 0x800u, 0xffeu}) {
        SCOPED_TRACE(max);
        UINT32 address = 0x1234;
        EXPECT_EQ(alloc_under_limit(4096, &address, max), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, 0x1234u);
        EXPECT_EQ(fake_calls("AllocatePages"), 0u);
    }
    // 0xfff itself still names the first page.
    UINT32 address = 0x1234;
    EXPECT_EQ(alloc_under_limit(4096, &address, 0xfff), EFI_OUT_OF_RESOURCES);  // no RAM there
    ASSERT_EQ(fake_fw.allocate_requests.size(), 1u);
    EXPECT_EQ(fake_fw.allocate_requests[0].address, 0xfffu);
}

TEST_F(memory_services, alloc_under_limit_passes_the_firmware_status_and_keeps_the_variable)
{
    fake_fail_service("AllocatePages", 1, EFI_NOT_FOUND);
    UINT32 address = 0x1234;
    EXPECT_EQ(alloc_under_limit(4096, &address, 0xffffffff), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    // A size near 4 GiB asks for whole pages (no wrap to a few pages).
    EXPECT_EQ(alloc_under_limit(0xffffffff, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(fake_fw.allocate_requests.size(), 2u);
    EXPECT_EQ(fake_fw.allocate_requests[1].pages, 0x100000u);
    EXPECT_EQ(address, 0x1234u);
}

// ---- release_pages -----------------------------------------------------------------------

TEST_F(memory_services, release_pages_frees_whole_pages_of_the_byte_size)
{
    struct {
        UINT32 size;
        UINTN pages;
    } rows[] = {{1, 1}, {4096, 1}, {4097, 2}, {0x2000000, 8192}, {0x1fff, 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.size);
        EFI_PHYSICAL_ADDRESS at = 0x60000000;
        ASSERT_EQ(system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, row.pages, &at),
                  EFI_SUCCESS);
        fake_fw.free_requests.clear();
        release_pages(row.size, 0x60000000);
        ASSERT_EQ(fake_fw.free_requests.size(), 1u);
        EXPECT_EQ(fake_fw.free_requests[0].address, 0x60000000u);
        EXPECT_EQ(fake_fw.free_requests[0].pages, row.pages);
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    }
}

TEST_F(memory_services, release_pages_of_nothing_calls_nothing_and_sizes_near_4_gib_do_not_wrap)
{
    release_pages(0, 0x60000000);
    EXPECT_EQ(fake_calls("FreePages"), 0u);
    release_pages(0xffffffff, 0x60000000);  // nothing of that size is allocated: the firmware refuses
    ASSERT_EQ(fake_fw.free_requests.size(), 1u);
    EXPECT_EQ(fake_fw.free_requests[0].pages, 0x100000u);
    ASSERT_EQ(fake_fw.errors.size(), 1u);  // the fake's note of the refused release
    fake_fw.errors.clear();
}

// ---- first_fit_pages_from ----------------------------------------------------------------

struct region {
    UINT32 type;
    UINT64 start;
    UINT64 bytes;
};

void make_regions(std::initializer_list<region> regions)
{
    fake_clear_map();
    for (const region &r : regions)
        ASSERT_TRUE(fake_add_region(r.type, r.start, r.bytes / 4096, fake_ram_attributes, false));
}

constexpr UINT32 MiB = 0x100000;

TEST_F(memory_services, first_fit_takes_the_first_region_in_map_order_that_holds_the_size)
{
    struct {
        UINT32 size;
        UINT32 align;
        UINT32 min;
        UINT32 expected;
    } rows[] = {
        {34 * MiB, 0x1000, 0, 0x90001000},          // not 0x70000000, though it is lower
        {16 * MiB, 2 * MiB, 0, 0x90200000},          // aligned up inside the region
        {16 * MiB, 16, 0, 0x90001000},               // alignment below a page is a page
        {1 * MiB, 0x1000, 0, 0x80000000},            // exactly the first region
        {4097, 16, 0x80000010, 0x80001000},          // start above min, on a page boundary
        {64 * MiB, 0x1000, 0, 0x70000000},
        {1 * MiB, 0x1000, 0x9f000000, 0},            // min above every region: none
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.size);
        fake_reset();
        make_regions({{EfiConventionalMemory, 0x80000000, 1 * MiB},
                      {EfiBootServicesData, 0xa0000000, 64 * MiB},
                      {EfiConventionalMemory, 0x90001000, 48 * MiB},
                      {EfiConventionalMemory, 0x70000000, 256 * MiB}});
        UINT32 address = 0x1234;
        EFI_STATUS status = first_fit_pages_from(row.size, row.align, &address, row.min);
        if (row.expected == 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            EXPECT_EQ(address, 0x1234u);
            EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
            continue;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(address, row.expected);
        // Only the pages stay allocated; the map buffer is released.
        std::vector<fake_allocation> live = fake_live_allocations();
        ASSERT_EQ(live.size(), 1u) << fake_describe_live();
        EXPECT_TRUE(live[0].pages);
        EXPECT_EQ(live[0].type, EfiLoaderData);
        EXPECT_EQ(live[0].address, row.expected);
        EXPECT_EQ(live[0].size, (static_cast<UINT64>(row.size) + 4095) & ~4095ull);
    }
}

TEST_F(memory_services, first_fit_moves_on_when_the_firmware_refuses_a_fitting_region)
{
    make_regions({{EfiConventionalMemory, 0x80000000, 4 * MiB}, {EfiConventionalMemory, 0x90000000, 4 * MiB}});
    fake_fail_service("AllocatePages", 1, EFI_NOT_FOUND);
    UINT32 address = 0;
    ASSERT_EQ(first_fit_pages_from(2 * MiB, 0x1000, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x90000000u);
    // Both refused: not found, nothing left allocated.
    fake_fw.injections.clear();
    fake_fail_service("AllocatePages", 3, EFI_NOT_FOUND);  // 0x80100000
    fake_fail_service("AllocatePages", 4, EFI_NOT_FOUND);  // 0x90200000, after the first claim
    address = 0x1234;
    EXPECT_EQ(first_fit_pages_from(2 * MiB, 0x1000, &address, 0x80100000), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fake_live_allocations().size(), 1u) << fake_describe_live();  // the first claim only
}

TEST_F(memory_services, first_fit_passes_on_a_failed_snapshot)
{
    fake_fail_service("GetMemoryMap", 1, EFI_DEVICE_ERROR);
    UINT32 address = 0x1234;
    EXPECT_EQ(first_fit_pages_from(4096, 0x1000, &address, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(memory_services, first_fit_never_hands_back_memory_at_or_past_4_gib)
{
    struct {
        std::vector<region> regions;
        UINT32 size;
        UINT32 min;
        UINT32 expected;  // 0: none
    } rows[] = {
        // Above 4 GiB first in the map: a cut start would be 0.
        {{{EfiConventionalMemory, 0x100000000ull, 64 * MiB}, {EfiConventionalMemory, 0x80000000, 64 * MiB}},
         34 * MiB, 0, 0x80000000},
        // Starts below 4 GiB, but the claim would end past it.
        {{{EfiConventionalMemory, 0xfe000000, 48 * MiB}, {EfiConventionalMemory, 0x80000000, 64 * MiB}},
         34 * MiB, 0, 0x80000000},
        // A region across 4 GiB is used below 4 GiB.
        {{{EfiConventionalMemory, 0xf0000000, 512 * MiB}}, 34 * MiB, 0, 0xf0000000},
        // ... but not when the minimum pushes the claim across.
        {{{EfiConventionalMemory, 0xf0000000, 512 * MiB}}, 34 * MiB, 0xfe000000, 0},
        // A claim that ends exactly at 4 GiB is whole.
        {{{EfiConventionalMemory, 0xfde00000, 34 * MiB}}, 34 * MiB, 0, 0xfde00000},
        // Only memory above 4 GiB.
        {{{EfiConventionalMemory, 0x100000000ull, 1024 * MiB}}, 4096, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.regions[0].start);
        fake_reset();
        fake_clear_map();
        for (const region &r : row.regions)
            ASSERT_TRUE(fake_add_region(r.type, r.start, r.bytes / 4096, fake_ram_attributes, false));
        UINT32 address = 0x1234;
        EFI_STATUS status = first_fit_pages_from(row.size, 0x1000, &address, row.min);
        for (const fake_page_request &r : fake_fw.allocate_requests)
            EXPECT_LE(r.address + r.pages * 4096ull, 0x100000000ull) << "claim past 4 GiB at " << r.address;
        if (row.expected == 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            EXPECT_EQ(address, 0x1234u);
        } else {
            ASSERT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(address, row.expected);
            EXPECT_TRUE(fake_pages_allocated(address, row.size));
        }
    }
}

// ---- copy_image_to_free_pages ------------------------------------------------------------

TEST_F(memory_services, copy_image_refuses_bad_arguments_before_any_allocation)
{
    UINT32 image = 0x60000000;
    EXPECT_EQ(copy_image_to_free_pages(nullptr, 16, 16, 0x60100000, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy_image_to_free_pages(&image, 0, 16, 0x60100000, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy_image_to_free_pages(&image, 16, 0, 0x60100000, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy_image_to_free_pages(&image, 17, 16, 0x60100000, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(image, 0x60000000u);
    EXPECT_EQ(fake_fw.calls_total, 0u);
}

TEST_F(memory_services, copy_image_goes_to_the_preferred_pages_or_else_the_first_fit)
{
    // The "image" in allocated pages of the default map's RAM.
    EFI_PHYSICAL_ADDRESS old = 0x60000000;
    ASSERT_EQ(system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderCode, 2, &old), EFI_SUCCESS);
    UINT8 *bytes = reinterpret_cast<UINT8 *>(0x60000000);
    for (int i = 0; i < 5000; i++)
        bytes[i] = static_cast<UINT8>(i * 7 + 1);

    UINT32 image = 0x60000000;
    ASSERT_EQ(copy_image_to_free_pages(&image, 5000, 0x3000, 0x60400000, 0x1000, 0), EFI_SUCCESS);
    EXPECT_EQ(image, 0x60400000u);
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(0x60400000), bytes, 5000), 0);
    EXPECT_TRUE(fake_pages_allocated(0x60400000, 0x3000, EfiLoaderData));
    EXPECT_TRUE(fake_pages_allocated(0x60000000, 0x2000, EfiLoaderCode));  // the old image stays

    // The preferred pages are taken now: the first fit at or above min, aligned.
    image = 0x60000000;
    ASSERT_EQ(copy_image_to_free_pages(&image, 5000, 0x3000, 0x60400000, 0x200000, 0x60400000), EFI_SUCCESS);
    EXPECT_EQ(image, 0x60600000u);
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(0x60600000), bytes, 5000), 0);
    EXPECT_EQ(fake_console_text(), "");
}

TEST_F(memory_services, copy_image_reports_when_no_pages_are_found)
{
    UINT32 image = 0x60000000;
    EXPECT_EQ(copy_image_to_free_pages(&image, 16, 0x1000, 0x10000000, 0x1000, 0xf0000000), EFI_NOT_FOUND);
    EXPECT_EQ(image, 0x60000000u);
    EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(memory_services, copy_image_does_not_try_preferred_pages_that_pass_4_gib)
{
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0xfff00000, 0x200, fake_ram_attributes, false));
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x60000000, 0x400));
    EFI_PHYSICAL_ADDRESS old = 0x60000000;
    ASSERT_EQ(system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &old), EFI_SUCCESS);
    UINT32 image = 0x60000000;
    ASSERT_EQ(copy_image_to_free_pages(&image, 16, 0x200000, 0xfff00000, 0x1000, 0), EFI_SUCCESS);
    EXPECT_EQ(image, 0x60001000u);
    for (const fake_page_request &r : fake_fw.allocate_requests)
        EXPECT_NE(r.address, 0xfff00000u);
}

}  // namespace
