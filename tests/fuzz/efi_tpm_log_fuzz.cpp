// libFuzzer target of the TPM event log table (efi-stub/tpm_log.cpp): install_tpm_event_log on
// arbitrary crypto-agile and TCG 1.2 logs and final-events tables, with a small firmware of its
// own. The log lies at the start of a host buffer of exactly tpm_log_ceiling bytes and the
// final events after a 16-byte header in one of 16 + tpm_log_ceiling bytes, so that AddressSanitizer
// reports any read the stub makes beyond the extent it allows itself. Every installed record
// must be a byte copy of the log's first `size` bytes (size within the ceiling) with a
// final-events length within the ceiling, and every pool block must be given back or installed.
//
// Input: byte 0 selects the format (bit 0: TCG 1.2, else crypto-agile; bit 1: a final-events
// table; bit 2: the pool allocation fails), bytes 1-4 the last entry's offset (little-endian,
// taken modulo ceiling + 64, so that offsets past the buffer occur too), bytes 5-12 the
// final-events NumberOfEvents; then a 16-bit length of the log bytes, the log bytes, and the
// final events.
//
// Built for the 32-bit host ABI like the stub's host tests (tests/fuzz/CMakeLists.txt); run by
// tests/fuzz/run-fuzz.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "efi-stub/efi_types.h"
#include "efi-stub/stub_globals.h"
#include "efi-stub/tpm_log.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "efi tpm log fuzz: %s\n", what);
        std::abort();
    }
}

struct firmware {
    EFI_SYSTEM_TABLE system;
    EFI_BOOT_SERVICES boot;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out;
    EFI_TCG2_PROTOCOL tcg2;
    EFI_CONFIGURATION_TABLE tables[2];
    std::set<void *> pools;
    bool fail_pool;
    bool legacy;
    UINT64 start, last;
    void *installed;
    unsigned installs;
};

firmware *fw;

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    check(type == EfiLoaderData, "pool of another type");
    check(size >= sizeof(tpm_event_log_record) && size <= tpm_log_ceiling + sizeof(tpm_event_log_record),
          "a pool size outside the bounded log");
    if (fw->fail_pool)
        return EFI_OUT_OF_RESOURCES;
    void *p = std::malloc(size);
    check(p != nullptr, "host out of memory");
    fw->pools.insert(p);
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(void *buffer)
{
    check(fw->pools.erase(buffer) == 1, "FreePool of no live pool block");
    std::free(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface)
{
    if (!guid_equal(*guid, EFI_TCG2_PROTOCOL_GUID))
        return EFI_NOT_FOUND;
    *interface = &fw->tcg2;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table)
{
    check(guid_equal(*guid, tpm_event_log_table_guid), "a table of another GUID");
    check(fw->pools.count(table) == 1, "a table that is no pool block");
    fw->installed = table;
    fw->installs++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *start,
                                EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
{
    bool legacy = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    if (legacy != fw->legacy)
        return EFI_UNSUPPORTED;
    *start = fw->start;
    *last = fw->last;
    *truncated = 0;
    return EFI_SUCCESS;
}

UINT32 le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (UINT32(p[3]) << 24); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 15)
        return 0;
    const uint8_t flags = data[0];
    const UINT32 last_offset = le32(data + 1) % (tpm_log_ceiling + 64);
    UINT64 number_of_events;
    std::memcpy(&number_of_events, data + 5, 8);
    size_t log_length = data[13] | (data[14] << 8);
    data += 15;
    size -= 15;
    if (log_length > size)
        log_length = size;

    // Exactly the extent the stub may read: the ceiling from the log's start, and the
    // ceiling after the final-events header.
    std::vector<uint8_t> *log = new std::vector<uint8_t>(tpm_log_ceiling, 0);
    std::memcpy(log->data(), data, log_length);
    std::vector<uint8_t> *final_events = new std::vector<uint8_t>(16 + tpm_log_ceiling, 0);
    std::memcpy(final_events->data() + 8, &number_of_events, 8);
    std::memcpy(final_events->data() + 16, data + log_length, size - log_length);

    firmware f = {};
    fw = &f;
    f.system.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    f.system.BootServices = &f.boot;
    f.system.ConOut = &f.console_out;
    f.console_out.OutputString = output_string;
    f.boot.AllocatePool = allocate_pool;
    f.boot.FreePool = free_pool;
    f.boot.LocateProtocol = locate_protocol;
    f.boot.InstallConfigurationTable = install_configuration_table;
    f.tcg2.GetEventLog = get_event_log;
    f.legacy = (flags & 1) != 0;
    f.fail_pool = (flags & 4) != 0;
    f.start = reinterpret_cast<uintptr_t>(log->data());
    f.last = last_offset == 0 ? 0 : f.start + last_offset;
    if (flags & 2) {
        f.tables[0].VendorGuid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
        f.tables[0].VendorTable = final_events->data();
        f.system.NumberOfTableEntries = 1;
    }
    f.system.ConfigurationTable = f.tables;
    system_table = &f.system;

    install_tpm_event_log();

    check(f.installs <= 1, "more than one installation");
    if (f.installed != nullptr) {
        const uint8_t *record = static_cast<const uint8_t *>(f.installed);
        UINT32 copied = le32(record);
        UINT32 final_size = le32(record + 4);
        check(copied <= tpm_log_ceiling, "a copy beyond the ceiling");
        check(final_size <= tpm_log_ceiling, "final events beyond the ceiling");
        check(record[8] == (f.legacy ? 1 : 2), "wrong version");
        check(f.legacy ? final_size == 0 : true, "final events counted for a TCG 1.2 log");
        check(std::memcmp(record + 9, log->data(), copied) == 0, "the copy differs from the log");
        check(record[9 + copied] == 0 && record[10 + copied] == 0 && record[11 + copied] == 0, "tail not zero");
        check(f.pools.size() == 1, "a pool block besides the record");
        f.pools.erase(f.installed);
        std::free(f.installed);
    }
    check(f.pools.empty(), "a pool block left behind");
    delete log;
    delete final_events;
    return 0;
}
