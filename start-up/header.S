/*
 * The first 4 KiB of the image: the start stub that a boot loader enters at offset 0, the
 * image header words, and the PE/COFF headers through which UEFI firmware loads the same file
 * as an EFI application.
 *
 * Nothing in the image reads these bytes; they exist for boot loaders and firmware. Every
 * value that depends on the build (sizes, the entry point, the extension table's place, the
 * end of the file) is a symbol that image.ld defines, so the linker writes it and nothing is
 * patched after the link. image.ld also asserts the offsets that this file fixes.
 *
 * Layout (offsets are file offsets, link addresses and PE relative virtual addresses at once;
 * the image is linked at 0):
 *   0x000  start stub: two "MZ" instruction words, six no-ops, branch to boot_entry
 *   0x024  image header words (0x03C doubles as the DOS header's e_lfanew)
 *   0x040  "PE\0\0", COFF file header, PE32 optional header with six data directories
 *   0x0E8  section table: .text and .data
 *   0x138  two ARM no-op words
 *   0x140  zero bytes up to 0x1000, where .text and boot_entry begin
 *
 * Memory reserved through the PE headers: the virtual size of .data (and so SizeOfImage and
 * SizeOfInitializedData) runs from the start of .data over the zero-initialised data, the
 * 4 KiB start-up stack AND the 64 KiB decompressor heap above it, rounded up to the file
 * alignment (image.ld: __data_virtual_size). Firmware therefore reserves every byte that the
 * start-up code and the decoder use beyond the file, and on the UEFI road nothing that the EFI
 * stub allocates later can land on the decoder's records while it runs.
 */

	.syntax unified
	.arm

/* Values that the image format fixes. */
	.equ	start_stub_mz_word,	0xE2255A4D	@ eor r5, r5, #0x4D000; bytes "MZ.."
	.equ	arm_mov_nop,		0xE1A00000	@ mov r0, r0
	.equ	arm_hint_nop,		0xE320F000	@ nop (hint form)
	.equ	image_magic,		0x016F2818
	.equ	image_byte_order_word,	0x04030201
	.equ	image_second_magic,	0x45454545

	.equ	pe_machine_arm_uefi,	0x01C2		@ 32-bit ARM (A32/Thumb) UEFI image
	.equ	pe_file_characteristics, 0x0306		@ executable, line numbers stripped,
							@ 32-bit machine, debug info stripped;
							@ relocations-stripped clear
	.equ	pe32_magic,		0x010B
	.equ	pe_linker_major,	2
	.equ	pe_linker_minor,	20
	.equ	pe_image_major,		1
	.equ	pe_image_minor,		0
	.equ	pe_subsystem_efi_application, 10
	.equ	pe_section_alignment,	0x1000
	.equ	pe_file_alignment,	0x200
	.equ	pe_headers_size,	0x1000
	.equ	pe_data_directory_count, 6		@ export, import, resource, exception,
							@ certificate, base relocation: all empty

	.equ	pe_scn_text,		0x60000020	@ code, execute, read
	.equ	pe_scn_data,		0xC0000040	@ initialised data, read, write

/* One section table entry of 40 bytes; relocation and line-number fields are zero. */
	.macro	pe_section_entry name, virtual_size, virtual_address, raw_size, raw_offset, flags
.Lsection_name_\@:
	.ascii	"\name"				@ Name, 8 bytes, NUL-padded
	.fill	8 - (. - .Lsection_name_\@), 1, 0
	.long	\virtual_size			@ VirtualSize
	.long	\virtual_address		@ VirtualAddress
	.long	\raw_size			@ SizeOfRawData
	.long	\raw_offset			@ PointerToRawData
	.long	0				@ PointerToRelocations
	.long	0				@ PointerToLinenumbers
	.short	0				@ NumberOfRelocations
	.short	0				@ NumberOfLinenumbers
	.long	\flags				@ Characteristics
	.endm

	.section .text.start_stub, "ax", %progbits
	.balign	4
	.global	image_start_stub
	.hidden	image_start_stub
	.type	image_start_stub, %function

/*
 * image_start_stub: the boot loader's entry at offset 0.
 * In:  r1 = machine number, r2 = boot-argument address, any mode, MMU off.
 * Out: reaches boot_entry with every register as it was at entry.
 * Clobbers: nothing (r5 is changed twice by the same exclusive-or). No stack.
 */
