/*
 * The start-up code's re-entry point for the UEFI road. Once the boot services have ended the
 * stub hands over to it with the kernel run address, the new device tree and that tree's size
 * in bytes (its header's totalsize, in host order) as the three arguments of an ordinary ARM
 * procedure call; it settles the processor mode and the caches, joins the boot-loader road,
 * unpacks the kernel and enters it. It never returns.
 *
 * In the image it is start-up code (assembly); the host tests supply a replacement that
 * records the three arguments and gives control back to the test.
 */
#ifndef TARVO_EFI_STUB_REENTRY_H
#define TARVO_EFI_STUB_REENTRY_H

#include "efi-stub/efi_types.h"

extern "C" [[noreturn]] void uefi_reentry(UINT32 image_addr, UINT32 tree, UINT32 tree_size);

#endif /* TARVO_EFI_STUB_REENTRY_H */
