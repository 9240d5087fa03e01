/*
 * The TPM event log table: a copy of the firmware's TPM 2.0 event log (crypto-agile format, or
 * the TCG 1.2 format as the fall-back) with the length of the events recorded after it in the
 * firmware's final-events table, handed to the kernel as a configuration table.
 */
#ifndef TARVO_EFI_STUB_TPM_LOG_H
#define TARVO_EFI_STUB_TPM_LOG_H

#include "efi-stub/efi_types.h"

/* The table's layout, byte-packed: the log begins at byte 9. The allocation is size + 12 bytes
   (this header and size log bytes, then three bytes that stay zero). */
struct __attribute__((packed)) tpm_event_log_record {
    UINT32 size;              /* length of the copied log */
    UINT32 final_events_size; /* length of the final events that could be measured */
    UINT8 version;            /* 1: TCG 1.2 format, 2: crypto-agile format */
    UINT8 log[3];             /* size bytes in fact */
};
static_assert(sizeof(tpm_event_log_record) == 12, "TPM event log record: header and tail are 12 bytes");
static_assert(offsetof(tpm_event_log_record, final_events_size) == 4, "final_events_size offset");
static_assert(offsetof(tpm_event_log_record, version) == 8, "version offset");
static_assert(offsetof(tpm_event_log_record, log) == 9, "the log begins at byte 9");
static_assert(alignof(tpm_event_log_record) == 1, "TPM event log record is packed");

/* Most bytes of the firmware's log, and of its final-events table, that are read: the log is
   refused when its events reach beyond this from its start. */
constexpr UINT32 tpm_log_ceiling = 0x100000;
/* Most digest algorithms a log header event may list. */
constexpr UINT32 tpm_log_max_algorithms = 64;

/* Copies the log into the TPM event log table; every failure but a failed allocation silent. */
void install_tpm_event_log();

/* Length in bytes of the crypto-agile event at event, given the log header event (the log's
   first event); 0 when it cannot be determined. Nothing is read at or beyond event +
   event_room, nor at or beyond spec_id_event + spec_id_room. */
UINT32 crypto_agile_event_length(const UINT8 *event, const UINT8 *spec_id_event, UINT32 event_room,
                                 UINT32 spec_id_room);

#endif /* TARVO_EFI_STUB_TPM_LOG_H */
