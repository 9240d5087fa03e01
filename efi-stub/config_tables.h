/*
 * The firmware's configuration tables: look-up by GUID, and the firmware's own device tree.
 */
#ifndef TARVO_EFI_STUB_CONFIG_TABLES_H
#define TARVO_EFI_STUB_CONFIG_TABLES_H

#include "efi-stub/efi_types.h"

void *lookup_vendor_table(EFI_GUID guid);
void *find_firmware_fdt(UINT32 *size_out);

#endif /* TARVO_EFI_STUB_CONFIG_TABLES_H */
