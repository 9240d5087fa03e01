/*
 * The boot CPU mode table: at the start of the stub, the processor mode and the system control
 * register with which the firmware started the image are printed, stored in a 16-byte record
 * and installed as a configuration table for the kernel; then a CPU without the long-descriptor
 * translation (LPAE) that the kernel needs is refused. Just before the hand-over, after the exit
 * from boot services, the mode and control register are stored once more in the second half.
 *
 * The control register is HSCTLR when the CPSR says HYP mode, otherwise SCTLR (HSCTLR cannot be
 * read outside HYP mode).
 */
#include "efi-stub/boot_cpu_mode.h"

#include "efi-stub/console.h"       /* stub_log */
#include "efi-stub/cpu_registers.h" /* read_cpsr, read_sctlr, read_hsctlr, read_id_mmfr0 */
#include "efi-stub/stub_globals.h"  /* boot_services(), boot_cpu_mode_record_ptr */

namespace {

constexpr UINT32 control_mmu_enable = 0x1; /* SCTLR.M / HSCTLR.M */

/* ID_MMFR0 bits 3:0, the VMSA support: 5 (long descriptors), 6 (and PXN), 7 (and more). */
constexpr UINT32 vmsa_field_mask = 0xf;
constexpr UINT32 vmsa_lpae_first = 5;
constexpr UINT32 vmsa_lpae_last = 7;

bool in_hyp_mode(UINT32 cpsr) { return (cpsr & cpsr_mode_mask) == cpsr_mode_hyp; }

UINT32 read_control(UINT32 cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

bool cpu_has_lpae()
{
    const UINT32 vmsa = read_id_mmfr0() & vmsa_field_mask;
    return vmsa >= vmsa_lpae_first && vmsa <= vmsa_lpae_last;
}

}  // namespace

EFI_STATUS check_cpu_and_record_boot_mode()
{
    const UINT32 cpsr = read_cpsr();
    const UINT32 control = read_control(cpsr);
    stub_log("\x01" "6" "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
             (control & control_mmu_enable) ? "en" : "dis");

    EFI_BOOT_SERVICES *bs = boot_services();
    void *pool = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(boot_cpu_mode_record), &pool);
    if (status != EFI_SUCCESS) {
        boot_cpu_mode_record_ptr = nullptr;
        stub_log("\x01" "3" "ERROR: allocate_pool() failed\n");
        return status;
    }
    boot_cpu_mode_record_ptr = static_cast<UINT32 *>(pool);
    boot_cpu_mode_record *record = static_cast<boot_cpu_mode_record *>(pool);
    record->entry_cpsr = cpsr;
    record->entry_control = control;

    status = bs->InstallConfigurationTable(&boot_cpu_mode_table_guid, record);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: install_configuration_table() failed\n");
        bs->FreePool(record);
        boot_cpu_mode_record_ptr = nullptr;
        return status;
    }

    if (cpu_has_lpae())
        return EFI_SUCCESS;

    stub_log("\x01" "3" "ERROR: This LPAE kernel is not supported by your CPU\n");
    /* Removing the table cannot usefully fail: the record is released either way. */
    bs->InstallConfigurationTable(&boot_cpu_mode_table_guid, nullptr);
    bs->FreePool(record);
    boot_cpu_mode_record_ptr = nullptr;
    return EFI_UNSUPPORTED;
}

void record_boot_cpu_mode_after_exit()
{
    /* Every path that gets here passed check_cpu_and_record_boot_mode, which installed the
       record; no firmware call is allowed any more. */
    boot_cpu_mode_record *record = reinterpret_cast<boot_cpu_mode_record *>(boot_cpu_mode_record_ptr);
    const UINT32 cpsr = read_cpsr();
    record->exit_cpsr = cpsr;
    record->exit_control = read_control(cpsr);
}
