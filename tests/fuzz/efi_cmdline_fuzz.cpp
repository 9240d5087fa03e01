// libFuzzer target of the EFI stub's command-line conversion (load_options_to_utf8): the load
// options are whatever the firmware's boot entry or the user typed, as raw UTF-16 bytes.
//
// The input is the load options themselves, in a block of exactly their size (so ASan sees any
// read past them); an empty input is a null LoadOptions. Every 16th input size also makes the
// pool allocation fail. Each run checks the line against a reference conversion written
// apart from the stub's: the characters up to a NUL, a line feed or the end (a final high
// surrogate dropped), cut at the last white space outside quotes when 1024 bytes are reached,
// with the truncation message; the size is the line's length plus one, the line well-formed
// UTF-8, and the one pool block is all that was allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/cmdline.h"
#include "tests/efi-stub/utf8_reference.h"
#include "tests/fuzz/efi_text_fuzz.h"

namespace {

using text_fuzz::check;

struct character {
    std::string utf8;
    bool cut_point; // white space below 0x80 outside quotes
};

// The reference: the expected line, and the number the truncation message gives (-1: none).
std::string reference(const std::vector<uint16_t> &units, long *message)
{
    std::vector<character> text;
    bool quoted = false;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c == 0 || c == '\n')
            break;
        bool high = c >= 0xd800 && c <= 0xdbff;
        if (high && i + 1 == units.size())
            break;
        c = utf8_reference::next_character(units.data(), units.size(), &i);
        if (c == '"')
            quoted = !quoted;
        bool space = c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
        text.push_back({utf8_reference::encode(c), space && !quoted});
    }

    *message = -1;
    std::string line;
    size_t cut = 0;
    for (const character &ch : text) {
        if (ch.cut_point)
            cut = line.size();
        line += ch.utf8;
        if (line.size() >= 1024) {
            *message = static_cast<long>(cut);
            return line.substr(0, cut);
        }
    }
    return line;
}

// Well-formed UTF-8 without surrogates.
bool well_formed(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        uint32_t c = n == 1 ? b : b & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char f = static_cast<unsigned char>(text[i + k]);
            if ((f & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (f & 0x3f);
        }
        uint32_t least = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}

std::string narrow(const std::u16string &text)
{
    return std::string(text.begin(), text.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static text_fuzz::firmware fw;
    text_fuzz::reset(&fw);

    void *options = nullptr;
    if (size != 0) {
        options = std::malloc(size);
        std::memcpy(options, data, size);
    }
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = options;
    image.LoadOptionsSize = static_cast<UINT32>(size);
    bool fail = (size & 15) == 15;
    fw.fail_next_pool = fail;

    UINT32 line_size = 0xdeadbeef;
    char *line = load_options_to_utf8(&image, &line_size);

    std::vector<uint16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2);
    long message;
    std::string expected = reference(units, &message);
    std::string expected_console;
    if (message >= 0)
        expected_console = "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(message) +
                           " bytes\r\n";
    check(narrow(fw.console) == expected_console, "console output differs from the reference");

    if (fail) {
        check(line == nullptr, "a failed allocation gave a line");
        check(line_size == 0xdeadbeef, "size written on failure");
        check(fw.pools.empty(), "pool left after a failure");
    } else {
        check(line != nullptr, "no line");
        check(fw.pools.size() == 1 && *fw.pools.begin() == line, "not exactly the line's pool block");
        check(line_size >= 1 && line_size <= 1024, "size out of range");
        check(std::strlen(line) + 1 == line_size, "size and line disagree");
        check(std::string(line) == expected, "line differs from the reference");
        check(well_formed(std::string(line)), "line is not well-formed UTF-8");
        text_fuzz::free_pool(line);
    }
    std::free(options);
    return 0;
}
