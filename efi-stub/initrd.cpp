/*
 * The initial RAM disk through LoadFile2 (initrd_via_load_file2).
 *
 * The provider is found by its device path: LocateDevicePath gives the handle whose path
 * covers ours and the remainder of our path, which is what LoadFile is asked for. A probe call
 * without a buffer gives the size; the pages are allocated below the limit and the second call
 * fills them. Only a missing provider (no handle for the path, or no LoadFile2 on it) means
 * "no initial RAM disk"; a RAM disk that exists but cannot be placed is a failure. The pages
 * are released with the size they were allocated for, and a second call that reports more
 * bytes than the probe did is refused, since those bytes would not be in the pages.
 */
#include "efi-stub/initrd.h"

#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/memory.h"       /* alloc_under_limit, release_pages */
#include "efi-stub/stub_globals.h" /* boot_services */

#include <stdint.h> /* uintptr_t */

const initrd_device_path initrd_media_device_path = {
    {0x04, 0x03, {20, 0}}, /* media device path, vendor-defined, 20 bytes */
    TARVO_EFI_INITRD_MEDIA_GUID,
    {0x7f, 0xff, {4, 0}},  /* end of the entire device path */
};

EFI_STATUS initrd_via_load_file2(UINT32 *address_out, UINT32 *size_out, UINT32 limit)
{
    if (address_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;

    /* The firmware only reads the path; the pointer moves to the part its handle leaves. */
    EFI_DEVICE_PATH_PROTOCOL *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status == EFI_SUCCESS) {
        EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
        status = boot_services()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                                 reinterpret_cast<void **>(&load_file));
        if (status == EFI_SUCCESS) {
            UINTN size = 0;
            status = load_file->LoadFile(load_file, path, 0, &size, nullptr);
            if (status != EFI_BUFFER_TOO_SMALL || size == 0)
                return EFI_LOAD_ERROR;

            const UINT32 allocated_size = size;
            UINT32 address = 0;
            status = alloc_under_limit(allocated_size, &address, limit);
            if (status != EFI_SUCCESS)
                return status;

            status = load_file->LoadFile(load_file, path, 0, &size,
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(address)));
            if (status != EFI_SUCCESS || size > allocated_size) {
                release_pages(allocated_size, address);
                return EFI_LOAD_ERROR;
            }
            *address_out = address;
            *size_out = size;
            stub_log("\x01" "6" "Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path\n");
            return EFI_SUCCESS;
        }
    }
    if (status == EFI_NOT_FOUND) {
        *address_out = 0;
        *size_out = 0;
        return EFI_SUCCESS;
    }
    return status;
}
