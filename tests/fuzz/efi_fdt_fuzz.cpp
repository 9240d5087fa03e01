// libFuzzer target of the EFI stub's device-tree finalisation (finish_tree_and_exit) on
// arbitrary source trees: a "dtb=" file is user input.
//
// Built for the 32-bit host ABI (-m32 -malign-double) with the stub's own sources and the i386
// libfdt. A small firmware of its own stands behind the stub: pools from malloc, one memory
// map, and the new tree's 2 MiB pages between two inaccessible guard pages. The source tree
// lies in read-only pages, whole pages as the option file loader hands them over, followed by
// a guard page. So a write outside the new tree's pages faults, and ASan catches everything
// else. Each run checks the outcome against the input: a bad header or a truncated tree is
// reported with its message and EFI_LOAD_ERROR; a success leaves a valid packed tree with the
// "/chosen" properties and no memory reservation; a failure leaves nothing allocated.
//
// Input: byte 0 selects the run (bit 0: no source tree, an empty one is built; bit 1: novamap;
// bit 2: identity runtime map; bit 3: a command line; bit 4: an initial RAM disk); the rest is
// the source tree.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <libfdt.h>

#include "efi-stub/efi_types.h"
#include "efi-stub/fdt_exit.h"
#include "efi-stub/stub_globals.h"

namespace {

constexpr size_t page_size = 4096;
constexpr size_t tree_bytes = 0x200000;
// Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, as the UEFI specification allows, so code
// that steps through the map by sizeof instead of by the reported size reads the wrong fields.
constexpr UINTN descriptor_size = 48;
constexpr UINTN map_key = 0x77;

// Aborting rather than returning makes libFuzzer record the input as a crash, and code after a
// check can rely on the condition.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "efi_fdt_fuzz: %s\n", what);
        std::abort();
    }
}

// The tables and the state behind them live as long as the process. Each run resets the console
// and the exit flags, while pools and tree_allocated must be back to empty and false when a run
// ends.
struct fuzz_firmware {
    EFI_SYSTEM_TABLE system;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out;
    std::string console;
    std::set<void *> pools;
    UINT8 *tree_pages;
    bool tree_allocated;
    bool exited;
    bool virtual_map_set;
    // Room for ten descriptors; map_bytes says how much of it is filled and is the size that
    // GetMemoryMap reports.
    UINT8 map[10 * descriptor_size];
    UINTN map_bytes;
    // Must equal the number of descriptors with EFI_MEMORY_RUNTIME, because
    // set_virtual_address_map derives the expected map size from it.
    unsigned runtime_descriptors;
};

