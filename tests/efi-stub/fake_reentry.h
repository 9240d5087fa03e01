// Host replacement of the start-up code's re-entry point: it records the three hand-over
// arguments and jumps back into the test that armed it, since the real one never returns.
#ifndef TARVO_TESTS_EFI_STUB_FAKE_REENTRY_H
#define TARVO_TESTS_EFI_STUB_FAKE_REENTRY_H

#include <csetjmp>
#include <cstdint>

struct reentry_record {
    bool entered;       // uefi_reentry was called (at most once per armed run)
    uint32_t image_addr;
    uint32_t tree;
    uint32_t tree_size;
    uint32_t calls;     // calls since the record was cleared
    uintptr_t guard_slot;  // what the stack guard's slot held at the call
};

extern reentry_record fake_reentry_record;
// Where uefi_reentry jumps to (with the value 1); set it with setjmp before the run.
extern std::jmp_buf fake_reentry_return;
// Clears the record; an unarmed call aborts the test program (there is nowhere to go back).
void fake_reentry_arm();
void fake_reentry_disarm();

#endif
