// The stack-protector guard's address-table slot before the address table is fixed up
// (start-up/guard_slot.S).
//
// The device-tree library reads __stack_chk_guard through its one address-table slot, which
// holds a link address until the join point of boot_entry fixes the table up. Code that calls
// the library before that point (boot_entry's RAM base resolution, the whole EFI stub) points
// the slot at the running guard first and gives it its link value back before the join point,
// so that the fix-up adds the relocation delta to it exactly once:
//
//     const uintptr_t link = guard_slot_use_running_guard();
//     ... device-tree library calls ...
//     guard_slot_exchange(link);
#ifndef TARVO_START_UP_GUARD_SLOT_H
#define TARVO_START_UP_GUARD_SLOT_H

#include <stdint.h> // uintptr_t

#ifdef __cplusplus
extern "C" {
#endif

// Stores the run address of __stack_chk_guard in the guard's slot; returns what it held.
__attribute__((visibility("hidden"))) uintptr_t guard_slot_use_running_guard(void);

// Stores value in the guard's slot; returns what it held.
__attribute__((visibility("hidden"))) uintptr_t guard_slot_exchange(uintptr_t value);

#ifdef __cplusplus
}
#endif

#endif // TARVO_START_UP_GUARD_SLOT_H
