/*
 * The stub's bounded formatter. It knows the directives c, d, i, o, p, s, u, x and X with the
 * flags '-', '0', '+', ' ' and '#', a width and a precision (digits or '*') and the length
 * modifiers hh, h, l and ll; %ls and %lc take UTF-16 text and write it as UTF-8, with the
 * precision as a budget in output bytes and never a partial sequence at a cut. It stores only
 * below the buffer size it is given, terminates whenever that size is not 0, and returns the
 * length the whole output needs, so that a caller sees truncation as a result of size or more.
 * Any other conversion ends the output where its '%' stands.
 *
 * Decimal conversion of 64-bit values uses no division (one image build refuses libgcc): the
 * value is split into 16-bit limbs and recombined in base 10000 with 32-bit multiplications.
 */
#include "efi-stub/format.h"

#include <stddef.h> /* size_t */
#include <stdint.h> /* uint8_t, uint16_t, uint32_t, uint64_t, uintptr_t */

namespace {

const char digit_table[] = "0123456789ABCDEF";

/* Where the output goes: the caller's buffer and size, and the running position, which counts
   every byte produced, also those past the end of the buffer. */
struct format_output {
    char *buffer;
    uint32_t size;
    uint32_t position;
};

/* Directive flags. */
constexpr unsigned flag_left = 0x01;  /* '-' */
constexpr unsigned flag_zero = 0x02;  /* '0' */
constexpr unsigned flag_plus = 0x04;  /* '+' */
constexpr unsigned flag_space = 0x08; /* ' ' */
constexpr unsigned flag_alt = 0x10;   /* '#' */

/* Length modifiers, in the order they can be read. */
enum length_modifier : uint8_t { length_none, length_hh, length_h, length_l, length_ll };

/* One directive as read from the format text. */
struct directive {
    unsigned flags;
    uint32_t width;
    int32_t precision; /* -1: none */
    length_modifier length;
    char conversion;
};

/* The budget of %ls when no precision is given. */
constexpr uint32_t unlimited_budget = 0x7fffffff;

/* Longest digit string: 22 octal digits of a 64-bit value (decimal needs 20, hex 16). */
constexpr unsigned digit_buffer_size = 22;

void put_byte(format_output *out, char c)
{
    if (out->position < out->size)
        out->buffer[out->position] = c;
    out->position += 1;
}

/* count copies of c; once past the end of the buffer only the position moves. */
void put_repeated(format_output *out, char c, uint32_t count)
{
    while (count != 0 && out->position < out->size) {
        out->buffer[out->position] = c;
        out->position += 1;
        count -= 1;
    }
    out->position += count;
}

/* A UTF-8 sequence of a converted wide character: a single byte is stored when it fits; a
   longer one only when it and one byte after it fit, else a NUL takes its first place. */
void put_sequence(format_output *out, const uint8_t *bytes, uint32_t length)
{
    if (length == 1) {
        put_byte(out, static_cast<char>(bytes[0]));
        return;
    }
    uint32_t first = out->position;
    if (first < out->size && out->size - first > length) {
        for (uint32_t i = 0; i < length; ++i)
            out->buffer[first + i] = static_cast<char>(bytes[i]);
    } else if (first < out->size) {
        out->buffer[first] = '\0';
    }
    out->position = first + length;
}

bool is_decimal_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_high_surrogate(uint16_t u)
{
    return u >= 0xd800 && u <= 0xdbff;
}

bool is_low_surrogate(uint16_t u)
{
    return u >= 0xdc00 && u <= 0xdfff;
}

/* UTF-8 length of the character that starts at text[0], as the measure counts it: a pair is
   one character of 4 bytes (units 2), any other surrogate is U+FFFD (3 bytes). */
uint32_t wide_char_length(const uint16_t *text, uint32_t *units)
{
    uint16_t u = text[0];
    *units = 1;
    if (u < 0x80)
        return 1;
    if (u < 0x800)
        return 2;
    if (is_high_surrogate(u) && is_low_surrogate(text[1])) {
        *units = 2;
        return 4;
    }
    return 3;
}

/* Bytes of UTF-8 that the UTF-16 text gives within the budget: whole characters only, ending
   at a NUL unit. The unit after a high surrogate is looked at first, so a pair that does not
   fit ends the text, while a lone high surrogate is written as U+FFFD whenever its 3 bytes fit
   (also with exactly 3 bytes left). */
uint32_t measure_wide(const uint16_t *text, uint32_t budget)
{
    uint32_t n = 0;
    while (n < budget && *text != 0) {
        uint32_t units;
        uint32_t length = wide_char_length(text, &units);
        if (length > budget - n)
            break;
        n += length;
        text += units;
    }
    return n;
}

/* Writes the first total bytes' worth of characters of the UTF-16 text (total from
   measure_wide, so the last character ends exactly there). */
void put_wide(format_output *out, const uint16_t *text, uint32_t total)
{
    uint32_t done = 0;
    while (done < total) {
        uint32_t units;
        uint32_t length = wide_char_length(text, &units);
        uint32_t code = text[0];
        if (units == 2)
            code = 0x10000 + ((code - 0xd800) << 10) + (text[1] - 0xdc00);
        else if (code >= 0xd800 && code <= 0xdfff)
            code = 0xfffd;
        uint8_t bytes[4];
        if (length == 1) {
            bytes[0] = static_cast<uint8_t>(code);
        } else if (length == 2) {
            bytes[0] = static_cast<uint8_t>(0xc0 | (code >> 6));
            bytes[1] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        } else if (length == 3) {
            bytes[0] = static_cast<uint8_t>(0xe0 | (code >> 12));
            bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
            bytes[2] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        } else {
            bytes[0] = static_cast<uint8_t>(0xf0 | (code >> 18));
            bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3f));
            bytes[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
            bytes[3] = static_cast<uint8_t>(0x80 | (code & 0x3f));
        }
        put_sequence(out, bytes, length);
        done += length;
        text += units;
    }
}

