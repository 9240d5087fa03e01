/*
 * Console output and the stub's leveled messages: the one message routine `stub_log`, and the
 * UTF-8 and UTF-16 writers to the firmware console.
 */
#ifndef TARVO_EFI_STUB_CONSOLE_H
#define TARVO_EFI_STUB_CONSOLE_H

#include "efi-stub/efi_types.h"

/* Formats the message into a 256-byte buffer and prints it when its level is below
   message_threshold. 0 when dropped, -1 when the text needed more than 255 bytes, else the
   formatted length. */
int stub_log(const char *format, ...);
void console_write_utf8(const char *text);
EFI_STATUS console_write_utf16(const CHAR16 *text);

#endif /* TARVO_EFI_STUB_CONSOLE_H */
