/*
 * The TPM event log table. While the boot services still run, the firmware's TPM 2.0 event log
 * is copied from EFI_TCG2_PROTOCOL into a configuration table for the kernel: the crypto-agile
 * log when the firmware has one, else the TCG 1.2 log. GetEventLog names only the first and the
 * last event, so the copy's length is the distance to the last event plus that event's length,
 * and for the crypto-agile format the events that the firmware measured into its final-events
 * table afterwards are added up too.
 *
 * The firmware's positions and sizes are bounded before anything is read or allocated: the log
 * lies below 4 GiB, its last event at or above its start, and no event reaches more than
 * tpm_log_ceiling bytes past the log's start (or past the first final event); sums are formed
 * in 64 bits. A log that breaks those bounds is passed over silently, as every other failure of
 * this step is except a failed allocation; the boot goes on either way.
 */
#include "efi-stub/tpm_log.h"

#include <string.h> /* memcmp, memcpy, memset */

#include "efi-stub/byte_order.h"    /* read_le16, read_le32, read_le64 */
#include "efi-stub/config_tables.h" /* lookup_vendor_table */
#include "efi-stub/console.h"       /* stub_log */
#include "efi-stub/stub_globals.h"

namespace {

/* TCG_PCR_EVENT (the TCG 1.2 layout, also that of the log header event): PCRIndex, EventType,
   a 20-byte SHA-1 digest, EventSize, then the event data. */
constexpr UINT32 pcr_event_type_offset = 4;
constexpr UINT32 pcr_event_digest_offset = 8;
constexpr UINT32 pcr_event_digest_size = 20;
constexpr UINT32 pcr_event_size_offset = 28;
constexpr UINT32 pcr_event_header_size = 32;
constexpr UINT32 ev_no_action = 3;

/* TCG_EfiSpecIDEventStruct inside the log header event's data: a 16-byte signature,
   platformClass, four version and size bytes, numberOfAlgorithms at data byte 24, then the
   (algorithmId, digestSize) pairs of 4 bytes each. */
constexpr char spec_id_signature[16] = "Spec ID Event03";
constexpr UINT32 spec_id_signature_offset = pcr_event_header_size;
constexpr UINT32 spec_id_algorithm_count_offset = pcr_event_header_size + 24;
constexpr UINT32 spec_id_pairs_offset = pcr_event_header_size + 28;

/* TCG_PCR_EVENT2: PCRIndex, EventType, the digest count of its TPML_DIGEST_VALUES, then the
   digests, EventSize and the event data. */
constexpr UINT32 pcr_event2_type_offset = 4;
constexpr UINT32 pcr_event2_digest_count_offset = 8;
constexpr UINT32 pcr_event2_digests_offset = 12;

/* EFI_TCG2_FINAL_EVENTS_TABLE: Version, NumberOfEvents, then the events. */
constexpr UINT32 final_events_count_offset = 8;
constexpr UINT32 final_events_first_offset = 16;

constexpr UINT64 four_gib = 0x100000000ull;

const UINT8 *address_to_pointer(UINT64 address)
{
    return reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(address));
}

/* Bytes that may be read from address on: up to the ceiling, and never past 4 GiB. */
UINT32 room_from(UINT64 address)
{
    UINT64 to_top = four_gib - address;
    return to_top < tpm_log_ceiling ? static_cast<UINT32>(to_top) : tpm_log_ceiling;
}

/* The log header event's number of algorithms, or 0 when h is not a log header event that
   lies whole within its room with its algorithm pairs inside its own event data. */
UINT32 spec_id_algorithm_count(const UINT8 *h, UINT32 room)
{
    if (room < spec_id_pairs_offset)
        return 0;
    if (read_le32(h) != 0 || read_le32(h + pcr_event_type_offset) != ev_no_action)
        return 0;
    for (UINT32 i = 0; i < pcr_event_digest_size; i++)
        if (h[pcr_event_digest_offset + i] != 0)
            return 0;
    UINT64 event_size = read_le32(h + pcr_event_size_offset);
    if (pcr_event_header_size + event_size > room)
        return 0;
    if (memcmp(h + spec_id_signature_offset, spec_id_signature, sizeof(spec_id_signature)) != 0)
        return 0;
    UINT32 count = read_le32(h + spec_id_algorithm_count_offset);
    if (count == 0 || count > tpm_log_max_algorithms)
        return 0;
    if (spec_id_pairs_offset - pcr_event_header_size + UINT64(count) * 4 > event_size)
        return 0;
    return count;
}

/* The whole length of a TCG_PCR_EVENT that lies within room, else 0. */
UINT32 pcr_event_length(const UINT8 *event, UINT32 room)
{
    if (room < pcr_event_header_size)
        return 0;
    UINT64 length = pcr_event_header_size + UINT64(read_le32(event + pcr_event_size_offset));
    return length <= room ? static_cast<UINT32>(length) : 0;
}