/* The text part of a field: narrow bytes, or converted UTF-16 text. */
struct field_text {
    const char *narrow;   /* digits or bytes, len of them */
    const uint16_t *wide; /* or UTF-16 text worth len bytes of UTF-8 */
    uint32_t len;
};

/* Outputs one field: fill, sign, prefix, zeros, text, fill on the left-justified side. width
   and the lengths are in bytes; width is the whole field's. */
void put_field(format_output *out, unsigned flags, uint32_t width, char sign, const char *prefix,
               uint32_t zeros, const field_text &text)
{
    uint32_t used = (sign != 0 ? 1u : 0u) + (prefix != nullptr ? 2u : 0u);
    uint32_t fill = 0;
    /* Compared step by step: a width near 2^32 must not wrap the sum. */
    if (width > used && width - used > zeros && width - used - zeros > text.len)
        fill = width - used - zeros - text.len;

    if ((flags & flag_left) == 0)
        put_repeated(out, ' ', fill);
    if (sign != 0)
        put_byte(out, sign);
    if (prefix != nullptr) {
        put_byte(out, prefix[0]);
        put_byte(out, prefix[1]);
    }
    put_repeated(out, '0', zeros);
    if (text.wide != nullptr) {
        put_wide(out, text.wide, text.len);
    } else {
        for (uint32_t i = 0; i < text.len; ++i)
            put_byte(out, text.narrow[i]);
    }
    if ((flags & flag_left) != 0)
        put_repeated(out, ' ', fill);
}

