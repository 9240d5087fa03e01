/*
 * Device tree finalisation and the exit from boot services.
 *
 * finish_tree_and_exit copies the source tree (or makes an empty one) into 2 MiB of fresh
 * pages, drops its memory reservations, writes the "/chosen" properties with placeholders of
 * their final lengths for the memory map, and packs it. leave_boot_services then takes the
 * exit-time memory map; its callback refresh_map_properties gives the runtime regions their
 * virtual addresses and writes the map's address and sizes into the placeholders in place,
 * between GetMemoryMap and ExitBootServices, so nothing is allocated or moved there. Last the
 * runtime map (the first snapshot's buffer, reused) goes to SetVirtualAddressMap. Nothing is
 * printed once ExitBootServices has succeeded.
 *
 * Memory descriptors are always stepped with the size the firmware reported. The runtime map
 * is never written past the first buffer; when the exit-time map holds more runtime
 * descriptors than fit there, all of them keep VirtualStart = PhysicalStart and the virtual
 * address map is not installed, so no runtime region is left out of it.
 */
#include "efi-stub/fdt_exit.h"

#include <stdint.h> /* uintptr_t */
#include <string.h> /* memcpy, strlen */

#include <libfdt.h> /* every tree operation */

#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/memory.h"       /* snapshot_memory_map, alloc_under_limit, release_pages */
#include "efi-stub/pci.h"          /* quiesce_pci_dma */
#include "efi-stub/stub_globals.h" /* system_table, runtime_va_start, option flags */

