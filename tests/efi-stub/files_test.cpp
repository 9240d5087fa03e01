// Tests of load_option_files (efi-stub/files.cpp) against the fake firmware with a simple file
// system on the loaded image's device handle (fake_files.h).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi-stub/files.h"
#include "tests/efi-stub/fake_files.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

// Both outputs start with this value so that a test can tell "not written" from "written as 0". A
// load that finds no files stores 0 in both and succeeds, while a failed load must leave the
// pattern in place.
constexpr UINT32 untouched = 0xa5a5a5a5;
// With both limits at the largest UINT32 the soft limit is not below the hard one, so each buffer
// costs a single AllocatePages call. The call counts in the tests rely on this.
constexpr UINT32 no_limit = 0xffffffff;
const CHAR16 dtb_option[] = {'d', 't', 'b', '=', 0};
// The length is in bytes and leaves out the terminator: 4 units of 2 bytes make 8.
constexpr INT32 dtb_option_bytes = 8;

struct files_test : fake_firmware_test {
    UINT32 address = untouched;
    UINT32 size = untouched;

    void SetUp() override
    {
        // The override replaces the base SetUp, so it has to be called here for the firmware state
        // to be reset as well.
        fake_firmware_test::SetUp();
        fake_files_reset();
    }

    // The results go into the fixture's address and size, which are not put back first. A test
    // that loads more than once sets both to untouched before each further call.
    EFI_STATUS load(UINT32 soft_limit = no_limit, UINT32 hard_limit = no_limit)
    {
        return load_option_files(&fake_fw.loaded_image, dtb_option, dtb_option_bytes, soft_limit, hard_limit,
                                 &address, &size);
    }

    // The 32-bit result is used directly as a host pointer, so the fake has to hand out pages that
    // are mapped below 4 GiB in the test process.
    const UINT8 *loaded() const { return reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(address)); }

    // Call this only after a successful load. After a failure address and size still hold the
    // pattern, and the range would cover memory that nobody allocated.
    std::vector<UINT8> loaded_bytes() const { return std::vector<UINT8>(loaded(), loaded() + size); }

    // After a failure: nothing allocated, every handle closed, outputs not written.
    void expect_clean_failure()
    {
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
        EXPECT_EQ(fake_open_handles(), 0u);
        EXPECT_EQ(address, untouched);
        EXPECT_EQ(size, untouched);
    }

    // The live allocations are exactly the buffer's pages.
    void expect_only_the_buffer(UINT64 bytes)
    {
        const std::vector<fake_allocation> live = fake_live_allocations();
        // ASSERT leaves only this helper, not the calling test, but that is enough to keep live[0]
        // from being read in an empty list.
        ASSERT_EQ(live.size(), 1u) << fake_describe_live();
        EXPECT_TRUE(live[0].pages);
        EXPECT_EQ(live[0].type, static_cast<UINT32>(EfiLoaderData));
        EXPECT_EQ(live[0].address, address);
        // Sizes are rounded up to whole 4096-byte pages: 200 gives 4096, and 4097 gives 8192.
        EXPECT_EQ(live[0].size, (bytes + 4095) & ~4095ull);
    }
};

