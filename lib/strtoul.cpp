// strtoul of the image, with standard behaviour: leading white space, an optional sign, in
// base 0 a prefix "0x"/"0X" (base 16, only when a hexadecimal digit follows), a leading "0"
// (base 8) or none (base 10); in base 16 the prefix "0x" is allowed too. A '-' negates the
// result in unsigned arithmetic. On overflow the result is ULONG_MAX; there is no errno in the
// image, so overflow and an invalid base are not reported otherwise. Without a digit the
// result is 0 and *end is the start of the text.
//
// No division: the overflow test uses the compiler's checked arithmetic, so the routine needs
// no run-time division helper on a CPU without a divide instruction.
#include <limits.h> // ULONG_MAX

#include "lib/lib_functions.h"

namespace {

inline bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');  // space, \t \n \v \f \r
}

// The value of c as a digit of any base up to 36, or 36 when c is no digit at all.
inline unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A') + 10;
    return 36;
}

}  // namespace

extern "C" unsigned long TARVO_LIB(strtoul)(const char *__restrict text, char **__restrict end,
                                            int base)
{
    const char *p = text;
    if (end != nullptr)
        *end = const_cast<char *>(text);
    if (base < 0 || base == 1 || base > 36)
        return 0;

    while (is_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16;
    if ((base == 0 || base == 16) && hex_prefix) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }

    unsigned long value = 0;
    bool overflow = false;
    bool any_digit = false;
    for (;; ++p) {
        const unsigned digit = digit_value(*p);
        if (digit >= static_cast<unsigned>(base))
            break;
        any_digit = true;
        if (__builtin_mul_overflow(value, static_cast<unsigned long>(base), &value) ||
            __builtin_add_overflow(value, static_cast<unsigned long>(digit), &value))
            overflow = true;
    }
    if (!any_digit)
        return 0;  // *end stays at the start of the text
    if (end != nullptr)
        *end = const_cast<char *>(p);
    if (overflow)
        return ULONG_MAX;
    return negative ? 0UL - value : value;
}
