// The whole UEFI road on the host: firmware_entry run against the fake firmware, from the
// system table to the hand-over to the start-up code (the host's uefi_reentry records its
// three arguments and jumps back here).
//
// Besides the single boots of the sequence's edge cases, a sweep makes each firmware call of a
// full boot fail in turn and checks what the boot then does: the status it returns (or that
// it still hands over), every line it prints, and what is left allocated, which must be
// exactly what the failure and ownership rules of the boot sequence say: the tables that stay
// installed for the kernel, or everything a successful boot hands over, and nothing else.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libfdt.h>

#include "efi-stub/boot_cpu_mode.h"
#include "efi-stub/efi_types.h"
#include "efi-stub/entry.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_files.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/fake_gop.h"
#include "tests/efi-stub/fake_guard_slot.h"
#include "tests/efi-stub/fake_pci.h"
#include "tests/efi-stub/fake_reentry.h"
#include "tests/efi-stub/fake_rng.h"
#include "tests/efi-stub/fake_tcg2.h"

namespace {

// ---- running the entry point ---------------------------------------------------------------

struct boot_outcome {
    bool returned;      // firmware_entry returned to the firmware
    EFI_STATUS status;  // ... with this status
    bool handed_over;   // uefi_reentry was called
};

boot_outcome run_firmware_entry()
{
    static boot_outcome outcome;  // not a local: it must survive the longjmp
    outcome = boot_outcome{};
    fake_reentry_arm();
    if (setjmp(fake_reentry_return) == 0) {
        outcome.status = firmware_entry(fake_fw.image_handle, &fake_fw.system_table);
        outcome.returned = true;
        fake_reentry_disarm();
    } else {
        outcome.handed_over = true;
    }
    return outcome;
}

void reset_all_fakes()
{
    fake_reset();
    fake_gop_reset();
    fake_rng_reset();
    fake_tcg2_reset();
    fake_files_reset();
    fake_lf2_reset();
    fake_pci_reset();
    fake_guard_slot_reset();
}

// Firmware calls made while the stack guard's slot did not name the running guard.
unsigned calls_without_running_guard = 0;

void check_guard_slot(const char *, void *)
{
    if (fake_guard_slot.slot != fake_guard_running_value)
        calls_without_running_guard++;
}

void watch_guard_slot()
{
    calls_without_running_guard = 0;
    fake_fw.before_call = check_guard_slot;
}

// After the run: the slot has its link value again, also when the stub handed over.
void expect_guard_slot_restored(const boot_outcome &outcome)
{
    EXPECT_EQ(fake_guard_slot.slot, fake_guard_link_value);
    EXPECT_EQ(fake_guard_slot.switches, 1u);
    if (outcome.handed_over) {
        EXPECT_EQ(fake_reentry_record.guard_slot, fake_guard_link_value);
    }
    EXPECT_EQ(calls_without_running_guard, 0u);
}

std::string line(const char *text) { return std::string("EFI stub: ") + text + "\r\n"; }

// Messages several tests expect.
const std::string relocate_failed =
    line("ERROR: Unable to allocate memory for uncompressed kernel.") + line("ERROR: Failed to relocate kernel");
const std::string final_step_failed = line("ERROR: Failed to update FDT and exit boot services");
const std::string no_initrd = line("ERROR: Failed to load initrd!");
const std::string initrd_loaded = line("Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path");
const std::string rng_failed = line("WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL");

uint32_t be32_at(const void *p)
{
    const UINT8 *b = static_cast<const UINT8 *>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t be64_at(const void *p) { return uint64_t(be32_at(p)) << 32 | be32_at(static_cast<const UINT8 *>(p) + 4); }

void *at(uint64_t address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

// ---- what the boots are given ---------------------------------------------------------------

// A small device tree with one marker node (8-byte aligned storage, as libfdt wants).
std::vector<uint64_t> make_tree(const char *node, const char *value)
{
    std::vector<uint64_t> storage(512);
    void *tree = storage.data();
    EXPECT_EQ(fdt_create_empty_tree(tree, 4096), 0);
    int offset = fdt_add_subnode(tree, 0, node);
    EXPECT_GE(offset, 0);
    EXPECT_EQ(fdt_setprop_string(tree, offset, "marker", value), 0);
    EXPECT_EQ(fdt_add_mem_rsv(tree, 0x70000000, 0x1000), 0);  // never reaches the kernel
    EXPECT_EQ(fdt_pack(tree), 0);
    return storage;
}

const std::vector<uint64_t> &firmware_tree()
{
    static const std::vector<uint64_t> tree = make_tree("firmware-node", "from the firmware");
    return tree;
}

const std::vector<uint64_t> &file_tree()
{
    static const std::vector<uint64_t> tree = make_tree("file-node", "from a dtb= file");
    return tree;
}

std::vector<UINT8> file_tree_bytes()
{
    const UINT8 *p = reinterpret_cast<const UINT8 *>(file_tree().data());
    return std::vector<UINT8>(p, p + fdt_totalsize(file_tree().data()));
}

constexpr UINT32 initrd_bytes = 0x1800;

std::vector<UINT8> initrd_data()
{
    std::vector<UINT8> data(initrd_bytes);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<UINT8>(i * 7 + 3);
    return data;
}

// A TCG 1.2 event log of two events (the firmware answers the crypto-agile request with an
// error): 36 + 8 + 32 = 76 bytes are copied.
alignas(8) UINT8 tcg_log[128];
constexpr UINT32 tcg_log_size = 76;

void build_tcg_log()
{
    memset(tcg_log, 0, sizeof tcg_log);
    auto put32 = [](UINT32 offset, UINT32 value) { memcpy(tcg_log + offset, &value, 4); };
    put32(0, 0);     // PCRIndex
    put32(4, 8);     // EventType
    put32(28, 4);    // EventSize
    memcpy(tcg_log + 32, "abcd", 4);
    put32(36, 7);    // second event: PCRIndex
    put32(40, 13);
    put32(64, 8);
    memcpy(tcg_log + 68, "efghijkl", 8);
}

struct boot_setup {
    const char16_t *load_options;
    bool secure_boot_enabled;  // SecureBoot 1, SetupMode 0; else no SecureBoot variable at all
    bool firmware_tree;        // a device-tree configuration table
    bool dtb_file;             // "board.dtb" on the image's volume
    bool gop;
    bool initrd;
    bool rng;
    bool tpm;
    bool pci = false;  // a bridge on bus 0 and a network controller on bus 1
};

// Secure boot on, "dtb=" on the command line (ignored), the firmware's tree.
const boot_setup firmware_tree_boot = {u"console=ttyAMA0 root=/dev/vda dtb=board.dtb", true, true, true,
                                       true, true, true, true};
// Secure boot off: the tree comes from "dtb=board.dtb" (the firmware's is not used).
const boot_setup dtb_file_boot = {u"console=ttyAMA0 dtb=board.dtb root=/dev/vda", false, true, true,
                                  true, true, true, true};
// The graphics mode list with its key wait, and PCI bus mastering stopped before the exit.
const boot_setup periphery_boot = {u"video=efifb:list efi=disable_early_pci_dma root=/dev/vda", false, true, false,
                                   true, true, true, true, true};

std::string utf8_of(const char16_t *text)
{
    std::string out;
    for (; *text; text++)
        out.push_back(static_cast<char>(*text));
    return out;
}

void set_up_boot(const boot_setup &b)
{
    fake_set_load_options(b.load_options);
    if (b.secure_boot_enabled) {
        UINT8 one = 1, zero = 0;
        fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, &one, 1);
        fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, &zero, 1);
    }
    if (b.firmware_tree)
        fake_put_config_table(EFI_DTB_TABLE_GUID, const_cast<uint64_t *>(firmware_tree().data()));
    if (b.dtb_file)
        fake_add_file(u"board.dtb", file_tree_bytes());
    if (b.gop)
        fake_add_gop({fake_rgb_mode(800, 600), fake_bgr_mode(1024, 768)}, 0, true);
    if (b.initrd)
        fake_install_load_file2(initrd_data());
    if (b.rng)
        fake_add_rng();
    if (b.pci) {
        fake_add_pci_function(0, 0x0604, 0x0007);
        fake_add_pci_function(1, 0x0200, 0x0007);
    }
    if (b.tpm) {
        build_tcg_log();
        fake_tcg2 *tcg2 = fake_add_tcg2();
        tcg2->legacy = {EFI_SUCCESS, reinterpret_cast<uintptr_t>(tcg_log), reinterpret_cast<uintptr_t>(tcg_log + 36),
                        0};
    }
}

// ---- the ledger ------------------------------------------------------------------------------

// What a boot may leave allocated, one bit per owner.
enum boot_role : unsigned {
    role_cpu_mode = 1u << 0,     // boot CPU mode record (installed)
    role_display = 1u << 1,      // display description record (installed)
    role_command_line = 1u << 2,
    role_kernel = 1u << 3,       // the 32 MiB reservation
    role_tpm = 1u << 4,          // TPM event log record (installed)
    role_files = 1u << 5,        // "dtb=" file pages
    role_initrd = 1u << 6,
    role_rng = 1u << 7,          // RNG seed record (installed)
    role_memreserve = 1u << 8,   // memreserve record (installed)
    role_tree = 1u << 9,         // the new tree's pages
    role_maps = 1u << 10,        // the runtime map and the exit-time map
};
constexpr unsigned tables_kept_to_tpm = role_cpu_mode | role_tpm;
constexpr unsigned tables_kept_to_rng = tables_kept_to_tpm | role_rng;
constexpr unsigned tables_kept_all = tables_kept_to_rng | role_memreserve;
constexpr unsigned handed_to_kernel = role_cpu_mode | role_display | role_command_line | role_kernel | role_tpm |
                                      role_initrd | role_rng | role_memreserve | role_tree | role_maps;

struct expected_block {
    bool pages;
    UINT32 type;
    UINT64 size;  // 0: any size
    std::string what;
};

UINT64 page_round(UINT64 size) { return (size + 4095) & ~UINT64(4095); }

std::vector<expected_block> blocks_of(unsigned roles, const boot_setup &b)
{
    std::vector<expected_block> out;
    if (roles & role_cpu_mode)
        out.push_back({false, EfiLoaderData, 16, "boot CPU mode record"});
    if (roles & role_display)
        out.push_back({false, EfiRuntimeServicesData, 64, "display description record"});
    if (roles & role_command_line)
        out.push_back({false, EfiLoaderData, utf8_of(b.load_options).size() + 1, "command line"});
    if (roles & role_kernel)
        out.push_back({true, EfiLoaderData, 0x2000000, "kernel reservation"});
    if (roles & role_tpm)
        out.push_back({false, EfiLoaderData, tcg_log_size + 12, "TPM event log record"});
    if (roles & role_files)
        out.push_back({true, EfiLoaderData, page_round(file_tree_bytes().size()), "dtb= file pages"});
    if (roles & role_initrd)
        out.push_back({true, EfiLoaderData, page_round(initrd_bytes), "initrd pages"});
    if (roles & role_rng)
        out.push_back({false, EfiACPIReclaimMemory, 36, "RNG seed record"});
    if (roles & role_memreserve)
        out.push_back({false, EfiLoaderData, 16, "memreserve record"});
    if (roles & role_tree)
        out.push_back({true, EfiLoaderData, 0x200000, "new tree pages"});
    if (roles & role_maps) {
        out.push_back({false, EfiLoaderData, 0, "runtime map"});
        out.push_back({false, EfiLoaderData, 0, "exit-time memory map"});
    }
    return out;
}

// The live allocations, pages of one allocation merged into one entry.
std::vector<fake_allocation> live_allocations()
{
    std::vector<fake_allocation> out;
    for (const fake_allocation &a : fake_live_allocations()) {
        if (a.pages && !out.empty() && out.back().pages && out.back().allocation == a.allocation &&
            out.back().address + out.back().size == a.address) {
            out.back().size += a.size;
            continue;
        }
        out.push_back(a);
    }
    return out;
}

std::string describe(const fake_allocation &a)
{
    char text[96];
    snprintf(text, sizeof text, "%s type %u at 0x%llx, 0x%llx bytes", a.pages ? "pages" : "pool", a.type,
             static_cast<unsigned long long>(a.address), static_cast<unsigned long long>(a.size));
    return text;
}

// "" when the ledger holds exactly `want`, else what is missing and what is left over.
std::string ledger_mismatch(std::vector<expected_block> want)
{
    std::vector<fake_allocation> live = live_allocations();
    std::string report;
    // Exact sizes first, then the blocks of any size.
    std::stable_sort(want.begin(), want.end(),
                     [](const expected_block &x, const expected_block &y) { return x.size != 0 && y.size == 0; });
    for (const expected_block &w : want) {
        auto hit = std::find_if(live.begin(), live.end(), [&](const fake_allocation &a) {
            return a.pages == w.pages && a.type == w.type && (w.size == 0 || a.size == w.size);
        });
        if (hit == live.end())
            report += "missing: " + w.what + "\n";
        else
            live.erase(hit);
    }
    for (const fake_allocation &a : live)
        report += "left allocated: " + describe(a) + "\n";
    return report;
}

// The configuration tables the kernel would find, by role.
struct table_role {
    unsigned role;
    EFI_GUID guid;
    const char *name;
};
const table_role installed_tables[] = {
    {role_cpu_mode, boot_cpu_mode_table_guid, "boot CPU mode"},
    {role_display, display_description_table_guid, "display description"},
    {role_tpm, tpm_event_log_table_guid, "TPM event log"},
    {role_rng, rng_seed_table_guid, "RNG seed"},
    {role_memreserve, memreserve_table_guid, "memreserve"},
};

std::string tables_mismatch(unsigned roles)
{
    std::string report;
    for (const table_role &t : installed_tables) {
        bool want = (roles & t.role) != 0;
        if (fake_has_config_table(t.guid) != want)
            report += std::string(t.name) + (want ? " table not installed\n" : " table installed\n");
    }
    return report;
}

// ---- single boots ----------------------------------------------------------------------------

struct entry_test : fake_firmware_test {
    void SetUp() override
    {
        fake_firmware_test::SetUp();
        reset_all_fakes();
    }
};

const char *chosen_string(const void *tree, const char *name)
{
    int node = fdt_path_offset(tree, "/chosen");
    if (node < 0)
        return nullptr;
    return static_cast<const char *>(fdt_getprop(tree, node, name, nullptr));
}

const void *chosen_prop(const void *tree, const char *name, int *length)
{
    int node = fdt_path_offset(tree, "/chosen");
    return node < 0 ? nullptr : fdt_getprop(tree, node, name, length);
}

TEST_F(entry_test, full_boot_hands_the_kernel_everything_and_keeps_it)
{
    set_up_boot(firmware_tree_boot);
    watch_guard_slot();
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
    EXPECT_EQ(fake_reentry_record.calls, 1u);
    expect_guard_slot_restored(outcome);

    EXPECT_EQ(fake_fw.con_out_text, line("Entering in SVC mode with MMU enabled") + line("Booting Tarvo Kernel...") +
                                        line("UEFI Secure Boot is enabled.") +
                                        line("ERROR: Ignoring DTB from command line.") +
                                        line("Using DTB from configuration table") +
                                        line("Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path") +
                                        line("Exiting boot services..."));

    // The first free 34 MiB in the map start at 0x60000000: kernel base 0x60000000.
    EXPECT_EQ(fake_reentry_record.image_addr, 0x60008000u);
    EXPECT_TRUE(fake_pages_allocated(0x60003000, 0x2000000, EfiLoaderData));

    // The tree: the firmware's, with the "/chosen" properties; its packed size is handed over.
    const void *tree = at(fake_reentry_record.tree);
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(fake_reentry_record.tree_size, fdt_totalsize(tree));
    EXPECT_LT(fake_reentry_record.tree_size, 0x200000u);
    EXPECT_EQ(fake_reentry_record.tree_size, be32_at(static_cast<const UINT8 *>(tree) + 4));
    EXPECT_GE(fdt_path_offset(tree, "/firmware-node"), 0);
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    ASSERT_NE(chosen_string(tree, "bootargs"), nullptr);
    EXPECT_STREQ(chosen_string(tree, "bootargs"), "console=ttyAMA0 root=/dev/vda dtb=board.dtb");
    int length = 0;
    const void *start = chosen_prop(tree, "tarvo,initrd-start", &length);
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(length, 8);
    uint64_t initrd = be64_at(start);
    EXPECT_EQ(0, memcmp(at(initrd), initrd_data().data(), initrd_bytes));
    EXPECT_TRUE(fake_pages_allocated(initrd, page_round(initrd_bytes), EfiLoaderData));
    // Below the limit 0x60000000 + 512 MiB, the highest pages the map offers (the region ends at
    // 0x68000000, below the limit).
    EXPECT_EQ(initrd + page_round(initrd_bytes), 0x68000000u);

    // The boot CPU mode record has both halves.
    auto *cpu = static_cast<boot_cpu_mode_record *>(fake_config_table(boot_cpu_mode_table_guid));
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->entry_cpsr, fake_cpu.cpsr);
    EXPECT_EQ(cpu->exit_cpsr, fake_cpu.cpsr);
    EXPECT_EQ(cpu->exit_control, fake_cpu.sctlr);

