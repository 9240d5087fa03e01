/*
 * The stub's own command-line options ("nokaslr", "quiet", "noinitrd", "efi=...",
 * "video=efifb:...") and the text helpers behind them: word splitting with double quotes,
 * comma-list membership, white-space skipping, the Latin-1 character class table, and the
 * number helpers (text_to_u64 and text_to_s64, an integer item, an integer list with ranges,
 * a size with a power-of-two suffix).
 */
#ifndef TARVO_EFI_STUB_OPTIONS_H
#define TARVO_EFI_STUB_OPTIONS_H

#include <stdint.h> /* int64_t */

#include "efi-stub/efi_types.h"

/* Character classes of the Latin-1 bytes, one entry per byte value. */
constexpr UINT8 char_class_upper = 0x01;
constexpr UINT8 char_class_lower = 0x02;
constexpr UINT8 char_class_digit = 0x04;
constexpr UINT8 char_class_control = 0x08;
constexpr UINT8 char_class_punct = 0x10;
constexpr UINT8 char_class_space = 0x20; /* 0x09-0x0d, 0x20, 0xa0 */
constexpr UINT8 char_class_hex_letter = 0x40;
constexpr UINT8 char_class_hard_space = 0x80;
extern const UINT8 char_class_table[256];

/* Reads the stub's options from the command line (null allowed) into the stub globals. Works
   on a pool copy of at most 1023 bytes; EFI_SUCCESS, or the AllocatePool status when the copy
   cannot be made (then no option takes effect). */
EFI_STATUS apply_stub_options(const char *command_line);

/* Splits the word at text (its first character, not white space) in place: *param = the
   parameter, *value = the value after '=' or null when there is none, quotes around the word or
   the value removed. Returns the first non-blank position after the word (or its NUL). */
char *split_next_word(char *text, char **param, char **value);

/* 1 when one element of the comma-separated list equals item exactly, else 0. */
int list_has_item(const char *list, const char *item);

/* The first position at or after text whose byte is not white space. */
char *first_non_blank(const char *text);

/* Reads one integer item at *cursor (an optional '-', then a number in base 0) into *value
   (null allowed). 0: no number (cursor unchanged); 1: a number; 2: a number and a ',' (the
   cursor moved past it); 3: a number followed by '-' (the cursor on the '-'). */
int scan_int_item(const char **cursor, INT32 *value);

/* Integers and ranges a-b (a to b) from text: ints[0] = the count, ints[1..nints-1] the
   values. nints 0 only counts, into ints[0]. Returns where scanning stopped. */
const char *scan_int_list(const char *text, UINT32 nints, INT32 *ints);

/* A number in base 0 with an optional K, M, G, T, P or E (either case) suffix, a power of 1024;
   *end (null allowed) = the position after number and suffix. */
UINT64 parse_size(const char *text, const char **end);

/* 1 when spare_efi_flag is 0, 0 when it is 1. */
int spare_efi_flag_clear();

/* An unsigned number in base (0: 0x followed by a hex digit selects 16, a leading 0 selects 8,
   else 10; 16 skips such a 0x prefix). No white space is skipped, no sign is taken, the value
   wraps on overflow. *end (null allowed) = the position after the digits. */
UINT64 text_to_u64(const char *text, const char **end, unsigned base);

/* text_to_u64 after an optional '-', which negates the low 32 bits (a 32-bit result). */
int64_t text_to_s64(const char *text, const char **end, unsigned base);

#endif /* TARVO_EFI_STUB_OPTIONS_H */
