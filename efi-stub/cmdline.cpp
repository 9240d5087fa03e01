/*
 * The command line from the loaded image's load options. The firmware gives UTF-16 text
 * (LoadOptionsSize bytes, ending earlier at a NUL or a line feed); the stub works with UTF-8.
 * One counting pass finds how many bytes of UTF-8 the text needs and, when that reaches the
 * 1024-byte limit, where to cut: at the last white space outside double quotes, so that no
 * option is cut in half. The formatter's "%.*ls" then converts exactly the counted characters.
 */
#include "efi-stub/cmdline.h"

#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/format.h"       /* format_text */
#include "efi-stub/options.h"      /* char_class_table */
#include "efi-stub/stub_globals.h" /* boot_services */

namespace {

/* UTF-8 bytes of the load options, counted as the converter writes them, and cut below the
   limit when they reach it. */
UINT32 count_command_line(const CHAR16 *text, UINT32 units)
{
    UINT32 n = 0;
    UINT32 cut = 0;
    bool quoted = false;
    UINT32 i = 0;
    while (i < units) {
        CHAR16 c = text[i];
        if (c < 0x80) {
            if (c == 0 || c == '\n')
                break;
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && (char_class_table[c] & char_class_space) != 0)
                cut = n;
            n += 1;
            i += 1;
        } else if (c < 0x800) {
            n += 2;
            i += 1;
        } else if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 1 >= units)
                break; /* a high surrogate with nothing after it is dropped */
            if (text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
                n += 4;
                i += 2;
            } else {
                n += 3; /* written as U+FFFD; the unit after it is counted on its own */
                i += 1;
            }
        } else {
            n += 3;
            i += 1;
        }
        if (n >= command_line_limit) {
            stub_log("\x01" "3" "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(cut));
            return cut;
        }
    }
    return n;
}

}  // namespace

char *load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT32 *size_out)
{
    const CHAR16 *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
    UINT32 units = loaded_image->LoadOptionsSize / 2; /* an odd last byte is ignored */
    UINT32 n = options != nullptr ? count_command_line(options, units) : 0;

    char *line = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void **>(&line));
    if (status != EFI_SUCCESS)
        return nullptr;

    /* The budget n ends at a character boundary, so the whole counted text is written. */
    format_text(line, n + 1, "%.*ls", static_cast<int>(n), options);
    *size_out = n + 1;
    return line;
}

void load_options_hook(void **load_options, UINT32 *load_options_size)
{
    (void)load_options;
    (void)load_options_size;
}