    // The memreserve table: 16 bytes of zeros from the pool.
    const UINT8 *memreserve = static_cast<const UINT8 *>(fake_config_table(memreserve_table_guid));
    ASSERT_NE(memreserve, nullptr);
    EXPECT_EQ(std::vector<UINT8>(memreserve, memreserve + 16), std::vector<UINT8>(16, 0));

    EXPECT_EQ(fake_fw.exit_calls, 1u);
    EXPECT_EQ(fake_fw.svam_calls, 1u);  // no runtime properties table: the map is set
    EXPECT_EQ(ledger_mismatch(blocks_of(handed_to_kernel, firmware_tree_boot)), "") << fake_describe_live();
    EXPECT_EQ(tables_mismatch(handed_to_kernel), "");
}

TEST_F(entry_test, a_system_table_without_its_signature_is_refused_before_anything_happens)
{
    set_up_boot(firmware_tree_boot);
    fake_fw.system_table.Hdr.Signature ^= 1;
    watch_guard_slot();
    boot_outcome outcome = run_firmware_entry();
    expect_guard_slot_restored(outcome);
    ASSERT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_fw.con_out_text, "");
    EXPECT_TRUE(fake_fw.call_log.empty());
    EXPECT_EQ(fake_cpu.cpsr_reads, 0u);
    EXPECT_EQ(ledger_mismatch({}), "");
    EXPECT_EQ(tables_mismatch(0), "");
}

