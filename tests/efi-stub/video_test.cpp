// Graphics: the "video=efifb:" item parser over one table of texts, and against the fake
// firmware's graphics output protocols the choice of the protocol (console-out first, usable
// current mode), the mode choice of every kind, the mode list with its key wait, SetMode
// failing, and the key wait itself with the simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/display_table.h"
#include "efi-stub/stub_globals.h"
#include "efi-stub/video.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/fake_gop.h"

namespace {

// ---- parse_video_option -------------------------------------------------------------------

struct parse_case {
    // The text of one option after its prefix; it may hold several items separated by commas.
    const char *text;
    UINT32 kind;
    // One field for two uses: the mode number after "mode=", the width after a resolution. The
    // later item overwrites what the earlier one stored.
    UINT32 mode_or_width;
    UINT32 height;
    // 0 is rgb, 1 is bgr and -1 accepts any format. A resolution without a suffix stores -1, while
    // the zero record starts with 0.
    INT32 pixel_format;
    // Bits per pixel, with 0 for any. It is 8 bits wide, so "-280" is stored as 280 - 256 = 24.
    UINT8 depth;
};

TEST(parse_video_option, items_from_a_zero_record)
{
    // Numbers follow the C prefixes, so "010" is 8 and "0x2" is 2, and they wrap at 32 bits:
    // 4294967297 gives 1. An item that fails to parse changes no field, and parsing goes on after
    // it. A good item replaces only its own fields: "1024x768,mode=2" leaves height 768 and format
    // -1 behind.
    const parse_case cases[] = {
        {"", video_keep, 0, 0, 0, 0},
        {"mode=3", video_mode_number, 3, 0, 0, 0},
        {"mode=3,list", video_list, 3, 0, 0, 0},
        {"mode=0x2", video_mode_number, 2, 0, 0, 0},
        {"mode=0X1f", video_mode_number, 31, 0, 0, 0},
        {"mode=010", video_mode_number, 8, 0, 0, 0},
        {"mode=", video_mode_number, 0, 0, 0, 0},
        {"mode=,auto", video_auto, 0, 0, 0, 0},
        {"mode=4294967297", video_mode_number, 1, 0, 0, 0},
        {"mode=5x", video_keep, 0, 0, 0, 0},
        {"mode=0x", video_keep, 0, 0, 0, 0},
        {"1024x768", video_resolution, 1024, 768, -1, 0},
        {"1024X768", video_keep, 0, 0, 0, 0},
        {"800x600-", video_keep, 0, 0, 0, 0},
        {"800x600-rgbx", video_keep, 0, 0, 0, 0},
        {"800x600-rgb", video_resolution, 800, 600, 0, 0},
        {"800x600-bgr", video_resolution, 800, 600, 1, 0},
        {"800x600-32", video_resolution, 800, 600, -1, 32},
        {"800x600-280", video_resolution, 800, 600, -1, 24},
        {"800x600-xrgb", video_keep, 0, 0, 0, 0},
        {"800x600-32-rgb", video_keep, 0, 0, 0, 0},
        {"800x", video_keep, 0, 0, 0, 0},
        {"800xa", video_keep, 0, 0, 0, 0},
        {"x600", video_keep, 0, 0, 0, 0},
        {"800x600x", video_keep, 0, 0, 0, 0},
        {"auto", video_auto, 0, 0, 0, 0},
        {"auto,", video_auto, 0, 0, 0, 0},
        {"autox", video_keep, 0, 0, 0, 0},
        {"list", video_list, 0, 0, 0, 0},
        {"lists", video_keep, 0, 0, 0, 0},
        {"Auto", video_keep, 0, 0, 0, 0},
        {"bogus,auto", video_auto, 0, 0, 0, 0},
        {"auto,bogus", video_auto, 0, 0, 0, 0},
        {"1024x768-rgb,800x600", video_resolution, 800, 600, -1, 0},
        {"1024x768,mode=2", video_mode_number, 2, 768, -1, 0},
        {"1024x768-16,auto", video_auto, 1024, 768, -1, 16},
        {"mode=2,,list,", video_list, 2, 0, 0, 0},
        {"mode=7,800x600-rgbx", video_mode_number, 7, 0, 0, 0},
        {",,,", video_keep, 0, 0, 0, 0},
    };
    for (const parse_case &c : cases) {
        // The parser updates this global in place, so without the reset a row would see what the
        // row before it had left.
        video_option = {video_keep, 0, 0, 0, 0};
        parse_video_option(c.text);
        EXPECT_EQ(video_option.kind, c.kind) << '"' << c.text << '"';
        EXPECT_EQ(video_option.mode_or_width, c.mode_or_width) << '"' << c.text << '"';
        EXPECT_EQ(video_option.height, c.height) << '"' << c.text << '"';
        EXPECT_EQ(video_option.pixel_format, c.pixel_format) << '"' << c.text << '"';
        EXPECT_EQ(video_option.depth, c.depth) << '"' << c.text << '"';
    }
}

// Neither item of the second text parses: one is an unknown word, the other has a capital X. The
// first option's resolution and format must therefore survive the second call.
TEST(parse_video_option, a_later_option_keeps_what_no_good_item_of_it_replaced)
{
    video_option = {video_keep, 0, 0, 0, 0};
    parse_video_option("800x600-bgr");
    parse_video_option("nonsense,1024X768");
    EXPECT_EQ(video_option.kind, UINT32(video_resolution));
    EXPECT_EQ(video_option.mode_or_width, 800u);
    EXPECT_EQ(video_option.pixel_format, 1);
}

TEST(begins_with, prefix_over_its_own_length)
{
    // The result is exactly 1 or 0. A text shorter than the prefix does not match, letter case
    // counts, and an empty prefix matches.
    EXPECT_EQ(begins_with("mode=3", "mode="), 1);
    EXPECT_EQ(begins_with("mode", "mode="), 0);
    EXPECT_EQ(begins_with("Mode=3", "mode="), 0);
    EXPECT_EQ(begins_with("anything", ""), 1);
    EXPECT_EQ(begins_with("", "a"), 0);
}

// ---- configure_framebuffer ----------------------------------------------------------------

struct video_test : fake_firmware_test {
    // Zeroed before each test, so a display_type that is still 0 afterwards shows that the record
    // was not filled.
    display_description_record record;

