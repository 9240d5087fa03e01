// A reference UTF-16 to UTF-8 conversion, written apart from the EFI stub's own (efi-stub/
// cmdline.cpp), for the checks of its command-line conversion: the host tests
// (tests/efi-stub/cmdline_test.cpp) and the fuzz target (tests/fuzz/efi_cmdline_fuzz.cpp).
// A surrogate pair is one character, any other surrogate is U+FFFD; what ends a line and how
// it is cut is each check's own.
#ifndef TARVO_TESTS_EFI_STUB_UTF8_REFERENCE_H
#define TARVO_TESTS_EFI_STUB_UTF8_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace utf8_reference {

// The character that starts at units[*i] of a text of count UTF-16 units; *i is left on its
// last unit (the second of a pair).
template <typename Unit>
inline uint32_t next_character(const Unit *units, size_t count, size_t *i)
{
    uint32_t c = units[*i];
    if (c >= 0xd800 && c <= 0xdbff && *i + 1 < count && units[*i + 1] >= 0xdc00 &&
        units[*i + 1] <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (units[*i + 1] - 0xdc00);
        ++*i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
        c = 0xfffd;
    }
    return c;
}

// The UTF-8 bytes of one character (below 0x110000, no surrogate).
inline std::string encode(uint32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

}  // namespace utf8_reference

#endif