// The AllocatePages calls of a boot, with the limit each MaxAddress request named.
struct page_request {
    EFI_ALLOCATE_TYPE type;
    UINT64 address;  // MaxAddress: the limit; Address: the address
    UINTN pages;
};
std::vector<page_request> page_requests;
EFI_ALLOCATE_PAGES original_allocate_pages = nullptr;

EFI_STATUS EFIAPI recording_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS *memory)
{
    page_requests.push_back({type, memory != nullptr ? *memory : 0, pages});
    return original_allocate_pages(type, memory_type, pages, memory);
}

void record_page_requests()
{
    page_requests.clear();
    original_allocate_pages = fake_fw.boot_services.AllocatePages;
    fake_fw.boot_services.AllocatePages = recording_allocate_pages;
}

// The first AllocateMaxAddress request of a boot without "dtb=" files: the initial RAM disk's.
const page_request *initrd_request()
{
    for (const page_request &r : page_requests)
        if (r.type == AllocateMaxAddress)
            return &r;
    return nullptr;
}

uint64_t initrd_start_of(const void *tree)
{
    int length = 0;
    const void *p = chosen_prop(tree, "tarvo,initrd-start", &length);
    return p != nullptr && length == 8 ? be64_at(p) : 0;
}

// Memory for the placement cases: a 34 MiB region first in the map (the kernel's), then the
// regions given.
void kernel_map(UINT64 kernel_region, std::vector<std::pair<UINT64, UINT64>> others)
{
    fake_clear_map();
    ASSERT_TRUE(fake_add_region(EfiConventionalMemory, kernel_region, 0x2200)) << "cannot map 34 MiB there";
    for (const auto &o : others)
        ASSERT_TRUE(fake_add_region(EfiConventionalMemory, o.first, o.second));
    ASSERT_TRUE(fake_add_region(EfiRuntimeServicesData, 0x5f010000, 16, fake_ram_attributes | EFI_MEMORY_RUNTIME));
}

TEST_F(entry_test, initrd_limit_is_512_mib_above_the_kernels_4_mib_boundary)
{
    // Kernel base 0x40200000, image at 0x40208000: the limit is 0x40000000 + 512 MiB. Free memory
    // reaches past it, so the initial RAM disk ends right at it.
    kernel_map(0x40200000, {{0x5ff00000, 0x200}, {0x70000000, 0x400}});
    set_up_boot(firmware_tree_boot);
    record_page_requests();
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
    EXPECT_EQ(fake_reentry_record.image_addr, 0x40208000u);
    const page_request *r = initrd_request();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, 0x5fffffffu);  // the last byte below 0x60000000
    EXPECT_EQ(initrd_start_of(at(fake_reentry_record.tree)) + page_round(initrd_bytes), 0x60000000u);
}

TEST_F(entry_test, initrd_limit_of_a_kernel_near_the_top_of_4_gib_is_no_limit_rather_than_a_wrapped_one)
{
    // Kernel base 0xe0000000: 0xe0000000 + 512 MiB passes 4 GiB, so the limit is 0xffffffff and
    // the initial RAM disk takes the highest free pages below 4 GiB (not a limit near 0).
    kernel_map(0xe0000000, {{0xe4000000, 0x400}});
    set_up_boot(firmware_tree_boot);
    record_page_requests();
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
    EXPECT_EQ(fake_reentry_record.image_addr, 0xe0008000u);
    EXPECT_EQ(fake_fw.con_out_text.find("initrd!"), std::string::npos) << fake_fw.con_out_text;
    const page_request *r = initrd_request();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, 0xffffffffu);
    EXPECT_EQ(initrd_start_of(at(fake_reentry_record.tree)) + page_round(initrd_bytes), 0xe4400000u);
}

