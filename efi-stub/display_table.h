/*
 * The display description table: a 64-byte record that tells the kernel where the firmware's
 * framebuffer lies and how its pixels are laid out, handed over as a configuration table.
 * Allocation with installation, removal, the fill from a graphics output protocol's current
 * mode, and the two bit counts over pixel masks that the mode choice uses as well.
 */
#ifndef TARVO_EFI_STUB_DISPLAY_TABLE_H
#define TARVO_EFI_STUB_DISPLAY_TABLE_H

#include "efi-stub/efi_types.h"

/* Little-endian and byte-packed: several fields sit at offsets that are not a multiple of
   their width. Every byte not named here stays zero. */
struct __attribute__((packed)) display_description_record {
    UINT8 zero_00[15];
    UINT8 display_type;       /* 0x0f: 0x70 */
    UINT8 zero_10[2];
    UINT16 width;             /* 0x12: pixels, low 16 bits */
    UINT16 height;            /* 0x14: pixels, low 16 bits */
    UINT16 depth;             /* 0x16: bits per pixel */
    UINT32 base_low;          /* 0x18: framebuffer base, low word */
    UINT32 size;              /* 0x1c: line_length x height */
    UINT8 zero_20[4];
    UINT16 line_length;       /* 0x24: bytes per scan line */
    UINT8 red_size;           /* 0x26 */
    UINT8 red_pos;            /* 0x27 */
    UINT8 green_size;         /* 0x28 */
    UINT8 green_pos;          /* 0x29 */
    UINT8 blue_size;          /* 0x2a */
    UINT8 blue_pos;           /* 0x2b */
    UINT8 reserved_size;      /* 0x2c */
    UINT8 reserved_pos;       /* 0x2d */
    UINT8 zero_2e[4];
    UINT16 fixed_one;         /* 0x32: always 1 */
    UINT8 zero_34[2];
    UINT32 capabilities;      /* 0x36: bit 0 always, bit 1 when the base needs 64 bits */
    UINT32 base_high;         /* 0x3a: framebuffer base, high word */
    UINT8 zero_3e[2];
};
static_assert(sizeof(display_description_record) == 64, "display description record size");
static_assert(offsetof(display_description_record, display_type) == 0x0f, "display type offset");
static_assert(offsetof(display_description_record, width) == 0x12, "width offset");
static_assert(offsetof(display_description_record, height) == 0x14, "height offset");
static_assert(offsetof(display_description_record, depth) == 0x16, "depth offset");
static_assert(offsetof(display_description_record, base_low) == 0x18, "base low offset");
static_assert(offsetof(display_description_record, size) == 0x1c, "size offset");
static_assert(offsetof(display_description_record, line_length) == 0x24, "line length offset");
static_assert(offsetof(display_description_record, red_size) == 0x26, "red size offset");
static_assert(offsetof(display_description_record, reserved_pos) == 0x2d, "reserved position offset");
static_assert(offsetof(display_description_record, fixed_one) == 0x32, "fixed_one offset");
static_assert(offsetof(display_description_record, capabilities) == 0x36, "capabilities offset");
static_assert(offsetof(display_description_record, base_high) == 0x3a, "base high offset");
static_assert(alignof(display_description_record) == 1, "display description record is packed");

constexpr UINT8 display_type_firmware_framebuffer = 0x70;
constexpr UINT32 display_capability_present = 0x1;
constexpr UINT32 display_capability_base_above_4g = 0x2;

/* Allocates (EfiRuntimeServicesData), zero-fills and installs the record; null on failure. */
display_description_record *alloc_display_description_table();
/* Removes the table and frees the record; null does nothing. */
void free_display_description_table(display_description_record *record);
/* Writes every named field from the current mode of gop. */
void fill_display_description(display_description_record *record, EFI_GRAPHICS_OUTPUT_PROTOCOL *gop);
/* Bits per pixel of a mode: 32 for every format but PixelBitMask, else the span of its masks. */
UINT32 gop_mode_depth(UINT32 pixel_format, UINT32 red_mask, UINT32 green_mask, UINT32 blue_mask,
                      UINT32 reserved_mask);
/* Position of the lowest set bit and the span up to the highest one; 0 and 0 for mask 0. */
void mask_to_pos_size(UINT32 mask, UINT8 *position, UINT8 *size);

#endif /* TARVO_EFI_STUB_DISPLAY_TABLE_H */
