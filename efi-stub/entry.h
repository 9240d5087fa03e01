/*
 * The image's entry point for UEFI firmware (the PE/COFF AddressOfEntryPoint): the whole UEFI
 * road, from the firmware's system table to the hand-over to the start-up code. It returns
 * only when the boot fails, with the failing step's status.
 */
#ifndef TARVO_EFI_STUB_ENTRY_H
#define TARVO_EFI_STUB_ENTRY_H

#include "efi-stub/efi_types.h"

extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *firmware_system_table);

#endif /* TARVO_EFI_STUB_ENTRY_H */
