/*
 * The stub's bounded formatter: a fixed subset of printf directives, UTF-16 to UTF-8 for %ls and
 * %lc, and 64-bit decimal conversion without division.
 */
#ifndef TARVO_EFI_STUB_FORMAT_H
#define TARVO_EFI_STUB_FORMAT_H

#include <stdint.h>

typedef __builtin_va_list format_args;
#define format_args_start(ap, last) __builtin_va_start(ap, last)
#define format_args_end(ap) __builtin_va_end(ap)
#define format_args_next(ap, type) __builtin_va_arg(ap, type)
#define format_args_copy(dst, src) __builtin_va_copy(dst, src)

int vformat_text(char *buffer, uint32_t size, const char *format, format_args args);
int format_text(char *buffer, uint32_t size, const char *format, ...);

/* The formatter's pieces, for its tests. read_spec_number: a width or precision at the cursor
   (decimal digits, or '*' taking the next int argument; else 0), the cursor left after it.
   emit_four_digits: the four decimal digits of value (0 to 9999) stored just before end;
   returns the first of them. emit_four_digits_carry: x mod 10000 stored as four digits just
   before end; returns x div 10000. */
int read_spec_number(const char **cursor, format_args *args);
char *emit_four_digits(char *end, uint32_t value);
uint32_t emit_four_digits_carry(char *end, uint32_t x);

#endif /* TARVO_EFI_STUB_FORMAT_H */
