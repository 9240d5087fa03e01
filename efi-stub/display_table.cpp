/*
 * The display description table: its allocation and installation before the graphics step,
 * its removal on the failure paths of the boot, the fill from the chosen graphics output
 * protocol's current mode, and the bit counts over the pixel masks of a PixelBitMask mode.
 */
#include "efi-stub/display_table.h"

#include <string.h> /* memset */

#include "efi-stub/stub_globals.h"

namespace {

/* Index of the lowest and of the highest set bit of a mask that is not 0. */
UINT32 lowest_set_bit(UINT32 mask)
{
    UINT32 index = 0;
    while ((mask & 1) == 0) {
        mask >>= 1;
        index++;
    }
    return index;
}

UINT32 highest_set_bit(UINT32 mask)
{
    UINT32 index = 31;
    while ((mask & 0x80000000u) == 0) {
        mask <<= 1;
        index--;
    }
    return index;
}

} // namespace

UINT32 gop_mode_depth(UINT32 pixel_format, UINT32 red_mask, UINT32 green_mask, UINT32 blue_mask,
                      UINT32 reserved_mask)
{
    if (pixel_format != PixelBitMask)
        return 32;
    UINT32 all = red_mask | green_mask | blue_mask | reserved_mask;
    if (all == 0)
        return 0;
    return highest_set_bit(all) + 1 - lowest_set_bit(all);
}

void mask_to_pos_size(UINT32 mask, UINT8 *position, UINT8 *size)
{
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    UINT32 low = lowest_set_bit(mask);
    *position = static_cast<UINT8>(low);
    *size = static_cast<UINT8>(highest_set_bit(mask) + 1 - low);
}

void fill_display_description(display_description_record *record, EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;

    record->display_type = display_type_firmware_framebuffer;
    record->width = static_cast<UINT16>(info->HorizontalResolution);
    record->height = static_cast<UINT16>(info->VerticalResolution);

    UINT32 base_high = static_cast<UINT32>(mode->FrameBufferBase >> 32);
    UINT32 capabilities = 0;
    record->base_high = base_high;
    record->base_low = static_cast<UINT32>(mode->FrameBufferBase);
    if (base_high != 0)
        capabilities |= display_capability_base_above_4g;
    record->fixed_one = 1;

    UINT32 depth;
    UINT32 line_length;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
        UINT8 pos, size;
        mask_to_pos_size(masks.RedMask, &pos, &size);
        record->red_pos = pos;
        record->red_size = size;
        mask_to_pos_size(masks.GreenMask, &pos, &size);
        record->green_pos = pos;
        record->green_size = size;
        mask_to_pos_size(masks.BlueMask, &pos, &size);
        record->blue_pos = pos;
        record->blue_size = size;
        mask_to_pos_size(masks.ReservedMask, &pos, &size);
        record->reserved_pos = pos;
        record->reserved_size = size;
        /* The sum of the sizes: gaps between the masks are not counted here. */
        depth = UINT32(record->red_size) + record->green_size + record->blue_size + record->reserved_size;
        line_length = (info->PixelsPerScanLine * depth) >> 3;
    } else {
        depth = 32;
        line_length = info->PixelsPerScanLine * 4;
        record->red_size = 8;
        record->green_size = 8;
        record->blue_size = 8;
        record->reserved_size = 8;
        if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
            record->red_pos = 0;
            record->blue_pos = 16;
        } else {
            record->red_pos = 16;
            record->blue_pos = 0;
        }
        record->green_pos = 8;
        record->reserved_pos = 24;
    }
    record->line_length = static_cast<UINT16>(line_length);
    record->depth = static_cast<UINT16>(depth);
    /* From the stored 16-bit values: at most 0xffff x 0xffff, no wrap. */
    record->size = UINT32(record->line_length) * record->height;
    record->capabilities = capabilities | display_capability_present;
}

display_description_record *alloc_display_description_table()
{
    void *memory = nullptr;
    if (boot_services()->AllocatePool(EfiRuntimeServicesData, sizeof(display_description_record), &memory) !=
        EFI_SUCCESS)
        return nullptr;
    memset(memory, 0, sizeof(display_description_record));
    if (boot_services()->InstallConfigurationTable(&display_description_table_guid, memory) != EFI_SUCCESS) {
        boot_services()->FreePool(memory);
        return nullptr;
    }
    return static_cast<display_description_record *>(memory);
}

void free_display_description_table(display_description_record *record)
{
    if (record == nullptr)
        return;
    /* Removing a table that is installed cannot fail in a way that changes what follows. */
    boot_services()->InstallConfigurationTable(&display_description_table_guid, nullptr);
    boot_services()->FreePool(record);
}