std::vector<UINT8> concat(const std::vector<UINT8> &a, const std::vector<UINT8> &b)
{
    std::vector<UINT8> all(a);
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

TEST_F(files_test, null_outputs_are_refused_before_anything_else)
{
    // The option and the file are valid, so the null pointer is the sole reason to refuse. The
    // empty call log then shows that the check comes before any firmware call.
    fake_set_load_options(u"dtb=a.dtb");
    fake_add_file(u"a.dtb", 10, 1);
    EXPECT_EQ(load_option_files(&fake_fw.loaded_image, dtb_option, 8, no_limit, no_limit, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(&fake_fw.loaded_image, dtb_option, 8, no_limit, no_limit, &address, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fake_fw.call_log.empty());
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
}

TEST_F(files_test, two_files_are_loaded_back_to_back_into_one_page)
{
    fake_set_load_options(u"console=ttyAMA0 dtb=a.dtb dtb=b.dtb root=/dev/vda");
    const fake_file *a = fake_add_file(u"a.dtb", 100, 1);
    const fake_file *b = fake_add_file(u"b.dtb", 100, 50);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(loaded_bytes(), concat(a->data, b->data));
    EXPECT_EQ(fake_fs.opened, (std::vector<std::u16string>{u"a.dtb", u"b.dtb"}));
    for (UINT64 mode : fake_fs.open_modes)
        EXPECT_EQ(mode, EFI_FILE_MODE_READ);
    // The file system is looked up and its volume opened once, then shared by both files.
    EXPECT_EQ(fake_calls("HandleProtocol"), 1u);
    EXPECT_EQ(fake_calls("Volume.OpenVolume"), 1u);
    // The first 100 bytes take a whole page, and the total of 200 still fits in it, so the second
    // file needs no new allocation.
    EXPECT_EQ(fake_calls("AllocatePages"), 1u);
    EXPECT_EQ(fake_open_handles(), 0u);
    expect_only_the_buffer(200);
    EXPECT_EQ(fake_fw.con_out_text, "");
}

TEST_F(files_test, a_second_file_that_needs_another_page_moves_the_buffer)
{
    // The first file fills its page exactly, so a single further byte forces a larger buffer. The
    // comparison of the contents would catch a move that did not carry over the first 4096 bytes.
    fake_set_load_options(u"dtb=big dtb=one");
    const fake_file *big = fake_add_file(u"big", 4096, 3);
    const fake_file *one = fake_add_file(u"one", 1, 0x77);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(size, 4097u);
    EXPECT_EQ(loaded_bytes(), concat(big->data, one->data));
    EXPECT_EQ(fake_calls("AllocatePages"), 2u);
    EXPECT_EQ(fake_calls("FreePages"), 1u);
    expect_only_the_buffer(4097);
}

TEST_F(files_test, names_lose_leading_slashes_and_slashes_become_backslashes)
{
    // After C++ unescaping the second name is \/\sub/y. Its three leading separators go, whichever
    // way they lean, and the inner slash is turned, which leaves sub\y.
    fake_set_load_options(u"dtb=/boot/x.dtb dtb=\\/\\sub/y");
    fake_add_file(u"boot\\x.dtb", 5, 1);
    fake_add_file(u"sub\\y", 5, 9);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fake_fs.opened, (std::vector<std::u16string>{u"boot\\x.dtb", u"sub\\y"}));
    EXPECT_EQ(size, 10u);
}

TEST_F(files_test, the_option_matches_inside_a_word_and_names_end_at_nul_space_or_line_feed)
{
    std::u16string text = u"xdtb=y.dtb";
    // The NUL is appended on its own because a string built from a literal pointer would stop at
    // it. The files named after it show that the search runs by the given size and not to the
    // first NUL.
    text.push_back(0);
    text += u"dtb=z\nq dtb=w";
    fake_set_load_options(text);
    fake_add_file(u"y.dtb", 3, 1);
    fake_add_file(u"z", 3, 2);
    fake_add_file(u"w", 3, 3);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fake_fs.opened, (std::vector<std::u16string>{u"y.dtb", u"z", u"w"}));
    EXPECT_EQ(size, 9u);
}

TEST_F(files_test, the_option_as_the_last_units_loads_nothing_and_touches_no_file_system)
{
    const char16_t text[] = u"root=/dev/vda dtb=";
    // The option now ends exactly where the load options end, so a name would start past the last
    // unit and must not be read.
    fake_set_load_options_bytes(text, (sizeof text) - 2);  // without the NUL
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    // The file system is looked up only once there is a name to open, so a command line without
    // one costs no firmware call here.
    EXPECT_EQ(fake_calls("HandleProtocol"), 0u);
    EXPECT_EQ(fake_calls("Volume.OpenVolume"), 0u);
}

TEST_F(files_test, no_option_and_no_load_options_load_nothing)
{
    fake_set_load_options(u"console=ttyAMA0 dtbx=1");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);

    fake_set_load_options_bytes(nullptr, 0);
    address = size = untouched;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);

    // No text although a size is given: nothing to search.
    fake_fw.loaded_image.LoadOptionsSize = 20;
    address = size = untouched;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    // Nothing was reset between the three loads, so this covers them all.
    EXPECT_TRUE(fake_fs.opened.empty());
}

