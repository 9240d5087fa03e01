// libFuzzer target of the EFI stub's bounded formatter (vformat_text through format_text).
//
// Input byte 0, bit 0, chooses the mode:
//   0 - directives: the rest is read as directives, 12 bytes each (a literal byte, flags,
//       width, precision, modifier and conversion, a buffer size, and an 8-byte value), each
//       formatted on its own into a block of exactly the chosen size and, where the C library
//       defines the same output, compared byte for byte and by result with the host's
//       snprintf; otherwise (p, ls, lc, %#x of 0, the flags and modifiers C leaves undefined
//       for c and s) checked for the formatter's own rules: the result does not depend on the
//       size, nothing is stored at or past the size, the NUL stands at min(size - 1, result),
//       and what is stored agrees with the output into a large buffer (or is a NUL where a
//       wide character did not fit, the rest of its sequence left unwritten).
//   1 - raw format: the rest, up to its first NUL and its 13th '%' (digit runs cut to 5, '*'
//       read as a digit), is the format itself, with
//       48 arguments that all point to one text that is NUL-terminated as narrow and as wide
//       text (so every directive reads valid memory), checked for the same rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "efi-stub/format.h"

namespace {

void check(bool ok, const char *what, const std::string &format)
{
    if (!ok) {
        std::fprintf(stderr, "efi_format_fuzz: %s, format \"%s\"\n", what, format.c_str());
        std::abort();
    }
}

constexpr size_t large = 1 << 16;

// Our output of one call into sizes 'size' and 'large', checked against each other. Returns the
// result; *full is the large-buffer output.
template <typename Call>
int run_ours(const std::string &format, uint32_t size, Call call, std::string *full)
{
    char *big = static_cast<char *>(std::malloc(large));
    int result = call(big, static_cast<uint32_t>(large));
    check(result >= 0, "negative result", format);
    size_t stored = static_cast<size_t>(result) < large ? static_cast<size_t>(result) : large - 1;
    check(big[stored] == '\0', "no NUL after the output", format);
    full->assign(big, stored);

    char *small = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    std::memset(small, 0x5a, size == 0 ? 1 : size);
    int small_result = call(size == 0 ? nullptr : small, size);
    check(small_result == result, "the result depends on the buffer size", format);
    if (size != 0) {
        size_t nul = static_cast<size_t>(result) < size - 1 ? static_cast<size_t>(result) : size - 1;
        check(small[nul] == '\0', "NUL not at min(size - 1, result)", format);
        // Each stored byte is the large output's, or the NUL that stands for a wide character
        // that did not fit; the rest of such a sequence's bytes are left as they were.
        bool cut = false;
        for (size_t i = 0; i < nul && i < full->size(); ++i) {
            if (small[i] == (*full)[i])
                continue;
            check(small[i] == '\0' || (cut && small[i] == 0x5a), "bounded output differs", format);
            cut = cut || small[i] == '\0';
        }
    }
    std::free(small);
    std::free(big);
    return result;
}

const char *const texts[] = {"", "a", "hello", "caf\xc3\xa9", "tab\there", "0123456789abcdef"};
alignas(4) const uint16_t wide_texts[][6] = {
    {0}, {0x61, 0}, {0x61, 0xe9, 0x20ac, 0xd83d, 0xde00, 0}, {0xd800, 0x41, 0}, {0xdc00, 0}, {0xd800, 0},
};

void directive_mode(const uint8_t *data, size_t size)
{
    static const char conversions[] = "diouxXcspSC";  // S: %ls, C: %lc
    static const char *const modifiers[] = {"", "hh", "h", "l", "ll"};
    for (; size >= 12; data += 12, size -= 12) {
        std::string format;
        if (data[0] >= 0x20 && data[0] < 0x7f && data[0] != '%')
            format += static_cast<char>(data[0]);
        format += '%';
        const unsigned flags = data[1];
        static const char flag_chars[] = "-0+ #";
        for (int i = 0; i < 5; ++i)
            if (flags & (1u << i))
                format += flag_chars[i];
        bool star_width = data[2] >= 200;
        int width = star_width ? static_cast<int>(data[2]) - 228 : data[2] % 40;
        if (star_width)
            format += '*';
        else if (width != 0)
            format += std::to_string(width);
        bool star_precision = false;
        int precision = -1;
        switch (data[3] >> 6) {
        case 0:
            break;
        case 1:
            format += '.';
            precision = 0;
            break;
        case 2:
            precision = data[3] % 40;
            format += "." + std::to_string(precision);
            break;
        default:
            star_precision = true;
            precision = static_cast<int>(data[3] % 50) - 10;
            format += ".*";
            break;
        }
        char conversion = conversions[(data[4] / 5) % 11];
        const char *modifier = modifiers[data[4] % 5];
        bool wide = conversion == 'S' || conversion == 'C';
        if (wide)
            modifier = "l";
        else if ((conversion == 'c' || conversion == 's') && std::strcmp(modifier, "l") == 0)
            modifier = "";  // a narrow argument: "l" would make it wide
        if (conversion == 'p')
            modifier = "";
        format += modifier;
        format += wide ? (conversion == 'S' ? 's' : 'c') : conversion;
        if (data[1] & 0x20)
            format += "|";
        uint32_t buffer_size = data[5] % 48;
        uint64_t value = 0;
        std::memcpy(&value, data + 6, 6);

        bool ll = std::strcmp(modifier, "ll") == 0;
        const char *f = format.c_str();
        const void *pointer = nullptr;
        if (conversion == 's')
            pointer = (value & 7) == 7 ? nullptr : texts[(value & 7) % 6];
        else if (conversion == 'S')
            pointer = (value & 7) == 7 ? nullptr : wide_texts[(value & 7) % 6];
        else if (conversion == 'p')
            pointer = reinterpret_cast<const void *>(static_cast<uintptr_t>(value));
        const bool by_pointer = conversion == 's' || conversion == 'S' || conversion == 'p';

        // Calls with the directive's arguments: the '*' values, then the value in its type.
        auto ours = [&](char *b, uint32_t n) {
            if (by_pointer) {
                if (star_width && star_precision)
                    return format_text(b, n, f, width, precision, pointer);
                if (star_width)
                    return format_text(b, n, f, width, pointer);
                if (star_precision)
                    return format_text(b, n, f, precision, pointer);
                return format_text(b, n, f, pointer);
            }
            if (ll) {
                if (star_width && star_precision)
                    return format_text(b, n, f, width, precision, value);
                if (star_width)
                    return format_text(b, n, f, width, value);
                if (star_precision)
                    return format_text(b, n, f, precision, value);
                return format_text(b, n, f, value);
            }
            uint32_t v = static_cast<uint32_t>(value);
            if (star_width && star_precision)
                return format_text(b, n, f, width, precision, v);
            if (star_width)
                return format_text(b, n, f, width, v);
            if (star_precision)
                return format_text(b, n, f, precision, v);
            return format_text(b, n, f, v);
        };
        auto host = [&](char *b, size_t n) {
            if (by_pointer) {
                if (star_width && star_precision)
                    return std::snprintf(b, n, f, width, precision, pointer);
                if (star_width)
                    return std::snprintf(b, n, f, width, pointer);
                if (star_precision)
                    return std::snprintf(b, n, f, precision, pointer);
                return std::snprintf(b, n, f, pointer);
            }
            if (ll) {
                if (star_width && star_precision)
                    return std::snprintf(b, n, f, width, precision, value);
                if (star_width)
                    return std::snprintf(b, n, f, width, value);
                if (star_precision)
                    return std::snprintf(b, n, f, precision, value);
                return std::snprintf(b, n, f, value);
            }
            uint32_t v = static_cast<uint32_t>(value);
            if (star_width && star_precision)
                return std::snprintf(b, n, f, width, precision, v);
            if (star_width)
                return std::snprintf(b, n, f, width, v);
            if (star_precision)
                return std::snprintf(b, n, f, precision, v);
            return std::snprintf(b, n, f, v);
        };

        std::string full;
        int result = run_ours(format, buffer_size, ours, &full);

        // Where the C library defines the same output.
        bool alt = (flags & 0x10) != 0;
        bool zero = (flags & 0x02) != 0;
        bool character = conversion == 'c' || conversion == 's';
        uint64_t cut = std::strcmp(modifier, "hh") == 0 ? value & 0xff
                       : std::strcmp(modifier, "h") == 0 ? value & 0xffff
                       : ll ? value : value & 0xffffffffu;
        bool comparable = !wide && conversion != 'p' &&
                          !(alt && (conversion == 'x' || conversion == 'X') && cut == 0) &&
                          !(alt && (character || conversion == 'd' || conversion == 'i' || conversion == 'u')) &&
                          !(character && (zero || *modifier != '\0'));
        if (!comparable)
            continue;
        char host_full[512];
        int host_result = host(host_full, sizeof host_full);
        check(host_result == result, "result differs from the host's snprintf", format);
        check(std::memcmp(host_full, full.data(), full.size()) == 0, "output differs from the host's", format);
        char *host_small = static_cast<char *>(std::malloc(buffer_size == 0 ? 1 : buffer_size));
        char *our_small = static_cast<char *>(std::malloc(buffer_size == 0 ? 1 : buffer_size));
        std::memset(host_small, 0x5a, buffer_size == 0 ? 1 : buffer_size);
        std::memset(our_small, 0x5a, buffer_size == 0 ? 1 : buffer_size);
        host(host_small, buffer_size);
        ours(our_small, buffer_size);
        check(std::memcmp(host_small, our_small, buffer_size) == 0, "bounded output differs from the host's", format);
        std::free(host_small);
        std::free(our_small);
    }
}

// One text that reads as valid narrow and wide text from every argument slot.
alignas(8) const char shared_text[8] = {'a', 'b', 'c', 'd', 0, 0, 0, 0};

void raw_mode(const uint8_t *data, size_t size)
{
    // Up to the first NUL and the 13th '%'; runs of more than 5 digits are cut to 5, so that
    // the widths of 12 directives cannot add up past what an int result can count.
    std::string format;
    size_t percents = 0;
    size_t digits = 0;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '%' && ++percents == 13)
            break;
        if (c == '*')
            c = '9';  // an argument slot as a width would be an address: far past an int
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits <= 5)
            format += c;
    }
    // The format in a block of its exact size.
    char *f = static_cast<char *>(std::malloc(format.size() + 1));
    std::memcpy(f, format.c_str(), format.size() + 1);
    const void *a = shared_text;
    uint32_t buffer_size = size == 0 ? 0 : data[size - 1] % 300;
    auto ours = [&](char *b, uint32_t n) {
        return format_text(b, n, f, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                           a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
    };
    std::string full;
    run_ours(format, buffer_size, ours, &full);
    std::free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0)
        directive_mode(data + 1, size - 1);
    else
        raw_mode(data + 1, size - 1);
    return 0;
}
