/*
 * Graphics: the "video=efifb:" option, the choice of one graphics output protocol (GOP) among
 * the firmware's graphics handles, the choice of its mode (by number, by resolution with an
 * optional pixel format or depth, the largest, or a listing of every mode followed by a key
 * wait), and the fill of the display description record from the mode that ends up current.
 * Nothing here stops the boot: a mode that cannot be found or set leaves the current one.
 */
#include "efi-stub/video.h"

#include <string.h> /* strlen, strncmp */

#include "efi-stub/console.h"       /* stub_log, console_write_utf8 */
#include "efi-stub/display_table.h" /* fill_display_description, gop_mode_depth */
#include "efi-stub/options.h"       /* text_to_u64 */
#include "efi-stub/stub_globals.h"

namespace {

/* ---- the option text ------------------------------------------------------------------- */

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_item(char c) { return c == '\0' || c == ','; }

/* Tries the item at p; on success stores it into video_option and returns where it ends (its
   ',' or the final NUL), else returns null and video_option is left as it was. */
const char *parse_video_item(const char *p)
{
    const char *end = nullptr;
    if (begins_with(p, "mode=")) {
        UINT64 number = text_to_u64(p + 5, &end, 0);
        if (ends_item(*end)) {
            video_option.kind = video_mode_number;
            video_option.mode_or_width = static_cast<UINT32>(number);
            return end;
        }
        return nullptr; /* not a resolution either: it does not begin with a digit */
    }
    if (is_decimal_digit(*p)) {
        UINT64 width = text_to_u64(p, &end, 10);
        if (end[0] != 'x' || !is_decimal_digit(end[1]))
            return nullptr;
        UINT64 height = text_to_u64(end + 1, &end, 10);
        INT32 pixel_format = -1;
        UINT8 depth = 0;
        if (*end == '-') {
            if (begins_with(end + 1, "rgb")) {
                pixel_format = PixelRedGreenBlueReserved8BitPerColor;
                end += 4;
            } else if (begins_with(end + 1, "bgr")) {
                pixel_format = PixelBlueGreenRedReserved8BitPerColor;
                end += 4;
            } else if (is_decimal_digit(end[1])) {
                depth = static_cast<UINT8>(text_to_u64(end + 1, &end, 10));
            } else {
                return nullptr;
            }
        }
        if (!ends_item(*end))
            return nullptr;
        video_option.kind = video_resolution;
        video_option.mode_or_width = static_cast<UINT32>(width);
        video_option.height = static_cast<UINT32>(height);
        video_option.pixel_format = pixel_format;
        video_option.depth = depth;
        return end;
    }
    if (begins_with(p, "auto") && ends_item(p[4])) {
        video_option.kind = video_auto;
        return p + 4;
    }
    if (begins_with(p, "list") && ends_item(p[4])) {
        video_option.kind = video_list;
        return p + 4;
    }
    return nullptr;
}

/* ---- modes ----------------------------------------------------------------------------- */

/* What the mode choice reads of one mode. */
struct mode_facts {
    UINT32 width;
    UINT32 height;
    INT32 pixel_format;
    UINT32 depth;
};

void facts_from_info(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, mode_facts *facts)
{
    const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
    facts->width = info->HorizontalResolution;
    facts->height = info->VerticalResolution;
    facts->pixel_format = static_cast<INT32>(info->PixelFormat);
    facts->depth = gop_mode_depth(info->PixelFormat, masks.RedMask, masks.GreenMask, masks.BlueMask,
                                  masks.ReservedMask);
}

/* QueryMode of one mode; its information record goes back to the pool once read. */
bool query_mode_facts(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 mode, mode_facts *facts)
{
    UINTN info_size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (gop->QueryMode(gop, mode, &info_size, &info) != EFI_SUCCESS || info == nullptr)
        return false;
    facts_from_info(info, facts);
    boot_services()->FreePool(info);
    return true;
}

/* PixelBltOnly and every larger format (read as a signed number) have no framebuffer. */
bool usable(INT32 pixel_format) { return pixel_format <= INT32(PixelBitMask); }

bool matches_request(const mode_facts &m)
{
    return m.width == video_option.mode_or_width && m.height == video_option.height &&
           (video_option.pixel_format == -1 || video_option.pixel_format == m.pixel_format) &&
           (video_option.depth == 0 || video_option.depth == m.depth);
}

UINT32 choose_mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 current = gop->Mode->Mode;
    UINT32 wanted = video_option.mode_or_width;
    if (wanted == current)
        return current;
    if (wanted >= gop->Mode->MaxMode) {
        stub_log("\x01" "3" "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts facts;
    if (!query_mode_facts(gop, wanted, &facts)) {
        stub_log("\x01" "3" "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable(facts.pixel_format)) {
        stub_log("\x01" "3" "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

UINT32 choose_mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 current = gop->Mode->Mode;
    mode_facts facts;
    facts_from_info(gop->Mode->Info, &facts);
    if (matches_request(facts))
        return current;
    UINT32 max_mode = gop->Mode->MaxMode;
    for (UINT32 mode = 0; mode < max_mode; mode++) {
        if (mode == current || !query_mode_facts(gop, mode, &facts) || !usable(facts.pixel_format))
            continue;
        if (matches_request(facts))
            return mode;
    }
    stub_log("\x01" "3" "ERROR: Couldn't find requested mode\n");
    return current;
}

UINT32 choose_largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 best = gop->Mode->Mode;
    mode_facts facts;
    facts_from_info(gop->Mode->Info, &facts);
    UINT32 best_area = facts.width * facts.height;
    UINT32 best_depth = facts.depth;
    UINT32 max_mode = gop->Mode->MaxMode;
    for (UINT32 mode = 0; mode < max_mode; mode++) {
        if (mode == gop->Mode->Mode || !query_mode_facts(gop, mode, &facts) || !usable(facts.pixel_format))
            continue;
        UINT32 area = facts.width * facts.height;
        if (area > best_area || (area == best_area && facts.depth > best_depth)) {
            best = mode;
            best_area = area;
            best_depth = facts.depth;
        }
    }
    return best;
}

/* How the mode list names a pixel format; formats above PixelBltOnly read "xxx". */
struct format_label {
    char name[4];
    char unusable_mark;
    bool shows_depth;
};
constexpr format_label format_labels[] = {
    {"rgb", ' ', false}, /* PixelRedGreenBlueReserved8BitPerColor */
    {"bgr", ' ', false}, /* PixelBlueGreenRedReserved8BitPerColor */
    {"", ' ', true},     /* PixelBitMask */
    {"blt", '-', false}, /* PixelBltOnly */
};
static_assert(sizeof(format_labels) / sizeof(format_labels[0]) == PixelFormatMax, "one label per format");
constexpr format_label unknown_format_label = {"xxx", ' ', false};

constexpr UINT32 key_wait_us = 10000000;

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    UINT32 max_mode = gop->Mode->MaxMode;
    UINT32 current = gop->Mode->Mode;
    stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (UINT32 mode = 0; mode < max_mode; mode++) {
        mode_facts facts;
        if (!query_mode_facts(gop, mode, &facts))
            continue;
        const format_label *label = &unknown_format_label;
        char unusable_mark = facts.pixel_format > INT32(PixelBitMask) ? '-' : ' ';
        if (facts.pixel_format >= 0 && facts.pixel_format < INT32(PixelFormatMax)) {
            label = &format_labels[facts.pixel_format];
            unusable_mark = label->unusable_mark;
        }
        UINT32 depth_shown = label->shows_depth ? facts.depth : 0;
        stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ', unusable_mark,
                 facts.width, facts.height, label->name, depth_shown);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    /* Only that a key came (or the time ran out) matters, not which key. */
    EFI_INPUT_KEY key = {0, 0};
    EFI_STATUS status = await_keystroke_or_timeout(key_wait_us, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log("\x01" "3" "ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(key_wait_us);
    }
}

UINT32 choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    switch (video_option.kind) {
    case video_mode_number:
        return choose_mode_by_number(gop);
    case video_resolution:
        return choose_mode_by_resolution(gop);
    case video_auto:
        return choose_largest_mode(gop);
    case video_list:
        list_modes(gop);
        return gop->Mode->Mode;
    default:
        return gop->Mode->Mode;
    }
}

/* ---- the protocol ---------------------------------------------------------------------- */

/* The GOP of a handle when its current mode has a framebuffer, else null. */
EFI_GRAPHICS_OUTPUT_PROTOCOL *usable_gop_of(EFI_HANDLE handle, const EFI_GUID *gop_guid)
{
    void *protocol = nullptr;
    if (boot_services()->HandleProtocol(handle, gop_guid, &protocol) != EFI_SUCCESS || protocol == nullptr)
        return nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(protocol);
    if (gop->Mode == nullptr || gop->Mode->Info == nullptr)
        return nullptr;
    if (!usable(static_cast<INT32>(gop->Mode->Info->PixelFormat)))
        return nullptr;
    return gop;
}

/* The GOP on the console-out device, else the first usable one, else null. */
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_gop(const EFI_HANDLE *handles, UINTN count, const EFI_GUID *gop_guid)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = usable_gop_of(handles[i], gop_guid);
        if (gop == nullptr)
            continue;
        void *console_out = nullptr;
        if (boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) == EFI_SUCCESS)
            return gop;
        if (first == nullptr)
            first = gop;
    }
    return first;
}

} // namespace

