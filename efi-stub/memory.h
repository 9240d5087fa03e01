/*
 * Memory services of the EFI stub: memory-map snapshots with spare room, whole-page allocation
 * below a limit, page release by byte size, and first-fit placement at or above an address.
 */
#ifndef TARVO_EFI_STUB_MEMORY_H
#define TARVO_EFI_STUB_MEMORY_H

#include "efi-stub/efi_types.h"

struct memory_map_request {
    EFI_MEMORY_DESCRIPTOR **map_buffer;
    UINTN *map_size;
    UINTN *descriptor_size;
    UINT32 *descriptor_version; /* may be null */
    UINTN *map_key;             /* may be null */
    UINTN *buffer_size;
};

EFI_STATUS snapshot_memory_map(const memory_map_request *request);
EFI_STATUS alloc_under_limit(UINT32 size, UINT32 *address, UINT32 limit);
void release_pages(UINT32 size, UINT32 address);
EFI_STATUS first_fit_pages_from(UINT32 size, UINT32 alignment, UINT32 *address, UINT32 minimum);
EFI_STATUS copy_image_to_free_pages(UINT32 *image_address, UINT32 image_size, UINT32 alloc_size,
                                    UINT32 preferred_address, UINT32 alignment, UINT32 minimum);

#endif /* TARVO_EFI_STUB_MEMORY_H */
