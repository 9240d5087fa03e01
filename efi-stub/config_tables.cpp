/*
 * The firmware's configuration tables: the look-up of a table by its GUID in the system table
 * (read afresh at every call, never cached, since installing a table may move the array), and
 * the firmware's own device tree, accepted only with a valid header.
 */
#include "efi-stub/config_tables.h"

#include <libfdt.h> /* fdt_check_header, fdt_totalsize */

#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/stub_globals.h" /* system_table */

void *lookup_vendor_table(EFI_GUID guid)
{
    const UINTN count = system_table->NumberOfTableEntries;
    const EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
    for (UINTN i = 0; i < count; i++)
        if (guid_equal(tables[i].VendorGuid, guid))
            return tables[i].VendorTable;
    return nullptr;
}

void *find_firmware_fdt(UINT32 *size_out)
{
    void *tree = lookup_vendor_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (fdt_check_header(tree) != 0) {
        stub_log("\x01" "3" "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size_out = fdt_totalsize(tree);
    return tree;
}
