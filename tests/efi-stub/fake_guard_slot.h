// Host stand-in for the start-up code's stack-guard slot routines (start-up/guard_slot.h): one
// word plays the address-table slot, so that a test sees what the stub left in it when it
// called the firmware, when it handed over and when it returned.
#ifndef TARVO_TESTS_EFI_STUB_FAKE_GUARD_SLOT_H
#define TARVO_TESTS_EFI_STUB_FAKE_GUARD_SLOT_H

#include <cstdint>

// What the slot holds before the image runs (the guard's link address) and the value that
// stands for the running guard's address.
constexpr uintptr_t fake_guard_link_value = 0x00561230;
constexpr uintptr_t fake_guard_running_value = 0x60561230;

struct fake_guard_slot_state {
    uintptr_t slot;
    unsigned switches;  // guard_slot_use_running_guard calls
    unsigned exchanges; // guard_slot_exchange calls
};
extern fake_guard_slot_state fake_guard_slot;

// The slot back to its link value, the counts to 0.
void fake_guard_slot_reset();

#endif
