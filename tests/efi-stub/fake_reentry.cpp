// Host replacement of uefi_reentry (start-up code in the image): records the hand-over
// arguments, then longjmps back to the test that armed it.
#include "tests/efi-stub/fake_reentry.h"

#include <cstdio>
#include <cstdlib>

#include "efi-stub/reentry.h"
#include "tests/efi-stub/fake_guard_slot.h"

reentry_record fake_reentry_record = {};
std::jmp_buf fake_reentry_return;

namespace {
bool armed = false;
}

void fake_reentry_arm()
{
    fake_reentry_record = reentry_record{};
    armed = true;
}

void fake_reentry_disarm() { armed = false; }

extern "C" [[noreturn]] void uefi_reentry(UINT32 image_addr, UINT32 tree, UINT32 tree_size)
{
    fake_reentry_record.calls++;
    fake_reentry_record.entered = true;
    fake_reentry_record.image_addr = image_addr;
    fake_reentry_record.tree = tree;
    fake_reentry_record.tree_size = tree_size;
    fake_reentry_record.guard_slot = fake_guard_slot.slot;
    if (!armed) {
        std::fprintf(stderr, "uefi_reentry called with no test to return to\n");
        std::abort();
    }
    armed = false;
    std::longjmp(fake_reentry_return, 1);
}
