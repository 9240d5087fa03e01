// The fake UEFI firmware of the EFI stub's host tests: a system table with boot and runtime
// services that the stub calls exactly as it calls real firmware, backed by one state record
// (`fake_fw`) that the tests set up and inspect.
//
// What it models:
//   - console: ConOut (and StdErr) record every OutputString as UTF-16 and as UTF-8 text; ConIn
//     hands out queued keystrokes, each arriving at a chosen time of the simulated clock;
//   - memory: a memory map of descriptors in the order the test adds them (not sorted), with a
//     selectable descriptor size (48 as EDK2, 40 as U-Boot); AllocatePages splits conventional
//     descriptors (AnyPages and MaxAddress take the highest fitting pages below 4 GiB or the
//     limit, Address exactly the pages asked for), FreePages gives pages back (also part of an
//     allocation) and merges free neighbours; the map key changes with every change of the map
//     and with every pool allocation or release. Descriptors below 4 GiB are backed by host
//     memory mapped at the very same addresses (a 32-bit test process), so the stub can write
//     to the pages it gets; descriptors above 4 GiB are modelled in the map only;
//   - ledger: every pool block and page allocation with its memory type; a free of something
//     not allocated (double free included) is an error; fake_live_allocations() lists what is
//     still allocated;
//   - handles with protocols (HandleProtocol, LocateHandle, LocateProtocol, LocateDevicePath),
//     configuration tables (InstallConfigurationTable), variables (GetVariable);
//   - a simulated clock in 100 ns units for Stall, CreateEvent/SetTimer/WaitForEvent/CloseEvent;
//   - ExitBootServices (a stale map key fails with EFI_INVALID_PARAMETER, as on real firmware;
//     any boot service used after a successful exit is an error) and SetVirtualAddressMap
//     (the map it is given is kept; one that leaves a runtime region of the firmware's map out
//     is answered EFI_NO_MAPPING and noted as an error, as the kernel would lose that region);
//   - fault injection: fail the Nth call of all services, or the Nth call of one service, with a
//     chosen status; per-service call counts and a log of every call in order. The console's
//     OutputString and ReadKeyStroke are counted per service but numbered in the sweep of all
//     services only when sweep_console is set. A failed call changes nothing.
//
// Misuse that real firmware would not forgive (double free, boot service after the exit,
// reading HSCTLR outside HYP mode, waiting for an event that can never be signalled, ...) is
// appended to fake_fw.errors; the fixture `fake_firmware_test` fails a test that leaves any.
//
// Protocol fakes of other files (files, GOP, RNG, TCG2, PCI I/O, LoadFile2, ...) keep their own
// records, install them with fake_new_handle / fake_add_protocol, and begin every member
// function with `if (EFI_STATUS s = fake_enter("Protocol.Member")) return s;` so that they are
// counted, logged and can be failed like the core services.
//
// The CPU register reads of the stub (efi-stub/cpu_registers.h) are answered from `fake_cpu`.
#ifndef TARVO_TESTS_EFI_STUB_FAKE_FIRMWARE_H
#define TARVO_TESTS_EFI_STUB_FAKE_FIRMWARE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi-stub/efi_types.h"

// ---- memory attributes the fake's descriptors carry ---------------------------------------
constexpr UINT64 fake_memory_uc = 0x1;  // EFI_MEMORY_UC
constexpr UINT64 fake_memory_wb = 0x8;  // EFI_MEMORY_WB
constexpr UINT64 fake_ram_attributes = 0xf;  // UC | WC | WT | WB, as firmware reports RAM

