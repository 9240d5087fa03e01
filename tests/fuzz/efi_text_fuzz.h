// The small firmware behind the libFuzzer targets of the EFI stub's text code (the command-line
// converter, the option parser, the formatter): a system table whose boot services offer pools
// from malloc (each counted, so that a leak or a stray free aborts the run) and whose console
// output keeps what is written as UTF-16. Nothing else of the firmware is used by that code.
#ifndef TARVO_TESTS_FUZZ_EFI_TEXT_FUZZ_H
#define TARVO_TESTS_FUZZ_EFI_TEXT_FUZZ_H

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "efi-stub/efi_types.h"
#include "efi-stub/stub_globals.h"

namespace text_fuzz {

inline void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "efi text fuzz: %s\n", what);
        std::abort();
    }
}

struct firmware {
    EFI_SYSTEM_TABLE system;
    EFI_BOOT_SERVICES boot;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out;
    std::u16string console;
    std::set<void *> pools;
    bool fail_next_pool;
};

inline firmware *&current()
{
    static firmware *fw;
    return fw;
}

inline EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text)
{
    check(self == &current()->console_out, "OutputString on another protocol");
    for (; *text != 0; ++text)
        current()->console.push_back(static_cast<char16_t>(*text));
    return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    check(type == EfiLoaderData, "pool of another type");
    if (current()->fail_next_pool) {
        current()->fail_next_pool = false;
        return EFI_OUT_OF_RESOURCES;
    }
    void *p = std::malloc(size == 0 ? 1 : size);
    check(p != nullptr, "host out of memory");
    current()->pools.insert(p);
    *buffer = p;
    return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI free_pool(void *buffer)
{
    check(current()->pools.erase(buffer) == 1, "FreePool of a block not allocated");
    std::free(buffer);
    return EFI_SUCCESS;
}

// A fresh firmware, installed as the stub's system table, with the stub globals at their
// load-time values.
inline void reset(firmware *fw)
{
    for (void *p : fw->pools)
        std::free(p);
    fw->pools.clear();
    fw->console.clear();
    fw->fail_next_pool = false;
    fw->system = EFI_SYSTEM_TABLE{};
    fw->boot = EFI_BOOT_SERVICES{};
    fw->console_out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{};
    fw->boot.AllocatePool = allocate_pool;
    fw->boot.FreePool = free_pool;
    fw->console_out.OutputString = output_string;
    fw->system.BootServices = &fw->boot;
    fw->system.ConOut = &fw->console_out;
    current() = fw;
    system_table = &fw->system;
    message_threshold = 7;
    opt_nokaslr = 1;
    opt_noinitrd = 0;
    opt_nochunk = 0;
    opt_novamap = 0;
    spare_efi_flag = 0;
    opt_disable_early_pci_dma = 0;
    video_option = video_option_record{video_keep, 0, 0, 0, 0};
}

}  // namespace text_fuzz

#endif  // TARVO_TESTS_FUZZ_EFI_TEXT_FUZZ_H
