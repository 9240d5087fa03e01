/*
 * firmware_entry: the image's PE/COFF entry point when UEFI firmware starts it as an EFI
 * application, and the boot sequence of the UEFI road in the order it runs. Each step is one
 * paragraph below with its failure handling next to it. A step the boot cannot do without
 * ends it: the step's message is printed, what the boot had allocated so far is given back
 * (newest first) and the step's status goes back to the firmware. The configuration tables
 * already installed for the kernel (boot CPU mode, TPM event log, RNG seed, memreserve) stay
 * installed then. On success nothing is given back: the kernel region, the initial RAM disk,
 * the tree pages, the command line and the installed tables belong to the kernel, and the
 * sequence ends in the start-up code's re-entry point, which does not return.
 */
#include <stddef.h> /* offsetof */
#include <string.h> /* strstr (lib) */

#include <libfdt.h> /* fdt_totalsize */

#include "efi-stub/boot_cpu_mode.h" /* check_cpu_and_record_boot_mode, record_boot_cpu_mode_after_exit */
#include "efi-stub/cmdline.h"       /* load_options_to_utf8 */
#include "efi-stub/config_tables.h" /* lookup_vendor_table, find_firmware_fdt */
#include "efi-stub/console.h"       /* stub_log */
#include "efi-stub/display_table.h" /* alloc_display_description_table, free_display_description_table */
#include "efi-stub/efi_types.h"
#include "efi-stub/entry.h"
#include "efi-stub/fdt_exit.h"      /* finish_tree_and_exit */
#include "efi-stub/files.h"         /* load_option_files */
#include "efi-stub/initrd.h"        /* initrd_via_load_file2 */
#include "efi-stub/memory.h"        /* release_pages */
#include "efi-stub/options.h"       /* apply_stub_options */
#include "efi-stub/placement.h"     /* choose_kernel_location */
#include "efi-stub/reentry.h"       /* uefi_reentry */
#include "efi-stub/rng_seed.h"      /* install_rng_seed, randomise_runtime_va_start */
#include "efi-stub/secure_boot.h"   /* read_secure_boot_status */
#include "efi-stub/stub_globals.h"
#include "efi-stub/tpm_log.h"       /* install_tpm_event_log */
#include "efi-stub/video.h"         /* configure_framebuffer */
#include "start-up/guard_slot.h"    /* guard_slot_use_running_guard, guard_slot_exchange */

