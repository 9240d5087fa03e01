// Graphics output protocols of the fake firmware (see fake_gop.h).
#include "tests/efi-stub/fake_gop.h"

#include <deque>

#include "tests/efi-stub/fake_firmware.h"

namespace {

// Keeps one record per fake display and serves QueryMode and SetMode from its mode list.
// fake_add_gop fills the record, loads the current mode and puts the protocol on a new handle;
// both members then cast This back to the record, which needs the protocol to stay its first
// member. SetMode changes the current-mode data through load_mode, while QueryMode only reads the
// list. The records sit in a deque because adding another at the end does not move those already
// there, and mode.Info, protocol.Mode and the callers hold pointers into them.
std::deque<fake_gop> gops;

// Copies one entry of the list into the mode and info that the protocol shows. The number is not
// checked here: gop_set_mode tests it first, and the current mode given to fake_add_gop must be a
// valid index.
void load_mode(fake_gop *gop, UINT32 number)
{
    const fake_gop_mode &m = gop->modes[number];
    gop->mode.Mode = number;
    gop->info.Version = 0;
    gop->info.HorizontalResolution = m.width;
    gop->info.VerticalResolution = m.height;
    gop->info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
    gop->info.PixelInformation = m.masks;
    gop->info.PixelsPerScanLine = m.pixels_per_scan_line;
    // Four bytes per pixel, counted over the whole scan line and not the visible width: 832 pixels
    // per line and 600 lines give 1996800 bytes, even if only 800 are visible.
    gop->mode.FrameBufferSize = m.pixels_per_scan_line * m.height * 4;
}

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info)
{
    if (EFI_STATUS s = fake_enter("GOP.QueryMode"))
        return s;
    fake_gop *gop = reinterpret_cast<fake_gop *>(This);
    if (ModeNumber >= gop->modes.size())
        return EFI_INVALID_PARAMETER;
    const fake_gop_mode &m = gop->modes[ModeNumber];
    if (m.query_fails)
        return EFI_DEVICE_ERROR;
    void *memory = nullptr;
    // Allocated only after the checks above, so a refused query leaves nothing to free. The call
    // goes through the service table, so a fault armed for AllocatePool also makes QueryMode fail,
    // with both outputs unwritten.
    EFI_STATUS s = fake_fw.boot_services.AllocatePool(EfiBootServicesData,
                                                      sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &memory);
    if (s != EFI_SUCCESS)
        return s;
    auto *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(memory);
    info->Version = 0;
    info->HorizontalResolution = m.width;
    info->VerticalResolution = m.height;
    info->PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.pixel_format);
    info->PixelInformation = m.masks;
    info->PixelsPerScanLine = m.pixels_per_scan_line;
    *SizeOfInfo = sizeof(*info);
    *Info = info;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber)
{
    if (EFI_STATUS s = fake_enter("GOP.SetMode"))
        return s;
    fake_gop *gop = reinterpret_cast<fake_gop *>(This);
    // Recorded before the range check, so a refused mode number shows up too; a call that
    // fake_enter failed does not.
    gop->set_mode_calls.push_back(ModeNumber);
    // An unknown mode is EFI_UNSUPPORTED here but EFI_INVALID_PARAMETER in QueryMode. The current
    // mode stays as it was.
    if (ModeNumber >= gop->modes.size())
        return EFI_UNSUPPORTED;
    load_mode(gop, ModeNumber);
    return EFI_SUCCESS;
}

int console_out_marker;  // the interface of the console-out device GUID: never read

}  // namespace

// Destroys the records, so pointers returned by fake_add_gop must not be used afterwards.
void fake_gop_reset() { gops.clear(); }

fake_gop *fake_add_gop(const std::vector<fake_gop_mode> &modes, UINT32 current, bool console_out,
                       UINT64 framebuffer_base)
{
    gops.emplace_back();
    fake_gop *gop = &gops.back();
    gop->protocol.QueryMode = gop_query_mode;
    gop->protocol.SetMode = gop_set_mode;
    gop->protocol.Blt = nullptr;
    gop->protocol.Mode = &gop->mode;
    gop->modes = modes;
    gop->mode.MaxMode = static_cast<UINT32>(modes.size());
    gop->mode.Info = &gop->info;
    gop->mode.SizeOfInfo = sizeof(gop->info);
    gop->mode.FrameBufferBase = framebuffer_base;
    // Must follow the copy of the modes, since load_mode reads the entry from the record's own
    // list.
    load_mode(gop, current);
    gop->handle = fake_new_handle();
    fake_add_protocol(gop->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop->protocol);
    if (console_out)
        fake_add_protocol(gop->handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_marker);
    return gop;
}

fake_gop_mode fake_rgb_mode(UINT32 width, UINT32 height)
{
    // The masks stay zero because they carry meaning only for PixelBitMask. The scan line equals
    // the width; a test that wants padding changes pixels_per_scan_line in the returned mode.
    return {width, height, PixelRedGreenBlueReserved8BitPerColor, {0, 0, 0, 0}, width, false};
}

fake_gop_mode fake_bgr_mode(UINT32 width, UINT32 height)
{
    return {width, height, PixelBlueGreenRedReserved8BitPerColor, {0, 0, 0, 0}, width, false};
}

fake_gop_mode fake_bitmask_mode(UINT32 width, UINT32 height, UINT32 red, UINT32 green, UINT32 blue,
                                UINT32 reserved)
{
    return {width, height, PixelBitMask, {red, green, blue, reserved}, width, false};
}

fake_gop_mode fake_blt_mode(UINT32 width, UINT32 height)
{
    return {width, height, PixelBltOnly, {0, 0, 0, 0}, width, false};
}
