// EFI_TCG2_PROTOCOL for the fake firmware: GetEventLog answers each of the two log formats with
// a chosen status, log start and last-entry address (the test builds the logs in its own
// memory and passes their addresses). GetEventLog counts and logs its calls as
// "TCG2.GetEventLog"; the formats asked for are recorded in order.
#ifndef TARVO_TESTS_EFI_STUB_FAKE_TCG2_H
#define TARVO_TESTS_EFI_STUB_FAKE_TCG2_H

#include <vector>

#include "efi-stub/efi_types.h"

struct fake_tcg2_log {
    EFI_STATUS status;
    EFI_PHYSICAL_ADDRESS start;
    EFI_PHYSICAL_ADDRESS last;
    BOOLEAN truncated;
};

struct fake_tcg2 {
    EFI_TCG2_PROTOCOL protocol;  // first: This is the record
    fake_tcg2_log agile;         // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
    fake_tcg2_log legacy;        // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
    std::vector<UINT32> formats_asked;
    EFI_HANDLE handle;
};

void fake_tcg2_reset();
// Both formats answer EFI_INVALID_PARAMETER with no log until the test sets them.
fake_tcg2 *fake_add_tcg2();

#endif  // TARVO_TESTS_EFI_STUB_FAKE_TCG2_H
