// The RNG seed table against the fake firmware's RNG protocols: RAW first, the default
// algorithm only after EFI_UNSUPPORTED, previous seeds of 0, 1, 512 and 513 bytes carried over
// or left, every failure with its warnings, and the ledger showing what stays allocated and
// that each given-up seed buffer was zeroed before it went back. Then rng_fill and the
// randomised runtime base: its formula at the extremes and the conditions under which it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efi-stub/rng_seed.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/fake_rng.h"

namespace {

// FreePool as the stub sees it, with the contents of each block just before its release.
EFI_FREE_POOL real_free_pool;
// Address and contents of each block in order of release. The bytes are copied because the block
// itself must not be read once it is freed. Tests that expect exactly one entry rely on the list
// being cleared during setup.
std::vector<std::pair<void *, std::vector<UINT8>>> freed_blocks;

EFI_STATUS EFIAPI spying_free_pool(void *buffer)
{
    // FreePool receives only a pointer, so the block's length is looked up in the fake's ledger.
    // An address that matches no live block is not recorded but is still passed on, so the caller
    // gets the fake's own status.
    for (const fake_pool_block &b : fake_fw.pools)
        if (b.live && b.address == buffer) {
            const UINT8 *bytes = static_cast<const UINT8 *>(buffer);
            freed_blocks.push_back({buffer, std::vector<UINT8>(bytes, bytes + b.size)});
        }
    return real_free_pool(buffer);
}

// Skipping the first `from` bytes lets a caller leave out the size word with from = 4. An empty
// range counts as zero, and `from` must not exceed the size of the vector.
bool all_zero(const std::vector<UINT8> &bytes, size_t from = 0)
{
    return std::all_of(bytes.begin() + from, bytes.end(), [](UINT8 b) { return b == 0; });
}

struct rng_seed_test : fake_firmware_test {
    void SetUp() override
    {
        fake_firmware_test::SetUp();
        fake_rng_reset();
        freed_blocks.clear();
        // The original pointer has to be saved before the spy replaces it. In the opposite order
        // the spy would save its own address and call itself without end.
        real_free_pool = fake_fw.boot_services.FreePool;
        fake_fw.boot_services.FreePool = spying_free_pool;
    }

