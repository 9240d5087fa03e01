/*
 * The option file loader: every file that the image's load options name after an option word
 * (the stub uses "dtb="), read from the image's own volume into one page buffer, back to back.
 */
#ifndef TARVO_EFI_STUB_FILES_H
#define TARVO_EFI_STUB_FILES_H

#include "efi-stub/efi_types.h"

/* The file-information record: EFI_FILE_INFO with room for a name of 255 units and its NUL. */
struct file_info_record {
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[256];
};
static_assert(sizeof(file_info_record) == 592, "file-information record size");
static_assert(offsetof(file_info_record, FileSize) == offsetof(EFI_FILE_INFO, FileSize), "FileSize offset");
static_assert(offsetof(file_info_record, Attribute) == offsetof(EFI_FILE_INFO, Attribute), "Attribute offset");
static_assert(offsetof(file_info_record, FileName) == offsetof(EFI_FILE_INFO, FileName), "FileName offset");

/* Loads the files named after option (option_bytes bytes of UTF-16) in the load options into
   pages below soft_limit, or below hard_limit when soft_limit < hard_limit and nothing is free
   below soft_limit. On success *address_out = the buffer (0 when nothing was loaded) and
   *size_out = the bytes loaded; on failure nothing stays allocated and neither is written. */
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option, INT32 option_bytes,
                             UINT32 soft_limit, UINT32 hard_limit, UINT32 *address_out, UINT32 *size_out);

#endif /* TARVO_EFI_STUB_FILES_H */
