/*
 * The option file loader (load_option_files).
 *
 * The load options are searched as UTF-16 text for the option word; each occurrence is
 * followed by a file name (leading slashes skipped, '/' stored as '\', ended by NUL, space or
 * line feed, at most 255 units), and the text consumed is not searched again. Every file named
 * is read from the root of the volume the image was loaded from and appended to one page
 * buffer, which is replaced by a larger one (the bytes so far copied over) whenever a file needs
 * more pages. On every failure the files loaded so far are released and the handles closed.
 *
 * Sizes are 32-bit: a file of 4 GiB or more, or files whose pages together would not fit below
 * 4 GiB, are refused as an allocation failure before anything is asked of the firmware. A Read
 * that reports success with no bytes, or with more bytes than it was asked for, ends the load as
 * a read failure: the first would repeat without end, the second would move the position past
 * the buffer.
 */
#include "efi-stub/files.h"

#include <stdint.h> /* uintptr_t */
#include <string.h> /* memcmp, memcpy */

#include "efi-stub/cmdline.h"      /* load_options_hook */
#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/memory.h"       /* alloc_under_limit, release_pages */
#include "efi-stub/stub_globals.h" /* boot_services */

namespace {

constexpr UINT32 max_name_units = 255;
/* The highest byte count whose whole pages still lie in the 32-bit address space. */
constexpr UINT64 max_buffer_bytes = 0xfffff000;

constexpr CHAR16 backslash = 0x5c;
constexpr CHAR16 slash = 0x2f;
constexpr CHAR16 space = 0x20;
constexpr CHAR16 line_feed = 0x0a;

/* The loader's open handles and its buffer, released together on a failure. */
struct loader_state {
    EFI_FILE_PROTOCOL *root;
    EFI_FILE_PROTOCOL *file;
    UINT32 buffer;
    UINT32 total;
};

UINT64 whole_pages(UINT64 bytes)
{
    return (bytes + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT;
}

void *address_to_pointer(UINT32 address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

/* Closes the open file and the root, and releases release_size bytes of the buffer. */
void abandon(loader_state &state, UINT32 release_size)
{
    if (state.file != nullptr)
        state.file->Close(state.file);
    if (state.root != nullptr)
        state.root->Close(state.root);
    release_pages(release_size, state.buffer);
}

/* The first position k at which the option occurs with at least one unit after it, or r. */
UINT32 find_option(const CHAR16 *text, UINT32 r, const CHAR16 *option, INT32 option_bytes, UINT32 n)
{
    for (UINT32 k = 0; k + n < r; k++)
        if (memcmp(text + k, option, static_cast<size_t>(option_bytes)) == 0)
            return k;
    return r;
}

/* Copies the name that starts at text[i] into name (NUL-terminated); returns the number of
   units consumed from the start of text. */
UINT32 take_name(const CHAR16 *text, UINT32 r, UINT32 i, CHAR16 *name)
{
    while (i < r && (text[i] == backslash || text[i] == slash))
        i++;
    UINT32 copied = 0;
    while (copied < max_name_units && i < r) {
        const CHAR16 c = text[i++];
        if (c == 0 || c == space || c == line_feed)
            break;
        name[copied++] = c == slash ? backslash : c;
    }
    name[copied] = 0;
    return i;
}

EFI_STATUS open_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(loaded_image->DeviceHandle,
                                                        &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                        reinterpret_cast<void **>(&volume));
    if (EFI_ERROR(status)) {
        stub_log("\x01" "3" "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = volume->OpenVolume(volume, root);
    if (EFI_ERROR(status)) {
        *root = nullptr;
        stub_log("\x01" "3" "ERROR: Failed to open volume\n");
    }
    return status;
}

/* A buffer for new_total bytes with the state's total bytes copied into it. */
EFI_STATUS grow_buffer(loader_state &state, UINT32 new_total, UINT32 soft_limit, UINT32 hard_limit)
{
    UINT32 address = 0;
    EFI_STATUS status;
    if (soft_limit < hard_limit) {
        status = alloc_under_limit(new_total, &address, soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = alloc_under_limit(new_total, &address, hard_limit);
    } else {
        status = alloc_under_limit(new_total, &address, hard_limit);
    }
    if (EFI_ERROR(status))
        return status;
    if (state.total != 0) {
        memcpy(address_to_pointer(address), address_to_pointer(state.buffer), state.total);
        release_pages(state.total, state.buffer);
    }
    state.buffer = address;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option, INT32 option_bytes,
                             UINT32 soft_limit, UINT32 hard_limit, UINT32 *address_out, UINT32 *size_out)
{
    if (address_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;

    void *options = loaded_image->LoadOptions;
    UINT32 options_size = loaded_image->LoadOptionsSize;
    load_options_hook(&options, &options_size);

    const CHAR16 *p = static_cast<const CHAR16 *>(options);
    UINT32 r = p != nullptr ? options_size >> 1 : 0;
    const UINT32 n = static_cast<UINT32>(option_bytes / 2);

    loader_state state = {nullptr, nullptr, 0, 0};
    file_info_record info;

    for (;;) {
        const UINT32 k = find_option(p, r, option, option_bytes, n);
        if (k == r)
            break;
        const UINT32 consumed = take_name(p, r, k + n, info.FileName);
        p += consumed;
        r -= consumed;

        EFI_STATUS status;
        if (state.root == nullptr) {
            status = open_volume(loaded_image, &state.root);
            if (EFI_ERROR(status))
                return status;
        }

        status = state.root->Open(state.root, &state.file, info.FileName, EFI_FILE_MODE_READ, 0);
        if (EFI_ERROR(status)) {
            state.file = nullptr;
            stub_log("\x01" "3" "ERROR: Failed to open file: %ls\n", info.FileName);
            abandon(state, state.total);
            return status;
        }

        UINTN info_size = sizeof info;
        status = state.file->GetInfo(state.file, &EFI_FILE_INFO_ID, &info_size, &info);
        if (EFI_ERROR(status)) {
            stub_log("\x01" "3" "ERROR: Failed to get file info\n");
            abandon(state, state.total);
            return status;
        }
        if ((info.FileSize >> 32) != 0 ||
            static_cast<UINT64>(state.total) + static_cast<UINT32>(info.FileSize) > max_buffer_bytes) {
            stub_log("\x01" "3" "ERROR: Failed to allocate memory for files\n");
            abandon(state, state.total);
            return EFI_OUT_OF_RESOURCES;
        }
        const UINT32 file_size = static_cast<UINT32>(info.FileSize);
        const UINT32 new_total = state.total + file_size;

        if (whole_pages(new_total) > whole_pages(state.total)) {
            status = grow_buffer(state, new_total, soft_limit, hard_limit);
            if (EFI_ERROR(status)) {
                stub_log("\x01" "3" "ERROR: Failed to allocate memory for files\n");
                abandon(state, state.total);
                return status;
            }
        }

        UINT32 remaining = file_size;
        UINT8 *position = static_cast<UINT8 *>(address_to_pointer(state.buffer + state.total));
        while (remaining > 0) {
            UINTN count = remaining;
            status = state.file->Read(state.file, &count, position);
            if (!EFI_ERROR(status) && (count == 0 || count > remaining))
                status = EFI_LOAD_ERROR; /* the file ended early, or the count is not believable */
            if (EFI_ERROR(status)) {
                stub_log("\x01" "3" "ERROR: Failed to read file\n");
                abandon(state, new_total);
                return status;
            }
            position += count;
            remaining -= count;
        }

        state.file->Close(state.file);
        state.file = nullptr;
        state.total = new_total;
    }

    *address_out = state.buffer;
    *size_out = state.total;
    if (state.root != nullptr)
        state.root->Close(state.root);
    return EFI_SUCCESS;
}