int begins_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

void parse_video_option(const char *text)
{
    const char *p = text;
    while (*p != '\0') {
        const char *end = parse_video_item(p);
        if (end == nullptr) {
            /* A bad item is skipped with its ','. */
            while (*p != '\0' && *p != ',')
                p++;
            end = p;
        }
        p = *end == ',' ? end + 1 : end;
    }
}

EFI_STATUS await_keystroke_or_timeout(UINT32 timeout_us, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = system_table->ConIn;
    if (con_in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    status = boot_services()->SetTimer(timer, TimerRelative, UINT64(timeout_us) * 10);
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index = 0;
        status = boot_services()->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    boot_services()->CloseEvent(timer);
    return status;
}

EFI_STATUS configure_framebuffer(display_description_record *record, const EFI_GUID *gop_guid,
                                 UINTN handle_buffer_size)
{
    void *memory = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, handle_buffer_size, &memory);
    if (status != EFI_SUCCESS)
        return status;
    if (memory == nullptr)
        return EFI_OUT_OF_RESOURCES;
    UINTN size = handle_buffer_size;
    status = boot_services()->LocateHandle(ByProtocol, gop_guid, nullptr, &size, static_cast<EFI_HANDLE *>(memory));
    if (status != EFI_SUCCESS) {
        boot_services()->FreePool(memory);
        return status;
    }
    /* Only handles that were written and that fit the buffer are looked at. */
    UINTN count = (size < handle_buffer_size ? size : handle_buffer_size) / sizeof(EFI_HANDLE);

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_gop(static_cast<EFI_HANDLE *>(memory), count, gop_guid);
    if (gop == nullptr) {
        boot_services()->FreePool(memory);
        return EFI_NOT_FOUND;
    }

    UINT32 target = choose_mode(gop);
    if (target != gop->Mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
        stub_log("\x01" "3" "ERROR: Failed to set requested mode\n");

    /* A protocol that has lost its mode information cannot describe a framebuffer. */
    if (gop->Mode == nullptr || gop->Mode->Info == nullptr) {
        boot_services()->FreePool(memory);
        return EFI_NOT_FOUND;
    }
    fill_display_description(record, gop);
    boot_services()->FreePool(memory);
    return EFI_SUCCESS;
}
