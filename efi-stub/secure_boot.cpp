/*
 * Secure boot status, read from the firmware variables "SecureBoot" and "SetupMode" (global
 * variables) and the shim's volatile "MokSBStateRT": unknown, disabled or enabled. Only the
 * exact byte values count as "off": SecureBoot 0, SetupMode 1, MokSBStateRT 1 in a volatile
 * variable; anything else leads on towards "enabled".
 */
#include "efi-stub/secure_boot.h"

#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/stub_globals.h" /* runtime_services() */

namespace {

constexpr UINT32 variable_non_volatile = 0x1; /* EFI_VARIABLE_NON_VOLATILE */

const CHAR16 secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
const CHAR16 setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
const CHAR16 mok_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0};

/* Reads a one-byte variable into value; the firmware's status. */
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINT8 *value)
{
    UINTN size = 1;
    return runtime_services()->GetVariable(name, vendor, attributes, &size, value);
}

}  // namespace

UINT32 read_secure_boot_status()
{
    /* Preset to values that do not count as "off": a variable read that stores nothing (an
       empty variable) must not leave an unwritten byte to decide. */
    UINT8 secure_boot = 0xff;
    EFI_STATUS status = read_byte_variable(secure_boot_name, &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_status_disabled;
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_status_unknown;
    }

    /* A failed read leaves setup_mode at 0: not in setup mode. */
    UINT8 setup_mode = 0;
    read_byte_variable(setup_mode_name, &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_status_disabled;

    /* The shim's verification switched off, in a variable that lives for this boot only. */
    UINT32 attributes = 0;
    UINT8 mok_state = 0;
    status = read_byte_variable(mok_state_name, &mok_variable_vendor_guid, &attributes, &mok_state);
    if (status == EFI_SUCCESS && (attributes & variable_non_volatile) == 0 && mok_state == 1)
        return secure_boot_status_disabled;

    stub_log("\x01" "6" "UEFI Secure Boot is enabled.\n");
    return secure_boot_status_enabled;
}