    void SetUp() override
    {
        fake_firmware_test::SetUp();
        fake_gop_reset();
        std::memset(&record, 0, sizeof(record));
    }

    // What firmware_entry passes: the size LocateHandle reports for the GOP handles.
    UINTN gop_buffer_size()
    {
        UINTN size = 0;
        // A null buffer of size 0 makes LocateHandle report the size it needs. At least one GOP
        // must have been added before, or the status would not be EFI_BUFFER_TOO_SMALL. This call
        // also counts towards the numbers given to fake_fail_service.
        EFI_STATUS s = fake_fw.boot_services.LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                         &size, nullptr);
        EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
        return size;
    }

    EFI_STATUS configure()
    {
        UINTN size = gop_buffer_size();
        return configure_framebuffer(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    }

    // The console text without the carriage returns before line feeds.
    static std::string console()
    {
        std::string text = fake_fw.con_out_text;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    void expect_no_leaks() { EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live(); }

    // The leak check has to come before the base class takes the fake firmware down. Tests that
    // reset the fake in a loop also call expect_no_leaks in each round, ahead of the next reset.
    void TearDown() override
    {
        expect_no_leaks();
        fake_firmware_test::TearDown();
    }
};

// Mode 1 is the usual current mode in the tests that use this list, so a record width of 800 there
// means that the mode was left alone.
std::vector<fake_gop_mode> three_modes()
{
    return {fake_rgb_mode(640, 480), fake_bgr_mode(800, 600), fake_bgr_mode(1024, 768)};
}

// The current mode's own information is enough, so neither QueryMode nor SetMode may be called. At
// 4 bytes per pixel a line is 800 * 4 = 3200 bytes, and the framebuffer 3200 * 600. A red position
// of 16 is that of the bgr format.
TEST_F(video_test, keep_fills_the_record_from_the_current_mode)
{
    fake_gop *gop = fake_add_gop(three_modes(), 1, true, 0x50000000);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_TRUE(gop->set_mode_calls.empty());
    EXPECT_EQ(fake_calls("GOP.QueryMode"), 0u);
    EXPECT_EQ(record.display_type, 0x70);
    EXPECT_EQ(record.width, 800);
    EXPECT_EQ(record.height, 600);
    EXPECT_EQ(record.base_low, 0x50000000u);
    EXPECT_EQ(record.line_length, 3200);
    EXPECT_EQ(record.size, 3200u * 600);
    EXPECT_EQ(record.red_pos, 16);
    EXPECT_EQ(console(), "");
}

// The console-out GOP is placed in the middle, so taking simply the first or the last usable one
// would give a width of 640 or 320.
TEST_F(video_test, the_gop_on_the_console_out_handle_wins)
{
    fake_add_gop({fake_rgb_mode(640, 480)}, 0, false);
    fake_add_gop({fake_rgb_mode(1280, 1024)}, 0, true);
    fake_add_gop({fake_rgb_mode(320, 200)}, 0, false);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record.width, 1280);
}

TEST_F(video_test, without_console_out_the_first_usable_gop_wins)
{
    fake_add_gop({fake_blt_mode(1600, 1200)}, 0, false);
    fake_add_gop({fake_rgb_mode(640, 480)}, 0, false);
    fake_add_gop({fake_rgb_mode(1280, 1024)}, 0, false);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record.width, 640);
}