TEST_F(files_test, an_odd_last_byte_of_the_load_options_is_ignored)
{
    // "dtb=a" and one byte more: the name is the last whole unit.
    std::vector<UINT8> bytes;
    // Each character is stored as a little-endian unit, low byte first. Five units make 10 bytes,
    // and the extra byte brings the size to 11, which still holds only 5 whole units.
    for (char16_t c : std::u16string(u"dtb=a"))
        bytes.insert(bytes.end(), {static_cast<UINT8>(c), 0});
    bytes.push_back('b');
    fake_set_load_options_bytes(bytes.data(), bytes.size());
    fake_add_file(u"a", 2, 1);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fake_fs.opened, (std::vector<std::u16string>{u"a"}));
}

TEST_F(files_test, a_name_of_300_units_is_cut_at_255_and_the_search_goes_on_at_the_256th)
{
    const std::u16string first(255, u'a');
    // The word after the first "dtb=" has 255 + 4 + 5 + 36 = 300 units. Its 256th unit is the 'd'
    // of the inner option, so skipping even one unit after the cut, or the rest of the word, would
    // lose the second file.
    fake_set_load_options(u"dtb=" + first + u"dtb=z.dtb" + std::u16string(36, u'q'));
    fake_add_file(first, 4, 1);
    fake_add_file(u"z.dtb" + std::u16string(36, u'q'), 4, 2);
    ASSERT_EQ(load(), EFI_SUCCESS);
    // This must stop the test on a mismatch, since the next lines index the list.
    ASSERT_EQ(fake_fs.opened.size(), 2u);
    EXPECT_EQ(fake_fs.opened[0], first);
    EXPECT_EQ(fake_fs.opened[1], u"z.dtb" + std::u16string(36, u'q'));
    EXPECT_EQ(size, 8u);
}

TEST_F(files_test, a_single_empty_file_allocates_nothing)
{
    fake_set_load_options(u"dtb=empty");
    fake_add_file(u"empty", std::vector<UINT8>());
    ASSERT_EQ(load(), EFI_SUCCESS);
    // An empty file ends like a command line without the option: success with both outputs 0,
    // although the file was opened and its handle has to be closed.
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fake_calls("AllocatePages"), 0u);
    EXPECT_EQ(fake_calls("File.Read"), 0u);
    EXPECT_EQ(fake_open_handles(), 0u);
    EXPECT_TRUE(fake_live_allocations().empty());
}

TEST_F(files_test, a_second_file_that_cannot_be_opened_releases_the_first)
{
    fake_set_load_options(u"dtb=a.dtb dtb=missing.dtb");
    fake_add_file(u"a.dtb", 100, 1);
    EXPECT_EQ(load(), EFI_NOT_FOUND);
    // The message names the file that failed, not the one already loaded.
    EXPECT_EQ(fake_fw.con_out_text, "EFI stub: ERROR: Failed to open file: missing.dtb\r\n");
    expect_clean_failure();
}

struct failure_row {
    const char *service;
    // Which call of the service fails, counted from 1. Opening the volume is counted apart, so
    // File.Open number 2 is the one for b.dtb.
    unsigned nth;
    EFI_STATUS status;
    const char *message;
};

