/*
 * The stub's own command-line options and the text helpers they use. apply_stub_options reads
 * a pool copy of the line (split in place, so the caller's line stays as it is) word by word:
 * "nokaslr", "quiet", "noinitrd", "efi=" with a comma list of items, and "video=efifb:...";
 * "--" ends the stub's part of the line. Everything else is for the kernel. The helpers: word
 * splitting with double quotes, comma-list membership, white-space skipping, the Latin-1
 * character class table, and the number helpers (text_to_u64 and text_to_s64, an integer item,
 * an integer list with ranges, a size with a power-of-two suffix).
 */
#include "efi-stub/options.h"

#include <string.h> /* strnlen, memcpy, strcmp, strncmp, strlen, strchr */

#include "efi-stub/stub_globals.h" /* option globals, message_threshold, boot_services */
#include "efi-stub/video.h"        /* parse_video_option */

/* Latin-1 classes: 0x01 upper, 0x02 lower, 0x04 digit, 0x08 control, 0x10 punctuation,
   0x20 white space, 0x40 hexadecimal letter, 0x80 hard space; 0x80-0x9f have none. */
const UINT8 char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08, /* 00 */
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, /* 10 */
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, /* 20 */
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, /* 30 */
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, /* 40 */
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10, /* 50 */
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, /* 60 */
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08, /* 70 */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* 80 */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* 90 */
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, /* a0 */
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, /* b0 */
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, /* c0 */
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, /* d0 */
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, /* e0 */
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, /* f0 */
};

namespace {

/* The copy that the parser splits holds at most this many bytes of the line. */
constexpr UINT32 options_copy_limit = 1023;

bool is_space(char c)
{
    return (char_class_table[static_cast<UINT8>(c)] & char_class_space) != 0;
}

/* The value of c as a digit of bases up to 36, or 36 when it is none. */
unsigned digit_value(char c)
{
    UINT8 b = static_cast<UINT8>(c);
    if ((char_class_table[b] & char_class_digit) != 0)
        return b - '0';
    if (b >= 'a' && b <= 'z')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'Z')
        return b - 'A' + 10;
    return 36;
}

bool is_hex_digit(char c)
{
    return (char_class_table[static_cast<UINT8>(c)] & (char_class_digit | char_class_hex_letter)) != 0;
}

/* "0x" or "0X" followed by a hexadecimal digit. */
bool has_hex_prefix(const char *text)
{
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && is_hex_digit(text[2]);
}

/* The "efi=" items, each a membership test on the whole list. */
void apply_efi_items(const char *list)
{
    opt_nochunk = list_has_item(list, "nochunk") ? 1 : 0;
    opt_novamap = list_has_item(list, "novamap") ? 1 : 0;
    spare_efi_flag = 0;
    if (list_has_item(list, "disable_early_pci_dma"))
        opt_disable_early_pci_dma = 1;
    if (list_has_item(list, "no_disable_early_pci_dma"))
        opt_disable_early_pci_dma = 0;
    if (list_has_item(list, "debug"))
        message_threshold = 10;
}

const char video_efifb_prefix[] = "efifb:";

}  // namespace

EFI_STATUS apply_stub_options(const char *command_line)
{
    if (command_line == nullptr)
        return EFI_SUCCESS;

    UINT32 n = static_cast<UINT32>(strnlen(command_line, options_copy_limit));
    char *copy = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void **>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    memcpy(copy, command_line, n);
    copy[n] = '\0';

    char *p = first_non_blank(copy);
    while (*p != '\0') {
        char *param;
        char *value;
        p = split_next_word(p, &param, &value);
        if (value == nullptr && strcmp(param, "--") == 0)
            break;
        if (strcmp(param, "nokaslr") == 0) {
            opt_nokaslr = 1;
        } else if (strcmp(param, "quiet") == 0) {
            message_threshold = 4;
        } else if (strcmp(param, "noinitrd") == 0) {
            opt_noinitrd = 1;
        } else if (strcmp(param, "efi") == 0 && value != nullptr) {
            apply_efi_items(value);
        } else if (strcmp(param, "video") == 0 && value != nullptr &&
                   strncmp(value, video_efifb_prefix, sizeof(video_efifb_prefix) - 1) == 0) {
            parse_video_option(value + sizeof(video_efifb_prefix) - 1);
        }
    }

    boot_services()->FreePool(copy);
    return EFI_SUCCESS;
}

