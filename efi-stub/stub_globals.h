/*
 * The EFI stub's globals: the firmware's system table, the message threshold, the option flags
 * set from the command line, the runtime mapping choices and the boot CPU mode record. They are
 * initialised data of the image (all of them in .data, also those whose value is 0): the stub
 * runs before the start-up code clears the zero-initialised data, and the values below are part
 * of the file, not set by code.
 */
#ifndef TARVO_EFI_STUB_STUB_GLOBALS_H
#define TARVO_EFI_STUB_STUB_GLOBALS_H

#include "efi-stub/efi_types.h"

/* What the "video=efifb:" option asks for; kind 0 keeps the current mode. */
enum video_option_kind : UINT32 {
    video_keep = 0,
    video_mode_number = 1,
    video_resolution = 2,
    video_auto = 3,
    video_list = 4,
};

struct video_option_record {
    UINT32 kind;             /* video_option_kind */
    UINT32 mode_or_width;    /* kind 1: mode number; kind 2: width in pixels */
    UINT32 height;           /* kind 2: height in pixels */
    INT32 pixel_format;      /* kind 2: -1 any, 0 "rgb", 1 "bgr" */
    UINT8 depth;             /* kind 2: bits per pixel, 0 any */
};

extern UINT64 runtime_va_start;
extern EFI_SYSTEM_TABLE *system_table;
extern UINT8 identity_runtime_map;
extern video_option_record video_option;
extern UINT32 *boot_cpu_mode_record_ptr;
extern INT32 message_threshold;
extern UINT8 opt_nokaslr;
extern UINT8 spare_efi_flag;
extern UINT8 opt_noinitrd;
extern UINT8 opt_nochunk;
extern UINT8 opt_novamap;
extern UINT8 opt_disable_early_pci_dma;

/* The boot services and runtime services of the firmware that started the image. */
inline EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return system_table->RuntimeServices; }

#endif /* TARVO_EFI_STUB_STUB_GLOBALS_H */