// EFI_DEVICE_PATH_PROTOCOL_GUID, the protocol LocateDevicePath compares paths of.
constexpr EFI_GUID fake_device_path_protocol_guid =
    TARVO_GUID(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

// One descriptor of the modelled memory map.
struct fake_region {
    UINT32 type;           // EFI_MEMORY_TYPE
    UINT64 start;          // PhysicalStart
    UINT64 pages;          // NumberOfPages
    UINT64 attribute;
    UINT64 virtual_start;  // VirtualStart as GetMemoryMap reports it
    bool allocated;        // pages the image allocated (part of the ledger)
    unsigned allocation;   // the AllocatePages call's ledger number, when allocated
};

// One pool block of the ledger (never reused; freed blocks stay poisoned until fake_reset).
struct fake_pool_block {
    void *address;
    UINTN size;
    UINT32 type;
    bool live;
    unsigned allocation;  // ledger number
};

// What fake_live_allocations() lists.
struct fake_allocation {
    bool pages;       // page allocation, else pool block
    UINT32 type;      // memory type
    UINT64 address;
    UINT64 size;      // in bytes
    unsigned allocation;
};

struct fake_event {
    UINT32 type;            // CreateEvent's Type
    bool key_event;         // ConIn's WaitForKey (made by the fake, never closed)
    bool closed;
    bool armed;             // timer set and not yet signalled
    bool signalled;         // timer expired, not yet consumed by WaitForEvent
    UINT64 deadline;        // in 100 ns units of the simulated clock
    UINT64 period;          // TimerPeriodic only
};

struct fake_protocol {
    EFI_GUID guid;
    void *interface;
};

struct fake_handle {
    std::vector<fake_protocol> protocols;
};

struct fake_variable {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    std::vector<UINT8> data;
};

struct fake_key {
    EFI_INPUT_KEY key;
    UINT64 arrives;  // simulated time (100 ns units) from which ReadKeyStroke returns it
};

struct fake_injection {
    std::string service;  // empty: the nth call of any service
    unsigned nth;         // 1-based
    EFI_STATUS status;
};

struct fake_disconnect {
    EFI_HANDLE controller;
    EFI_HANDLE driver;
    EFI_HANDLE child;
};

// The arguments of one AllocatePages or FreePages call (failed ones included).
struct fake_page_request {
    UINT32 allocate_type;   // EFI_ALLOCATE_TYPE (AllocatePages only)
    UINT32 memory_type;     // (AllocatePages only)
    UINT64 address;         // *Memory on entry (AllocatePages), Memory (FreePages)
    UINTN pages;
    EFI_STATUS status;      // what the call returned
};

struct fake_backing {  // host memory mapped at the modelled address
    UINT64 start;
    UINT64 size;
};

struct fake_firmware_state {
    // The tables the stub sees. system_table.ConfigurationTable follows config_tables.
    EFI_SYSTEM_TABLE system_table;
    EFI_BOOT_SERVICES boot_services;
    EFI_RUNTIME_SERVICES runtime_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;

    // The image: image_handle carries loaded_image (EFI_LOADED_IMAGE_PROTOCOL); its
    // DeviceHandle is device_handle, which carries no protocol until a test adds one.
    EFI_HANDLE image_handle;
    EFI_HANDLE device_handle;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image;
    std::vector<UINT8> load_options;  // what loaded_image.LoadOptions points to

    // Console.
    std::u16string con_out_utf16;           // every OutputString, concatenated
    std::string con_out_text;               // the same as UTF-8 (lone surrogates as U+FFFD)
    std::vector<std::u16string> output_calls;  // one entry per OutputString call
    std::deque<fake_key> keys;

    // Memory.
    std::vector<fake_region> map;
    UINTN descriptor_size;       // 48 after fake_reset
    UINT32 descriptor_version;   // 1
    UINTN map_key;
    std::vector<fake_pool_block> pools;
    std::vector<fake_backing> backings;
    unsigned allocations;        // ledger numbers handed out
    std::vector<fake_page_request> allocate_requests;  // every AllocatePages call
    std::vector<fake_page_request> free_requests;      // every FreePages call

    // Handles, tables, variables.
    std::deque<fake_handle> handles;
    std::vector<EFI_CONFIGURATION_TABLE> config_tables;
    std::vector<fake_variable> variables;
    std::vector<fake_disconnect> disconnects;

    // Events and the clock.
    std::deque<fake_event> events;
    EFI_EVENT key_event;
    UINT64 now;            // simulated time in 100 ns units
    UINT64 stalled_us;     // total of all Stall calls

    // Calls. calls_total numbers the calls of the global sweep (console calls only when
    // sweep_console is set); call_counts counts every service by name.
    unsigned calls_total;
    bool sweep_console;
    std::map<std::string, unsigned> call_counts;
    std::vector<std::string> call_log;       // every call in order, console included
    std::vector<fake_injection> injections;  // armed failures
    std::vector<std::string> injected;       // "Service#n" of each failure that fired
    // Called at the start of every service, after counting and before any injection check.
    void (*before_call)(const char *service, void *context);
    void *before_call_context;

    // ExitBootServices and SetVirtualAddressMap.
    unsigned exit_calls;
    bool exit_attempted;   // ExitBootServices has been called (successfully or not)
    bool exited;           // ExitBootServices has succeeded
    UINTN exit_key;        // the key of the last call
    unsigned svam_calls;
    std::vector<UINT8> svam_map;  // the map SetVirtualAddressMap was given (a copy)
    UINTN svam_map_size;
    UINTN svam_descriptor_size;
    UINT32 svam_descriptor_version;

    std::vector<std::string> errors;  // misuse found so far
};

extern fake_firmware_state fake_fw;

// The stand-ins for the register reads of efi-stub/cpu_registers.h. HSCTLR read in a mode
// other than HYP (by cpsr) is an error, as it is undefined on the hardware.
struct fake_cpu_state {
    uint32_t cpsr;      // 0x60000113 after fake_reset: SVC, IRQ/FIQ enabled (as EDK2 starts it)
    uint32_t sctlr;     // 0x30c5187d: MMU, caches on (as EDK2 leaves it)
    uint32_t hsctlr;    // 0x30c50838
    uint32_t id_mmfr0;  // 0x10201105: Cortex-A15 (VMSA field 5, LPAE)
    unsigned cpsr_reads, sctlr_reads, hsctlr_reads, id_mmfr0_reads;
};
extern fake_cpu_state fake_cpu;

// ---- lifecycle -------------------------------------------------------------------------
// Releases everything of the previous run (host memory included) and builds a fresh firmware:
// empty console, no variables or tables, the image and device handles, the default memory map
// below, a clock at 0, no armed failure. Sets the stub's `system_table` to it and gives every
// stub global its load-time value. fake_cpu gets the values listed above.
// Default map, in this order: runtime code 0x5f000000 (16 pages), conventional 0x60000000
// (128 MiB), runtime data 0x5f010000 (16 pages), boot services data 0x5f020000 (16 pages),
// runtime MMIO 0x09010000 (1 page, not backed).
void fake_reset();

// ---- memory ----------------------------------------------------------------------------
// Drops every descriptor and its host memory (call before building a map of your own).
void fake_clear_map();
// Appends a descriptor. Its part below 4 GiB is backed by host memory at the same addresses
// unless backed is false (or the type is memory-mapped I/O). False when the backing cannot be
// mapped there (the address range is in use by the test process) or overlaps a descriptor.
bool fake_add_region(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute = fake_ram_attributes,
                     bool backed = true);
// The descriptor that contains address, or null.
const fake_region *fake_region_at(UINT64 address);
// Pool blocks and allocated pages still held, in ledger order (pages by address within one
// allocation), and a one-line-per-entry text of them for failure messages.
std::vector<fake_allocation> fake_live_allocations();
std::string fake_describe_live();
// The pages of the image's allocations that cover [address, address + size): true only when
// the whole range is allocated (with the given type, when type is not ~0u).
bool fake_pages_allocated(UINT64 address, UINT64 size, UINT32 type = ~0u);

// ---- handles, tables, variables, console -------------------------------------------------
EFI_HANDLE fake_new_handle();
void fake_add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
void fake_remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
// Installs (table not null) or removes a configuration table without counting a call.
void fake_put_config_table(const EFI_GUID &guid, void *table);
// The installed table of that GUID (first entry), or null; and whether one is installed.
void *fake_config_table(const EFI_GUID &guid);
bool fake_has_config_table(const EFI_GUID &guid);
void fake_set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                       const void *data, size_t size);
// LoadOptions of the loaded image: the UTF-16 text with its NUL, or raw bytes.
void fake_set_load_options(const std::u16string &text);
void fake_set_load_options_bytes(const void *data, size_t size);
// Everything printed so far as UTF-8, each "\r\n" written as "\n" (the stub's own texts).
std::string fake_console_text();
// A keystroke that ReadKeyStroke returns from the simulated time `arrives` on.
void fake_push_key(UINT16 scan_code, CHAR16 unicode_char, UINT64 arrives = 0);

// ---- calls and failures ------------------------------------------------------------------
// Every service begins with this: counts and logs the call, runs before_call, records misuse
// after the exit (runtime services pass runtime = true), and returns the status of an armed
// failure for this call, else EFI_SUCCESS (go on).
EFI_STATUS fake_enter(const char *service, bool runtime = false);
// Fail the nth call of any service (numbered by calls_total), or the nth call of service.
void fake_fail_call(unsigned nth, EFI_STATUS status);
void fake_fail_service(const char *service, unsigned nth, EFI_STATUS status);
unsigned fake_calls(const char *service);
// Appends a misuse report.
void fake_error(const std::string &text);

// UTF-16 to UTF-8 as the console record converts (unpaired surrogates become U+FFFD).
std::string fake_utf16_to_utf8(const std::u16string &text);

// ---- fixture -----------------------------------------------------------------------------
// SetUp: fake_reset(). TearDown: the test fails when fake_fw.errors is not empty.
struct fake_firmware_test : ::testing::Test {
    void SetUp() override;
    void TearDown() override;
};

#endif  // TARVO_TESTS_EFI_STUB_FAKE_FIRMWARE_H
