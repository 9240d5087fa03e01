/*
 * The stub's console: `stub_log`, its one message routine, and the writers to the firmware's
 * text output. A message may begin with a level marker, the byte 0x01 and a level digit (or
 * 'c' for "no level, no prefix"); it is printed only when its level is below
 * message_threshold, leveled ones after the prefix "EFI stub: ". Messages are formatted into a
 * 256-byte buffer on the stack, so printing needs no memory even after an allocation failed;
 * a longer one is cut and followed by a truncation line. UTF-8 text goes to the firmware as
 * UTF-16 in chunks of at most 127 units, with a carriage return before every line feed;
 * malformed UTF-8 is shown byte by byte as Latin-1.
 */
#include "efi-stub/console.h"

#include <stdint.h> /* uint8_t, uint32_t */

#include "efi-stub/format.h"       /* vformat_text, format_args */
#include "efi-stub/stub_globals.h" /* system_table, message_threshold */

namespace {

constexpr char level_marker = '\x01';
constexpr uint32_t message_buffer_size = 256;

/* The chunk is written as soon as more than chunk_flush_after units are pending; one
   character adds at most two units, so 127 units and the NUL always fit. */
constexpr uint32_t chunk_buffer_units = 130;
constexpr uint32_t chunk_flush_after = 125;

const char prefix_text[] = "EFI stub: ";
const char truncated_text[] = "[Message truncated]\n";

/* Decodes the UTF-8 sequence at text whose lead byte has length - 1 following bytes. Returns
   the code point, or -1 when the sequence is malformed: a following byte not of the form
   10xxxxxx (the NUL that ends the text included), a code point past U+10FFFF or a surrogate,
   or a longer form than the code point needs. */
int32_t decode_sequence(const uint8_t *text, uint32_t length)
{
    uint32_t code = text[0] & (0x7fu >> length);
    for (uint32_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80)
            return -1;
        code = (code << 6) | (text[i] & 0x3fu);
    }
    const uint32_t shortest_from = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < shortest_from || code >= 0x110000 || (code >= 0xd800 && code <= 0xdfff))
        return -1;
    return static_cast<int32_t>(code);
}

/* Number of bytes that a lead byte announces: 2, 3 or 4, else 0. */
uint32_t sequence_length(uint8_t lead)
{
    if (lead >= 0xc0 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf7)
        return 4;
    return 0;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16 *text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
    return out->OutputString(out, const_cast<CHAR16 *>(text));
}

void console_write_utf8(const char *text)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    CHAR16 chunk[chunk_buffer_units];
    uint32_t pending = 0;

    while (*p != 0) {
        uint8_t lead = *p;
        uint32_t length = sequence_length(lead);
        int32_t code = length != 0 ? decode_sequence(p, length) : -1;

        if (lead == '\n') {
            chunk[pending++] = '\r';
            chunk[pending++] = '\n';
            p += 1;
        } else if (code < 0) {
            /* ASCII, a stray byte, or the lead of a malformed sequence: its own value. */
            chunk[pending++] = lead;
            p += 1;
        } else if (code < 0x10000) {
            chunk[pending++] = static_cast<CHAR16>(code);
            p += length;
        } else {
            uint32_t above = static_cast<uint32_t>(code) - 0x10000;
            chunk[pending++] = static_cast<CHAR16>(0xd800 + (above >> 10));
            chunk[pending++] = static_cast<CHAR16>(0xdc00 + (above & 0x3ff));
            p += length;
        }

        if (pending > chunk_flush_after || *p == 0) {
            chunk[pending] = 0;
            /* The console's status is of no use here: a refused chunk is lost, the next one
               is written as usual. */
            (void)console_write_utf16(chunk);
            pending = 0;
        }
    }
}

int stub_log(const char *format, ...)
{
    int level = -1;
    const char *text = format;
    if (format[0] == level_marker) {
        char tag = format[1];
        if (tag >= '0' && tag <= '7') {
            level = tag - '0';
            text = format + 2;
        } else if (tag == 'c') {
            text = format + 2;
        }
    }
    if (level >= message_threshold)
        return 0;

    if (level >= 0)
        console_write_utf8(prefix_text);

    char message[message_buffer_size];
    format_args args;
    format_args_start(args, format);
    int needed = vformat_text(message, message_buffer_size, text, args);
    format_args_end(args);

    console_write_utf8(message);
    /* Unsigned: a length past INT_MAX (a width near 2^31) is a truncation too. */
    if (static_cast<uint32_t>(needed) > message_buffer_size - 1) {
        console_write_utf8(truncated_text);
        return -1;
    }
    return needed;
}
