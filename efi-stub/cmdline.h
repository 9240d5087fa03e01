/*
 * The command line: the loaded image's UTF-16 load options as the UTF-8 text that the options
 * parser, the "dtb=" test and the device tree's "bootargs" use, at most 1023 bytes and cut
 * only at white space outside double quotes; and the hook through which the option file
 * loader may adjust the load options before it scans them.
 */
#ifndef TARVO_EFI_STUB_CMDLINE_H
#define TARVO_EFI_STUB_CMDLINE_H

#include "efi-stub/efi_types.h"

/* The command-line limit, the NUL included. */
constexpr UINT32 command_line_limit = 1024;

/* A new pool buffer (EfiLoaderData) holding the load options as NUL-terminated UTF-8, cut as
   above when too long (with a message), and its size in bytes with the NUL (at least 1) in
   *size_out. Null when the pool allocation fails (*size_out is then not written). The caller
   frees it with FreePool. */
char *load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT32 *size_out);

/* May change the load-options pointer and byte size before the option file loader scans
   them; in this system it leaves both as they are. */
void load_options_hook(void **load_options, UINT32 *load_options_size);

#endif /* TARVO_EFI_STUB_CMDLINE_H */