TEST_F(entry_test, kernel_at_the_last_4_mib_below_the_wrap_keeps_a_limit_below_4_gib)
{
    // Kernel base 0xdfc00000 (the highest 4 MiB boundary whose limit still fits): 0xffc00000.
    kernel_map(0xdfc00000, {{0xe4000000, 0x400}});
    set_up_boot(firmware_tree_boot);
    record_page_requests();
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
    EXPECT_EQ(fake_reentry_record.image_addr, 0xdfc08000u);
    const page_request *r = initrd_request();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, 0xffbfffffu);
}

// Secure boot status and the source tree, one boot per row.
struct tree_source_case {
    const char *name;
    std::vector<UINT8> secure_boot;  // the SecureBoot variable's bytes; empty: no variable
    UINT8 setup_mode;
    const char16_t *load_options;
    bool firmware_tree;
    std::string printed_after_booting;  // from the secure boot status to the tree choice
    const char *node;                   // the node that shows where the tree came from
};

TEST_F(entry_test, secure_boot_status_decides_whether_dtb_files_are_loaded)
{
    const std::string ignoring = line("ERROR: Ignoring DTB from command line.");
    const std::string firmware = line("Using DTB from configuration table");
    const std::string empty = line("Generating empty DTB");
    const tree_source_case cases[] = {
        {"enabled with dtb=", {1}, 0, u"dtb=board.dtb", true, line("UEFI Secure Boot is enabled.") + ignoring + firmware,
         "/firmware-node"},
        {"unknown with dtb=", {1, 0}, 0, u"root=/dev/vda dtb=board.dtb", true,
         line("ERROR: Could not determine UEFI Secure Boot status.") + ignoring + firmware, "/firmware-node"},
        {"enabled with dtb= inside a word, no firmware tree", {1}, 0, u"xdtb=board.dtb", false,
         line("UEFI Secure Boot is enabled.") + ignoring + empty, nullptr},
        {"enabled without dtb=", {1}, 0, u"root=/dev/vda", true, line("UEFI Secure Boot is enabled.") + firmware,
         "/firmware-node"},
        {"disabled without dtb=", {0}, 0, u"root=/dev/vda", true, firmware, "/firmware-node"},
        {"setup mode with dtb=", {1}, 1, u"dtb=board.dtb", true, line("Using DTB from command line"), "/file-node"},
        {"no variable with dtb=", {}, 0, u"dtb=board.dtb", false, line("Using DTB from command line"), "/file-node"},
        {"no variable, no dtb=, no firmware tree", {}, 0, u"root=/dev/vda", false, empty, nullptr},
    };
    for (const tree_source_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all_fakes();
        fake_set_load_options(c.load_options);
        if (!c.secure_boot.empty()) {
            fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, c.secure_boot.data(), c.secure_boot.size());
            fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, &c.setup_mode, 1);
        }
        if (c.firmware_tree)
            fake_put_config_table(EFI_DTB_TABLE_GUID, const_cast<uint64_t *>(firmware_tree().data()));
        fake_add_file(u"board.dtb", file_tree_bytes());
        std::vector<uint64_t> firmware_copy = firmware_tree();

        boot_outcome outcome = run_firmware_entry();
        ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
        EXPECT_EQ(fake_fw.con_out_text, line("Entering in SVC mode with MMU enabled") + line("Booting Tarvo Kernel...") +
                                            c.printed_after_booting + line("Exiting boot services..."));
        bool loads_file = c.node != nullptr && strcmp(c.node, "/file-node") == 0;
        EXPECT_EQ(fake_calls("Volume.OpenVolume"), loads_file ? 1u : 0u);
        EXPECT_EQ(fake_fs.opened.size(), loads_file ? 1u : 0u);
        const void *tree = at(fake_reentry_record.tree);
        ASSERT_EQ(fdt_check_header(tree), 0);
        EXPECT_EQ(fake_reentry_record.tree_size, fdt_totalsize(tree));
        if (c.node != nullptr) {
            EXPECT_GE(fdt_path_offset(tree, c.node), 0);
        } else {  // a new empty tree: only the root's cells and "/chosen"
            EXPECT_LT(fdt_path_offset(tree, "/firmware-node"), 0);
            EXPECT_LT(fdt_path_offset(tree, "/file-node"), 0);
            int length = 0;
            const void *cells = fdt_getprop(tree, 0, "#address-cells", &length);
            ASSERT_NE(cells, nullptr);
            EXPECT_EQ(be32_at(cells), 2u);
        }
        EXPECT_EQ(firmware_copy, firmware_tree());  // the firmware's tree is only read
        unsigned roles = (handed_to_kernel & ~(role_display | role_tpm | role_initrd | role_rng)) |
                         (loads_file ? unsigned(role_files) : 0u);
        boot_setup shape = {c.load_options, false, false, false, false, false, false, false};
        EXPECT_EQ(ledger_mismatch(blocks_of(roles, shape)), "") << fake_describe_live();
        for (const std::string &e : fake_fw.errors)
            ADD_FAILURE() << "fake firmware: " << e;
    }
    fake_fw.errors.clear();
}

TEST_F(entry_test, noinitrd_skips_the_initial_ram_disk_entirely)
{
    boot_setup setup = firmware_tree_boot;
    setup.load_options = u"noinitrd root=/dev/vda";
    set_up_boot(setup);
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over);
    EXPECT_EQ(fake_calls("LocateDevicePath"), 0u);
    EXPECT_EQ(fake_lf2.calls, 0u);
    EXPECT_EQ(fake_fw.con_out_text.find("initrd"), std::string::npos) << fake_fw.con_out_text;
    const void *tree = at(fake_reentry_record.tree);
    EXPECT_EQ(chosen_prop(tree, "tarvo,initrd-start", nullptr), nullptr);
    EXPECT_EQ(chosen_prop(tree, "tarvo,initrd-end", nullptr), nullptr);
    EXPECT_EQ(ledger_mismatch(blocks_of(handed_to_kernel & ~role_initrd, setup)), "") << fake_describe_live();
}

TEST_F(entry_test, no_graphics_handle_means_no_display_table_and_no_message)
{
    boot_setup setup = firmware_tree_boot;
    setup.gop = false;
    set_up_boot(setup);
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over);
    EXPECT_EQ(fake_calls("LocateHandle"), 1u);
    EXPECT_FALSE(fake_has_config_table(display_description_table_guid));
    EXPECT_EQ(fake_fw.con_out_text, line("Entering in SVC mode with MMU enabled") + line("Booting Tarvo Kernel...") +
                                        line("UEFI Secure Boot is enabled.") +
                                        line("ERROR: Ignoring DTB from command line.") +
                                        line("Using DTB from configuration table") + initrd_loaded +
                                        line("Exiting boot services..."));
    EXPECT_EQ(ledger_mismatch(blocks_of(handed_to_kernel & ~role_display, setup)), "") << fake_describe_live();
}

// The runtime services' mapping, chosen from the firmware's two properties tables.
struct runtime_case {
    const char *name;
    bool rt_table;
    UINT32 rt_supported;
    bool properties_table;
    UINT64 protection;
    const char16_t *load_options;
    bool set_map_called;
    bool identity;  // runtime regions keep virtual = physical
};