// Being on the console-out handle does not help a GOP whose current mode has no framebuffer; the
// choice falls back to the first usable one.
TEST_F(video_test, a_console_out_gop_whose_mode_is_blt_only_is_passed_over)
{
    fake_add_gop({fake_rgb_mode(640, 480)}, 0, false);
    fake_add_gop({fake_blt_mode(1280, 1024)}, 0, true);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record.width, 640);
}

TEST_F(video_test, a_handle_whose_protocol_cannot_be_opened_is_passed_over)
{
    fake_add_gop({fake_rgb_mode(640, 480)}, 0, true);
    fake_add_gop({fake_rgb_mode(1280, 1024)}, 0, false);
    // Call 1 is the open of the first handle, which is the console-out one. The search must go on
    // to the next handle and not return this status.
    fake_fail_service("HandleProtocol", 1, EFI_UNSUPPORTED);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record.width, 1280);
}

// The format is compared as a signed number, so 0x80000000 is far below the blt-only value and
// passes as usable. Being first, this GOP wins over the ordinary one after it.
TEST_F(video_test, a_current_format_that_is_negative_as_a_signed_number_counts_as_usable)
{
    fake_gop_mode odd = fake_rgb_mode(1024, 768);
    odd.pixel_format = 0x80000000u;
    fake_add_gop({odd}, 0, false);
    fake_add_gop({fake_rgb_mode(640, 480)}, 0, false);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record.width, 1024);
}

// The first GOP does have a usable mode 1, but only the current mode counts when a GOP is chosen.
// Format 9 lies beyond the known ones and is as unusable as blt-only. The outcome is told by the
// status alone, without a message.
TEST_F(video_test, only_blt_only_current_modes_give_not_found_and_no_fill)
{
    fake_add_gop({fake_blt_mode(640, 480), fake_rgb_mode(800, 600)}, 0, true);
    fake_gop_mode odd = fake_rgb_mode(1024, 768);
    odd.pixel_format = 9;
    fake_add_gop({odd}, 0, false);
    EXPECT_EQ(configure(), EFI_NOT_FOUND);
    EXPECT_EQ(record.display_type, 0);
    EXPECT_EQ(console(), "");
}

