// libFuzzer target of the EFI stub's option parser and its text helpers: the command line is
// user input.
//
// Input: byte 0 chooses the capacity of the integer list (bits 0-3, 0 to 15 elements) and
// whether the parser's pool allocation fails (bit 4); byte 1 chooses where the comma-list item
// ends; the rest is the command line (it ends at its first NUL). Every buffer is a block of
// exactly its size, so ASan sees any access past it. Checked:
//   - apply_stub_options leaves the caller's line as it was, frees its copy, returns
//     EFI_SUCCESS (or the allocation's status), and sets only the values the options can give;
//   - the word splitter, run over a writable copy, moves forward on every word and hands back
//     parameter and value inside the copy;
//   - list_has_item agrees with a plain split at the commas;
//   - scan_int_list stores only inside its array and counts no more than it can hold; the
//     number helpers stop inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/options.h"
#include "tests/fuzz/efi_text_fuzz.h"

namespace {

using text_fuzz::check;

bool inside(const char *p, const char *begin, size_t length)
{
    return p >= begin && p <= begin + length;
}

int reference_has_item(const std::string &list, const std::string &item)
{
    if (list.empty())
        return 0;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string element = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (element == item)
            return 1;
        if (comma == std::string::npos)
            return 0;
        start = comma + 1;
    }
}

char *copy_of(const std::string &text)
{
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static text_fuzz::firmware fw;
    text_fuzz::reset(&fw);
    const unsigned nints = data[0] & 15;
    const bool fail = (data[0] & 16) != 0;
    std::string line(reinterpret_cast<const char *>(data + 2), size - 2);
    line = line.c_str();  // up to its first NUL
    const size_t n = line.size();

    // The parser.
    char *caller = copy_of(line);
    fw.fail_next_pool = fail;
    EFI_STATUS status = apply_stub_options(caller);
    check(status == (fail ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS), "unexpected status");
    check(std::memcmp(caller, line.c_str(), n + 1) == 0, "the caller's line was changed");
    check(fw.pools.empty(), "the parser's copy was not freed");
    check(message_threshold == 7 || message_threshold == 4 || message_threshold == 10, "threshold");
    check(opt_nokaslr == 1 && opt_noinitrd <= 1 && opt_nochunk <= 1 && opt_novamap <= 1 &&
              spare_efi_flag == 0 && opt_disable_early_pci_dma <= 1,
          "an option flag out of range");
    check(video_option.kind <= 4, "video option kind out of range");
    if (fail)
        check(message_threshold == 7 && opt_noinitrd == 0 && video_option.kind == 0, "options taken without a copy");
    std::free(caller);

    // The word splitter over the whole line.
    char *words = copy_of(line);
    char *p = first_non_blank(words);
    check(inside(p, words, n), "first_non_blank left the text");
    while (*p != '\0') {
        char *param = nullptr;
        char *value = nullptr;
        char *next = split_next_word(p, &param, &value);
        check(next > p && inside(next, words, n), "the splitter did not move forward inside the text");
        check(inside(param, words, n), "parameter outside the text");
        check(value == nullptr || (inside(value, words, n) && value > param), "value outside the word");
        check(std::strlen(param) <= n, "parameter not terminated");
        p = next;
    }
    std::free(words);

    // Comma lists: the item is a piece of the line without commas.
    size_t split = n == 0 ? 0 : data[1] % (n + 1);
    std::string list = line.substr(0, split);
    std::string item = line.substr(split);
    item = item.substr(0, item.find(','));
    char *list_copy = copy_of(list);
    char *item_copy = copy_of(item);
    check(list_has_item(list_copy, item_copy) == reference_has_item(list, item), "list_has_item differs");
    std::free(list_copy);
    std::free(item_copy);

    // The number helpers.
    char *numbers = copy_of(line);
    INT32 *ints = static_cast<INT32 *>(std::malloc((nints == 0 ? 1 : nints) * sizeof(INT32)));
    const char *stopped = scan_int_list(numbers, nints, ints);
    check(inside(stopped, numbers, n), "scan_int_list stopped outside the text");
    check(ints[0] >= 0 && (nints == 0 || ints[0] <= static_cast<INT32>(nints) - 1), "count out of range");
    std::free(ints);
    const char *end = nullptr;
    parse_size(numbers, &end);
    check(inside(end, numbers, n), "parse_size ended outside the text");
    for (unsigned base : {0u, 2u, 8u, 10u, 16u, 36u}) {
        text_to_u64(numbers, &end, base);
        check(inside(end, numbers, n), "text_to_u64 ended outside the text");
        text_to_s64(numbers, &end, base);
        check(inside(end, numbers, n), "text_to_s64 ended outside the text");
    }
    const char *cursor = numbers;
    for (int items = 0; items < 64; ++items) {
        const char *before = cursor;
        int r = scan_int_item(&cursor, nullptr);
        check(r >= 0 && r <= 3 && inside(cursor, numbers, n), "scan_int_item");
        if (r == 0 || r == 1)
            break;
        if (r == 3)
            ++cursor;  // past the '-' of a range
        check(cursor > before, "scan_int_item did not move");
    }
    std::free(numbers);
    return 0;
}
