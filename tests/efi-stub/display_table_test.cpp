// The display description table: the bit counts over pixel masks, the fill byte for byte from a
// graphics output protocol's current mode, and the table's allocation, installation and
// removal against the fake firmware with its ledger.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi-stub/display_table.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/fake_gop.h"

namespace {

// The expected position is the lowest set bit, and the size runs from there to the highest set bit
// inclusive. So 0x00100010, with bits 4 and 20 set, gives position 4 and size 20 - 4 + 1 = 17
// although only two bits are set. An empty mask gives 0 for both.
struct mask_case {
    UINT32 mask;
    UINT8 position;
    UINT8 size;
};

TEST(mask_to_pos_size, position_and_span_with_gaps_counted)
{
    const mask_case cases[] = {
        {0x00000000, 0, 0},  {0x000000ff, 0, 8},  {0x0000ff00, 8, 8},   {0x00ff0000, 16, 8},
        {0xff000000, 24, 8}, {0x0000f800, 11, 5}, {0x000007e0, 5, 6},   {0x0000001f, 0, 5},
        {0x80000000, 31, 1}, {0x00000001, 0, 1},  {0xffffffff, 0, 32},  {0x00000101, 0, 9},
        {0x00100010, 4, 17}, {0x3ff00000, 20, 10},
    };
    for (const mask_case &c : cases) {
        // Both outputs start at 0xee, a value no row expects, so a mask of zero passes only if the
        // function really stores its two zeros.
        UINT8 position = 0xee, size = 0xee;
        mask_to_pos_size(c.mask, &position, &size);
        EXPECT_EQ(position, c.position) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

// The four masks count only for PixelBitMask. There the depth is the distance from the lowest to
// the highest bit set in any of them, so a lone reserved bit 31 gives 1, not 32.
struct depth_case {
    UINT32 format;
    UINT32 red, green, blue, reserved;
    UINT32 depth;
};

TEST(gop_mode_depth, thirty_two_unless_bitmask_else_span_of_all_masks)
{
    // Every format other than PixelBitMask expects 32, including the values 7 and 0xffffffff and
    // rows whose masks are filled in.
    const depth_case cases[] = {
        {PixelRedGreenBlueReserved8BitPerColor, 0, 0, 0, 0, 32},
        {PixelBlueGreenRedReserved8BitPerColor, 0xf800, 0x7e0, 0x1f, 0, 32},
        {PixelBltOnly, 0, 0, 0, 0, 32},
        {7, 0, 0, 0, 0, 32},
        {0xffffffff, 0xff, 0, 0, 0, 32},
        {PixelBitMask, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, 32},
        {PixelBitMask, 0xf800, 0x07e0, 0x001f, 0, 16},
        {PixelBitMask, 0, 0, 0, 0, 0},
        {PixelBitMask, 0x00ff0000, 0, 0x000000ff, 0, 24},  // the gap is counted
        {PixelBitMask, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, 24},
        {PixelBitMask, 0x3ff00000, 0x000ffc00, 0x000003ff, 0, 30},
        {PixelBitMask, 0, 0, 0, 0x80000000, 1},
    };
    for (const depth_case &c : cases)
        EXPECT_EQ(gop_mode_depth(c.format, c.red, c.green, c.blue, c.reserved), c.depth)
            << c.format << " " << std::hex << c.red << " " << c.green << " " << c.blue << " " << c.reserved;
}

// A GOP whose current mode is exactly the given one, as fill_display_description reads it.
struct gop_under_test {
    EFI_GRAPHICS_OUTPUT_PROTOCOL gop;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;

    gop_under_test(UINT32 width, UINT32 height, UINT32 format, EFI_PIXEL_BITMASK masks, UINT32 stride, UINT64 base)
    {
        // The clearing has to come before the assignments below. It zeroes the protocol's function
        // pointers and the mode fields that are not set here.
        std::memset(this, 0, sizeof(*this));
        info.HorizontalResolution = width;
        info.VerticalResolution = height;
        info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
        info.PixelInformation = masks;
        info.PixelsPerScanLine = stride;
        mode.MaxMode = 1;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        mode.FrameBufferBase = base;
        // The value matches none of the expected sizes, so a fill that copied it instead of
        // multiplying line length by height would fail the comparisons.
        mode.FrameBufferSize = 0x12345;  // never used
        gop.Mode = &mode;
    }
};

// The record as bytes: every byte the layout does not name stays zero.
std::vector<UINT8> expected_record(UINT16 width, UINT16 height, UINT16 depth, UINT32 base_low, UINT32 size,
                                   UINT16 line, const UINT8 colours[8], UINT32 caps, UINT32 base_high)
{
    std::vector<UINT8> r(64, 0);
    // Values are stored byte by byte, low byte first, because the 32-bit fields at 0x36 and 0x3a
    // are not aligned to four bytes. put16 drops anything above 16 bits, and put32 relies on it
    // for its two halves.
    auto put16 = [&](size_t at, UINT32 v) { r[at] = UINT8(v); r[at + 1] = UINT8(v >> 8); };
    auto put32 = [&](size_t at, UINT32 v) { put16(at, v & 0xffff); put16(at + 2, v >> 16); };
    r[0x0f] = 0x70;
    put16(0x12, width);
    put16(0x14, height);
    put16(0x16, depth);
    put32(0x18, base_low);
    put32(0x1c, size);
    put16(0x24, line);
    for (int i = 0; i < 8; i++)
        r[0x26 + i] = colours[i];
    r[0x32] = 1;
    put32(0x36, caps);
    put32(0x3a, base_high);
    return r;
}

std::vector<UINT8> filled(gop_under_test &g)
{
    // The buffer starts as zeros, as the expected record does, so a byte the fill leaves alone
    // compares equal, while a nonzero write outside the expected fields shows up as a difference.
    std::vector<UINT8> bytes(64, 0);
    fill_display_description(reinterpret_cast<display_description_record *>(bytes.data()), &g.gop);
    return bytes;
}

TEST(fill_display_description, bgr_1920x1080)
{
    gop_under_test g(1920, 1080, PixelBlueGreenRedReserved8BitPerColor, {0, 0, 0, 0}, 1920, 0x90000000ull);
    const UINT8 colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};  // size, position: red, green, blue, reserved
    EXPECT_EQ(filled(g), expected_record(1920, 1080, 32, 0x90000000u, 7680u * 1080, 7680, colours, 1, 0));
}

TEST(fill_display_description, rgb_positions_and_stride_wider_than_width)
{
    // The four overlapping masks must be ignored, since the format alone fixes the positions 0, 8,
    // 16 and 24. The line length follows the stride: 832 * 4 = 3328 bytes, not 800 * 4 = 3200.
    gop_under_test g(800, 600, PixelRedGreenBlueReserved8BitPerColor, {0xff, 0xff, 0xff, 0xff}, 832, 0x40000000ull);
    const UINT8 colours[8] = {8, 0, 8, 8, 8, 16, 8, 24};
    EXPECT_EQ(filled(g), expected_record(800, 600, 32, 0x40000000u, 832u * 4 * 600, 832 * 4, colours, 1, 0));
}

TEST(fill_display_description, framebuffer_above_4_gib_sets_capability_bit_1)
{
    // The base is split into low word 0x80001000 and high word 4. A nonzero high word adds bit 1
    // to the capabilities, turning 1 into 3.
    gop_under_test g(640, 480, PixelBlueGreenRedReserved8BitPerColor, {0, 0, 0, 0}, 640, 0x0000000480001000ull);
    const UINT8 colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    EXPECT_EQ(filled(g), expected_record(640, 480, 32, 0x80001000u, 2560u * 480, 2560, colours, 3, 4));
}

TEST(fill_display_description, bitmask_32_bit)
{
    gop_under_test g(1024, 768, PixelBitMask, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 1024, 0x10000000);
    const UINT8 colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    EXPECT_EQ(filled(g), expected_record(1024, 768, 32, 0x10000000u, 4096u * 768, 4096, colours, 1, 0));
}

TEST(fill_display_description, bitmask_565)
{
    // The sizes 5 + 6 + 5 make 16 bits, or 2 bytes a pixel, so a stride of 330 gives 660 bytes a
    // line. The empty reserved mask yields size 0 and position 0.
    gop_under_test g(320, 240, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 330, 0x10000000);
    const UINT8 colours[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    EXPECT_EQ(filled(g), expected_record(320, 240, 16, 0x10000000u, 660u * 240, 660, colours, 1, 0));
}

TEST(fill_display_description, bitmask_all_zero_gives_depth_and_size_zero)
{
    // A depth of zero makes the line length zero and with it the size; the resolution, base and
    // capabilities are still filled in.
    gop_under_test g(320, 240, PixelBitMask, {0, 0, 0, 0}, 320, 0x10000000);
    const UINT8 colours[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(filled(g), expected_record(320, 240, 0, 0x10000000u, 0, 0, colours, 1, 0));
}

TEST(fill_display_description, bitmask_depth_is_the_sum_of_sizes_not_the_span)
{
    // The record adds up the mask sizes, 8 + 0 + 8 = 16, so a line takes 100 * 2 = 200 bytes.
    // gop_mode_depth returns 24 for the same masks, so the two calculations cannot be merged
    // without changing one result.
    gop_under_test g(100, 10, PixelBitMask, {0x00ff0000, 0, 0x000000ff, 0}, 100, 0x10000000);
    const UINT8 colours[8] = {8, 16, 0, 0, 8, 0, 0, 0};
    EXPECT_EQ(filled(g), expected_record(100, 10, 16, 0x10000000u, 200u * 10, 200, colours, 1, 0));
    EXPECT_EQ(gop_mode_depth(PixelBitMask, 0x00ff0000, 0, 0x000000ff, 0), 24u);
}

TEST(fill_display_description, width_and_height_above_65535_kept_modulo_and_size_from_stored_height)
{
    // Height 65536 + 2 is stored as 2; the size is the 16-bit line length times 2.
    gop_under_test g(70000, 65538, PixelBlueGreenRedReserved8BitPerColor, {0, 0, 0, 0}, 5000, 0x10000000);
    const UINT8 colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    // The stored width is 70000 - 65536 = 4464. It plays no part in the size, which comes from the
    // stride of 5000 pixels.
    EXPECT_EQ(filled(g), expected_record(70000 & 0xffff, 2, 32, 0x10000000u, 20000u * 2, 20000, colours, 1, 0));
}

TEST(fill_display_description, line_length_kept_to_16_bits)
{
    // 20000 pixels of 4 bytes = 80000 bytes: the 16-bit field holds 80000 - 65536.
    gop_under_test g(20000, 3, PixelRedGreenBlueReserved8BitPerColor, {0, 0, 0, 0}, 20000, 0x10000000);
    const UINT8 colours[8] = {8, 0, 8, 8, 8, 16, 8, 24};
    // The size is built from the stored line length: 14464 * 3 = 43392, not 80000 * 3.
    EXPECT_EQ(filled(g), expected_record(20000, 3, 32, 0x10000000u, (80000u - 65536u) * 3, 80000u - 65536u, colours,
                                         1, 0));
}

struct display_table_test : fake_firmware_test {
    void SetUp() override
    {
        // The override replaces the base fixture's SetUp, so it has to call it explicitly before
        // resetting the fake GOP.
        fake_firmware_test::SetUp();
        fake_gop_reset();
    }
};

TEST_F(display_table_test, alloc_installs_a_zero_record_of_runtime_services_data)
{
    display_description_record *record = alloc_display_description_table();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(fake_config_table(display_description_table_guid), record);
    const UINT8 *bytes = reinterpret_cast<const UINT8 *>(record);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(bytes[i], 0) << i;
    std::vector<fake_allocation> live = fake_live_allocations();
    ASSERT_EQ(live.size(), 1u) << fake_describe_live();
    EXPECT_FALSE(live[0].pages);
    // Firmware keeps runtime services data reserved after boot services end, so the installed
    // pointer stays valid for the operating system.
    EXPECT_EQ(live[0].type, UINT32(EfiRuntimeServicesData));
    EXPECT_EQ(live[0].size, 64u);

    // Freeing has to undo both steps, removing the table entry as well as releasing the pool
    // block.
    free_display_description_table(record);
    EXPECT_FALSE(fake_has_config_table(display_description_table_guid));
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(display_table_test, alloc_failure_gives_null_and_nothing_installed)
{
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_display_description_table(), nullptr);
    EXPECT_FALSE(fake_has_config_table(display_description_table_guid));
    // Allocation comes first, so when it fails no install may even be attempted.
    EXPECT_EQ(fake_calls("InstallConfigurationTable"), 0u);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(display_table_test, install_failure_frees_the_record)
{
    fake_fail_service("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(alloc_display_description_table(), nullptr);
    EXPECT_FALSE(fake_has_config_table(display_description_table_guid));
    EXPECT_EQ(fake_calls("FreePool"), 1u);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(display_table_test, free_of_null_makes_no_firmware_call)
{
    // The log length is compared with its earlier value rather than with zero, so calls logged
    // before this point do not matter.
    size_t before = fake_fw.call_log.size();
    free_display_description_table(nullptr);
    EXPECT_EQ(fake_fw.call_log.size(), before);
}

}  // namespace