image_start_stub:
	.long	start_stub_mz_word		@ 0x00: eor r5, r5, #0x4D000 ("MZ")
	.long	start_stub_mz_word		@ 0x04: the same again, r5 restored
	.rept	6
	.long	arm_mov_nop			@ 0x08..0x1C
	.endr
	b	boot_entry			@ 0x20

/* Image header words, 0x24 to 0x3F. */
	.long	image_magic			@ 0x24
	.long	__image_start			@ 0x28: start address (link address 0)
	.long	__data_end			@ 0x2C: end of the image = size of the file
	.long	image_byte_order_word		@ 0x30: bytes 01 02 03 04
	.long	image_second_magic		@ 0x34
	.long	__ext_table_start		@ 0x38: offset of the extension table
	.long	pe_signature - image_start_stub	@ 0x3C: offset of the PE signature (e_lfanew)

pe_signature:
	.ascii	"PE\0\0"			@ 0x40

/* COFF file header, 20 bytes. */
	.short	pe_machine_arm_uefi		@ Machine
	.short	(pe_section_table_end - pe_section_table) / 40	@ NumberOfSections
	.long	0				@ TimeDateStamp
	.long	0				@ PointerToSymbolTable
	.long	0				@ NumberOfSymbols
	.short	pe_optional_header_end - pe_optional_header	@ SizeOfOptionalHeader
	.short	pe_file_characteristics		@ Characteristics

/* PE32 optional header: standard fields (28 bytes). */
pe_optional_header:
	.short	pe32_magic			@ Magic
	.byte	pe_linker_major			@ MajorLinkerVersion
	.byte	pe_linker_minor			@ MinorLinkerVersion
	.long	__text_size			@ SizeOfCode
	.long	__data_virtual_size		@ SizeOfInitializedData
	.long	0				@ SizeOfUninitializedData
	.long	firmware_entry			@ AddressOfEntryPoint
	.long	__text_start			@ BaseOfCode
	.long	__data_start			@ BaseOfData

/* PE32 optional header: fields for the loader (68 bytes). */
	.long	__image_start			@ ImageBase
	.long	pe_section_alignment		@ SectionAlignment
	.long	pe_file_alignment		@ FileAlignment
	.short	0				@ MajorOperatingSystemVersion
	.short	0				@ MinorOperatingSystemVersion
	.short	pe_image_major			@ MajorImageVersion
	.short	pe_image_minor			@ MinorImageVersion
	.short	0				@ MajorSubsystemVersion
	.short	0				@ MinorSubsystemVersion
	.long	0				@ Win32VersionValue
	.long	__image_virtual_size		@ SizeOfImage
	.long	pe_headers_size			@ SizeOfHeaders
	.long	0				@ CheckSum
	.short	pe_subsystem_efi_application	@ Subsystem
	.short	0				@ DllCharacteristics
	.long	0				@ SizeOfStackReserve
	.long	0				@ SizeOfStackCommit
	.long	0				@ SizeOfHeapReserve
	.long	0				@ SizeOfHeapCommit
	.long	0				@ LoaderFlags
	.long	pe_data_directory_count		@ NumberOfRvaAndSizes

/* Data directories: RVA and size, all zero (no imports, no relocations, unsigned). */
	.rept	pe_data_directory_count
	.long	0, 0
	.endr
pe_optional_header_end:

/* Section table. */
pe_section_table:
	pe_section_entry ".text", __text_size, __text_start, __text_size, __text_start, pe_scn_text
	pe_section_entry ".data", __data_virtual_size, __data_start, __data_raw_size, __data_start, pe_scn_data
pe_section_table_end:

	.long	arm_hint_nop			@ 0x138
	.long	arm_hint_nop			@ 0x13C
image_header_end:				@ 0x140; image.ld fills with zeros to 0x1000
	.size	image_start_stub, . - image_start_stub

/* Offsets that the format fixes, checked where the assembler can check them. */
	.if	pe_signature - image_start_stub != 0x40
	.error	"PE signature must be at 0x40"
	.endif
	.if	pe_optional_header_end - pe_optional_header != 0x90
	.error	"PE32 optional header with six directories must be 0x90 bytes"
	.endif
	.if	pe_section_table - image_start_stub != 0xE8
	.error	"section table must be at 0xE8"
	.endif
	.if	image_header_end - image_start_stub != 0x140
	.error	"header words must end at 0x140"
	.endif