TEST_F(video_test, allocation_or_locate_failure_returns_its_status)
{
    fake_add_gop(three_modes(), 1, true);
    UINTN size = gop_buffer_size();
    // The handle buffer is allocated before LocateHandle fills it, so this run ends without a
    // LocateHandle call. That is why the run below meets the service's second call. TearDown then
    // checks that its buffer was freed.
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(configure_framebuffer(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_OUT_OF_RESOURCES);
    fake_fail_service("LocateHandle", 2, EFI_DEVICE_ERROR);  // the first was gop_buffer_size's
    EXPECT_EQ(configure_framebuffer(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_DEVICE_ERROR);
    EXPECT_EQ(record.display_type, 0);
}

struct number_case {
    UINT32 mode;
    const char *message;  // after "EFI stub: ", or "" for none
    // Whether SetMode is expected. It is false for the errors, and also for the current mode,
    // which needs no change.
    bool sets;
};

TEST_F(video_test, mode_by_number)
{
    // Five modes: 0 to 2 are usable, 3 is blt-only and 4 fails its query. So 5 is the first number
    // out of range, and 0xffffffff checks that a huge number is not taken as -1 and let through.
    std::vector<fake_gop_mode> modes = three_modes();
    modes.push_back(fake_blt_mode(1600, 1200));
    fake_gop_mode broken = fake_rgb_mode(1920, 1080);
    broken.query_fails = true;
    modes.push_back(broken);
    const number_case cases[] = {
        {1, "", false},
        {2, "", true},
        {0, "", true},
        {5, "ERROR: Requested mode is invalid\n", false},
        {0xffffffff, "ERROR: Requested mode is invalid\n", false},
        {4, "ERROR: Couldn't get mode information\n", false},
        {3, "ERROR: Invalid PixelFormat\n", false},
    };
    for (const number_case &c : cases) {
        fake_reset();
        fake_gop_reset();
        fake_gop *gop = fake_add_gop(modes, 1, true);
        video_option = {video_mode_number, c.mode, 0, 0, 0};
        // A mode that cannot be used is not fatal: the status stays a success, a message is
        // printed, and the record describes the current 800x600 mode.
        EXPECT_EQ(configure(), EFI_SUCCESS) << c.mode;
        if (c.sets) {
            EXPECT_EQ(gop->set_mode_calls, std::vector<UINT32>{c.mode});
            EXPECT_EQ(record.width, modes[c.mode].width);
        } else {
            EXPECT_TRUE(gop->set_mode_calls.empty()) << c.mode;
            EXPECT_EQ(record.width, 800);
        }
        EXPECT_EQ(console(), *c.message ? std::string("EFI stub: ") + c.message : "") << c.mode;
        expect_no_leaks();
    }
}

struct resolution_case {
    const char *name;
    UINT32 width, height;
    INT32 pixel_format;
    UINT8 depth;
    // Stands for the expected index in the mode list, and in these rows it is never the current
    // mode 0.
    INT32 chosen;  // -1: none found
};

TEST_F(video_test, mode_by_resolution_with_format_and_depth)
{
    // 0 rgb 800x600 (current), 1 bgr 1024x768, 2 bitmask 24-bit 1024x768, 3 rgb 1024x768,
    // 4 blt 1280x1024, 5 rgb 1280x1024 whose QueryMode fails, 6 bitmask 16-bit 640x480.
    std::vector<fake_gop_mode> modes = {
        fake_rgb_mode(800, 600),
        fake_bgr_mode(1024, 768),
        fake_bitmask_mode(1024, 768, 0xff0000, 0x00ff00, 0x0000ff, 0),
        fake_rgb_mode(1024, 768),
        fake_blt_mode(1280, 1024),
        fake_rgb_mode(1280, 1024),
        fake_bitmask_mode(640, 480, 0xf800, 0x07e0, 0x001f, 0),
    };
    // Together with the blt-only mode 4 this leaves no usable 1280x1024 mode, although two modes
    // of the list have that size.
    modes[5].query_fails = true;
    // The depth of a bitmask mode comes from its masks: 0xff0000, 0xff00 and 0xff cover 24 bits,
    // the 5-6-5 masks 16. The rgb and bgr modes count as 32. Depth 32 at 1024x768 thus fits modes
    // 1 and 3, and the lower number is taken.
    const resolution_case cases[] = {
        {"any 1024x768: the first", 1024, 768, -1, 0, 1},
        {"rgb 1024x768", 1024, 768, 0, 0, 3},
        {"bgr 1024x768", 1024, 768, 1, 0, 1},
        {"depth 24: only the bitmask mode", 1024, 768, -1, 24, 2},
        {"depth 32: bgr first", 1024, 768, -1, 32, 1},
        {"depth 16 at 640x480", 640, 480, -1, 16, 6},
        {"depth 32 at 640x480: none", 640, 480, -1, 32, -1},
        {"blt only and failing modes are left out", 1280, 1024, -1, 0, -1},
        {"bitmask format asked by number", 1024, 768, 2, 0, 2},
        {"no such size", 1600, 1200, -1, 0, -1},
    };
    for (const resolution_case &c : cases) {
        fake_reset();
        fake_gop_reset();
        fake_gop *gop = fake_add_gop(modes, 0, true);
        video_option = {video_resolution, c.width, c.height, c.pixel_format, c.depth};
        EXPECT_EQ(configure(), EFI_SUCCESS) << c.name;
        if (c.chosen >= 0) {
            EXPECT_EQ(gop->set_mode_calls, std::vector<UINT32>{UINT32(c.chosen)}) << c.name;
            EXPECT_EQ(console(), "") << c.name;
        } else {
            EXPECT_TRUE(gop->set_mode_calls.empty()) << c.name;
            EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't find requested mode\n") << c.name;
        }
        expect_no_leaks();
    }
}

TEST_F(video_test, asking_for_the_current_resolution_makes_no_query_and_no_set_mode)
{
    fake_gop *gop = fake_add_gop(three_modes(), 1, true);
    // Size, format and depth all fit the current mode 1, a bgr mode of 32 bits. The comparison
    // with the current mode comes before the walk through the list, so no mode is queried.
    video_option = {video_resolution, 800, 600, 1, 32};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_TRUE(gop->set_mode_calls.empty());
    EXPECT_EQ(fake_calls("GOP.QueryMode"), 0u);
    EXPECT_EQ(console(), "");
}

struct auto_case {
    const char *name;
    std::vector<fake_gop_mode> modes;
    UINT32 current;
    INT32 chosen;  // -1: the current mode stays
};

// Another mode replaces the best so far only if it has more area, or the same area and more depth.
// The search starts from the current mode, so on a full tie that one stays, even against a lower
// number.
TEST_F(video_test, auto_takes_the_largest_area_then_the_deepest_earliest_on_ties)
{
    // The areas behind the rows: 800x600 and 600x800 are both 480000, 1024x768 is 786432 and
    // 1280x1024 is 1310720. Area comes first, so a 16-bit 1024x768 mode beats a 32-bit 800x600
    // one.
    const auto_case cases[] = {
        {"same area and depth as current: current stays",
         {fake_rgb_mode(1024, 768), fake_bgr_mode(1024, 768)}, 1, -1},
        {"larger area wins with a smaller depth",
         {fake_rgb_mode(800, 600), fake_bitmask_mode(1024, 768, 0xf800, 0x7e0, 0x1f, 0)}, 0, 1},
        {"equal area, greater depth wins",
         {fake_bitmask_mode(800, 600, 0xf800, 0x7e0, 0x1f, 0), fake_rgb_mode(800, 600)}, 0, 1},
        {"equal area, smaller depth loses",
         {fake_rgb_mode(800, 600), fake_bitmask_mode(800, 600, 0xf800, 0x7e0, 0x1f, 0)}, 0, -1},
        {"two larger of one area: the lower number",
         {fake_rgb_mode(640, 480), fake_rgb_mode(1280, 1024), fake_bgr_mode(1280, 1024)}, 0, 1},
        {"a larger blt-only mode is left out",
         {fake_rgb_mode(640, 480), fake_blt_mode(1920, 1080), fake_rgb_mode(800, 600)}, 0, 2},
        {"same area as a different shape: current stays",
         {fake_rgb_mode(600, 800), fake_rgb_mode(800, 600)}, 1, -1},
    };
    for (const auto_case &c : cases) {
        fake_reset();
        fake_gop_reset();
        fake_gop *gop = fake_add_gop(c.modes, c.current, true);
        video_option = {video_auto, 0, 0, 0, 0};
        EXPECT_EQ(configure(), EFI_SUCCESS) << c.name;
        if (c.chosen >= 0)
            EXPECT_EQ(gop->set_mode_calls, std::vector<UINT32>{UINT32(c.chosen)}) << c.name;
        else
            EXPECT_TRUE(gop->set_mode_calls.empty()) << c.name;
        EXPECT_EQ(console(), "") << c.name;
        expect_no_leaks();
    }
}

// The failing mode would have the largest area. It has to be skipped without ending the walk, so
// that mode 2, with 480000 pixels against the current 307200, is still found.
TEST_F(video_test, auto_skips_modes_whose_query_fails)
{
    std::vector<fake_gop_mode> modes = {fake_rgb_mode(640, 480), fake_rgb_mode(1920, 1080), fake_rgb_mode(800, 600)};
    modes[1].query_fails = true;
    fake_gop *gop = fake_add_gop(modes, 0, true);
    video_option = {video_auto, 0, 0, 0, 0};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(gop->set_mode_calls, std::vector<UINT32>{2});
    EXPECT_EQ(record.width, 800);
}

// The record is filled from the mode that is current after the attempt and not from the one asked
// for. Otherwise it would state 1024x768 for a screen that still shows 800x600.
TEST_F(video_test, set_mode_failure_is_reported_and_the_record_shows_the_mode_then_current)
{
    fake_gop *gop = fake_add_gop(three_modes(), 1, true);
    video_option = {video_mode_number, 2, 0, 0, 0};
    fake_fail_service("GOP.SetMode", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(gop->mode.Mode, 1u);
    EXPECT_EQ(record.width, 800);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
}

// The mode list: one GOP with every kind of pixel format.
std::vector<fake_gop_mode> list_modes()
{
    std::vector<fake_gop_mode> modes = {
        fake_rgb_mode(640, 480),
        fake_bgr_mode(800, 600),
        fake_bitmask_mode(1024, 768, 0xf800, 0x07e0, 0x001f, 0),
        fake_blt_mode(320, 200),
        fake_rgb_mode(10, 10),
        fake_rgb_mode(11, 11),
        fake_rgb_mode(12, 12),
    };
    // Format 7 is above the known ones, so this mode gets no format name and is marked unusable.
    modes[4].pixel_format = 7;
    // A mode whose query fails gets no line at all, so the list goes from mode 4 to mode 6 while
    // its heading still says 0-6.
    modes[5].query_fails = true;
    modes[6].pixel_format = 0xffffffff;  // negative: no framebuffer name, but not marked
    return modes;
}

// The expected text for list_modes with mode 1 current. A bitmask mode shows its depth in place of
// a format name, 16 for the 5-6-5 masks. The star and the dash have columns of their own.
const char list_text[] =
    "Available graphics modes are 0-6\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 640x480-rgb\n"
    "Mode   1 * : Resolution 800x600-bgr\n"
    "Mode   2   : Resolution 1024x768-16\n"
    "Mode   3  -: Resolution 320x200-blt\n"
    "Mode   4  -: Resolution 10x10-xxx\n"
    "Mode   6   : Resolution 12x12-xxx\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n";

bool all_timers_closed()
{
    // Key events belong to the fake's console input and are not closed by the code under test, so
    // they are left out. With no timer created the result is true, which is why some tests count
    // CreateEvent as well.
    for (const fake_event &e : fake_fw.events)
        if (!e.key_event && !e.closed)
            return false;
    return true;
}

// Listing chooses nothing, so after the wait the current mode stays and fills the record. The wait
// runs on a timer event, hence one CreateEvent and no stalled time.
TEST_F(video_test, list_prints_every_mode_and_waits_out_the_timeout)
{
    fake_gop *gop = fake_add_gop(list_modes(), 1, true);
    video_option = {video_list, 0, 0, 0, 0};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(console(), list_text);
    EXPECT_TRUE(gop->set_mode_calls.empty());
    EXPECT_EQ(record.width, 800);
    EXPECT_EQ(fake_fw.now, 100000000ull);  // 10 s in 100 ns units
    EXPECT_EQ(fake_fw.stalled_us, 0ull);
    EXPECT_EQ(fake_calls("CreateEvent"), 1u);
    EXPECT_TRUE(all_timers_closed());
}

TEST_F(video_test, list_goes_on_at_a_key)
{
    fake_add_gop(list_modes(), 1, true);
    // The time is in units of 100 ns, so 20000000 is 2 s. The clock must stop there, and the key
    // must have been read, so that it is not left for whatever reads the console next.
    fake_push_key(0, u'x', 20000000);  // after 2 s
    video_option = {video_list, 0, 0, 0, 0};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(console(), list_text);
    EXPECT_EQ(fake_fw.now, 20000000ull);
    EXPECT_TRUE(fake_fw.keys.empty());
    EXPECT_TRUE(all_timers_closed());
}

TEST_F(video_test, list_is_printed_under_quiet)
{
    fake_add_gop(list_modes(), 1, true);
    // The list is the answer to an explicit request, so it has to appear in full even when the
    // threshold holds back ordinary messages.
    message_threshold = 4;
    video_option = {video_list, 0, 0, 0, 0};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(console(), list_text);
}

// Without console input there is nothing to wait on, so no timer is created. The user still gets
// time to read the list through a plain stall of 10000000 microseconds, which is 10 s.
TEST_F(video_test, list_without_con_in_reports_and_stalls_ten_seconds)
{
    fake_add_gop(list_modes(), 1, true);
    fake_fw.system_table.ConIn = nullptr;
    video_option = {video_list, 0, 0, 0, 0};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(console(), std::string(list_text) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n");
    EXPECT_EQ(fake_fw.stalled_us, 10000000ull);
    EXPECT_EQ(fake_calls("CreateEvent"), 0u);
}

TEST_F(video_test, list_with_a_failing_timer_reports_and_stalls)
{
    fake_add_gop(list_modes(), 1, true);
    // The timer event exists by the time SetTimer fails, so it must be closed before the code
    // falls back to the message and the stall.
    fake_fail_service("SetTimer", 1, EFI_DEVICE_ERROR);
    video_option = {video_list, 0, 0, 0, 0};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(console(), std::string(list_text) + "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n");
    EXPECT_EQ(fake_fw.stalled_us, 10000000ull);
    EXPECT_TRUE(all_timers_closed());
}

TEST_F(video_test, list_of_a_single_mode)
{
    // The fourth mask covers the top 8 bits and counts towards the depth, so the mode is listed as
    // 32 and not 24. With a single mode the range reads 0-0.
    fake_add_gop({fake_bitmask_mode(1024, 768, 0xff0000, 0xff00, 0xff, 0xff000000)}, 0, true);
    video_option = {video_list, 0, 0, 0, 0};
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(console(),
              "Available graphics modes are 0-0\n"
              "  * = current mode\n"
              "  - = unusable mode\n"
              "Mode   0 * : Resolution 1024x768-32\n"
              "\n"
              "Press any key to continue (or wait 10 seconds)\n");
}

// ---- await_keystroke_or_timeout -----------------------------------------------------------

TEST_F(video_test, key_wait_returns_the_key_that_comes_first)
{
    // A key with a scan code and no character still ends the wait. It comes at 5000 units, half of
    // the 1000 microseconds (10000 units) allowed.
    fake_push_key(0x17, 0, 5000);
    EFI_INPUT_KEY key = {0, 0};
    EXPECT_EQ(await_keystroke_or_timeout(1000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(fake_fw.now, 5000ull);
    EXPECT_TRUE(all_timers_closed());
}

TEST_F(video_test, key_wait_times_out_after_ten_times_the_microseconds_in_clock_units)
{
    // The limit is 1000 * 10 = 10000 units and the key comes one unit later. It must stay in the
    // queue unread, as the size check below shows.
    fake_push_key(0, u'a', 10001);  // just too late
    EFI_INPUT_KEY key = {0, 0};
    EXPECT_EQ(await_keystroke_or_timeout(1000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fake_fw.now, 10000ull);
    EXPECT_EQ(fake_fw.keys.size(), 1u);
    EXPECT_TRUE(all_timers_closed());
}

// Each of the three services fails after the timer event was created, so each path has to close it
// exactly once and pass the service's own status on.
TEST_F(video_test, key_wait_failures_close_the_timer)
{
    const char *services[] = {"SetTimer", "WaitForEvent", "ReadKeyStroke"};
    for (const char *service : services) {
        fake_reset();
        // The key is ready at time 0, so the wait ends with a key and ReadKeyStroke is reached in
        // the round where that service fails.
        fake_push_key(0, u'a', 0);
        fake_fail_service(service, 1, EFI_DEVICE_ERROR);
        EFI_INPUT_KEY key = {0, 0};
        EXPECT_EQ(await_keystroke_or_timeout(1000, &key), EFI_DEVICE_ERROR) << service;
        EXPECT_EQ(fake_calls("CloseEvent"), 1u) << service;
        EXPECT_TRUE(all_timers_closed()) << service;
    }
}

TEST_F(video_test, key_wait_without_a_timer_or_con_in)
{
    // With no event created there is nothing to close, so CloseEvent must not be called on this
    // path.
    fake_fail_service("CreateEvent", 1, EFI_OUT_OF_RESOURCES);
    EFI_INPUT_KEY key = {0, 0};
    EXPECT_EQ(await_keystroke_or_timeout(1000, &key), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_calls("CloseEvent"), 0u);
    // Missing console input is found before a timer is created: the CreateEvent count stays at the
    // 1 from the call above.
    fake_fw.system_table.ConIn = nullptr;
    EXPECT_EQ(await_keystroke_or_timeout(1000, &key), EFI_UNSUPPORTED);
    EXPECT_EQ(fake_calls("CreateEvent"), 1u);
}

}  // namespace
