// Host stand-in for start-up/guard_slot.S (see fake_guard_slot.h).
#include "tests/efi-stub/fake_guard_slot.h"

#include "start-up/guard_slot.h"

// Both routines return what the slot held before overwriting it, so a caller can later restore
// that value with guard_slot_exchange; slot and counts share this one global, which tests reset
// between runs.
fake_guard_slot_state fake_guard_slot = {fake_guard_link_value, 0, 0};

void fake_guard_slot_reset() { fake_guard_slot = {fake_guard_link_value, 0, 0}; }

extern "C" uintptr_t guard_slot_use_running_guard(void)
{
    fake_guard_slot.switches++;
    uintptr_t held = fake_guard_slot.slot;
    fake_guard_slot.slot = fake_guard_running_value;
    return held;
}

extern "C" uintptr_t guard_slot_exchange(uintptr_t value)
{
    fake_guard_slot.exchanges++;
    uintptr_t held = fake_guard_slot.slot;
    fake_guard_slot.slot = value;
    return held;
}
