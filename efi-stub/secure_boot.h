/*
 * Secure boot status: whether UEFI Secure Boot is in force, read from the firmware variables
 * before the exit from boot services.
 */
#ifndef TARVO_EFI_STUB_SECURE_BOOT_H
#define TARVO_EFI_STUB_SECURE_BOOT_H

#include "efi-stub/efi_types.h"

/* Values of read_secure_boot_status (0 is never returned). */
enum secure_boot_status : UINT32 {
    secure_boot_status_unknown = 1,
    secure_boot_status_disabled = 2,
    secure_boot_status_enabled = 3,
};

UINT32 read_secure_boot_status();

#endif /* TARVO_EFI_STUB_SECURE_BOOT_H */
