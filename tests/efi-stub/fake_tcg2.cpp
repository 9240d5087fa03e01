// EFI_TCG2_PROTOCOL of the fake firmware (see fake_tcg2.h).
#include "tests/efi-stub/fake_tcg2.h"

#include <deque>

#include "tests/efi-stub/fake_firmware.h"

namespace {

// Serves GetEventLog from records that a test fills in: fake_add_tcg2 publishes a record's
// protocol on a new handle, and the service finds its way back from This to that record. Records
// stay in this deque until fake_tcg2_reset, because emplace_back leaves the addresses of earlier
// elements valid, and published protocol pointers depend on that.
std::deque<fake_tcg2> tcg2s;

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                     EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                     BOOLEAN *EventLogTruncated)
{
    if (EFI_STATUS s = fake_enter("TCG2.GetEventLog"))
        return s;
    fake_tcg2 *tcg2 = reinterpret_cast<fake_tcg2 *>(This);
    // Recorded ahead of the format check, so a format that gets EFI_INVALID_PARAMETER shows up in
    // the list too.
    tcg2->formats_asked.push_back(EventLogFormat);
    const fake_tcg2_log *log = nullptr;
    if (EventLogFormat == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        log = &tcg2->agile;
    else if (EventLogFormat == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
        log = &tcg2->legacy;
    else
        return EFI_INVALID_PARAMETER;
    // A failing status leaves the three outputs unwritten.
    if (log->status != EFI_SUCCESS)
        return log->status;
    *EventLogLocation = log->start;
    *EventLogLastEntry = log->last;
    *EventLogTruncated = log->truncated;
    return EFI_SUCCESS;
}

}  // namespace

void fake_tcg2_reset() { tcg2s.clear(); }

fake_tcg2 *fake_add_tcg2()
{
    tcg2s.emplace_back();
    fake_tcg2 *tcg2 = &tcg2s.back();
    tcg2->protocol = {};
    tcg2->protocol.GetEventLog = tcg2_get_event_log;
    tcg2->agile = {EFI_INVALID_PARAMETER, 0, 0, 0};
    tcg2->legacy = {EFI_INVALID_PARAMETER, 0, 0, 0};
    tcg2->handle = fake_new_handle();
    fake_add_protocol(tcg2->handle, EFI_TCG2_PROTOCOL_GUID, &tcg2->protocol);
    return tcg2;
}
