// Configuration-table look-up and the firmware's device tree (efi-stub/config_tables.cpp)
// against the fake firmware's system table.
#include <libfdt.h>

#include <cstring>
#include <vector>

#include "efi-stub/config_tables.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

using config_tables = fake_firmware_test;

EFI_GUID with_last_byte(EFI_GUID guid, UINT8 value)
{
    guid.Data4[7] = value;
    return guid;
}

TEST_F(config_tables, the_first_entry_with_the_guid_wins)
{
    int first = 1, second = 2, other = 3;
    // Two entries with one GUID can only come from firmware that writes its table itself.
    fake_put_config_table(EFI_PROPERTIES_TABLE_GUID, &other);
    fake_fw.config_tables.push_back({EFI_RT_PROPERTIES_TABLE_GUID, &first});
    fake_fw.config_tables.push_back({EFI_RT_PROPERTIES_TABLE_GUID, &second});
    system_table->NumberOfTableEntries = 3;
    system_table->ConfigurationTable = fake_fw.config_tables.data();

    EXPECT_EQ(lookup_vendor_table(EFI_RT_PROPERTIES_TABLE_GUID), &first);
    EXPECT_EQ(lookup_vendor_table(EFI_PROPERTIES_TABLE_GUID), &other);
    EXPECT_EQ(lookup_vendor_table(EFI_DTB_TABLE_GUID), nullptr);
    // A GUID one byte off anywhere is another GUID.
    EXPECT_EQ(lookup_vendor_table(with_last_byte(EFI_RT_PROPERTIES_TABLE_GUID, 0xea)), nullptr);
    EFI_GUID first_byte_off = EFI_RT_PROPERTIES_TABLE_GUID;
    first_byte_off.Data1 ^= 1;
    EXPECT_EQ(lookup_vendor_table(first_byte_off), nullptr);
    EXPECT_EQ(fake_fw.calls_total, 0u);  // a read of the system table only
}

TEST_F(config_tables, no_entries_find_nothing)
{
    int table = 0;
    fake_put_config_table(EFI_DTB_TABLE_GUID, &table);
    system_table->NumberOfTableEntries = 0;  // the count decides, not the array
    for (const EFI_GUID &guid : {EFI_DTB_TABLE_GUID, EFI_PROPERTIES_TABLE_GUID, rng_seed_table_guid})
        EXPECT_EQ(lookup_vendor_table(guid), nullptr);
}

TEST_F(config_tables, the_system_table_is_read_afresh_at_every_call)
{
    int a = 0, b = 0;
    fake_put_config_table(rng_seed_table_guid, &a);
    EXPECT_EQ(lookup_vendor_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), nullptr);
    // Installing a table moves the array (the old one is poisoned by the fake).
    ASSERT_EQ(system_table->BootServices->InstallConfigurationTable(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, &b),
              EFI_SUCCESS);
    EXPECT_EQ(lookup_vendor_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), &b);
    EXPECT_EQ(lookup_vendor_table(rng_seed_table_guid), &a);
}

TEST_F(config_tables, the_firmware_tree_is_taken_with_its_totalsize)
{
    std::vector<UINT8> tree(0x1234 + 8);
    ASSERT_EQ(fdt_create_empty_tree(tree.data(), 0x1234), 0);
    ASSERT_EQ(fdt_totalsize(tree.data()), 0x1234u);
    fake_put_config_table(EFI_DTB_TABLE_GUID, tree.data());
    UINT32 size = 7;
    EXPECT_EQ(find_firmware_fdt(&size), tree.data());
    EXPECT_EQ(size, 0x1234u);
    EXPECT_EQ(fake_console_text(), "");
}

TEST_F(config_tables, a_tree_with_a_bad_header_is_ignored_with_a_message)
{
    std::vector<UINT8> tree(0x400);
    ASSERT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
    struct {
        size_t offset;  // big-endian header word to replace
        UINT32 value;
    } damage[] = {
        {0, 0xd00dfeee},  // magic
        {4, 0x10},        // totalsize smaller than the header
        {20, 1},          // version older than any libfdt reads
        {8, 0x10000},     // structure block outside the tree
    };
    for (const auto &d : damage) {
        SCOPED_TRACE(d.offset);
        fake_reset();
        std::vector<UINT8> bad(tree);
        for (int i = 0; i < 4; i++)
            bad[d.offset + i] = static_cast<UINT8>(d.value >> (24 - 8 * i));
        fake_put_config_table(EFI_DTB_TABLE_GUID, bad.data());
        UINT32 size = 7;
        EXPECT_EQ(find_firmware_fdt(&size), nullptr);
        EXPECT_EQ(size, 7u);
        EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    }
}

TEST_F(config_tables, no_tree_table_is_silent)
{
    UINT32 size = 7;
    EXPECT_EQ(find_firmware_fdt(&size), nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(fake_console_text(), "");
}

}  // namespace
