// Checks of the fake firmware itself: the behaviour of real firmware that the stub's tests rely
// on (map splitting, stale map keys, the ledger's double-free detection, fault injection, the
// simulated clock), so that a fault in the fake does not hide one in the stub.
#include <cstring>
#include <vector>

#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

using fake_firmware_self_test = fake_firmware_test;

// Drives the fake through the boot-services and system tables that the stub itself uses, then
// compares the returned status with the records the fake keeps in fake_fw. read_map does the usual
// two-call map fetch and hands back the descriptors, and the map key if asked, so tests can count
// descriptors or try an exit. Tests that provoke a misuse on purpose expect exactly one entry in
// fake_fw.errors and clear it before they end.
std::vector<EFI_MEMORY_DESCRIPTOR> read_map(UINTN *key = nullptr)
{
    UINTN size = 0, dsize = 0, k = 0;
    UINT32 version = 0;
    EXPECT_EQ(boot_services()->GetMemoryMap(&size, nullptr, &k, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    // The buffer comes from the host heap, not from the firmware's pool, so making it does not
    // change the map between the two calls.
    std::vector<UINT8> bytes(size);
    EXPECT_EQ(boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()), &k,
                                            &dsize, &version),
              EFI_SUCCESS);
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    // The step is the descriptor size the firmware reported, not sizeof: UEFI allows descriptors
    // longer than the structure, and a sizeof step would then read from the middle of one.
    for (UINTN at = 0; at < size; at += dsize) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, bytes.data() + at, sizeof d);
        map.push_back(d);
    }
    if (key)
        *key = k;
    return map;
}

TEST_F(fake_firmware_self_test, the_system_table_is_the_stubs_and_the_map_keeps_its_order)
{
    EXPECT_EQ(system_table, &fake_fw.system_table);
    EXPECT_EQ(system_table->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x80000000, 256));
    // Added second but lying lower than the first region, so a fake that sorted its map by address
    // would fail the two checks below.
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x70000000, 16));
    std::vector<EFI_MEMORY_DESCRIPTOR> map = read_map();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].PhysicalStart, 0x80000000u);
    EXPECT_EQ(map[1].PhysicalStart, 0x70000000u);
    // Backed by host memory at the modelled address.
    *reinterpret_cast<volatile UINT32 *>(0x80000ffc) = 0x12345678;
    EXPECT_EQ(*reinterpret_cast<volatile UINT32 *>(0x80000ffc), 0x12345678u);
}

TEST_F(fake_firmware_self_test, allocations_split_the_map_and_frees_merge_it_back)
{
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x80000000, 256));
    EFI_PHYSICAL_ADDRESS a = 0x80010000;
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 16, &a), EFI_SUCCESS);
    // The block starts at page 16 of 256, which leaves 16 free pages, 16 allocated and 224 free:
    // three descriptors.
    EXPECT_EQ(read_map().size(), 3u);
    EXPECT_TRUE(fake_pages_allocated(0x80010000, 0x10000, EfiLoaderData));
    // The same pages again: not free any more.
    EXPECT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_NOT_FOUND);
    // Give back the head, then the rest: one free descriptor again, nothing live.
    EXPECT_EQ(boot_services()->FreePages(0x80010000, 4), EFI_SUCCESS);
    // The 4 pages given back join the free run before them, so the map now reads 20 free, 12
    // allocated and 224 free. The count stays at three although the borders moved.
    EXPECT_EQ(read_map().size(), 3u);
    EXPECT_EQ(boot_services()->FreePages(0x80014000, 12), EFI_SUCCESS);
    // The last 12 pages touch free memory on both sides, so all three descriptors become one
    // again.
    EXPECT_EQ(read_map().size(), 1u);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    // A second release is a double free.
    EXPECT_EQ(boot_services()->FreePages(0x80014000, 12), EFI_NOT_FOUND);
    // One error, from the double free alone: the refused AllocatePages above is an ordinary
    // failure and must not be recorded as misuse.
    ASSERT_EQ(fake_fw.errors.size(), 1u);
    fake_fw.errors.clear();
}

TEST_F(fake_firmware_self_test, max_address_allocation_takes_the_highest_pages_below_the_limit)
{
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x80000000, 256));
    // Free memory starting exactly at 4 GiB, as bait: an allocator that simply took the highest
    // free page would pick it for the AllocateAnyPages request below.
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, 0x100000000ull, 256, fake_ram_attributes));
    EFI_PHYSICAL_ADDRESS a = 0x80050fff;
    ASSERT_EQ(boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
    // The limit is the last byte the block may use. Two pages from 0x8004f000 end at 0x80050fff,
    // exactly on it.
    EXPECT_EQ(a, 0x8004f000u);
    a = 0;
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_SUCCESS);
    EXPECT_EQ(a, 0x800ff000u);  // never above 4 GiB
    // One byte below the lowest region, so no free page lies under the limit.
    a = 0x7fffffff;
    EXPECT_EQ(boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &a), EFI_OUT_OF_RESOURCES);
}

