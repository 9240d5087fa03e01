/*
 * firmware_entry: the PE/COFF entry point (AddressOfEntryPoint) through which UEFI firmware
 * starts the image as an EFI application.
 *
 * The UEFI road is not built in this image: there is no EFI stub yet, so the entry point only
 * tells the firmware that it cannot boot this way. Boot loaders that enter at offset 0 are not
 * affected.
 */

	.syntax	unified
	.arm

#include "asm_macros.inc"

	.equ	efi_unsupported,	0x80000003	@ EFI_UNSUPPORTED (32-bit EFI_STATUS)

	.section .text.firmware_entry, "ax", %progbits

/*
 * ---------------------------------------------------------------------------------------
 * EFI_STATUS firmware_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
 * Refuse the UEFI road: return EFI_UNSUPPORTED to the firmware.
 * In:       r0 = image handle, r1 = system table (both unused); lr = firmware return.
 * Out:      r0 = 0x80000003.
 * Clobbers: r0.
 * Stack:    none (the firmware's is left untouched).
 * State:    as the firmware calls an EFI application (ARMv7, SVC, MMU and caches on).
 * ---------------------------------------------------------------------------------------
 */
func firmware_entry
	mov	r0, #(efi_unsupported & 0xFF000000)
	orr	r0, r0, #(efi_unsupported & 0xFF)
	bx	lr				@ the firmware may call from Thumb state
endfunc firmware_entry