char *split_next_word(char *text, char **param, char **value)
{
    bool leading_quote = false;
    bool quoted = false;
    if (*text == '"') {
        ++text;
        leading_quote = true;
        quoted = true;
    }

    char *start = text;
    char *split = nullptr;
    char *end = start;
    for (; *end != '\0'; ++end) {
        if (!quoted && is_space(*end))
            break;
        if (split == nullptr && *end == '=' && end != start)
            split = end;
        else if (*end == '"')
            quoted = !quoted;
    }

    *param = start;
    *value = nullptr;
    if (split != nullptr) {
        *split = '\0';
        char *v = split + 1;
        if (*v == '"') {
            ++v;
            if (end[-1] == '"')
                end[-1] = '\0';
        }
        *value = v;
    }
    /* end - 1 lies at or after the leading quote, inside the text. */
    if (leading_quote && end[-1] == '"')
        end[-1] = '\0';

    char *next = end;
    if (*end != '\0') {
        *end = '\0';
        next = end + 1;
    }
    return first_non_blank(next);
}

int list_has_item(const char *list, const char *item)
{
    size_t length = strlen(item);
    const char *element = list;
    if (*element == '\0')
        return 0;
    for (;;) {
        if (strncmp(element, item, length) == 0 && (element[length] == ',' || element[length] == '\0'))
            return 1;
        element = strchr(element, ',');
        if (element == nullptr)
            return 0;
        ++element;
    }
}

char *first_non_blank(const char *text)
{
    while (is_space(*text))
        ++text;
    return const_cast<char *>(text);
}

UINT64 text_to_u64(const char *text, const char **end, unsigned base)
{
    const char *p = text;
    if (base == 0) {
        if (has_hex_prefix(p)) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && has_hex_prefix(p)) {
        p += 2;
    }

    UINT64 value = 0;
    for (;;) {
        unsigned digit = digit_value(*p);
        if (digit >= base)
            break;
        value = value * base + digit;
        ++p;
    }
    if (end != nullptr)
        *end = p;
    return value;
}

int64_t text_to_s64(const char *text, const char **end, unsigned base)
{
    if (*text == '-') {
        UINT32 low = static_cast<UINT32>(text_to_u64(text + 1, end, base));
        return static_cast<INT32>(0u - low);
    }
    return static_cast<int64_t>(text_to_u64(text, end, base));
}

int scan_int_item(const char **cursor, INT32 *value)
{
    const char *c = *cursor;
    if (c == nullptr || *c == '\0')
        return 0;
    UINT32 negate = 0;
    if (*c == '-') {
        negate = 1;
        ++c;
    }
    const char *after;
    UINT32 low = static_cast<UINT32>(text_to_u64(c, &after, 0));
    if (negate != 0)
        low = 0u - low;
    if (value != nullptr)
        *value = static_cast<INT32>(low);
    if (after == c)
        return 0;

    if (*after == ',') {
        *cursor = after + 1;
        return 2;
    }
    *cursor = after;
    return *after == '-' ? 3 : 1;
}

const char *scan_int_list(const char *text, UINT32 nints, INT32 *ints)
{
    const bool counting = nints == 0;
    const char *cursor = text;
    /* 64-bit: a range adds up to 2^32 - 1 to the index, and only stores below nints. */
    int64_t i = 1;
    while (counting || i < static_cast<int64_t>(nints)) {
        INT32 *slot = counting ? &ints[0] : &ints[i];
        int r = scan_int_item(&cursor, slot);
        if (r == 0)
            break;
        if (r == 3) {
            INT32 a = *slot;
            cursor += 1; /* past the '-'; b is then read again as the next item */
            INT32 b = static_cast<INT32>(text_to_s64(cursor, nullptr, 0));
            if (b < a)
                break;
            int64_t span = static_cast<int64_t>(b) - a;
            if (!counting) {
                int64_t room = static_cast<int64_t>(nints) - i;
                int64_t store = span < room ? span : room;
                for (int64_t k = 0; k < store; ++k)
                    ints[i + k] = static_cast<INT32>(a + k);
            }
            i += span;
            continue;
        }
        i += 1;
        if (r == 1)
            break;
    }

    int64_t count = i - 1;
    if (!counting && count > static_cast<int64_t>(nints) - 1)
        count = static_cast<int64_t>(nints) - 1;
    if (count > 0x7fffffff)
        count = 0x7fffffff;
    ints[0] = static_cast<INT32>(count);
    return cursor;
}

UINT64 parse_size(const char *text, const char **end)
{
    const char *p;
    UINT64 value = text_to_u64(text, &p, 0);
    unsigned shift = 0;
    switch (*p) {
    case 'E':
    case 'e':
        shift = 60;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'K':
    case 'k':
        shift = 10;
        break;
    default:
        break;
    }
    if (shift != 0) {
        value <<= shift;
        ++p;
    }
    if (end != nullptr)
        *end = p;
    return value;
}

int spare_efi_flag_clear()
{
    return spare_efi_flag == 0 ? 1 : 0;
}