namespace {

const char root_path[] = "/";
const char chosen_path[] = "/chosen";
const char chosen_name[] = "chosen";
const char address_cells_name[] = "#address-cells";
const char size_cells_name[] = "#size-cells";
const char bootargs_name[] = "bootargs";
const char initrd_start_name[] = "tarvo,initrd-start";
const char initrd_end_name[] = "tarvo,initrd-end";
const char system_table_name[] = "tarvo,uefi-system-table";
const char mmap_start_name[] = "tarvo,uefi-mmap-start";
const char mmap_size_name[] = "tarvo,uefi-mmap-size";
const char mmap_desc_size_name[] = "tarvo,uefi-mmap-desc-size";
const char mmap_desc_ver_name[] = "tarvo,uefi-mmap-desc-ver";

constexpr UINT32 highest_tree_address = 0xffffffff;
constexpr UINT64 small_va_alignment = 0x10000;   /* 64 KiB */
constexpr UINT64 large_va_alignment = 0x200000;  /* 2 MiB */
constexpr UINT64 va_offset_mask = 0xffff;

void put_be32(UINT8 *out, UINT32 value)
{
    out[0] = static_cast<UINT8>(value >> 24);
    out[1] = static_cast<UINT8>(value >> 16);
    out[2] = static_cast<UINT8>(value >> 8);
    out[3] = static_cast<UINT8>(value);
}

void put_be64(UINT8 *out, UINT64 value)
{
    put_be32(out, static_cast<UINT32>(value >> 32));
    put_be32(out + 4, static_cast<UINT32>(value));
}

void *address_to_pointer(UINT32 address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

UINT32 pointer_to_address(const void *pointer)
{
    return static_cast<UINT32>(reinterpret_cast<uintptr_t>(pointer));
}

EFI_MEMORY_DESCRIPTOR *descriptor_at(EFI_MEMORY_DESCRIPTOR *map, UINTN offset)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + offset);
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *d)
{
    return (d->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

/* Rounds up to a power of two; 0 stays 0. */
UINT64 round_up(UINT64 value, UINT64 alignment)
{
    return ((value - 1) | (alignment - 1)) + 1;
}

int set_be32_property(void *tree, int node, const char *name, UINT32 value)
{
    UINT8 bytes[4];
    put_be32(bytes, value);
    return fdt_setprop(tree, node, name, bytes, sizeof bytes);
}

int set_be64_property(void *tree, int node, const char *name, UINT64 value)
{
    UINT8 bytes[8];
    put_be64(bytes, value);
    return fdt_setprop(tree, node, name, bytes, sizeof bytes);
}

/* Steps 5 to 11 of the construction: true when the tree is complete. Prints the header
   messages; the caller prints the construction failure. */
bool build_new_tree(void *tree, UINT64 initrd_address, UINT64 initrd_size, const char *command_line,
                    const void *source_tree, UINT32 source_size)
{
    if (source_tree != nullptr) {
        if (fdt_check_header(source_tree) != 0) {
            stub_log("\x01" "3" "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (source_size != 0 && source_size < fdt_totalsize(source_tree)) {
            stub_log("\x01" "3" "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        /* A reservation block without its terminating entry inside the tree makes the count
           negative, and the copy would take that as a size: refuse such a tree first. */
        if (fdt_num_mem_rsv(source_tree) < 0)
            return false;
        if (fdt_open_into(source_tree, tree, static_cast<int>(new_tree_size)) != 0)
            return false;
    } else {
        if (fdt_create_empty_tree(tree, static_cast<int>(new_tree_size)) != 0)
            return false;
        /* A tree of nothing but a root cannot refuse these; their results do not matter. */
        const int root = fdt_path_offset(tree, root_path);
        set_be32_property(tree, root, address_cells_name, 2);
        set_be32_property(tree, root, size_cells_name, 2);
    }

    /* The kernel gets none of the source's memory reservations. */
    for (int n = fdt_num_mem_rsv(tree) - 1; n >= 0; n--)
        fdt_del_mem_rsv(tree, n);

    int chosen = fdt_subnode_offset(tree, 0, chosen_name);
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, chosen_name);
    if (chosen < 0)
        return false;

    if (command_line != nullptr && command_line[0] != '\0') {
        const int length = static_cast<int>(strlen(command_line) + 1);
        if (fdt_setprop(tree, chosen, bootargs_name, command_line, length) != 0)
            return false;
    }
    if (initrd_size != 0) {
        if (set_be64_property(tree, chosen, initrd_start_name, initrd_address) != 0)
            return false;
        if (set_be64_property(tree, chosen, initrd_end_name, initrd_address + initrd_size) != 0)
            return false;
    }
    if (set_be64_property(tree, chosen, system_table_name, pointer_to_address(system_table)) != 0)
        return false;
    /* Placeholders of the final lengths, filled in place at the exit. */
    if (set_be64_property(tree, chosen, mmap_start_name, ~0ull) != 0)
        return false;
    if (set_be32_property(tree, chosen, mmap_size_name, 0xffffffff) != 0)
        return false;
    if (set_be32_property(tree, chosen, mmap_desc_size_name, 0xffffffff) != 0)
        return false;
    if (set_be32_property(tree, chosen, mmap_desc_ver_name, 0xffffffff) != 0)
        return false;
    return true;
}

int set_be32_inplace(void *tree, int node, const char *name, UINT32 value)
{
    UINT8 bytes[4];
    put_be32(bytes, value);
    return fdt_setprop_inplace(tree, node, name, bytes, sizeof bytes);
}

}  // namespace

bool build_runtime_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN descriptor_size,
                       EFI_MEMORY_DESCRIPTOR *runtime_map, UINT32 *count, UINTN runtime_room)
{
    *count = 0;
    const bool virtual_map = opt_novamap == 0;

    /* Either every runtime descriptor goes into the runtime map or none does. */
    bool fits = true;
    if (virtual_map) {
        UINT64 needed = 0;
        for (UINTN offset = 0; offset < map_size; offset += descriptor_size)
            if (is_runtime(descriptor_at(map, offset)))
                needed += descriptor_size;
        fits = needed <= runtime_room;
    }

    UINT64 base = runtime_va_start;
    UINTN slot = 0;
    for (UINTN offset = 0; offset < map_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map, offset);
        if (!is_runtime(d))
            continue;
        d->VirtualStart = d->PhysicalStart;
        if (!virtual_map || !fits)
            continue;
        if (identity_runtime_map == 0) {
            const UINT64 region_offset = d->PhysicalStart & va_offset_mask;
            const UINT64 size = (d->NumberOfPages << EFI_PAGE_SHIFT) + region_offset;
            if ((d->PhysicalStart & (large_va_alignment - 1)) == 0 && size >= large_va_alignment)
                base = round_up(base, large_va_alignment);
            else
                base = round_up(base, small_va_alignment);
            d->VirtualStart = base + region_offset;
            base += size;
        }
        memcpy(descriptor_at(runtime_map, slot), d, descriptor_size);
        slot += descriptor_size;
        *count += 1;
    }
    return fits;
}

EFI_STATUS refresh_map_properties(const memory_map_request *request, void *context)
{
    exit_callback_context *exit_context = static_cast<exit_callback_context *>(context);
    exit_context->runtime_map_complete =
        build_runtime_map(*request->map_buffer, *request->map_size, *request->descriptor_size,
                          exit_context->runtime_map, exit_context->runtime_count,
                          exit_context->runtime_room)
            ? 1
            : 0;

    void *tree = exit_context->new_tree;
    const int chosen = fdt_path_offset(tree, chosen_path);
    if (chosen < 0)
        return EFI_LOAD_ERROR;

    UINT8 start[8];
    put_be64(start, pointer_to_address(*request->map_buffer));
    if (fdt_setprop_inplace(tree, chosen, mmap_start_name, start, sizeof start) != 0)
        return EFI_LOAD_ERROR;
    if (set_be32_inplace(tree, chosen, mmap_size_name, *request->map_size) != 0)
        return EFI_LOAD_ERROR;
    if (set_be32_inplace(tree, chosen, mmap_desc_size_name, *request->descriptor_size) != 0)
        return EFI_LOAD_ERROR;
    if (set_be32_inplace(tree, chosen, mmap_desc_ver_name, *request->descriptor_version) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request *request, void *context,
                               exit_callback callback)
{
    EFI_STATUS status = snapshot_memory_map(request);
    if (EFI_ERROR(status))
        return status;

    status = callback(request, context);
    if (!EFI_ERROR(status)) {
        if (opt_disable_early_pci_dma != 0)
            quiesce_pci_dma();
        status = boot_services()->ExitBootServices(image_handle, *request->map_key);
        if (status == EFI_INVALID_PARAMETER) {
            /* The map changed since the snapshot: read it again into the same buffer, which
               has room for eight more descriptors, and try once more. */
            *request->map_size = *request->buffer_size;
            status = boot_services()->GetMemoryMap(request->map_size, *request->map_buffer, request->map_key,
                                                   request->descriptor_size, request->descriptor_version);
            if (!EFI_ERROR(status))
                status = callback(request, context);
            if (!EFI_ERROR(status))
                status = boot_services()->ExitBootServices(image_handle, *request->map_key);
        }
    }
    if (EFI_ERROR(status))
        boot_services()->FreePool(*request->map_buffer); /* best effort; the failure is reported */
    return status;
}

EFI_STATUS finish_tree_and_exit(EFI_HANDLE image_handle, UINT32 *new_tree_out, UINT64 initrd_address,
                                UINT64 initrd_size, const char *command_line, const void *source_tree,
                                UINT32 source_size)
{
    EFI_MEMORY_DESCRIPTOR *runtime_map = nullptr;
    EFI_MEMORY_DESCRIPTOR *exit_map = nullptr;
    UINTN map_size = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    UINTN map_key = 0;
    UINTN buffer_size = 0;
    memory_map_request request = {&runtime_map, &map_size, &descriptor_size,
                                  &descriptor_version, &map_key, &buffer_size};

    EFI_STATUS status = snapshot_memory_map(&request);
    if (EFI_ERROR(status)) {
        stub_log("\x01" "3" "ERROR: Unable to retrieve UEFI memory map.\n");
        return status;
    }
    /* The first buffer becomes the runtime map; its size is its room, kept before the
       variables are reused for the exit-time map. */
    const UINTN runtime_room = buffer_size;

    stub_log("\x01" "6" "Exiting boot services...\n");

    request.map_buffer = &exit_map;

    status = alloc_under_limit(new_tree_size, new_tree_out, highest_tree_address);
    if (EFI_ERROR(status)) {
        stub_log("\x01" "3" "ERROR: Unable to allocate memory for new device tree.\n");
        boot_services()->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }
    void *tree = address_to_pointer(*new_tree_out);

    if (!build_new_tree(tree, initrd_address, initrd_size, command_line, source_tree, source_size)) {
        stub_log("\x01" "3" "ERROR: Unable to construct new device tree.\n");
        release_pages(new_tree_size, *new_tree_out);
        boot_services()->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }
    fdt_pack(tree);

    UINT32 runtime_count = 0;
    exit_callback_context context = {runtime_map, &runtime_count, tree, runtime_room, 0};
    status = leave_boot_services(image_handle, &request, &context, refresh_map_properties);
    if (EFI_ERROR(status)) {
        stub_log("\x01" "3" "ERROR: Exit boot services failed.\n");
        release_pages(new_tree_size, *new_tree_out);
        boot_services()->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }

    /* Boot services are gone: nothing is printed or allocated from here on. */
    if (opt_novamap != 0)
        return EFI_SUCCESS;
    /* Runtime descriptors that did not all fit keep VirtualStart = PhysicalStart (already
       written into the exit-time map); a partial virtual map is never installed. */
    if (context.runtime_map_complete == 0)
        return EFI_SUCCESS;

    status = runtime_services()->SetVirtualAddressMap(runtime_count * descriptor_size, descriptor_size,
                                                      descriptor_version, runtime_map);
    if (EFI_ERROR(status)) {
        for (UINTN offset = 0; offset < map_size; offset += descriptor_size) {
            EFI_MEMORY_DESCRIPTOR *d = descriptor_at(exit_map, offset);
            if (is_runtime(d))
                d->VirtualStart = 0;
        }
    }
    return EFI_SUCCESS;
}