TEST_F(entry_test, runtime_properties_tables_choose_how_runtime_regions_are_mapped)
{
    const runtime_case cases[] = {
        {"no tables", false, 0, false, 0, u"", true, false},
        {"RT properties with SetVirtualAddressMap", true, 0x3fff, false, 0, u"", true, false},
        {"RT properties without SetVirtualAddressMap", true, 0x3fff & ~0x80u, false, 0, u"", false, true},
        {"RT properties: only bits above 0x3fff and none below", true, 0xffffc000u, false, 0, u"", false, true},
        {"RT properties with SetVirtualAddressMap, efi=novamap", true, 0x80, false, 0, u"efi=novamap", false, true},
        {"properties table bit 0", false, 0, true, 1, u"", true, true},
        {"properties table without bit 0", false, 0, true, 2, u"", true, false},
    };
    for (const runtime_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all_fakes();
        fake_set_load_options(c.load_options);
        alignas(8) UINT8 rt_table[8] = {1, 0, 8, 0};
        memcpy(rt_table + 4, &c.rt_supported, 4);
        alignas(8) UINT8 properties[16] = {0x00, 0x00, 0x01, 0x00, 16, 0, 0, 0};
        memcpy(properties + 8, &c.protection, 8);
        if (c.rt_table)
            fake_put_config_table(EFI_RT_PROPERTIES_TABLE_GUID, rt_table);
        if (c.properties_table)
            fake_put_config_table(EFI_PROPERTIES_TABLE_GUID, properties);
        boot_outcome outcome = run_firmware_entry();
        ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
        EXPECT_EQ(fake_fw.svam_calls, c.set_map_called ? 1u : 0u);

        // The map handed to the kernel (named in "/chosen"): its runtime descriptors.
        const void *tree = at(fake_reentry_record.tree);
        int length = 0;
        const void *start = chosen_prop(tree, "tarvo,uefi-mmap-start", &length);
        ASSERT_NE(start, nullptr);
        const UINT8 *map = static_cast<const UINT8 *>(at(be64_at(start)));
        UINT32 map_size = be32_at(chosen_prop(tree, "tarvo,uefi-mmap-size", nullptr));
        UINT32 descriptor_size = be32_at(chosen_prop(tree, "tarvo,uefi-mmap-desc-size", nullptr));
        unsigned runtime = 0;
        for (UINT32 offset = 0; offset + descriptor_size <= map_size; offset += descriptor_size) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, map + offset, sizeof d);
            if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0)
                continue;
            runtime++;
            if (c.identity) {
                EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
            } else {
                EXPECT_GE(d.VirtualStart, 0x20000000u);
            }
        }
        EXPECT_EQ(runtime, 3u);  // the default map's runtime code, data and MMIO
        if (c.set_map_called) {
            // What SetVirtualAddressMap got: every runtime descriptor, mapped as above.
            EXPECT_EQ(fake_fw.svam_map_size, 3 * fake_fw.svam_descriptor_size);
            for (UINTN offset = 0; offset < fake_fw.svam_map_size; offset += fake_fw.svam_descriptor_size) {
                EFI_MEMORY_DESCRIPTOR d;
                memcpy(&d, fake_fw.svam_map.data() + offset, sizeof d);
                EXPECT_EQ(d.VirtualStart == d.PhysicalStart, c.identity);
            }
        }
        for (const std::string &e : fake_fw.errors)
            ADD_FAILURE() << "fake firmware: " << e;
    }
    fake_fw.errors.clear();
}

TEST_F(entry_test, randomised_runtime_base_runs_after_the_properties_tables_and_only_when_allowed)
{
    // "nokaslr" is in force from the load values on; the step runs only for a boot whose flag
    // is clear, which nothing in the system does, so the test clears it.
    struct {
        const char *name;
        bool properties_bit0;
        bool rng;
        bool randomised;
    } cases[] = {
        {"flag clear, RNG present", false, true, true},
        {"flag clear, one-to-one runtime map", true, true, false},
        {"flag clear, no RNG", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all_fakes();
        alignas(8) UINT8 properties[16] = {0, 0, 1, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        if (c.properties_bit0)
            fake_put_config_table(EFI_PROPERTIES_TABLE_GUID, properties);
        fake_rng *rng = c.rng ? fake_add_rng() : nullptr;
        opt_nokaslr = 0;
        boot_outcome outcome = run_firmware_entry();
        ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
        if (c.randomised) {
            ASSERT_EQ(rng->calls.size(), 2u);  // the seed table, then 4 bytes for the base
            EXPECT_EQ(rng->calls[1].length, 4u);
            const UINT8 *b = rng->handed_out.data() + rng->handed_out.size() - 4;
            UINT32 rnd = UINT32(b[0]) | UINT32(b[1]) << 8 | UINT32(b[2]) << 16 | UINT32(b[3]) << 24;
            EXPECT_EQ(runtime_va_start, 0x20000000u + ((UINT64(rnd) * 1016) >> 11));
            EXPECT_NE(runtime_va_start, 0x20000000u);
        } else {
            EXPECT_EQ(runtime_va_start, 0x20000000u);
            if (rng != nullptr) {
                EXPECT_EQ(rng->calls.size(), 1u);
            }
        }
        for (const std::string &e : fake_fw.errors)
            ADD_FAILURE() << "fake firmware: " << e;
    }
    fake_fw.errors.clear();
}

TEST_F(entry_test, a_failed_exit_after_dtb_files_releases_them_and_leaves_the_firmware_tree_alone)
{
    set_up_boot(dtb_file_boot);
    std::vector<uint64_t> firmware_copy = firmware_tree();
    fake_fail_service("ExitBootServices", 1, EFI_INVALID_PARAMETER);  // a stale key: retried
    fake_fail_service("ExitBootServices", 2, EFI_INVALID_PARAMETER);
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fake_calls("ExitBootServices"), 2u);
    EXPECT_EQ(fake_fw.con_out_text,
              line("Entering in SVC mode with MMU enabled") + line("Booting Tarvo Kernel...") +
                  line("Using DTB from command line") + line("Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path") +
                  line("Exiting boot services...") + line("ERROR: Exit boot services failed.") + final_step_failed);
    EXPECT_EQ(ledger_mismatch(blocks_of(tables_kept_all, dtb_file_boot)), "") << fake_describe_live();
    EXPECT_EQ(tables_mismatch(tables_kept_all), "");
    EXPECT_EQ(firmware_copy, firmware_tree());
}

TEST_F(entry_test, a_stale_map_key_at_the_exit_is_retried_and_the_boot_goes_on)
{
    set_up_boot(firmware_tree_boot);
    fake_fail_service("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
    EXPECT_EQ(fake_calls("ExitBootServices"), 2u);
    EXPECT_EQ(ledger_mismatch(blocks_of(handed_to_kernel, firmware_tree_boot)), "") << fake_describe_live();
}

TEST_F(entry_test, a_cpu_without_lpae_ends_the_boot_with_only_its_own_message)
{
    set_up_boot(firmware_tree_boot);
    fake_cpu.id_mmfr0 = 0x10201104;  // VMSA field 4: no long descriptors
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.status, EFI_UNSUPPORTED);
    EXPECT_EQ(fake_fw.con_out_text, line("Entering in SVC mode with MMU enabled") +
                                        line("ERROR: This LPAE kernel is not supported by your CPU"));
    EXPECT_EQ(ledger_mismatch({}), "") << fake_describe_live();
    EXPECT_EQ(tables_mismatch(0), "");
}

TEST_F(entry_test, quiet_hides_information_but_not_errors)
{
    boot_setup setup = firmware_tree_boot;
    setup.load_options = u"quiet dtb=board.dtb";
    set_up_boot(setup);
    boot_outcome outcome = run_firmware_entry();
    ASSERT_TRUE(outcome.handed_over);
    EXPECT_EQ(fake_fw.con_out_text,
              line("Entering in SVC mode with MMU enabled") + line("ERROR: Ignoring DTB from command line."));
}

// ---- the fault-injection sweep -------------------------------------------------------------

constexpr EFI_STATUS injected_status = EFI_DEVICE_ERROR;

// What the successful boot did, call by call.
struct boot_trace {
    std::vector<std::string> calls;       // "Service#n" of every call, in order
    std::vector<size_t> console_at;       // console length when the call began
    std::vector<std::string> written;     // OutputString calls: the UTF-8 text each wrote
    std::map<std::string, fake_allocation> freed;  // FreePool/FreePages calls: what each released
    std::string console;
};

boot_trace *tracing = nullptr;
EFI_FREE_POOL original_free_pool = nullptr;
EFI_FREE_PAGES original_free_pages = nullptr;

void trace_call(const char *service, void *)
{
    if (tracing == nullptr)
        return;
    check_guard_slot(service, nullptr);
    tracing->calls.push_back(std::string(service) + "#" + std::to_string(fake_calls(service)));
    tracing->console_at.push_back(fake_fw.con_out_text.size());
}

EFI_STATUS EFIAPI tracing_free_pool(void *buffer)
{
    std::string call = "FreePool#" + std::to_string(fake_calls("FreePool") + 1);
    for (const fake_pool_block &b : fake_fw.pools)
        if (b.live && b.address == buffer)
            tracing->freed[call] = {false, b.type, reinterpret_cast<uintptr_t>(buffer), b.size, b.allocation};
    return original_free_pool(buffer);
}

EFI_STATUS EFIAPI tracing_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    std::string call = "FreePages#" + std::to_string(fake_calls("FreePages") + 1);
    tracing->freed[call] = {true, EfiLoaderData, memory, UINT64(pages) * 4096, 0};
    return original_free_pages(memory, pages);
}

