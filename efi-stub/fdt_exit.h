/*
 * The last step of the UEFI road: the device tree handed to the kernel (a copy of the source
 * tree or a new empty one, with the "/chosen" properties), the exit from boot services with the
 * final memory map written into that tree, and the runtime virtual address map.
 */
#ifndef TARVO_EFI_STUB_FDT_EXIT_H
#define TARVO_EFI_STUB_FDT_EXIT_H

#include "efi-stub/efi_types.h"
#include "efi-stub/memory.h"

/* Size of the new tree's pages, and its totalsize while it is edited. */
constexpr UINT32 new_tree_size = 0x200000;

/* What finish_tree_and_exit hands to its pre-exit callback refresh_map_properties. */
struct exit_callback_context {
    EFI_MEMORY_DESCRIPTOR *runtime_map; /* the first snapshot's buffer, reused */
    UINT32 *runtime_count;              /* descriptors written into runtime_map */
    void *new_tree;
    UINTN runtime_room;                 /* bytes of runtime_map (the first buffer's size) */
    UINT8 runtime_map_complete;         /* 1 when runtime_map holds every runtime descriptor */
};

typedef EFI_STATUS (*exit_callback)(const memory_map_request *request, void *context);

EFI_STATUS finish_tree_and_exit(EFI_HANDLE image_handle, UINT32 *new_tree_out, UINT64 initrd_address,
                                UINT64 initrd_size, const char *command_line, const void *source_tree,
                                UINT32 source_size);

/* Snapshot, callback, ExitBootServices; one retry with a refreshed map when the map key was
   stale. On every failure the snapshot's buffer has been released. */
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request *request, void *context,
                               exit_callback callback);

/* The callback: runtime map and the four memory-map properties of "/chosen". */
EFI_STATUS refresh_map_properties(const memory_map_request *request, void *context);

/* Gives the runtime descriptors of the map their virtual addresses (in the map itself) and
   copies them into runtime_map, which has runtime_room bytes. Returns false, with *count = 0
   and every runtime descriptor mapped one to one, when they do not all fit. */
bool build_runtime_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN descriptor_size,
                       EFI_MEMORY_DESCRIPTOR *runtime_map, UINT32 *count, UINTN runtime_room);

#endif /* TARVO_EFI_STUB_FDT_EXIT_H */