/* The 20 decimal digits of a 64-bit value, leading zeros included, ending just before end. */
char *emit_twenty_digits(char *end, uint64_t value)
{
    uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
    uint32_t d1 = static_cast<uint32_t>(value >> 16) & 0xffff;
    uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    uint32_t d3 = static_cast<uint32_t>(value >> 48) & 0xffff;

    uint32_t c = emit_four_digits_carry(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    end -= 4;
    c = emit_four_digits_carry(end, c + 6 * d1 + 9496 * d2 + 7671 * d3);
    end -= 4;
    c = emit_four_digits_carry(end, c + 42 * d2 + 4749 * d3);
    end -= 4;
    c = emit_four_digits_carry(end, c + 281 * d3);
    end -= 4;
    return emit_four_digits(end, c);
}

/* Digits of the magnitude, right to left ending before end (none at all for 0); returns the
   first digit. */
char *emit_digits(char *end, uint64_t magnitude, char conversion)
{
    char *p = end;
    if (magnitude == 0)
        return p;
    switch (conversion) {
    case 'o':
        while (magnitude != 0) {
            *--p = static_cast<char>('0' + (magnitude & 7));
            magnitude >>= 3;
        }
        return p;
    case 'x':
    case 'X':
    case 'p': {
        /* Bit 0x20 makes a letter lower case and leaves a digit as it is. */
        char lower = conversion == 'X' ? 0 : 0x20;
        while (magnitude != 0) {
            *--p = static_cast<char>(digit_table[magnitude & 0xf] | lower);
            magnitude >>= 4;
        }
        return p;
    }
    default: /* d, i, u */
        p = emit_twenty_digits(end, magnitude);
        while (*p == '0')
            ++p;
        return p;
    }
}

/* Fetches a number's argument as the length modifier says, widened to 64 bits; signed values
   are returned as their two's complement. */
uint64_t fetch_number(format_args *args, const directive &d)
{
    bool is_signed = d.conversion == 'd' || d.conversion == 'i';
    if (d.conversion == 'p')
        return reinterpret_cast<uintptr_t>(format_args_next(*args, void *));
    switch (d.length) {
    case length_hh: {
        int value = format_args_next(*args, int);
        return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(value)))
                         : static_cast<uint8_t>(value);
    }
    case length_h: {
        int value = format_args_next(*args, int);
        return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(value)))
                         : static_cast<uint16_t>(value);
    }
    case length_l:
        if (is_signed)
            return static_cast<uint64_t>(static_cast<int64_t>(format_args_next(*args, long)));
        return format_args_next(*args, unsigned long);
    case length_ll:
        if (is_signed)
            return static_cast<uint64_t>(format_args_next(*args, long long));
        return format_args_next(*args, unsigned long long);
    default:
        if (is_signed)
            return static_cast<uint64_t>(static_cast<int64_t>(format_args_next(*args, int)));
        return format_args_next(*args, unsigned int);
    }
}

void put_number(format_output *out, const directive &d, format_args *args)
{
    uint64_t value = fetch_number(args, d);
    unsigned flags = d.flags;
    char sign = 0;
    if (d.conversion == 'd' || d.conversion == 'i') {
        if (static_cast<int64_t>(value) < 0) {
            value = 0 - value;
            sign = '-';
        } else if ((flags & flag_plus) != 0) {
            sign = '+';
        } else if ((flags & flag_space) != 0) {
            sign = ' ';
        }
    }

    char digit_buffer[digit_buffer_size];
    char *end = digit_buffer + digit_buffer_size;
    char *first = emit_digits(end, value, d.conversion);
    uint32_t len = static_cast<uint32_t>(end - first);

    uint32_t digits = d.precision >= 0 ? static_cast<uint32_t>(d.precision)
                                       : (d.conversion == 'p' ? 8u : 1u);
    if (digits < len)
        digits = len;

    const char *prefix = nullptr;
    if ((flags & flag_alt) != 0) {
        if (d.conversion == 'o') {
            if (digits == len)
                digits += 1;
        } else if (d.conversion == 'x' || d.conversion == 'p') {
            if (digits > 0)
                prefix = "0x";
        } else if (d.conversion == 'X') {
            if (digits > 0)
                prefix = "0X";
        }
    }

    if ((flags & flag_zero) != 0) {
        uint32_t used = (sign != 0 ? 1u : 0u) + (prefix != nullptr ? 2u : 0u);
        if (d.width > used && d.width - used > digits)
            digits = d.width - used;
    }

    field_text text = {first, nullptr, len};
    put_field(out, flags, d.width, sign, prefix, digits - len, text);
}

const char null_text[] = "(null)";

void put_string_or_char(format_output *out, const directive &d, format_args *args)
{
    bool wide = d.length == length_l;
    field_text text = {nullptr, nullptr, 0};
    char narrow_char;
    uint16_t wide_char[2];

    if (d.conversion == 'c') {
        if (wide) {
            wide_char[0] = static_cast<uint16_t>(format_args_next(*args, int));
            wide_char[1] = 0;
            text.wide = wide_char;
            text.len = measure_wide(wide_char, unlimited_budget);
        } else {
            narrow_char = static_cast<char>(format_args_next(*args, int));
            text.narrow = &narrow_char;
            text.len = 1;
        }
    } else {
        const void *pointer = format_args_next(*args, const void *);
        if (pointer == nullptr) {
            /* Never a cut "(null)": whole or nothing. */
            text.narrow = null_text;
            text.len = (d.precision < 0 || d.precision >= 6) ? 6 : 0;
        } else if (wide) {
            text.wide = static_cast<const uint16_t *>(pointer);
            uint32_t budget = d.precision >= 0 ? static_cast<uint32_t>(d.precision) : unlimited_budget;
            text.len = measure_wide(text.wide, budget);
        } else {
            text.narrow = static_cast<const char *>(pointer);
            uint32_t limit = d.precision >= 0 ? static_cast<uint32_t>(d.precision) : 0xffffffffu;
            uint32_t len = 0;
            while (len < limit && text.narrow[len] != '\0')
                ++len;
            text.len = len;
        }
    }
    put_field(out, d.flags & flag_left, d.width, 0, nullptr, 0, text);
}