boot_trace trace_successful_boot(const boot_setup &setup)
{
    boot_trace trace;
    reset_all_fakes();
    set_up_boot(setup);
    fake_fw.sweep_console = true;
    tracing = &trace;
    calls_without_running_guard = 0;
    fake_fw.before_call = trace_call;
    original_free_pool = fake_fw.boot_services.FreePool;
    original_free_pages = fake_fw.boot_services.FreePages;
    fake_fw.boot_services.FreePool = tracing_free_pool;
    fake_fw.boot_services.FreePages = tracing_free_pages;
    boot_outcome outcome = run_firmware_entry();
    tracing = nullptr;
    EXPECT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
    expect_guard_slot_restored(outcome);
    EXPECT_TRUE(fake_fw.errors.empty());
    size_t output = 0;
    trace.written.resize(trace.calls.size());
    for (size_t i = 0; i < trace.calls.size(); i++)
        if (trace.calls[i].rfind("OutputString#", 0) == 0 && output < fake_fw.output_calls.size())
            trace.written[i] = fake_utf16_to_utf8(fake_fw.output_calls[output++]);
    trace.console = fake_fw.con_out_text;
    return trace;
}

// What the boot must do when one call fails.
struct sweep_row {
    std::string call;      // "Service#n" in the successful boot
    bool ends;             // the boot returns to the firmware (else it still hands over)
    EFI_STATUS status;     // returned when it ends
    std::string printed;   // printed in place of `skipped` (when it ends: of everything after)
    std::string skipped;   // text of the successful boot no longer printed at that point
    unsigned roles;        // what stays allocated
};

sweep_row ends(std::string call, EFI_STATUS status, std::string printed, unsigned roles)
{
    return {call, true, status, printed, "", roles};
}

sweep_row goes_on(std::string call, unsigned roles, std::string printed = "", std::string skipped = "")
{
    return {call, false, 0, printed, skipped, roles};
}

// Calls whose failure changes nothing but themselves: a lost console chunk; a release that the
// firmware refuses leaves that block allocated.
bool generic_call(const std::string &call)
{
    return call.rfind("OutputString#", 0) == 0 || call.rfind("FreePool#", 0) == 0 ||
           call.rfind("FreePages#", 0) == 0;
}

void sweep(const boot_setup &setup, const std::vector<sweep_row> &rows, unsigned success_roles)
{
    boot_trace trace = trace_successful_boot(setup);
    ASSERT_FALSE(trace.calls.empty());

    // Every call the boot makes has a row or is one of the generic kinds, and every row names a
    // call the boot makes.
    for (const std::string &call : trace.calls) {
        bool listed = std::any_of(rows.begin(), rows.end(), [&](const sweep_row &r) { return call == r.call; });
        EXPECT_TRUE(listed || generic_call(call)) << "no expectation for " << call;
    }
    for (const sweep_row &r : rows)
        EXPECT_NE(std::find(trace.calls.begin(), trace.calls.end(), r.call), trace.calls.end())
            << r.call << " is not made by the boot";

    for (size_t i = 0; i < trace.calls.size(); i++) {
        const std::string &call = trace.calls[i];
        SCOPED_TRACE("failing call " + std::to_string(i + 1) + ": " + call);
        reset_all_fakes();
        set_up_boot(setup);
        fake_fw.sweep_console = true;
        fake_fail_call(i + 1, injected_status);
        watch_guard_slot();
        boot_outcome outcome = run_firmware_entry();
        expect_guard_slot_restored(outcome);
        EXPECT_EQ(fake_fw.injected.size(), 1u);
        if (!fake_fw.injected.empty()) {
            EXPECT_EQ(fake_fw.injected[0], call);
        }
        for (const std::string &e : fake_fw.errors)
            ADD_FAILURE() << "fake firmware: " << e;

        const std::string before = trace.console.substr(0, trace.console_at[i]);
        const std::string after = trace.console.substr(trace.console_at[i]);
        if (generic_call(call)) {
            EXPECT_TRUE(outcome.handed_over);
            std::string lost = call.rfind("OutputString#", 0) == 0 ? trace.written[i] : "";
            ASSERT_EQ(after.compare(0, lost.size(), lost), 0);
            EXPECT_EQ(fake_fw.con_out_text, before + after.substr(lost.size()));
            std::vector<expected_block> want = blocks_of(success_roles, setup);
            auto freed = trace.freed.find(call);
            UINT64 extra_pages = 0;
            if (freed != trace.freed.end()) {
                if (freed->second.pages)
                    extra_pages = freed->second.size;
                else
                    want.push_back({false, freed->second.type, freed->second.size, "block whose release failed"});
                EXPECT_TRUE(!freed->second.pages ||
                            fake_pages_allocated(freed->second.address, freed->second.size));
            } else {
                EXPECT_TRUE(lost.size() > 0) << "no record of what " << call << " released";
            }
            if (extra_pages == 0) {
                EXPECT_EQ(ledger_mismatch(want), "") << fake_describe_live();
            } else {
                // The pages stay part of their allocation: compare the pool blocks one by one and
                // the pages by their total.
                UINT64 want_pages = extra_pages, live_pages = 0;
                std::vector<expected_block> pools;
                for (const expected_block &w : want) {
                    if (w.pages)
                        want_pages += w.size;
                    else
                        pools.push_back(w);
                }
                std::vector<fake_allocation> live = live_allocations();
                for (const fake_allocation &a : live)
                    if (a.pages)
                        live_pages += a.size;
                EXPECT_EQ(live_pages, want_pages) << fake_describe_live();
                std::string report = ledger_mismatch(pools);
                EXPECT_EQ(report.find("missing"), std::string::npos) << report;
            }
            EXPECT_EQ(tables_mismatch(success_roles), "");
            continue;
        }

        auto row = std::find_if(rows.begin(), rows.end(), [&](const sweep_row &r) { return call == r.call; });
        if (row == rows.end())
            continue;  // reported above
        if (row->ends) {
            ASSERT_TRUE(outcome.returned) << fake_fw.con_out_text;
            EXPECT_EQ(outcome.status, row->status);
            EXPECT_EQ(fake_fw.con_out_text, before + row->printed);
        } else {
            EXPECT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
            ASSERT_EQ(after.compare(0, row->skipped.size(), row->skipped), 0) << "the boot did not print "
                                                                                << row->skipped << " here";
            EXPECT_EQ(fake_fw.con_out_text, before + row->printed + after.substr(row->skipped.size()));
        }
        EXPECT_EQ(ledger_mismatch(blocks_of(row->roles, setup)), "") << fake_describe_live();
        EXPECT_EQ(tables_mismatch(row->roles), "");
    }
}