namespace {

/* EFI_PROPERTIES_TABLE (UEFI 2.5): bit 0 of MemoryProtectionAttribute asks that runtime
   regions keep virtual = physical addresses. */
struct efi_properties_table {
    UINT32 Version;
    UINT32 Length;
    UINT64 MemoryProtectionAttribute;
};
static_assert(offsetof(efi_properties_table, MemoryProtectionAttribute) == 8,
              "EFI_PROPERTIES_TABLE MemoryProtectionAttribute offset");
constexpr UINT64 properties_runtime_non_executable_pe_data = 1;

/* EFI_RT_PROPERTIES_TABLE: the runtime services the firmware still offers after the exit. */
struct efi_rt_properties_table {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};
static_assert(offsetof(efi_rt_properties_table, RuntimeServicesSupported) == 4,
              "EFI_RT_PROPERTIES_TABLE RuntimeServicesSupported offset");
constexpr UINT32 rt_supported_all = 0x3fff;
constexpr UINT32 rt_supported_set_virtual_address_map = 0x80;

/* The memreserve table's record, installed zero-filled; the kernel gives its fields their
   meaning. */
struct memreserve_record {
    UINT32 first;
    UINT32 second;
    UINT64 third;
};
static_assert(sizeof(memreserve_record) == 16, "memreserve record size");
static_assert(offsetof(memreserve_record, third) == 8, "memreserve record 64-bit word offset");

constexpr UINT32 no_address_limit = 0xffffffff;
constexpr UINT32 initrd_window_align_mask = 0x3fffff; /* the limit counts from 4 MiB below */
constexpr UINT32 initrd_window_size = 0x20000000;     /* 512 MiB */

const CHAR16 dtb_option[] = {'d', 't', 'b', '=', 0};
constexpr INT32 dtb_option_bytes = 8;
static_assert(sizeof(dtb_option) == dtb_option_bytes + 2, "the UTF-16 option word and its NUL");

/* What one run of the boot sequence holds; all zero or null at the start. */
struct boot_state {
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
    char *command_line;
    UINT32 command_line_size;  /* bytes, the NUL included */
    UINT32 image_addr;         /* kernel run address */
    UINT32 image_size;         /* the image region; 0 (it owns no pages of its own) */
    UINT32 reserve_addr;       /* the 32 MiB kernel reservation */
    UINT32 reserve_size;
    UINT32 initrd_addr;
    UINT32 initrd_size;
    UINT32 source_tree;        /* "dtb=" files or the firmware's tree; 0 for a new empty one */
    UINT32 source_size;
    bool source_from_files;    /* the source tree's pages are ours to give back */
    UINT32 new_tree;           /* written by finish_tree_and_exit */
    display_description_record *display;
};

/* ---- what a failing step gives back, newest first ------------------------------------- */
/* Each releases what the boot holds once the named step has run, and then what the earlier
   steps hold: the options step ends with the command line, the kernel placement with the
   display description table too, the "dtb=" files with the kernel region too, the final
   step with the initial RAM disk and the "dtb=" files too. */

void release_command_line(boot_state &s)
{
    boot_services()->FreePool(s.command_line);
    s.command_line = nullptr;
}

void release_from_graphics(boot_state &s)
{
    free_display_description_table(s.display); /* nothing when there is none */
    s.display = nullptr;
    release_command_line(s);
}

void release_from_placement(boot_state &s)
{
    release_pages(s.image_size, s.image_addr);
    release_pages(s.reserve_size, s.reserve_addr);
    release_from_graphics(s);
}

void release_from_initrd(boot_state &s)
{
    release_pages(s.initrd_size, s.initrd_addr); /* nothing when there is none */
    if (s.source_from_files)
        release_pages(s.source_size, s.source_tree); /* never the firmware's tree */
    release_from_placement(s);
}

/* ---- steps that do not stop the boot -------------------------------------------------- */

/* Graphics: only when the firmware has graphics output handles does the kernel get a display
   description table, and only when a graphics output could be configured does it keep it.
   configure_framebuffer prints its own messages. */
void set_up_graphics(boot_state &s)
{
    UINTN handles_size = 0;
    EFI_STATUS status = boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                      nullptr, &handles_size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return;
    s.display = alloc_display_description_table();
    if (s.display == nullptr)
        return;
    if (configure_framebuffer(s.display, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handles_size) != EFI_SUCCESS) {
        free_display_description_table(s.display);
        s.display = nullptr;
    }
}

/* The highest address for the initial RAM disk: 512 MiB above the kernel's 4 MiB-aligned
   base. Formed in 64 bits: for a kernel at or above 0xE0000000 the sum passes 4 GiB, which
   means no limit below 4 GiB, not a limit near 0. */
UINT32 initrd_address_limit(UINT32 image_addr)
{
    UINT64 limit = static_cast<UINT64>(image_addr & ~initrd_window_align_mask) + initrd_window_size;
    return limit > no_address_limit ? no_address_limit : static_cast<UINT32>(limit);
}

/* EFI_PROPERTIES_TABLE and EFI_RT_PROPERTIES_TABLE decide how the runtime regions are mapped
   (read by the exit from boot services). */
void read_runtime_properties()
{
    const efi_properties_table *properties =
        static_cast<const efi_properties_table *>(lookup_vendor_table(EFI_PROPERTIES_TABLE_GUID));
    identity_runtime_map =
        properties != nullptr &&
        (properties->MemoryProtectionAttribute & properties_runtime_non_executable_pe_data) != 0;

    const efi_rt_properties_table *rt_properties =
        static_cast<const efi_rt_properties_table *>(lookup_vendor_table(EFI_RT_PROPERTIES_TABLE_GUID));
    UINT32 supported = rt_supported_all;
    if (rt_properties != nullptr)
        supported = rt_properties->RuntimeServicesSupported & rt_supported_all;
    if ((supported & rt_supported_set_virtual_address_map) == 0)
        opt_novamap = 1;
}

/* The memreserve table, installed zero-filled. A record that cannot be installed is given
   back, since nothing else would ever free it. */
void install_memreserve_table()
{
    memreserve_record *record = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, sizeof(*record), reinterpret_cast<void **>(&record)) !=
        EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    record->first = 0;
    record->second = 0;
    record->third = 0;
    if (boot_services()->InstallConfigurationTable(&memreserve_table_guid, record) != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Failed to install memreserve config table!\n");
        boot_services()->FreePool(record);
    }
}

/* The tree header's totalsize, in host order. */
UINT32 tree_total_size(UINT32 tree)
{
    return fdt_totalsize(reinterpret_cast<const void *>(static_cast<uintptr_t>(tree)));
}

/* The boot sequence. It returns only when the boot fails; on success it ends in the
   start-up code, after giving the stack guard's address-table slot its link value back. */