    static std::string console()
    {
        std::string text = fake_fw.con_out_text;
        // Carriage returns are dropped so that the expected texts can be written with a plain
        // newline.
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    // A seed table left by an earlier stage: a pool block with the size word and its bytes.
    UINT8 *previous_table(UINT32 size, UINT32 bytes_present)
    {
        void *memory = nullptr;
        // This goes through the boot service, so the block appears among the live allocations and
        // the call counts towards the AllocatePool total. Tests that count either must include it.
        EXPECT_EQ(fake_fw.boot_services.AllocatePool(EfiACPIReclaimMemory, 4 + bytes_present, &memory), EFI_SUCCESS);
        UINT8 *table = static_cast<UINT8 *>(memory);
        // The size word is written as given and may claim more than is there: previous_table(600,
        // 4) makes an 8-byte block that announces 600 seed bytes.
        std::memcpy(table, &size, 4);
        // The pattern runs from 0x11 to 0xd8 and then repeats, so it never contains a zero byte. A
        // seed that was not wiped therefore cannot pass all_zero.
        for (UINT32 i = 0; i < bytes_present; i++)
            table[4 + i] = static_cast<UINT8>(0x11 + i % 200);
        fake_put_config_table(rng_seed_table_guid, table);
        return table;
    }

    // The record installed now, as bytes (size word + seed).
    static std::vector<UINT8> installed()
    {
        const UINT8 *table = static_cast<const UINT8 *>(fake_config_table(rng_seed_table_guid));
        if (table == nullptr)
            return {};
        UINT32 size;
        std::memcpy(&size, table, 4);
        // The length comes from the table's own size word, so this must not be called while a
        // table is installed that claims more bytes than it holds.
        return std::vector<UINT8>(table, table + 4 + size);
    }

    static unsigned live_blocks_of_type(UINT32 type)
    {
        unsigned n = 0;
        // Page allocations of the same type are left out; only pool blocks count.
        for (const fake_allocation &a : fake_live_allocations())
            n += !a.pages && a.type == type;
        return n;
    }
};

const char warn_obtain[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n";
const char warn_alloc[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
// Unlike the other two warnings this one has no newline at its end. The tests compare the whole
// console text, so it has to match exactly and come last.
const char warn_retain[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

TEST_F(rng_seed_test, raw_gives_32_fresh_bytes_in_acpi_reclaim_memory)
{
    fake_rng *rng = fake_add_rng();
    EXPECT_EQ(install_rng_seed(), EFI_SUCCESS);
    std::vector<UINT8> table = installed();
    // 4 bytes of size word and 32 bytes of seed. The size word counts the seed alone, hence 32 in
    // its low byte.
    ASSERT_EQ(table.size(), 36u);
    EXPECT_EQ(table[0], 32);
    EXPECT_EQ(std::vector<UINT8>(table.begin() + 4, table.end()), rng->handed_out);
    ASSERT_EQ(rng->calls.size(), 1u);
    EXPECT_TRUE(rng->calls[0].raw);
    EXPECT_EQ(rng->calls[0].length, 32u);
    std::vector<fake_allocation> live = fake_live_allocations();
    // The installed record is the only block left, so no working buffer remains allocated.
    ASSERT_EQ(live.size(), 1u) << fake_describe_live();
    EXPECT_EQ(live[0].type, UINT32(EfiACPIReclaimMemory));
    EXPECT_EQ(live[0].size, 36u);
    EXPECT_EQ(console(), "");
}

TEST_F(rng_seed_test, a_protocol_without_raw_gives_bytes_of_its_default_algorithm)
{
    // The first argument is the status of a RAW request, the second that of a request for the
    // default algorithm.
    fake_rng *rng = fake_add_rng(EFI_UNSUPPORTED, EFI_SUCCESS);
    EXPECT_EQ(install_rng_seed(), EFI_SUCCESS);
    ASSERT_EQ(rng->calls.size(), 2u);
    EXPECT_TRUE(rng->calls[0].raw);
    EXPECT_TRUE(rng->calls[1].fallback);
    std::vector<UINT8> table = installed();
    ASSERT_EQ(table.size(), 36u);
    EXPECT_EQ(std::vector<UINT8>(table.begin() + 4, table.end()), rng->handed_out);
}

TEST_F(rng_seed_test, a_raw_device_error_is_not_retried_and_the_record_is_wiped)
{
    // The default algorithm would succeed here, so a wrong retry would show up both as a second
    // call and as EFI_SUCCESS.
    fake_rng *rng = fake_add_rng(EFI_DEVICE_ERROR, EFI_SUCCESS);
    EXPECT_EQ(install_rng_seed(), EFI_DEVICE_ERROR);
    EXPECT_EQ(rng->calls.size(), 1u);
    EXPECT_FALSE(fake_has_config_table(rng_seed_table_guid));
    ASSERT_EQ(freed_blocks.size(), 1u);
    EXPECT_EQ(freed_blocks[0].second.size(), 36u);
    EXPECT_TRUE(all_zero(freed_blocks[0].second));
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    EXPECT_EQ(console(), warn_obtain);
}

TEST_F(rng_seed_test, a_failing_default_after_unsupported_raw)
{
    fake_rng *rng = fake_add_rng(EFI_UNSUPPORTED, EFI_NOT_READY);
    UINT8 *previous = previous_table(16, 16);
    EXPECT_EQ(install_rng_seed(), EFI_NOT_READY);
    EXPECT_EQ(rng->calls.size(), 2u);
    EXPECT_EQ(fake_config_table(rng_seed_table_guid), previous);
    EXPECT_EQ(previous[4], 0x11);  // untouched
    ASSERT_EQ(freed_blocks.size(), 1u);
    // The buffer already has room for the size word, 32 fresh bytes and the 16 old ones, 52 in
    // all, when the RNG fails. It is allocated before any random bytes are requested.
    EXPECT_EQ(freed_blocks[0].second.size(), 4u + 32 + 16);
    EXPECT_TRUE(all_zero(freed_blocks[0].second));
    EXPECT_EQ(console(), std::string(warn_obtain) + warn_retain);
}

TEST_F(rng_seed_test, a_failing_installation_wipes_the_record_and_keeps_the_previous_table)
{
    fake_add_rng();
    UINT8 *previous = previous_table(8, 8);
    // The failure comes after the record has been filled, so the buffer to be wiped holds fresh
    // random bytes as well as a copy of the old seed.
    fake_fail_service("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_rng_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_config_table(rng_seed_table_guid), previous);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(previous[4 + i], 0x11 + i);
    ASSERT_EQ(freed_blocks.size(), 1u);
    // The released block must be the new record. Freeing the previous one would leave the
    // configuration table pointing at released memory.
    EXPECT_NE(freed_blocks[0].first, previous);
    EXPECT_TRUE(all_zero(freed_blocks[0].second));
    EXPECT_EQ(live_blocks_of_type(EfiACPIReclaimMemory), 1u);  // the previous one only
    EXPECT_EQ(console(), std::string(warn_obtain) + warn_retain);
}

// Both sizes are values of the size word, without its own 4 bytes. previous_freed also tells
// whether the old seed was carried over, since the old block is released only in that case.
struct carry_case {
    UINT32 previous_size;
    UINT32 new_size;
    bool previous_freed;
};

TEST_F(rng_seed_test, previous_seeds_of_0_1_512_and_513_bytes)
{
    // 0 has nothing to carry, 1 and 512 are the ends of the accepted range (32 + 1 = 33, 32 + 512
    // = 544), and 513 is one too many, so the new record holds just its 32 fresh bytes.
    const carry_case cases[] = {{0, 32, false}, {1, 33, true}, {512, 544, true}, {513, 32, false}};
    for (const carry_case &c : cases) {
        fake_reset();
        fake_rng_reset();
        freed_blocks.clear();
        // The spy is hooked in again for each case. This relies on fake_reset having put the
        // fake's own FreePool back; otherwise the saved pointer would be the spy itself.
        real_free_pool = fake_fw.boot_services.FreePool;
        fake_fw.boot_services.FreePool = spying_free_pool;
        fake_rng *rng = fake_add_rng();
        UINT8 *previous = previous_table(c.previous_size, std::min<UINT32>(c.previous_size, 513));
        // Copied before the call, because a seed that is carried over is zeroed and its block
        // freed.
        std::vector<UINT8> previous_seed(previous + 4, previous + 4 + std::min<UINT32>(c.previous_size, 513));

        EXPECT_EQ(install_rng_seed(), EFI_SUCCESS) << c.previous_size;
        std::vector<UINT8> table = installed();
        ASSERT_EQ(table.size(), 4u + c.new_size) << c.previous_size;
        UINT32 size;
        std::memcpy(&size, table.data(), 4);
        EXPECT_EQ(size, c.new_size);
        // Fresh bytes come first, at offsets 4 to 35; a carried seed follows from offset 36.
        EXPECT_EQ(std::vector<UINT8>(table.begin() + 4, table.begin() + 36), rng->handed_out);
        if (c.previous_freed) {
            EXPECT_EQ(std::vector<UINT8>(table.begin() + 36, table.end()), previous_seed) << c.previous_size;
            ASSERT_EQ(freed_blocks.size(), 1u) << c.previous_size;
            EXPECT_EQ(freed_blocks[0].first, previous);
            UINT32 kept_size;
            std::memcpy(&kept_size, freed_blocks[0].second.data(), 4);
            EXPECT_EQ(kept_size, c.previous_size);  // the size word is left as it was
            EXPECT_TRUE(all_zero(freed_blocks[0].second, 4)) << c.previous_size;
            EXPECT_EQ(live_blocks_of_type(EfiACPIReclaimMemory), 1u);
        } else {
            EXPECT_TRUE(freed_blocks.empty()) << c.previous_size;
            EXPECT_EQ(std::vector<UINT8>(previous + 4, previous + 4 + previous_seed.size()), previous_seed);
            // The old block, which was left alone, and the new record.
            EXPECT_EQ(live_blocks_of_type(EfiACPIReclaimMemory), 2u);
        }
        EXPECT_EQ(console(), "") << c.previous_size;
    }
}

TEST_F(rng_seed_test, allocation_failure_without_a_previous_table_prints_one_warning)
{
    fake_add_rng();
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_rng_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), warn_alloc);
    EXPECT_FALSE(fake_has_config_table(rng_seed_table_guid));
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(rng_seed_test, allocation_failure_with_a_previous_table_of_any_size_warns_twice)
{
    fake_add_rng();
    // The claimed 600 bytes are above the carry limit, yet the second warning is still expected:
    // it depends on a table being present, not on its seed being usable.
    UINT8 *previous = previous_table(600, 4);
    // previous_table has already made one AllocatePool call, so the stub's own allocation is the
    // next one, number 2.
    fake_fail_service("AllocatePool", fake_calls("AllocatePool") + 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_rng_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), std::string(warn_alloc) + warn_retain);
    EXPECT_EQ(fake_config_table(rng_seed_table_guid), previous);
}

TEST_F(rng_seed_test, without_the_protocol_nothing_changes_and_nothing_is_printed)
{
    UINT8 *previous = previous_table(32, 32);
    EXPECT_EQ(install_rng_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(fake_config_table(rng_seed_table_guid), previous);
    EXPECT_EQ(previous[4], 0x11);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fake_calls("AllocatePool"), 1u);  // the test's own
}

TEST_F(rng_seed_test, a_failing_locate_protocol_returns_its_status)
{
    fake_add_rng();
    // The protocol is present and the status differs from EFI_NOT_FOUND, which shows that the
    // locate status is passed on unchanged.
    fake_fail_service("LocateProtocol", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(install_rng_seed(), EFI_DEVICE_ERROR);
    EXPECT_FALSE(fake_has_config_table(rng_seed_table_guid));
}

// ---- rng_fill and the randomised runtime base ---------------------------------------------

TEST_F(rng_seed_test, rng_fill_asks_the_default_algorithm)
{
    // RAW is set to fail, so success after a single call shows that rng_fill does not try RAW
    // first.
    fake_rng *rng = fake_add_rng(EFI_UNSUPPORTED, EFI_SUCCESS);
    UINT8 bytes[4] = {0, 0, 0, 0};
    EXPECT_EQ(rng_fill(4, bytes), EFI_SUCCESS);
    ASSERT_EQ(rng->calls.size(), 1u);
    EXPECT_TRUE(rng->calls[0].fallback);
    EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 4), rng->handed_out);
    rng->default_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(rng_fill(4, bytes), EFI_DEVICE_ERROR);
    EXPECT_EQ(console(), "");
}

TEST_F(rng_seed_test, rng_fill_without_the_protocol_gives_the_locate_status)
{
    UINT8 bytes[4];
    EXPECT_EQ(rng_fill(4, bytes), EFI_NOT_FOUND);
}

// The base is 0x20000000 + ((seed * 1016) >> 11). Seed 1 gives 1016 >> 11 = 0, and 2048 is the
// seed that adds exactly 1016. The largest seed adds 0x7effffff, and its product needs 64 bits:
// cut to 32 bits, the last two results would be wrong.
TEST(randomised_runtime_base, formula_over_its_range)
{
    EXPECT_EQ(randomised_runtime_base(0), 0x20000000ull);
    EXPECT_EQ(randomised_runtime_base(1), 0x20000000ull);
    EXPECT_EQ(randomised_runtime_base(2048), 0x20000000ull + 1016);
    EXPECT_EQ(randomised_runtime_base(0x80000000u), 0x5f800000ull);
    EXPECT_EQ(randomised_runtime_base(0xffffffffu), 0x9effffffull);
}

TEST_F(rng_seed_test, runtime_base_stays_under_nokaslr_which_is_the_load_value)
{
    fake_rng *rng = fake_add_rng();
    ASSERT_EQ(opt_nokaslr, 1);
    randomise_runtime_va_start();
    EXPECT_EQ(runtime_va_start, 0x20000000ull);
    EXPECT_TRUE(rng->calls.empty());
}

TEST_F(rng_seed_test, runtime_base_stays_with_an_identity_runtime_map)
{
    fake_rng *rng = fake_add_rng();
    opt_nokaslr = 0;
    // opt_nokaslr is cleared first, so the identity map alone is what keeps the base in place.
    identity_runtime_map = 1;
    randomise_runtime_va_start();
    EXPECT_EQ(runtime_va_start, 0x20000000ull);
    EXPECT_TRUE(rng->calls.empty());
}

TEST_F(rng_seed_test, runtime_base_moves_by_the_four_random_bytes)
{
    fake_rng *rng = fake_add_rng();
    rng->next = 0xfa;  // hands out fb fc fd fe: 0xfefdfcfb little-endian
    opt_nokaslr = 0;
    randomise_runtime_va_start();
    ASSERT_EQ(rng->calls.size(), 1u);
    EXPECT_EQ(rng->calls[0].length, 4u);
    EXPECT_EQ(runtime_va_start, randomised_runtime_base(0xfefdfcfbu));
    // The formula is written out again so that an error in randomised_runtime_base cannot hide
    // behind the line above. The offset here is 0x7e800080, which makes the base 0x9e800080.
    EXPECT_EQ(runtime_va_start, 0x20000000ull + ((0xfefdfcfbull * 1016) >> 11));
    EXPECT_EQ(console(), "");
}

TEST_F(rng_seed_test, runtime_base_stays_when_no_random_bytes_come)
{
    opt_nokaslr = 0;
    randomise_runtime_va_start();  // no protocol
    EXPECT_EQ(runtime_va_start, 0x20000000ull);
    // Now the protocol is found but its default algorithm fails. RAW would succeed, and must not
    // be used as a substitute.
    fake_add_rng(EFI_SUCCESS, EFI_DEVICE_ERROR);
    randomise_runtime_va_start();
    EXPECT_EQ(runtime_va_start, 0x20000000ull);
    EXPECT_EQ(console(), "");
}

}  // namespace