std::string nth(const char *service, unsigned n) { return std::string(service) + "#" + std::to_string(n); }

// The steps up to the TPM event log. `pools` is the number of AllocatePool calls that the
// graphics step makes beyond the display record and the handle buffer (QueryMode's records);
// `graphics` is what it prints.
std::vector<sweep_row> early_rows(unsigned pools = 0, const std::string &graphics = "")
{
    const unsigned all = handed_to_kernel;
    return {
        ends("AllocatePool#1", injected_status, line("ERROR: allocate_pool() failed"), 0),
        ends("InstallConfigurationTable#1", injected_status, line("ERROR: install_configuration_table() failed"), 0),
        ends("HandleProtocol#1", injected_status, line("ERROR: Failed to get loaded image protocol"), role_cpu_mode),
        ends("AllocatePool#2", EFI_OUT_OF_RESOURCES, line("ERROR: getting command line via LOADED_IMAGE_PROTOCOL"),
             role_cpu_mode),
        ends("AllocatePool#3", injected_status, line("ERROR: Failed to parse options"), role_cpu_mode),
        // Graphics: the boot goes on without the display description table.
        goes_on("LocateHandle#1", all & ~role_display, "", graphics),
        goes_on("AllocatePool#4", all & ~role_display, "", graphics),
        goes_on("InstallConfigurationTable#2", all & ~role_display, "", graphics),
        goes_on("AllocatePool#5", all & ~role_display, "", graphics),
        goes_on("LocateHandle#2", all & ~role_display, "", graphics),
        goes_on("HandleProtocol#2", all & ~role_display, "", graphics),  // the only GOP: none usable
        goes_on("HandleProtocol#3", all),                  // not the console's GOP, still chosen
        // The kernel placement.
        ends(nth("AllocatePool", 6 + pools), injected_status, relocate_failed, role_cpu_mode),
        ends("GetMemoryMap#1", injected_status, relocate_failed, role_cpu_mode),
        ends("AllocatePages#1", EFI_NOT_FOUND, relocate_failed, role_cpu_mode),
        // The TPM event log (the firmware has only a TCG 1.2 log).
        goes_on("LocateProtocol#1", all & ~role_tpm),
        goes_on("TCG2.GetEventLog#1", all),
        goes_on("TCG2.GetEventLog#2", all & ~role_tpm),
        goes_on(nth("AllocatePool", 7 + pools), all & ~role_tpm, line("ERROR: Unable to allocate memory for event log")),
        goes_on("InstallConfigurationTable#3", all & ~role_tpm),
    };
}

// From the initial RAM disk on. handle_protocol and allocate_pages number the initrd's calls of
// these services; `kept` is what a successful boot hands over.
std::vector<sweep_row> late_rows(unsigned handle_protocol, unsigned allocate_pages, unsigned kept, unsigned pools = 0)
{
    const unsigned all = kept;
    const std::string no_map = line("ERROR: Unable to retrieve UEFI memory map.") + final_step_failed;
    const std::string exit_failed = line("ERROR: Exit boot services failed.") + final_step_failed;
    return {
        goes_on("LocateDevicePath#1", all & ~role_initrd, no_initrd, initrd_loaded),
        goes_on(nth("HandleProtocol", handle_protocol), all & ~role_initrd, no_initrd, initrd_loaded),
        goes_on("LoadFile2.LoadFile#1", all & ~role_initrd, no_initrd, initrd_loaded),
        goes_on(nth("AllocatePages", allocate_pages), all & ~role_initrd, no_initrd, initrd_loaded),
        goes_on("LoadFile2.LoadFile#2", all & ~role_initrd, no_initrd, initrd_loaded),
        goes_on("LocateProtocol#2", all & ~role_rng),
        goes_on(nth("AllocatePool", 8 + pools), all & ~role_rng, line("WARNING: Failed to allocate memory for RNG seed.")),
        goes_on("RNG.GetRNG#1", all & ~role_rng, rng_failed),
        goes_on("InstallConfigurationTable#4", all & ~role_rng, rng_failed),
        goes_on(nth("AllocatePool", 9 + pools), all & ~role_memreserve, line("ERROR: Failed to allocate memreserve entry!")),
        goes_on("InstallConfigurationTable#5", all & ~role_memreserve,
                line("ERROR: Failed to install memreserve config table!")),
        ends(nth("AllocatePool", 10 + pools), injected_status, no_map, tables_kept_all),
        ends("GetMemoryMap#2", injected_status, no_map, tables_kept_all),
        ends(nth("AllocatePages", allocate_pages + 1), EFI_LOAD_ERROR,
             line("ERROR: Unable to allocate memory for new device tree.") + final_step_failed, tables_kept_all),
        ends(nth("AllocatePool", 11 + pools), EFI_LOAD_ERROR, exit_failed, tables_kept_all),
        ends("GetMemoryMap#3", EFI_LOAD_ERROR, exit_failed, tables_kept_all),
        ends("ExitBootServices#1", EFI_LOAD_ERROR, exit_failed, tables_kept_all),
        goes_on("SetVirtualAddressMap#1", all),
    };
}

void append(std::vector<sweep_row> &rows, const std::vector<sweep_row> &more)
{
    rows.insert(rows.end(), more.begin(), more.end());
}

TEST_F(entry_test, every_failing_call_of_a_boot_with_the_firmware_tree)
{
    std::vector<sweep_row> rows = early_rows();
    const std::string enabled = line("UEFI Secure Boot is enabled.");
    append(rows, {
                     goes_on("GetVariable#1", handed_to_kernel,
                             line("ERROR: Could not determine UEFI Secure Boot status."), enabled),
                     goes_on("GetVariable#2", handed_to_kernel),
                     goes_on("GetVariable#3", handed_to_kernel),
                 });
    append(rows, late_rows(4, 2, handed_to_kernel));
    sweep(firmware_tree_boot, rows, handed_to_kernel);
}