// Each firmware call of the loader failing, on the second of two files where there is one:
// its status, its message, the first file's pages released and every handle closed.
TEST_F(files_test, every_failing_call_returns_its_status_and_leaves_nothing_behind)
{
    const failure_row rows[] = {
        {"HandleProtocol", 1, EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"Volume.OpenVolume", 1, EFI_MEDIA_CHANGED, "EFI stub: ERROR: Failed to open volume\r\n"},
        {"File.Open", 2, EFI_ACCESS_DENIED, "EFI stub: ERROR: Failed to open file: b.dtb\r\n"},
        {"File.GetInfo", 2, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\r\n"},
        {"AllocatePages", 2, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
        {"File.Read", 2, EFI_VOLUME_CORRUPTED, "EFI stub: ERROR: Failed to read file\r\n"},
        {"File.Read", 1, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
    };
    for (const failure_row &row : rows) {
        SCOPED_TRACE(std::string(row.service) + "#" + std::to_string(row.nth));
        // SetUp runs once per test, not once per row, so each row clears the fakes itself.
        // Otherwise call counts, console text and files would carry over from the row before.
        fake_reset();
        fake_files_reset();
        fake_set_load_options(u"dtb=a.dtb dtb=b.dtb");
        // A full page for the first file makes the second one ask for a new buffer. With a smaller
        // file there would be no second AllocatePages call for its row to fail.
        fake_add_file(u"a.dtb", 4096, 1);
        fake_add_file(u"b.dtb", 10, 2);
        fake_fail_service(row.service, row.nth, row.status);
        address = size = untouched;
        EXPECT_EQ(load(), row.status);
        EXPECT_EQ(fake_fw.con_out_text, row.message);
        expect_clean_failure();
    }
}

struct read_row {
    const char *what;
    fake_read_mode mode;
    // The meaning depends on the mode, as the row labels tell: bytes per read when chunked, bytes
    // delivered before the empty reads for stop_early, and the excess reported for over_report.
    UINTN chunk;
    UINT64 info_size;  // 0: the data's size
    EFI_STATUS expected;
};

TEST_F(files_test, reads_that_misbehave_end_the_load_and_slow_reads_complete_it)
{
    // A short read is normal and the loader asks again for the rest. A read that succeeds with 0
    // bytes makes no progress, and a count above the request cannot be subtracted from what
    // remains, so both end the load.
    const read_row rows[] = {
        {"several short reads", fake_read_mode::chunked, 7, 0, EFI_SUCCESS},
        {"one byte per read", fake_read_mode::chunked, 1, 0, EFI_SUCCESS},
        {"success with no bytes midway", fake_read_mode::stop_early, 30, 0, EFI_LOAD_ERROR},
        {"success with no bytes at once", fake_read_mode::stop_early, 0, 0, EFI_LOAD_ERROR},
        {"a file shorter than its information", fake_read_mode::normal, 0, 150, EFI_LOAD_ERROR},
        {"more bytes than asked for", fake_read_mode::over_report, 1, 0, EFI_LOAD_ERROR},
        {"far more bytes than asked for", fake_read_mode::over_report, 0x10000000, 0, EFI_LOAD_ERROR},
    };
    for (const read_row &row : rows) {
        SCOPED_TRACE(row.what);
        fake_reset();
        fake_files_reset();
        fake_set_load_options(u"dtb=first dtb=f");
        const fake_file *first = fake_add_file(u"first", 50, 4);
        fake_file *f = fake_add_file(u"f", 100, 9);
        f->read_mode = row.mode;
        f->chunk = row.chunk;
        if (row.info_size != 0)
            f->info_size = row.info_size;
        address = size = untouched;
        EXPECT_EQ(load(), row.expected);
        if (row.expected == EFI_SUCCESS) {
            EXPECT_EQ(size, 150u);
            EXPECT_EQ(loaded_bytes(), concat(first->data, f->data));
            EXPECT_EQ(fake_open_handles(), 0u);
            expect_only_the_buffer(150);
        } else {
            EXPECT_EQ(fake_fw.con_out_text, "EFI stub: ERROR: Failed to read file\r\n");
            expect_clean_failure();
        }
        // At one byte per read the 100 bytes take 100 reads, and one more allows for a read that
        // brings nothing. A loader that kept retrying empty reads would pass this bound.
        EXPECT_LE(f->reads, 101u);
    }
}

TEST_F(files_test, a_file_of_4_gib_or_more_is_refused_before_any_allocation)
{
    fake_set_load_options(u"dtb=huge");
    fake_file *f = fake_add_file(u"huge", 10, 1);
    f->info_size = 0x100000000ull + 10;  // its low half alone would look like 10 bytes
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_fw.con_out_text, "EFI stub: ERROR: Failed to allocate memory for files\r\n");
    EXPECT_EQ(fake_calls("AllocatePages"), 0u);
    EXPECT_EQ(fake_calls("File.Read"), 0u);
    expect_clean_failure();
}

TEST_F(files_test, files_whose_total_passes_the_32_bit_space_are_refused)
{
    // Added to the first file's 100 bytes, these cover three ways to overflow. 0xffffff9c gives
    // 2^32, which is 0 in 32 bits. 0xfffff000 - 99 gives 0xfffff001, which fits but rounds up to
    // 2^32 in whole pages. 0xffffffff wraps to 99, which would seem to fit in the page already
    // held.
    const UINT64 second_sizes[] = {0xffffff9cull, 0xfffff000ull - 99, 0xffffffffull};
    for (UINT64 second : second_sizes) {
        SCOPED_TRACE(second);
        fake_reset();
        fake_files_reset();
        fake_set_load_options(u"dtb=a dtb=b");
        fake_add_file(u"a", 100, 1);
        // Only the reported size is huge; the file holds 10 bytes, as the refusal has to come
        // before any read of it.
        fake_add_file(u"b", 10, 2)->info_size = second;
        address = size = untouched;
        EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fake_fw.con_out_text, "EFI stub: ERROR: Failed to allocate memory for files\r\n");
        EXPECT_EQ(fake_calls("AllocatePages"), 1u);  // the first file's page only
        expect_clean_failure();
    }
}

TEST_F(files_test, the_soft_limit_is_tried_first_and_the_hard_limit_after_it_runs_out)
{
    fake_set_load_options(u"dtb=a");
    fake_add_file(u"a", 100, 1);
    // Nothing is free below 0x5f000000 in the default map.
    ASSERT_EQ(load(0x5f000000, no_limit), EFI_SUCCESS);
    // The try below the soft limit fails and a second one under the hard limit succeeds. The
    // failed try neither ends the load nor prints an error.
    EXPECT_EQ(fake_calls("AllocatePages"), 2u);
    EXPECT_EQ(size, 100u);
    expect_only_the_buffer(100);
}

TEST_F(files_test, the_soft_limit_is_used_when_it_has_room)
{
    fake_set_load_options(u"dtb=a");
    fake_add_file(u"a", 100, 1);
    ASSERT_EQ(load(0x64000000, no_limit), EFI_SUCCESS);
    // One call shows that the first try, under the soft limit, was enough.
    EXPECT_EQ(fake_calls("AllocatePages"), 1u);
    EXPECT_LT(address, 0x64000000u);
}

TEST_F(files_test, without_a_lower_soft_limit_only_the_hard_limit_counts)
{
    fake_set_load_options(u"dtb=a");
    fake_add_file(u"a", 100, 1);
    ASSERT_EQ(load(no_limit, 0x64000000), EFI_SUCCESS);
    EXPECT_EQ(fake_calls("AllocatePages"), 1u);
    EXPECT_LT(address, 0x64000000u);

    // The second half needs a fresh start, because the page and the call count of the first load
    // would upset the checks below.
    fake_reset();
    fake_files_reset();
    fake_set_load_options(u"dtb=a");
    fake_add_file(u"a", 100, 1);
    address = size = untouched;
    // A soft limit with no room is not tried when it is not below the hard limit.
    EXPECT_EQ(load(0x5f000000, 0x5f000000), EFI_OUT_OF_RESOURCES);
    // A separate try for the soft limit would have made this 2.
    EXPECT_EQ(fake_calls("AllocatePages"), 1u);
    expect_clean_failure();
}

}  // namespace
