/*
 * The stub's memory services, all on the firmware's boot services: a snapshot of the memory
 * map into a pool buffer with room for at least eight more descriptors (so that it can be
 * refilled at the exit after the map has grown), whole pages below an address limit, release
 * of pages by byte size, and a first-fit search of free memory at or above an address.
 *
 * Addresses handed to the stub are 32-bit while the firmware's are 64-bit: free memory that
 * does not lie wholly below 4 GiB is never claimed, so no address or region is ever cut.
 * Descriptors are stepped through with the size the firmware reports, never a compiled-in one,
 * and without division (the image must not need the compiler's division helpers).
 */
#include "efi-stub/memory.h"

#include <string.h> /* memcpy */

#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/stub_globals.h" /* boot_services() */

namespace {

constexpr UINT32 page_bytes = 4096;
constexpr UINT64 page_mask = page_bytes - 1;
constexpr UINT64 four_gib = 0x100000000ull;

/* A first snapshot is read into 32 descriptors of 40 bytes; every regrowth adds 8. */
constexpr UINTN first_descriptor_size = 40;
constexpr UINTN first_map_size = 32 * first_descriptor_size;
constexpr UINTN spare_descriptors = 8;

/* Whole pages for a byte size, formed in 64 bits so that sizes near 4 GiB do not wrap. */
inline UINT64 pages_for(UINT32 size) { return (static_cast<UINT64>(size) + page_mask) >> EFI_PAGE_SHIFT; }

/* Whether [start, start + bytes) lies wholly below 4 GiB. */
inline bool below_four_gib(UINT64 start, UINT64 bytes) { return start < four_gib && bytes <= four_gib - start; }

}  // namespace

EFI_STATUS snapshot_memory_map(const memory_map_request *request)
{
    EFI_BOOT_SERVICES *bs = boot_services();
    UINTN descriptor_size = first_descriptor_size;
    UINTN map_size = first_map_size;
    UINTN buffer_size = first_map_size;
    for (;;) {
        void *buffer = nullptr;
        EFI_STATUS status = bs->AllocatePool(EfiLoaderData, map_size, &buffer);
        if (status != EFI_SUCCESS)
            return status;
        buffer_size = map_size;
        descriptor_size = 0;
        UINTN key = 0;
        UINT32 version = 0;
        status = bs->GetMemoryMap(&map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &descriptor_size,
                                  &version);
        /* Every walk of the map steps by the reported descriptor size: one smaller than the
           record would read through the middle of records, and 0 would never advance (nor
           would the regrowth below). Such a map cannot be used. */
        if ((status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) &&
            descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
            bs->FreePool(buffer);
            return EFI_UNSUPPORTED;
        }
        if (status == EFI_SUCCESS) {
            /* Spare room (buffer size - map size) / descriptor size, compared without division. */
            UINT64 spare_bytes = buffer_size >= map_size ? buffer_size - map_size : 0;
            if (spare_bytes >= static_cast<UINT64>(spare_descriptors) * descriptor_size) {
                if (request->descriptor_version != nullptr)
                    *request->descriptor_version = version;
                if (request->map_key != nullptr)
                    *request->map_key = key;
                *request->map_size = map_size;
                *request->descriptor_size = descriptor_size;
                *request->buffer_size = buffer_size;
                *request->map_buffer = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
                return EFI_SUCCESS;
            }
        } else if (status != EFI_BUFFER_TOO_SMALL) {
            bs->FreePool(buffer);
            return status;
        }
        /* Too small, or too little spare room: a buffer 8 descriptors larger than the map. */
        bs->FreePool(buffer);
        map_size += spare_descriptors * descriptor_size;
    }
}

EFI_STATUS alloc_under_limit(UINT32 size, UINT32 *address, UINT32 limit)
{
    /* The limit is the last byte of the last whole page at or below it. Below 0xfff there is
       no whole page: the rounding would wrap to 0xffffffff, which means no limit at all. */
    if (limit < page_mask)
        return EFI_OUT_OF_RESOURCES;
    UINT32 last_byte = ((limit + 1) & ~static_cast<UINT32>(page_mask)) - 1;
    EFI_PHYSICAL_ADDRESS where = last_byte;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                       static_cast<UINTN>(pages_for(size)), &where);
    if (status == EFI_SUCCESS)
        *address = static_cast<UINT32>(where);
    return status;
}

void release_pages(UINT32 size, UINT32 address)
{
    if (size == 0)
        return;
    UINT64 pages = ((static_cast<UINT64>(size - 1) | page_mask) + 1) >> EFI_PAGE_SHIFT;
    /* Best effort: pages that cannot be given back stay with the image. */
    boot_services()->FreePages(address, static_cast<UINTN>(pages));
}

EFI_STATUS first_fit_pages_from(UINT32 size, UINT32 alignment, UINT32 *address, UINT32 minimum)
{
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0;
    UINTN descriptor_size = 0;
    UINTN buffer_size = 0;
    const memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr, &buffer_size};
    EFI_STATUS status = snapshot_memory_map(&request);
    if (status != EFI_SUCCESS)
        return status;

    const UINT64 align = alignment >= page_bytes ? alignment : page_bytes;
    const UINT64 pages = pages_for(size);
    const UINT64 rounded = pages << EFI_PAGE_SHIFT;

    status = EFI_NOT_FOUND;
    /* A descriptor size below the record's own would step into the middle of records (or not
       at all): such a map offers nothing. */
    if (descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
        const UINT8 *bytes = reinterpret_cast<const UINT8 *>(map);
        for (UINTN at = 0; at < map_size && map_size - at >= descriptor_size; at += descriptor_size) {
            const EFI_MEMORY_DESCRIPTOR *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes + at);
            if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
                continue;
            UINT64 start = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
            if (start != 0)
                start = ((start - 1) | (align - 1)) + 1;
            if (start + rounded > d->PhysicalStart + (d->NumberOfPages << EFI_PAGE_SHIFT))
                continue;
            /* Our addresses are 32-bit: only pages that end at or below 4 GiB are claimed. */
            if (!below_four_gib(start, rounded))
                continue;
            EFI_PHYSICAL_ADDRESS where = start;
            if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, static_cast<UINTN>(pages), &where) !=
                EFI_SUCCESS)
                continue;
            *address = static_cast<UINT32>(start);
            status = EFI_SUCCESS;
            break;
        }
    }
    boot_services()->FreePool(map);
    return status;
}

EFI_STATUS copy_image_to_free_pages(UINT32 *image_address, UINT32 image_size, UINT32 alloc_size,
                                    UINT32 preferred_address, UINT32 alignment, UINT32 minimum)
{
    if (image_address == nullptr || image_size == 0 || alloc_size == 0 || image_size > alloc_size)
        return EFI_INVALID_PARAMETER;

    const UINT64 pages = pages_for(alloc_size);
    UINT32 target = preferred_address;
    EFI_STATUS status = EFI_NOT_FOUND;
    /* The preferred pages only when they end at or below 4 GiB (the copy's addresses are
       32-bit). */
    if (below_four_gib(preferred_address, pages << EFI_PAGE_SHIFT)) {
        EFI_PHYSICAL_ADDRESS where = preferred_address;
        status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, static_cast<UINTN>(pages), &where);
    }
    if (status != EFI_SUCCESS) {
        status = first_fit_pages_from(alloc_size, alignment, &target, minimum);
        if (status != EFI_SUCCESS) {
            stub_log("\x01" "3" "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(target)),
           reinterpret_cast<const void *>(static_cast<uintptr_t>(*image_address)), image_size);
    *image_address = target;
    return EFI_SUCCESS;
}