// The service callbacks get no context argument, so they reach their state through this pointer.
// It is null until the first run sets it up.
fuzz_firmware *fw;

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text)
{
    // Characters from 0x80 up become '?', and CR and LF are kept, which is why the expected
    // messages end in "\r\n".
    for (; *text != 0; text++)
        fw->console.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    check(!fw->exited, "AllocatePool after the exit");
    check(type == EfiLoaderData, "pool of another type");
    // A request for 0 bytes still gets a block of its own, so null never enters the pool set.
    void *p = std::malloc(size == 0 ? 1 : size);
    check(p != nullptr, "host out of memory");
    fw->pools.insert(p);
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(void *buffer)
{
    check(!fw->exited, "FreePool after the exit");
    // The set is consulted before the block is released, so a second free, a null or a pointer
    // into the middle of a block stops here with a message.
    check(fw->pools.erase(buffer) == 1, "FreePool of a buffer not allocated");
    std::free(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *dsize, UINT32 *version)
{
    check(!fw->exited, "GetMemoryMap after the exit");
    *dsize = descriptor_size;
    // The descriptor size is already stored at this point, so a probing call with size 0 learns
    // both numbers: 288 bytes needed, 48 per descriptor. Key and version are written only on
    // success.
    if (*size < fw->map_bytes) {
        *size = fw->map_bytes;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(map, fw->map, fw->map_bytes);
    *size = fw->map_bytes;
    *key = map_key;
    *version = 1;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory)
{
    check(!fw->exited, "AllocatePages after the exit");
    check(type == AllocateMaxAddress && memory_type == EfiLoaderData, "unexpected page request");
    // Serves a single block of 512 pages (0x200000 / 4096) at a time; a second request before the
    // first is freed, or any other page count, is refused. The caller's address limit is not
    // looked at.
    if (fw->tree_allocated || pages != tree_bytes / page_size)
        return EFI_OUT_OF_RESOURCES;
    fw->tree_allocated = true;
    *memory = reinterpret_cast<uintptr_t>(fw->tree_pages);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    check(!fw->exited, "FreePages after the exit");
    check(fw->tree_allocated && memory == reinterpret_cast<uintptr_t>(fw->tree_pages) &&
              pages == tree_bytes / page_size,
          "FreePages of pages not allocated");
    fw->tree_allocated = false;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE, UINTN key)
{
    check(!fw->exited, "ExitBootServices twice");
    // A wrong key leaves the boot services running, so the caller may still fetch the map again
    // and retry.
    if (key != map_key)
        return EFI_INVALID_PARAMETER;
    fw->exited = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_virtual_address_map(UINTN size, UINTN dsize, UINT32 version, EFI_MEMORY_DESCRIPTOR *map)
{
    // The specification allows this call only after ExitBootServices, and the flag limits it to
    // one call per run.
    check(fw->exited && !fw->virtual_map_set, "SetVirtualAddressMap out of order");
    check(dsize == descriptor_size && version == 1, "SetVirtualAddressMap descriptor");
    // With three runtime regions the map must be exactly 3 * 48 = 144 bytes, so dropping a region
    // or passing the full 288-byte map fails.
    check(size == fw->runtime_descriptors * descriptor_size, "SetVirtualAddressMap leaves regions out");
    check(fw->pools.count(map) == 1, "SetVirtualAddressMap map not a pool buffer");
    fw->virtual_map_set = true;
    return EFI_SUCCESS;
}

// Copies only the structure; the rest of the 48-byte slot keeps the zeros it got when the firmware
// was created.
void put_descriptor(unsigned index, UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute)
{
    EFI_MEMORY_DESCRIPTOR d = {type, start, 0, pages, attribute};
    std::memcpy(fw->map + index * descriptor_size, &d, sizeof d);
}

void set_up_firmware()
{
    // The parentheses zero the plain members, so a service that is not filled in below stays a
    // null pointer and calling it faults.
    fw = new fuzz_firmware();
    fw->system.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    fw->system.BootServices = &fw->boot;
    fw->system.RuntimeServices = &fw->runtime;
    fw->system.ConOut = &fw->console_out;
    fw->console_out.OutputString = output_string;
    fw->boot.AllocatePool = allocate_pool;
    fw->boot.FreePool = free_pool;
    fw->boot.GetMemoryMap = get_memory_map;
    fw->boot.AllocatePages = allocate_pages;
    fw->boot.FreePages = free_pages;
    fw->boot.ExitBootServices = exit_boot_services;
    fw->runtime.SetVirtualAddressMap = set_virtual_address_map;

    const UINT64 rt = EFI_MEMORY_RUNTIME;
    // The first three regions adjoin: 0x8000 pages from 0x40000000 end at 0x48000000, where the
    // runtime code starts. A gap follows from 0x48210000 to 0x48400000, and the last region starts
    // at an address aligned to 4 KiB but not to 64 KiB.
    put_descriptor(0, EfiConventionalMemory, 0x40000000, 0x8000, 0xf);
    put_descriptor(1, EfiRuntimeServicesCode, 0x48000000, 0x10, 0xf | rt);
    put_descriptor(2, EfiLoaderData, 0x48010000, 0x200, 0xf);
    put_descriptor(3, EfiRuntimeServicesData, 0x48400000, 0x400, 0xf | rt);
    put_descriptor(4, EfiBootServicesData, 0x48800000, 0x100, 0xf);
    put_descriptor(5, EfiRuntimeServicesData, 0x4ff01000, 3, 0xf | rt);
    fw->map_bytes = 6 * descriptor_size;
    // Counts descriptors 1, 3 and 5; change it together with the list above.
    fw->runtime_descriptors = 3;

    // The tree's pages between two guard pages that fault on any access.
    void *region = mmap(nullptr, tree_bytes + 2 * page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(region != MAP_FAILED, "mmap of the tree region");
    fw->tree_pages = static_cast<UINT8 *>(region) + page_size;
    check(mprotect(fw->tree_pages, tree_bytes, PROT_READ | PROT_WRITE) == 0, "mprotect of the tree pages");
}

// Device-tree values are big-endian and need not be aligned for the host, so they are put together
// byte by byte: 00 00 00 30 gives 48.
UINT32 be32_at(const void *p)
{
    const UINT8 *b = static_cast<const UINT8 *>(p);
    return static_cast<UINT32>(b[0]) << 24 | static_cast<UINT32>(b[1]) << 16 | static_cast<UINT32>(b[2]) << 8 | b[3];
}

UINT64 be64_at(const void *p)
{
    const UINT8 *b = static_cast<const UINT8 *>(p);
    return static_cast<UINT64>(be32_at(b)) << 32 | be32_at(b + 4);
}

bool console_has(const char *text)
{
    return fw->console.find(text) != std::string::npos;
}

const char command_line[] = "console=ttyAMA0 root=/dev/vda rw";
constexpr UINT64 initrd_address = 0x4a000000;
// Not a multiple of the page size, so an end address that was rounded would show: the expected end
// is 0x4a012345.
constexpr UINT64 initrd_size = 0x12345;

// The tree handed to the kernel after a successful run.
void check_result_tree(const void *tree, bool with_command_line, bool with_initrd)
{
    check(fdt_check_header(tree) == 0, "result tree header");
    check(fdt_totalsize(tree) <= tree_bytes, "result tree larger than its pages");
    check(fdt_num_mem_rsv(tree) == 0, "result tree keeps memory reservations");
    const int chosen = fdt_path_offset(tree, "/chosen");
    check(chosen >= 0, "result tree without /chosen");
    int length = -1;
    const void *value = fdt_getprop(tree, chosen, "tarvo,uefi-system-table", &length);
    check(value != nullptr && length == 8 &&
              be64_at(value) == reinterpret_cast<uintptr_t>(&fw->system),
          "tarvo,uefi-system-table");
    value = fdt_getprop(tree, chosen, "tarvo,uefi-mmap-start", &length);
    check(value != nullptr && length == 8, "tarvo,uefi-mmap-start");
    void *exit_map = reinterpret_cast<void *>(static_cast<uintptr_t>(be64_at(value)));
    // The address must still be in the pool set, so this function has to run before the caller
    // gives the pools back.
    check(fw->pools.count(exit_map) == 1, "mmap-start names no live pool buffer");
    value = fdt_getprop(tree, chosen, "tarvo,uefi-mmap-size", &length);
    check(value != nullptr && length == 4 && be32_at(value) == fw->map_bytes, "tarvo,uefi-mmap-size");
    value = fdt_getprop(tree, chosen, "tarvo,uefi-mmap-desc-size", &length);
    check(value != nullptr && length == 4 && be32_at(value) == descriptor_size, "tarvo,uefi-mmap-desc-size");
    value = fdt_getprop(tree, chosen, "tarvo,uefi-mmap-desc-ver", &length);
    check(value != nullptr && length == 4 && be32_at(value) == 1, "tarvo,uefi-mmap-desc-ver");
    // The source tree is arbitrary and may bring its own bootargs, so the property is compared
    // only when this run passed a command line.
    if (with_command_line) {
        value = fdt_getprop(tree, chosen, "bootargs", &length);
        // sizeof counts the terminating NUL, so the property must be 33 bytes long for the 32
        // characters of text.
        check(value != nullptr && length == sizeof command_line &&
                  std::memcmp(value, command_line, sizeof command_line) == 0,
              "bootargs");
    }
    if (with_initrd) {
        value = fdt_getprop(tree, chosen, "tarvo,initrd-start", &length);
        check(value != nullptr && length == 8 && be64_at(value) == initrd_address, "tarvo,initrd-start");
        value = fdt_getprop(tree, chosen, "tarvo,initrd-end", &length);
        check(value != nullptr && length == 8 && be64_at(value) == initrd_address + initrd_size,
              "tarvo,initrd-end");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (fw == nullptr)
        set_up_firmware();
    const UINT8 control = data[0];
    const UINT8 *body = data + 1;
    const size_t body_size = size - 1;
    const bool with_source = (control & 1) == 0;
    const bool with_command_line = (control & 8) != 0;
    const bool with_initrd = (control & 16) != 0;

    // All runs share one process, so the console, the flags and the stub's globals are set anew
    // here; otherwise an input's outcome would depend on the inputs before it.
    fw->console.clear();
    fw->exited = false;
    fw->virtual_map_set = false;
    system_table = &fw->system;
    opt_novamap = (control & 2) != 0;
    identity_runtime_map = (control & 4) != 0;
    opt_disable_early_pci_dma = 0;
    runtime_va_start = 0x20000000;
    message_threshold = 7;

    // The source in whole read-only pages, as loaded from files, with a guard page after it.
    const size_t source_pages = (body_size + page_size - 1) / page_size;
    // An empty body still gets one page, all zeros, which fails the header check. A body of 4097
    // bytes gets two pages, 8192 bytes.
    const size_t source_bytes = source_pages == 0 ? page_size : source_pages * page_size;
    UINT8 *source_region = static_cast<UINT8 *>(
        mmap(nullptr, source_bytes + page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    check(source_region != MAP_FAILED, "mmap of the source");
    if (body_size != 0)
        std::memcpy(source_region, body, body_size);
    check(mprotect(source_region, source_bytes, PROT_READ) == 0, "mprotect of the source");
    // The guard starts at the end of the last page, not of the body: a 100-byte body is followed
    // by 3996 readable zero bytes.
    check(mprotect(source_region + source_bytes, page_size, PROT_NONE) == 0, "mprotect of the guard");

    // Worked out before the stub runs, from the same bytes it will see. The total size is read
    // only from a header that passed, and a tree is truncated when that size exceeds the bytes
    // supplied.
    const bool header_ok = with_source && fdt_check_header(source_region) == 0;
    const bool truncated = header_ok && body_size < fdt_totalsize(source_region);

    UINT32 new_tree = 0x5a5a5a5a;
    const EFI_STATUS status = finish_tree_and_exit(
        reinterpret_cast<EFI_HANDLE>(0x1234), &new_tree, with_initrd ? initrd_address : 0,
        with_initrd ? initrd_size : 0, with_command_line ? command_line : nullptr,
        with_source ? source_region : nullptr, static_cast<UINT32>(body_size));

    if (with_source && !header_ok) {
        check(status == EFI_LOAD_ERROR, "bad header not refused");
        check(console_has("ERROR: Device Tree header not valid!\r\n"), "bad header not reported");
        check(console_has("ERROR: Unable to construct new device tree.\r\n"), "construction failure not reported");
    } else if (truncated) {
        check(status == EFI_LOAD_ERROR, "truncated tree not refused");
        check(console_has("ERROR: Truncated device tree! foo!\r\n"), "truncated tree not reported");
    } else if (!with_source) {
        // A whole source tree with a good header has no fixed outcome, since its contents may
        // still be unusable; the checks below accept success or EFI_LOAD_ERROR and test what each
        // leaves behind.
        check(status == EFI_SUCCESS, "empty tree failed");
    }

    if (status == EFI_SUCCESS) {
        check(fw->exited && fw->tree_allocated, "success without the exit or the tree");
        check(new_tree == reinterpret_cast<uintptr_t>(fw->tree_pages), "new tree address");
        // The call must have happened exactly when novamap is off; the identity map option makes
        // no difference here.
        check(fw->virtual_map_set == (opt_novamap == 0), "SetVirtualAddressMap call");
        check_result_tree(fw->tree_pages, with_command_line, with_initrd);
        check(fw->pools.size() == 2, "success keeps other than the two maps");
        // The runtime map and the exit-time map belong to the kernel; give them back here.
        fw->exited = false;
        // free_pool refuses to work after the exit, hence the flag is cleared first. Each call
        // erases its entry from the set, so the first element is fetched anew each time.
        while (!fw->pools.empty())
            free_pool(*fw->pools.begin());
        // Makes the pages available to the next run. Their contents are not cleared, so the next
        // tree is built over old bytes.
        fw->tree_allocated = false;
    } else {
        check(status == EFI_LOAD_ERROR, "failure status");
        check(!fw->exited, "failure after the exit");
        // On this path nothing is cleaned up here: the stub must have returned the pages and pools
        // itself.
        check(!fw->tree_allocated, "tree pages kept after a failure");
        check(fw->pools.empty(), "pool buffer kept after a failure");
        check(console_has("ERROR: Unable to construct new device tree.\r\n"), "failure not reported");
    }

    munmap(source_region, source_bytes + page_size);
    return 0;
}
