/*
 * Reads of the processor registers that the EFI stub records for the kernel and tests: the
 * program status register and, through CP15, the system control registers of PL1 and HYP mode
 * and the memory model feature register 0. They are A32 assembly (cpu_registers.S) in the
 * image; the host tests supply settable stand-ins.
 */
#ifndef TARVO_EFI_STUB_CPU_REGISTERS_H
#define TARVO_EFI_STUB_CPU_REGISTERS_H

#include <stdint.h>

/* Mode field of the program status register (bits 4:0) and the HYP mode value. */
constexpr uint32_t cpsr_mode_mask = 0x1f;
constexpr uint32_t cpsr_mode_hyp = 0x1a;

extern "C" {
uint32_t read_cpsr(void);     /* CPSR (MRS) */
uint32_t read_sctlr(void);    /* SCTLR: p15, 0, c1, c0, 0 */
uint32_t read_hsctlr(void);   /* HSCTLR: p15, 4, c1, c0, 0; HYP mode only */
uint32_t read_id_mmfr0(void); /* ID_MMFR0: p15, 0, c0, c1, 4 */
}

#endif /* TARVO_EFI_STUB_CPU_REGISTERS_H */
