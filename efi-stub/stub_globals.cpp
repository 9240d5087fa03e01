/*
 * Definitions of the EFI stub's globals with their load-time values. Every one is placed in
 * .data explicitly: the stub runs before the zero-initialised data exist as such (the start-up
 * code clears them only after the hand-over), so even the zero values must be in the file.
 */
#include "efi-stub/stub_globals.h"

#define STUB_DATA __attribute__((section(".data")))

STUB_DATA UINT64 runtime_va_start = 0x20000000;
STUB_DATA EFI_SYSTEM_TABLE *system_table = nullptr;
STUB_DATA UINT8 identity_runtime_map = 0;
STUB_DATA video_option_record video_option = {video_keep, 0, 0, 0, 0};
STUB_DATA UINT32 *boot_cpu_mode_record_ptr = nullptr;
STUB_DATA INT32 message_threshold = 7;
STUB_DATA UINT8 opt_nokaslr = 1;
STUB_DATA UINT8 spare_efi_flag = 0;
STUB_DATA UINT8 opt_noinitrd = 0;
STUB_DATA UINT8 opt_nochunk = 0;
STUB_DATA UINT8 opt_novamap = 0;
STUB_DATA UINT8 opt_disable_early_pci_dma = 0;
