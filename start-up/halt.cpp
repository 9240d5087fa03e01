// halt_with_message, the fatal reports, and the run-time hooks that end in them:
// __stack_chk_fail (the device-tree library is built with the stack protector),
// __aeabi_idiv0 and __aeabi_ldiv0 (the run-time division routines' division by zero), and
// the stack-protector guard word that the device-tree library reads.
#include "start-up/halt.h"

#include <stdint.h> // uint32_t

#if defined(TARVO_HOST_BUILD)
#include <stdlib.h> // abort

#include "start-up/halt_host.h"
#endif

namespace {

const char halt_before_message[] = "\n\n";
const char halt_after_message[] = "\n\n -- System halted";
const char division_by_zero_message[] = "Attempting division by 0!";
const char stack_corruption_message[] = "stack-protector: Kernel stack is corrupted\n";
const char buffer_overflow_message[] = "detected buffer overflow";

}  // namespace

void halt_with_message(const char *message)
{
    output_text(halt_before_message);
    output_text(message);
    output_text(halt_after_message);
#if defined(TARVO_HOST_BUILD)
    if (halt_host_spin != nullptr)
        halt_host_spin();
    abort();
#else
    // The halt spin: one branch to itself, until the processor is reset.
    for (;;)
        __asm__ volatile("1:\tb\t1b");
#endif
}

void report_division_by_zero(void)
{
    halt_with_message(division_by_zero_message);
}

void report_stack_corruption(void)
{
    halt_with_message(stack_corruption_message);
}

void report_buffer_overflow(const char *name)
{
    (void)name;
    halt_with_message(buffer_overflow_message);
}

#if defined(TARVO_HOST_BUILD)

void (*halt_host_spin)(void);

#else  // the image's run-time hooks; the host's C library has its own

extern "C" {
__attribute__((noreturn, visibility("hidden"))) void __stack_chk_fail(void);
__attribute__((noreturn, visibility("hidden"))) int __aeabi_idiv0(int result);
__attribute__((noreturn, visibility("hidden"))) long long __aeabi_ldiv0(long long result);

// The stack-protector guard. The device-tree library reads it through its own address-table
// entry, the only one it has. A fixed non-zero value: the guard catches overwritten frames
// here, it is not a secret.
extern uint32_t __stack_chk_guard;
}

uint32_t __stack_chk_guard = 0x7A5B0C0D;

void __stack_chk_fail(void)
{
    report_stack_corruption();
}

int __aeabi_idiv0(int result)
{
    (void)result;
    report_division_by_zero();
}

long long __aeabi_ldiv0(long long result)
{
    (void)result;
    report_division_by_zero();
}

#endif
