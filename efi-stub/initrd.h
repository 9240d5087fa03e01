/*
 * The initial RAM disk, loaded through the EFI_LOAD_FILE2_PROTOCOL that the boot environment
 * installs on the system's vendor media device path.
 */
#ifndef TARVO_EFI_STUB_INITRD_H
#define TARVO_EFI_STUB_INITRD_H

#include "efi-stub/efi_types.h"

/* A vendor media node with TARVO_EFI_INITRD_MEDIA_GUID, then the end of the entire path. */
struct initrd_device_path {
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_GUID vendor_guid;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24, "initrd device path size");
static_assert(offsetof(initrd_device_path, vendor_guid) == 4, "vendor GUID offset");
static_assert(offsetof(initrd_device_path, end) == 20, "end node offset");

extern const initrd_device_path initrd_media_device_path;

/* EFI_SUCCESS with the RAM disk's pages (below limit) and size, or with 0 and 0 when no
   provider is installed; EFI_INVALID_PARAMETER for a NULL output; EFI_LOAD_ERROR when
   LoadFile fails or misbehaves; else the failing lookup's or allocation's status. The outputs
   are written only on success. */
EFI_STATUS initrd_via_load_file2(UINT32 *address_out, UINT32 *size_out, UINT32 limit);

#endif /* TARVO_EFI_STUB_INITRD_H */
