/*
 * The "video=efifb:" option and the graphics set-up: the option's item parser, the choice of a
 * graphics output protocol and of its mode (by number, by resolution, the largest, or a listing
 * with a key wait), and the key wait itself.
 */
#ifndef TARVO_EFI_STUB_VIDEO_H
#define TARVO_EFI_STUB_VIDEO_H

#include "efi-stub/display_table.h"
#include "efi-stub/efi_types.h"

/* Reads the text after "efifb:" into video_option; the last well-formed item wins. */
void parse_video_option(const char *text);

/* 1 when text starts with prefix (strncmp over strlen(prefix) characters), else 0. */
int begins_with(const char *text, const char *prefix);

/* Chooses a graphics output protocol among the handles that carry gop_guid (handle_buffer_size
   is the size LocateHandle reported with EFI_BUFFER_TOO_SMALL), sets the mode video_option asks
   for and fills record from the mode then current. EFI_SUCCESS whenever a protocol was chosen
   and the record filled; EFI_NOT_FOUND when no handle has one with a usable current mode; the
   status of AllocatePool or LocateHandle when either fails. */
EFI_STATUS configure_framebuffer(display_description_record *record, const EFI_GUID *gop_guid,
                                 UINTN handle_buffer_size);

/* Waits for a key on the console input or for timeout_us microseconds: EFI_SUCCESS with the
   key stored, EFI_TIMEOUT, or the status of the call that failed. */
EFI_STATUS await_keystroke_or_timeout(UINT32 timeout_us, EFI_INPUT_KEY *key);

#endif /* TARVO_EFI_STUB_VIDEO_H */
