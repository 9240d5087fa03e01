// Tests of initrd_via_load_file2 and initrd_media_device_path (efi-stub/initrd.cpp) against the
// fake firmware with a LoadFile2 provider (fake_files.h).
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "efi-stub/initrd.h"
#include "tests/efi-stub/fake_files.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

constexpr UINT32 untouched = 0xa5a5a5a5;
constexpr UINT32 no_limit = 0xffffffff;
const char loaded_message[] = "EFI stub: Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path\r\n";

std::vector<UINT8> pattern(size_t size)
{
    std::vector<UINT8> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<UINT8>(i * 13 + (i >> 9) + 1);
    return data;
}

struct initrd_test : fake_firmware_test {
    UINT32 address = untouched;
    UINT32 size = untouched;

    void SetUp() override
    {
        fake_firmware_test::SetUp();
        fake_lf2_reset();
    }

    EFI_STATUS load(UINT32 limit = no_limit) { return initrd_via_load_file2(&address, &size, limit); }

    void expect_nothing_allocated() { EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live(); }
    void expect_outputs_untouched()
    {
        EXPECT_EQ(address, untouched);
        EXPECT_EQ(size, untouched);
    }
};

TEST(initrd_device_path, bytes_are_the_vendor_media_node_and_the_end_node)
{
    const UINT8 expected[24] = {0x04, 0x03, 20, 0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    ASSERT_EQ(sizeof initrd_media_device_path, sizeof expected);
    EXPECT_EQ(memcmp(&initrd_media_device_path, expected, sizeof expected), 0);
}

TEST_F(initrd_test, null_outputs_are_refused_before_any_firmware_call)
{
    EXPECT_EQ(initrd_via_load_file2(nullptr, &size, no_limit), EFI_INVALID_PARAMETER);
    EXPECT_EQ(initrd_via_load_file2(&address, nullptr, no_limit), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fake_fw.call_log.empty());
    expect_outputs_untouched();
}

TEST_F(initrd_test, no_provider_is_success_with_no_initrd_and_no_message)
{
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fake_fw.con_out_text, "");
    EXPECT_EQ(fake_calls("LocateDevicePath"), 1u);
    expect_nothing_allocated();
}

TEST_F(initrd_test, a_device_path_without_load_file2_is_no_initrd)
{
    fake_install_load_file2(pattern(0x100), false);
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fake_lf2.calls, 0u);
}

TEST_F(initrd_test, a_provider_on_another_vendor_path_is_not_taken)
{
    const EFI_GUID other = TARVO_GUID(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x69);
    fake_install_load_file2_path(fake_vendor_media_path(other), pattern(0x100));
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fake_lf2.calls, 0u);
}

TEST_F(initrd_test, a_provider_of_0x1800_bytes_gives_two_pages_below_the_limit)
{
    const std::vector<UINT8> data = pattern(0x1800);
    fake_install_load_file2(data);
    const UINT32 limit = 0x64000000;
    ASSERT_EQ(load(limit), EFI_SUCCESS);
    EXPECT_EQ(size, 0x1800u);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(address & 0xfff, 0u);
    EXPECT_LE(static_cast<UINT64>(address) + 0x2000, limit);
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), data.data(), data.size()), 0);
    EXPECT_EQ(fake_fw.con_out_text, loaded_message);

    const std::vector<fake_allocation> live = fake_live_allocations();
    ASSERT_EQ(live.size(), 1u) << fake_describe_live();
    EXPECT_TRUE(live[0].pages);
    EXPECT_EQ(live[0].type, static_cast<UINT32>(EfiLoaderData));
    EXPECT_EQ(live[0].address, address);
    EXPECT_EQ(live[0].size, 0x2000u);

    // A probe without a buffer, then the load into the pages; both with the remainder of the
    // path (the end node, since the provider's path covers the vendor node) and BootPolicy FALSE.
    ASSERT_EQ(fake_lf2.calls, 2u);
    EXPECT_FALSE(fake_lf2.buffers_given[0]);
    EXPECT_EQ(fake_lf2.sizes_given[0], 0u);
    EXPECT_TRUE(fake_lf2.buffers_given[1]);
    EXPECT_EQ(fake_lf2.sizes_given[1], 0x1800u);
    const UINT8 *end_node = reinterpret_cast<const UINT8 *>(&initrd_media_device_path) + 20;
    for (unsigned i = 0; i < 2; i++) {
        EXPECT_EQ(fake_lf2.paths_given[i], end_node);
        EXPECT_EQ(fake_lf2.boot_policies[i], 0);
    }
}