/* Reads flags, width, precision, length modifier and conversion character after a '%'. The
   cursor is left after the conversion character. */
void read_directive(const char **cursor, format_args *args, directive *d)
{
    const char *p = *cursor;
    d->flags = 0;
    for (;; ++p) {
        if (*p == '-')
            d->flags |= flag_left;
        else if (*p == '0')
            d->flags |= flag_zero;
        else if (*p == '+')
            d->flags |= flag_plus;
        else if (*p == ' ')
            d->flags |= flag_space;
        else if (*p == '#')
            d->flags |= flag_alt;
        else
            break;
    }

    int width = read_spec_number(&p, args);
    if (width < 0) {
        d->flags |= flag_left;
        d->width = 0u - static_cast<uint32_t>(width);
    } else {
        d->width = static_cast<uint32_t>(width);
    }
    if ((d->flags & flag_left) != 0)
        d->flags &= ~flag_zero;

    d->precision = -1;
    if (*p == '.') {
        ++p;
        int precision = read_spec_number(&p, args);
        if (precision >= 0) {
            d->precision = precision;
            d->flags &= ~flag_zero;
        }
    }

    d->length = length_none;
    if (*p == 'h') {
        ++p;
        d->length = length_h;
        if (*p == 'h') {
            ++p;
            d->length = length_hh;
        }
    } else if (*p == 'l') {
        ++p;
        d->length = length_l;
        if (*p == 'l') {
            ++p;
            d->length = length_ll;
        }
    }

    d->conversion = *p;
    if (*p != '\0')
        ++p;
    *cursor = p;
}

bool is_known_conversion(char c)
{
    switch (c) {
    case 'c':
    case 'd':
    case 'i':
    case 'o':
    case 'p':
    case 's':
    case 'u':
    case 'x':
    case 'X':
        return true;
    default:
        return false;
    }
}

}  // namespace

int read_spec_number(const char **cursor, format_args *args)
{
    const char *p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return format_args_next(*args, int);
    }
    uint32_t value = 0;
    while (is_decimal_digit(*p)) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    *cursor = p;
    return static_cast<int>(value);
}

char *emit_four_digits(char *end, uint32_t value)
{
    for (int i = 0; i < 3; ++i) {
        uint32_t q = (value * 0xCCD) >> 15;
        *--end = static_cast<char>('0' + (value - 10 * q));
        value = q;
    }
    *--end = static_cast<char>('0' + value);
    return end;
}

uint32_t emit_four_digits_carry(char *end, uint32_t x)
{
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * 0x346DC5D7u) >> 32) >> 11;
    emit_four_digits(end, x - 10000 * q);
    return q;
}

int vformat_text(char *buffer, uint32_t size, const char *format, format_args args)
{
    format_output out = {buffer, size, 0};
    /* A copy, so that its address can be passed on the same way on every ABI. */
    format_args ap;
    format_args_copy(ap, args);

    const char *p = format;
    while (*p != '\0') {
        if (*p != '%') {
            put_byte(&out, *p);
            ++p;
            continue;
        }
        if (p[1] == '%') {
            put_byte(&out, '%');
            p += 2;
            continue;
        }
        ++p;
        directive d;
        read_directive(&p, &ap, &d);
        if (!is_known_conversion(d.conversion))
            break;
        if (d.conversion == 'c' || d.conversion == 's')
            put_string_or_char(&out, d, &ap);
        else
            put_number(&out, d, &ap);
    }
    format_args_end(ap);

    if (size != 0)
        buffer[out.position < size - 1 ? out.position : size - 1] = '\0';
    return static_cast<int>(out.position);
}

int format_text(char *buffer, uint32_t size, const char *format, ...)
{
    format_args args;
    format_args_start(args, format);
    int result = vformat_text(buffer, size, format, args);
    format_args_end(args);
    return result;
}
