/*
 * The boot CPU mode table: the processor mode and system control register with which the
 * firmware started the image and those after the exit from boot services, handed to the kernel
 * as a configuration table; and the refusal of a CPU without LPAE.
 */
#ifndef TARVO_EFI_STUB_BOOT_CPU_MODE_H
#define TARVO_EFI_STUB_BOOT_CPU_MODE_H

#include "efi-stub/efi_types.h"

/* The record behind the table: four little-endian words. */
struct boot_cpu_mode_record {
    UINT32 entry_cpsr;     /* CPSR at the start of the stub */
    UINT32 entry_control;  /* HSCTLR when entry_cpsr is in HYP mode, else SCTLR */
    UINT32 exit_cpsr;      /* CPSR after the exit from boot services */
    UINT32 exit_control;   /* HSCTLR when exit_cpsr is in HYP mode, else SCTLR */
};
static_assert(sizeof(boot_cpu_mode_record) == 16, "the kernel reads four words");
static_assert(offsetof(boot_cpu_mode_record, exit_cpsr) == 8, "exit_cpsr offset");
static_assert(offsetof(boot_cpu_mode_record, exit_control) == 12, "exit_control offset");

/* Prints the entry mode, installs the record as the boot CPU mode table and checks LPAE.
   EFI_SUCCESS; the status of a failed AllocatePool or InstallConfigurationTable; EFI_UNSUPPORTED
   for a CPU without LPAE (the table is then removed and the record freed). */
EFI_STATUS check_cpu_and_record_boot_mode();

/* Fills the second half of the record; no firmware call. */
void record_boot_cpu_mode_after_exit();

#endif /* TARVO_EFI_STUB_BOOT_CPU_MODE_H */