TEST_F(fake_firmware_self_test, a_stale_map_key_fails_exit_and_boot_services_end_with_the_exit)
{
    UINTN key = 0;
    read_map(&key);
    void *pool = nullptr;
    // The allocation comes after the key was read and makes that key stale; without it the first
    // exit would succeed.
    ASSERT_EQ(boot_services()->AllocatePool(EfiLoaderData, 8, &pool), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->ExitBootServices(fake_fw.image_handle, key), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fake_fw.exited);
    // A refused exit leaves boot services running, so the map can be read again. Nothing may
    // allocate or free between this read and the exit.
    read_map(&key);
    EXPECT_EQ(boot_services()->ExitBootServices(fake_fw.image_handle, key), EFI_SUCCESS);
    EXPECT_TRUE(fake_fw.exited);
    EXPECT_EQ(boot_services()->FreePool(pool), EFI_UNSUPPORTED);
    // Only the FreePool after the exit counts as misuse; the exit with a stale key is a normal
    // failure that callers are expected to retry.
    ASSERT_EQ(fake_fw.errors.size(), 1u);
    fake_fw.errors.clear();
}

TEST_F(fake_firmware_self_test, pool_ledger_and_fault_injection)
{
    void *a = nullptr, *b = nullptr;
    // Arms the second AllocatePool only, so the first one below still succeeds.
    fake_fail_service("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(boot_services()->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->AllocatePool(EfiLoaderData, 16, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b, nullptr);
    // The injected failure must leave no entry in the ledger, so only the first block is live.
    ASSERT_EQ(fake_live_allocations().size(), 1u);
    EXPECT_EQ(fake_live_allocations()[0].type, EfiLoaderData);
    EXPECT_EQ(boot_services()->FreePool(a), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->FreePool(a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_fw.errors.size(), 1u);
    fake_fw.errors.clear();
    // Failed calls count as well: one AllocatePool was served and one injected, one FreePool was
    // served and one refused.
    EXPECT_EQ(fake_calls("AllocatePool"), 2u);
    EXPECT_EQ(fake_calls("FreePool"), 2u);
    ASSERT_EQ(fake_fw.injected.size(), 1u);
    EXPECT_EQ(fake_fw.injected[0], "AllocatePool#2");

    // This form picks a call by its number among all services, so calls_total + 1 hits the very
    // next call, whichever service it is.
    fake_fail_call(fake_fw.calls_total + 1, EFI_DEVICE_ERROR);
    UINTN size = 0;
    // A size of 0 would otherwise give EFI_BUFFER_TOO_SMALL, as in read_map, so this status can
    // only come from the injection.
    EXPECT_EQ(boot_services()->GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(fake_firmware_self_test, timers_and_keys_follow_the_simulated_clock)
{
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(boot_services()->SetTimer(timer, TimerRelative, 50000000), EFI_SUCCESS);  // 5 s
    fake_push_key(0, u'x', 20000000);                                                   // at 2 s
    EFI_EVENT both[2] = {system_table->ConIn->WaitForKey, timer};
    // Neither event has index 9, so the check below also shows that WaitForEvent wrote the index.
    UINTN index = 9;
    ASSERT_EQ(boot_services()->WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    // The wait moves the clock to the earliest event, the key at 2 s, and not on to the timer at 5
    // s. Times are in units of 100 ns.
    EXPECT_EQ(fake_fw.now, 20000000u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(system_table->ConIn->ReadKeyStroke(system_table->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'x');
    // The only key has been taken. That is also why the next wait passes over WaitForKey and ends
    // with the timer.
    EXPECT_EQ(system_table->ConIn->ReadKeyStroke(system_table->ConIn, &key), EFI_NOT_READY);
    ASSERT_EQ(boot_services()->WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fake_fw.now, 50000000u);
    EXPECT_EQ(boot_services()->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(boot_services()->Stall(1000), EFI_SUCCESS);
    // Stall takes microseconds: 1000 us are 10000 units of 100 ns, added to 50000000.
    EXPECT_EQ(fake_fw.now, 50010000u);
}

TEST_F(fake_firmware_self_test, console_records_text_and_tables_are_found)
{
    // Covers one, two and four byte UTF-8 results: 0xe9 becomes c3 a9, and the surrogate pair d83d
    // de00 is the single character U+1F600, which becomes f0 9f 98 80.
    CHAR16 text[] = {'h', 0xe9, 0xd83d, 0xde00, '\n', 0};
    EXPECT_EQ(system_table->ConOut->OutputString(system_table->ConOut, text), EFI_SUCCESS);
    EXPECT_EQ(fake_fw.con_out_text, "h\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(fake_fw.output_calls.size(), 1u);

    int table = 0;
    EXPECT_EQ(boot_services()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &table), EFI_SUCCESS);
    EXPECT_EQ(fake_config_table(EFI_DTB_TABLE_GUID), &table);
    EXPECT_EQ(system_table->NumberOfTableEntries, 1u);
    // A null table removes the entry for the GUID, so the same call again finds nothing to remove.
    EXPECT_EQ(boot_services()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    EXPECT_EQ(system_table->NumberOfTableEntries, 0u);
    EXPECT_EQ(boot_services()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
}

}  // namespace
