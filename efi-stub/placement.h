/*
 * Kernel placement: the 32 MiB region, 2 MiB-aligned base plus 0x3000, into which the start-up
 * code later decompresses the kernel, reserved from the firmware before anything else is
 * loaded for the kernel.
 */
#ifndef TARVO_EFI_STUB_PLACEMENT_H
#define TARVO_EFI_STUB_PLACEMENT_H

#include "efi-stub/efi_types.h"

/* Claims the region and reports the kernel run address (kernel base + 0x8000), the image
   region size (always 0), and the reservation (kernel base + 0x3000, 32 MiB). On failure
   nothing stays claimed and the outputs are not written. */
EFI_STATUS choose_kernel_location(UINT32 *image_addr, UINT32 *image_size, UINT32 *reserve_addr,
                                  UINT32 *reserve_size);

/* Bytes from the kernel run address to the end of the reservation: what the decoded kernel
   and its zero-initialised data may take together. */
constexpr UINT32 kernel_room_bytes = 0x2000000 - (0x8000 - 0x3000);

#if defined(TARVO_HOST_BUILD)
/* Host build: the tests name the payload size word (4 bytes, little-endian, any alignment) and
   the kernel's BSS size, which the image reads from the payload and its extension table. */
extern const UINT8 *kernel_size_word_host;
extern UINT32 kernel_bss_size_host;
#endif

#endif /* TARVO_EFI_STUB_PLACEMENT_H */