TEST_F(initrd_test, handle_protocol_not_found_is_no_initrd_and_other_failures_are_returned)
{
    fake_install_load_file2(pattern(0x100));
    fake_fail_service("HandleProtocol", 1, EFI_NOT_FOUND);
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);

    address = size = untouched;
    fake_fail_service("HandleProtocol", 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
    expect_outputs_untouched();
    EXPECT_EQ(fake_lf2.calls, 0u);
    expect_nothing_allocated();
}

TEST_F(initrd_test, other_locate_device_path_failures_are_returned)
{
    fake_install_load_file2(pattern(0x100));
    fake_fail_service("LocateDevicePath", 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(load(), EFI_INVALID_PARAMETER);
    expect_outputs_untouched();
    EXPECT_EQ(fake_lf2.calls, 0u);
}

struct probe_row {
    EFI_STATUS probe_status;
    size_t file_size;
};

TEST_F(initrd_test, a_probe_that_does_not_ask_for_a_buffer_is_a_load_error)
{
    const probe_row rows[] = {
        {EFI_SUCCESS, 0x100},
        {EFI_NOT_FOUND, 0x100},
        {EFI_DEVICE_ERROR, 0x100},
        {EFI_BUFFER_TOO_SMALL, 0},  // asks for a buffer of no bytes
    };
    for (const probe_row &row : rows) {
        SCOPED_TRACE(row.probe_status);
        fake_reset();
        fake_lf2_reset();
        fake_install_load_file2(pattern(row.file_size));
        fake_lf2.probe_status = row.probe_status;
        address = size = untouched;
        EXPECT_EQ(load(), EFI_LOAD_ERROR);
        expect_outputs_untouched();
        EXPECT_EQ(fake_calls("AllocatePages"), 0u);
        expect_nothing_allocated();
        EXPECT_EQ(fake_fw.con_out_text, "");
    }
}

TEST_F(initrd_test, a_failing_second_call_releases_the_pages_it_was_given)
{
    fake_install_load_file2(pattern(0x1800));
    fake_lf2.load_status = EFI_DEVICE_ERROR;  // and reports 0 bytes loaded
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    expect_outputs_untouched();
    EXPECT_EQ(fake_calls("AllocatePages"), 1u);
    EXPECT_EQ(fake_calls("FreePages"), 1u);
    expect_nothing_allocated();
    EXPECT_EQ(fake_fw.con_out_text, "");
}

TEST_F(initrd_test, a_second_call_reporting_more_than_the_probe_is_a_load_error)
{
    fake_install_load_file2(pattern(0x1800));
    fake_lf2.over_report = 0x1000;  // claims 0x2800 bytes in a 0x1800-byte buffer
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    expect_outputs_untouched();
    EXPECT_EQ(fake_calls("FreePages"), 1u);
    expect_nothing_allocated();
}

TEST_F(initrd_test, no_pages_below_the_limit_is_a_failure_not_a_missing_initrd)
{
    fake_install_load_file2(pattern(0x1800));
    // Every free page of the default map lies at 0x60000000 or above.
    const EFI_STATUS status = load(0x5f000000);
    EXPECT_TRUE(EFI_ERROR(status)) << std::hex << status;
    expect_outputs_untouched();
    expect_nothing_allocated();
    EXPECT_EQ(fake_fw.con_out_text, "");
}

TEST_F(initrd_test, an_allocation_failing_with_not_found_is_returned)
{
    fake_install_load_file2(pattern(0x1800));
    fake_fail_service("AllocatePages", 1, EFI_NOT_FOUND);
    EXPECT_EQ(load(), EFI_NOT_FOUND);
    expect_outputs_untouched();
    EXPECT_EQ(fake_lf2.calls, 1u);
    expect_nothing_allocated();
}

}  // namespace
