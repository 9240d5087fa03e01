// Graphics output protocols for the fake firmware: each fake GOP sits on a handle of its own,
// has a list of modes (any pixel format, masks, scan-line length; QueryMode of a mode can be
// made to fail), a current mode whose information Mode->Info shows, and records every SetMode.
// A GOP can also sit on a handle that carries the console-out device GUID.
//
// Members count and log their calls as "GOP.QueryMode" and "GOP.SetMode" (fake_enter), so that
// fake_fail_service can fail them. QueryMode hands out its information record from the pool
// through the fake's AllocatePool, as firmware does; the caller must FreePool it.
#ifndef TARVO_TESTS_EFI_STUB_FAKE_GOP_H
#define TARVO_TESTS_EFI_STUB_FAKE_GOP_H

#include <vector>

#include "efi-stub/efi_types.h"

struct fake_gop_mode {
    UINT32 width;
    UINT32 height;
    UINT32 pixel_format;
    EFI_PIXEL_BITMASK masks;
    UINT32 pixels_per_scan_line;
    bool query_fails;  // QueryMode of this mode answers EFI_DEVICE_ERROR
};

struct fake_gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: This is the record
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;  // the current mode's, what mode.Info names
    std::vector<fake_gop_mode> modes;
    std::vector<UINT32> set_mode_calls;
    EFI_HANDLE handle;
};

// Clears every fake GOP (call in SetUp after fake_reset).
void fake_gop_reset();
// A GOP on a new handle with these modes and this current mode; console_out adds the
// console-out device GUID to the handle. The framebuffer lies at framebuffer_base whatever the
// mode, with the size pixels_per_scan_line x height x 4.
fake_gop *fake_add_gop(const std::vector<fake_gop_mode> &modes, UINT32 current, bool console_out = false,
                       UINT64 framebuffer_base = 0x80000000ull);

// Handy modes.
fake_gop_mode fake_rgb_mode(UINT32 width, UINT32 height);
fake_gop_mode fake_bgr_mode(UINT32 width, UINT32 height);
fake_gop_mode fake_bitmask_mode(UINT32 width, UINT32 height, UINT32 red, UINT32 green, UINT32 blue,
                                UINT32 reserved);
fake_gop_mode fake_blt_mode(UINT32 width, UINT32 height);

#endif  // TARVO_TESTS_EFI_STUB_FAKE_GOP_H