TEST_F(entry_test, every_failing_call_of_a_boot_with_a_dtb_file)
{
    const unsigned all = handed_to_kernel | role_files;
    std::vector<sweep_row> rows = early_rows();
    for (sweep_row &r : rows)
        if (!r.ends && (r.roles & role_kernel))
            r.roles |= role_files;
    const std::string dtb_failed = line("ERROR: Failed to load device tree!");
    append(rows, {
             // Secure boot status unknown: the file is not loaded, the firmware's tree is used.
             goes_on("GetVariable#1", handed_to_kernel,
                     line("ERROR: Could not determine UEFI Secure Boot status.") +
                         line("ERROR: Ignoring DTB from command line.") + line("Using DTB from configuration table"),
                     line("Using DTB from command line")),
             ends("HandleProtocol#4", injected_status, line("ERROR: Failed to handle fs_proto") + dtb_failed,
                  tables_kept_to_tpm),
             ends("Volume.OpenVolume#1", injected_status, line("ERROR: Failed to open volume") + dtb_failed,
                  tables_kept_to_tpm),
             ends("File.Open#1", injected_status, line("ERROR: Failed to open file: board.dtb") + dtb_failed,
                  tables_kept_to_tpm),
             ends("File.GetInfo#1", injected_status, line("ERROR: Failed to get file info") + dtb_failed,
                  tables_kept_to_tpm),
             ends("AllocatePages#2", injected_status, line("ERROR: Failed to allocate memory for files") + dtb_failed,
                  tables_kept_to_tpm),
             ends("File.Read#1", injected_status, line("ERROR: Failed to read file") + dtb_failed, tables_kept_to_tpm),
             // Closing is best effort.
             goes_on("File.Close#1", all),
             goes_on("File.Close#2", all),
         });
    append(rows, late_rows(5, 3, all));
    sweep(dtb_file_boot, rows, all);
}

TEST_F(entry_test, every_failing_call_of_a_boot_with_the_mode_list_and_pci_shutdown)
{
    const unsigned all = handed_to_kernel;
    const std::string mode_0 = "Mode   0 * : Resolution 800x600-rgb\r\n";
    const std::string mode_1 = "Mode   1   : Resolution 1024x768-bgr\r\n";
    const std::string mode_list = "Available graphics modes are 0-1\r\n  * = current mode\r\n  - = unusable mode\r\n" +
                                  mode_0 + mode_1 + "\r\nPress any key to continue (or wait 10 seconds)\r\n";
    std::vector<sweep_row> rows = early_rows(2, mode_list);
    const std::string no_key = line("ERROR: Unable to read key, continuing in 10 seconds");
    const std::string no_pci_handles = line("ERROR: Failed to locate PCI I/O handles'");
    const std::string exit_failed = line("ERROR: Exit boot services failed.") + final_step_failed;
    append(rows, {
                     // The mode list: a mode that cannot be queried gets no line (its record
                     // comes from the pool inside QueryMode).
                     goes_on("GOP.QueryMode#1", all, "", mode_0),
                     goes_on("AllocatePool#6", all, "", mode_0),
                     goes_on("GOP.QueryMode#2", all, "", mode_1),
                     goes_on("AllocatePool#7", all, "", mode_1),
                     // The key wait: anything but a key or the timeout means a plain 10 s stall.
                     goes_on("CreateEvent#1", all, no_key),
                     goes_on("SetTimer#1", all, no_key),
                     goes_on("WaitForEvent#1", all, no_key),
                     goes_on("CloseEvent#1", all),
                     // Status unknown instead of disabled: no "dtb=" to ignore, the same tree.
                     goes_on("GetVariable#1", all, line("ERROR: Could not determine UEFI Secure Boot status.")),
                 });
    append(rows, late_rows(4, 2, all, 2));
    append(rows, {
                     // PCI bus mastering: nothing stops the exit.
                     goes_on("LocateHandle#3", all, no_pci_handles),
                     goes_on("AllocatePool#14", all, line("ERROR: Failed to allocate memory for 'pci_handle'")),
                     goes_on("LocateHandle#4", all, no_pci_handles),
                     goes_on("HandleProtocol#5", all),
                     goes_on("PciIo.GetLocation#1", all),
                     goes_on("HandleProtocol#6", all),
                     goes_on("PciIo.GetLocation#2", all),
                     goes_on("PciIo.Pci.Read#1", all),
                     goes_on("DisconnectController#1", all),
                     goes_on("HandleProtocol#7", all),
                     goes_on("PciIo.Pci.Read#2", all),
                     goes_on("PciIo.Pci.Read#3", all),
                     goes_on("PciIo.Pci.Write#1", all, line("ERROR: Failed to disable PCI busmastering")),
                     goes_on("HandleProtocol#8", all),
                     goes_on("PciIo.Pci.Read#4", all),
                     // The pool block of the PCI pass changed the map: the exit is retried.
                     ends("GetMemoryMap#4", EFI_LOAD_ERROR, exit_failed, tables_kept_all),
                     ends("ExitBootServices#2", EFI_LOAD_ERROR, exit_failed, tables_kept_all),
                 });
    sweep(periphery_boot, rows, all);
}

// Failures whose status says "not there" rather than "went wrong".
struct absence_case {
    const char *service;
    unsigned nth;
    EFI_STATUS status;
    std::string printed;  // in place of `skipped`
    std::string skipped;
    unsigned roles;
};

TEST_F(entry_test, statuses_that_mean_absence_are_not_reported_as_failures)
{
    const boot_trace trace = trace_successful_boot(firmware_tree_boot);
    const absence_case cases[] = {
        // No LoadFile2 provider: no initial RAM disk, silently.
        {"LocateDevicePath", 1, EFI_NOT_FOUND, "", initrd_loaded, handed_to_kernel & ~role_initrd},
        {"HandleProtocol", 4, EFI_NOT_FOUND, "", initrd_loaded, handed_to_kernel & ~role_initrd},
        // A provider whose file finds no pages below the limit is a failure, not an absence.
        {"AllocatePages", 2, EFI_NOT_FOUND, no_initrd, initrd_loaded, handed_to_kernel & ~role_initrd},
        {"AllocatePages", 2, EFI_OUT_OF_RESOURCES, no_initrd, initrd_loaded, handed_to_kernel & ~role_initrd},
        // No graphics handle at all.
        {"LocateHandle", 1, EFI_NOT_FOUND, "", "", handed_to_kernel & ~role_display},
        // No RNG or TCG2 protocol.
        {"LocateProtocol", 1, EFI_NOT_FOUND, "", "", handed_to_kernel & ~role_tpm},
        {"LocateProtocol", 2, EFI_NOT_FOUND, "", "", handed_to_kernel & ~role_rng},
    };
    for (const absence_case &c : cases) {
        SCOPED_TRACE(std::string(c.service) + "#" + std::to_string(c.nth));
        reset_all_fakes();
        set_up_boot(firmware_tree_boot);
        fake_fail_service(c.service, c.nth, c.status);
        boot_outcome outcome = run_firmware_entry();
        ASSERT_TRUE(outcome.handed_over) << fake_fw.con_out_text;
        std::string want = trace.console;
        if (!c.skipped.empty()) {
            size_t at_skipped = want.find(c.skipped);
            ASSERT_NE(at_skipped, std::string::npos);
            want.replace(at_skipped, c.skipped.size(), c.printed);
        }
        EXPECT_EQ(fake_fw.con_out_text, want);
        EXPECT_EQ(ledger_mismatch(blocks_of(c.roles, firmware_tree_boot)), "") << fake_describe_live();
        EXPECT_EQ(tables_mismatch(c.roles), "");
        for (const std::string &e : fake_fw.errors)
            ADD_FAILURE() << "fake firmware: " << e;
    }
    fake_fw.errors.clear();
}

}  // namespace