EFI_STATUS boot_sequence(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *firmware_system_table, uintptr_t guard_slot_link)
{
    boot_state s = {};
    EFI_STATUS status;

    /* 1. The system table. */
    system_table = firmware_system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    /* 2. The boot CPU mode table and the LPAE check (which print their own messages). */
    status = check_cpu_and_record_boot_mode();
    if (status != EFI_SUCCESS)
        return status;

    /* 3. The loaded image. */
    status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                             reinterpret_cast<void **>(&s.loaded_image));
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Failed to get loaded image protocol\n");
        return status;
    }

    /* 4. The command line, as UTF-8. */
    s.command_line = load_options_to_utf8(s.loaded_image, &s.command_line_size);
    if (s.command_line == nullptr) {
        stub_log("\x01" "3" "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    /* 5. The stub's own options. */
    status = apply_stub_options(s.command_line);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Failed to parse options\n");
        release_command_line(s);
        return status;
    }

    /* 6. */
    stub_log("\x01" "6" "Booting Tarvo Kernel...\n");

    /* 7. Graphics and the display description table; the boot goes on without them. */
    set_up_graphics(s);

    /* 8. The kernel region. */
    status = choose_kernel_location(&s.image_addr, &s.image_size, &s.reserve_addr, &s.reserve_size);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Failed to relocate kernel\n");
        release_from_graphics(s);
        return status;
    }

    /* 9. The TPM event log table (its failures stay inside), then the secure boot status. */
    install_tpm_event_log();
    UINT32 secure_boot = read_secure_boot_status();

    /* 10. The source device tree: "dtb=" files only with secure boot disabled, else the
       firmware's tree, else none (an empty tree is built at the exit). */
    if (secure_boot == secure_boot_status_disabled) {
        status = load_option_files(s.loaded_image, dtb_option, dtb_option_bytes, no_address_limit,
                                   no_address_limit, &s.source_tree, &s.source_size);
        if (status != EFI_SUCCESS) {
            stub_log("\x01" "3" "ERROR: Failed to load device tree!\n");
            release_from_placement(s);
            return status;
        }
        s.source_from_files = s.source_tree != 0;
    } else if (strstr(s.command_line, "dtb=") != nullptr) {
        stub_log("\x01" "3" "ERROR: Ignoring DTB from command line.\n");
    }
    if (s.source_tree != 0) {
        stub_log("\x01" "6" "Using DTB from command line\n");
    } else {
        void *firmware_tree = find_firmware_fdt(&s.source_size);
        if (firmware_tree != nullptr) {
            s.source_tree = static_cast<UINT32>(reinterpret_cast<uintptr_t>(firmware_tree));
            stub_log("\x01" "6" "Using DTB from configuration table\n");
        }
    }
    if (s.source_tree == 0) {
        s.source_size = 0;
        stub_log("\x01" "6" "Generating empty DTB\n");
    }

    /* 11. The initial RAM disk; the boot goes on without it. */
    if (opt_noinitrd == 0) {
        status = initrd_via_load_file2(&s.initrd_addr, &s.initrd_size, initrd_address_limit(s.image_addr));
        if (status != EFI_SUCCESS)
            stub_log("\x01" "3" "ERROR: Failed to load initrd!\n");
    }

    /* 12. The RNG seed table; its outcome does not matter to the boot. */
    install_rng_seed();

    /* 13, 14. How the runtime regions are mapped. */
    read_runtime_properties();

    /* 15. Their virtual base: random unless "nokaslr" or a one-to-one map is in force. */
    randomise_runtime_va_start();

    /* 16. The memreserve table; the boot goes on without it. */
    install_memreserve_table();

    /* 17. The final device tree and the exit from boot services. */
    status = finish_tree_and_exit(image_handle, &s.new_tree, s.initrd_addr, s.initrd_size, s.command_line,
                                  reinterpret_cast<void *>(static_cast<uintptr_t>(s.source_tree)), s.source_size);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Failed to update FDT and exit boot services\n");
        release_from_initrd(s); /* the new tree has been released already */
        return status;
    }

    /* 18. The state after the exit, then the hand-over. */
    record_boot_cpu_mode_after_exit();
    guard_slot_exchange(guard_slot_link);
    uefi_reentry(s.image_addr, s.new_tree, tree_total_size(s.new_tree));
}

}  // namespace

/* The device-tree library reads its stack guard through an address-table slot that the
   start-up code fixes up only after the hand-over: for the stub's whole run the slot names
   the running guard, and it gets its link value back before the stub returns or hands over. */
extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *firmware_system_table)
{
    const uintptr_t guard_slot_link = guard_slot_use_running_guard();
    EFI_STATUS status = boot_sequence(image_handle, firmware_system_table, guard_slot_link);
    guard_slot_exchange(guard_slot_link);
    return status;
}