/* The copy's length for a log from start to last, or false when the log is out of bounds. */
bool measure_log(UINT8 version, UINT64 start, UINT64 last, UINT32 *size)
{
    if (start >= four_gib)
        return false;
    if (last == 0) {
        *size = 0;
        return true;
    }
    UINT32 room = room_from(start);
    if (last < start || last - start >= room)
        return false;
    UINT32 distance = static_cast<UINT32>(last - start);
    const UINT8 *log = address_to_pointer(start);
    const UINT8 *event = log + distance;
    UINT32 event_room = room - distance;

    UINT32 length;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || distance == 0) {
        /* A TCG 1.2 event, or a crypto-agile log whose only event is its log header event,
           which has the TCG 1.2 layout: copied whole, or not at all. */
        length = pcr_event_length(event, event_room);
        if (length == 0)
            return false;
    } else {
        /* An event whose length cannot be determined ends the copy where it starts. */
        length = crypto_agile_event_length(event, log, event_room, room);
    }
    *size = distance + length;
    return true;
}

/* The total length of the final events that can be measured, walked until the first one that
   cannot: each later one would count 0 too. */
UINT32 final_events_length(const UINT8 *log, UINT32 log_room)
{
    const UINT8 *table = static_cast<const UINT8 *>(lookup_vendor_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (table == nullptr)
        return 0;
    UINT64 first = reinterpret_cast<uintptr_t>(table) + UINT64(final_events_first_offset);
    if (first > four_gib)
        return 0;
    INT32 count = static_cast<INT32>(static_cast<UINT32>(read_le64(table + final_events_count_offset)));
    UINT32 room = first == four_gib ? 0 : room_from(first);
    const UINT8 *events = table + final_events_first_offset;
    UINT32 offset = 0;
    for (INT32 i = 0; i < count; i++) {
        UINT32 length = crypto_agile_event_length(events + offset, log, room - offset, log_room);
        if (length == 0)
            break;
        offset += length; /* within room: the length never reaches past it */
    }
    return offset;
}

} // namespace

UINT32 crypto_agile_event_length(const UINT8 *event, const UINT8 *spec_id_event, UINT32 event_room,
                                 UINT32 spec_id_room)
{
    UINT32 algorithms = spec_id_algorithm_count(spec_id_event, spec_id_room);
    if (algorithms == 0 || event_room < pcr_event2_digests_offset)
        return 0;
    UINT32 digests = read_le32(event + pcr_event2_digest_count_offset);
    if (digests != algorithms)
        return 0;

    UINT64 at = pcr_event2_digests_offset;
    const UINT8 *pairs = spec_id_event + spec_id_pairs_offset;
    for (UINT32 d = 0; d < digests; d++) {
        if (at + 2 > event_room)
            return 0;
        UINT16 algorithm = read_le16(event + at);
        at += 2;
        UINT32 j = 0;
        while (j < algorithms && read_le16(pairs + 4 * j) != algorithm)
            j++;
        if (j == algorithms)
            return 0;
        at += read_le16(pairs + 4 * j + 2);
    }
    if (at + 4 > event_room)
        return 0;
    UINT32 event_size = read_le32(event + at);
    if (read_le32(event + pcr_event2_type_offset) == 0 && event_size == 0)
        return 0;
    UINT64 length = at + 4 + event_size;
    return length <= event_room ? static_cast<UINT32>(length) : 0;
}

void install_tpm_event_log()
{
    void *protocol = nullptr;
    if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS ||
        protocol == nullptr)
        return;
    EFI_TCG2_PROTOCOL *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(protocol);

    /* The truncation flag is not looked at: a truncated log is still handed over as it is. */
    EFI_PHYSICAL_ADDRESS start = 0, last = 0;
    BOOLEAN truncated = 0;
    UINT8 version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated);
    if (status != EFI_SUCCESS || start == 0) {
        start = 0;
        last = 0;
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &start, &last, &truncated);
        if (status != EFI_SUCCESS || start == 0)
            return;
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }

    UINT32 size = 0;
    if (!measure_log(version, start, last, &size))
        return;

    UINT32 record_size = size + static_cast<UINT32>(sizeof(tpm_event_log_record));
    void *memory = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, record_size, &memory) != EFI_SUCCESS || memory == nullptr) {
        stub_log("\x01" "3" "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    const UINT8 *log = address_to_pointer(start);
    UINT32 final_size = 0;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        final_size = final_events_length(log, room_from(start));

    tpm_event_log_record *record = static_cast<tpm_event_log_record *>(memory);
    memset(memory, 0, record_size);
    record->size = size;
    record->final_events_size = final_size;
    record->version = version;
    memcpy(static_cast<UINT8 *>(memory) + offsetof(tpm_event_log_record, log), log, size);

    /* Without the table the kernel simply has no log; nothing to report. */
    if (boot_services()->InstallConfigurationTable(&tpm_event_log_table_guid, record) != EFI_SUCCESS)
        boot_services()->FreePool(memory);
}
