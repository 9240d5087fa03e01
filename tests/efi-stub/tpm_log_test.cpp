// The TPM event log table against the fake firmware's TCG2 protocol: crypto-agile logs with
// good and bad log header events, TCG 1.2 logs, final-events tables, and logs whose positions and
// sizes the firmware got wrong (last entry below the start, beyond the ceiling or above 4 GiB,
// sizes that would wrap the allocation), which are passed over without reading or allocating.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "efi-stub/tpm_log.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/fake_tcg2.h"

namespace {

// Two-byte algorithm ids as the logs store them. alg_sha384 is kept out of two_algorithms on
// purpose: an event that carries it names an id for which the log header gives no digest size.
constexpr UINT16 alg_sha1 = 0x0004;
constexpr UINT16 alg_sha256 = 0x000b;
constexpr UINT16 alg_sha384 = 0x000c;

using algorithm_list = std::vector<std::pair<UINT16, UINT16>>;  // id, digest size

// Builds event logs byte by byte, little-endian, at any alignment.
struct log_bytes {
    // Appending can move the storage, so an address taken from it holds only until the next
    // append. Tests therefore build the whole log or table first and hand its address to the fake
    // afterwards.
    std::vector<UINT8> bytes;

    // The cast keeps the low byte, which lets u16 pass its value unmasked: u16(0x800b) stores
    // 0x0b, then 0x80.
    void u8(UINT32 v) { bytes.push_back(static_cast<UINT8>(v)); }
    void u16(UINT32 v) { u8(v); u8(v >> 8); }
    void u32(UINT32 v) { u16(v & 0xffff); u16(v >> 16); }
    void u64(UINT64 v) { u32(static_cast<UINT32>(v)); u32(static_cast<UINT32>(v >> 32)); }
    void fill(size_t n, UINT8 v) { bytes.insert(bytes.end(), n, v); }

    // The log header event (TCG_PCR_EVENT layout). event_size_delta changes its EventSize only.
    size_t spec_id_event(const algorithm_list &algorithms, const char *signature = "Spec ID Event03",
                         int event_size_delta = 0, UINT32 count_override = ~0u)
    {
        size_t at = bytes.size();
        u32(0);             // PCRIndex
        u32(3);             // EV_NO_ACTION
        fill(20, 0);        // SHA-1 digest
        // With two algorithms this is 24 + 4 + 8 + 1 + 3 = 40, so the event takes 32 + 40 = 72
        // bytes in all. The 24 covers the signature, platformClass and the four single bytes. A
        // delta of -5 writes 35 while all 40 bytes still follow.
        u32(static_cast<UINT32>(24 + 4 + 4 * algorithms.size() + 1 + 3 + event_size_delta));
        char sig[16] = {};
        // The field is zeroed first and at most 16 bytes are copied, so the 15 characters of the
        // default signature are followed by one zero byte.
        std::memcpy(sig, signature, std::min<size_t>(std::strlen(signature), 16));
        bytes.insert(bytes.end(), sig, sig + 16);
        u32(0);                               // platformClass
        u8(0); u8(2); u8(0); u8(2);           // versions, uintnSize
        // An override changes the stored count alone; the pairs below still follow the algorithms
        // argument. ~0u means no override, so that one value cannot be asked for as a count.
        u32(count_override != ~0u ? count_override : static_cast<UINT32>(algorithms.size()));
        for (const auto &a : algorithms) {
            u16(a.first);
            u16(a.second);
        }
        u8(3);  // vendorInfoSize
        fill(3, 0x5a);
        return at;
    }

    // A TCG_PCR_EVENT2 with the digests of the given algorithms (digest bytes all 0xd0 + i).
    size_t event2(UINT32 pcr, UINT32 type, const algorithm_list &digests, UINT32 data_size, UINT8 data = 0xe5)
    {
        // The returned start offset is what tests report as the position of the last entry. With
        // the two algorithms an event takes 72 bytes plus its data.
        size_t at = bytes.size();
        u32(pcr);
        u32(type);
        u32(static_cast<UINT32>(digests.size()));
        for (size_t i = 0; i < digests.size(); i++) {
            u16(digests[i].first);
            fill(digests[i].second, static_cast<UINT8>(0xd0 + i));
        }
        u32(data_size);
        fill(data_size, data);
        return at;
    }

    // A TCG_PCR_EVENT (TCG 1.2 layout).
    size_t pcr_event(UINT32 pcr, UINT32 type, UINT32 data_size)
    {
        // The fixed part is 4 + 4 + 20 + 4 = 32 bytes, with EventSize at offset 28. Tests that
        // patch a size in place rely on that offset.
        size_t at = bytes.size();
        u32(pcr);
        u32(type);
        fill(20, 0x33);
        u32(data_size);
        fill(data_size, 0x44);
        return at;
    }

    // Widened to 64 bits because the protocol reports physical addresses. Logs at or above 4 GiB
    // are refused, so a log that a test expects to be copied has to lie below that.
    UINT64 address(size_t offset = 0) const { return reinterpret_cast<uintptr_t>(bytes.data()) + offset; }
};

// Serves both as the list in the log header and as the digests of the events, so that by default
// the two agree in ids, sizes and count.
const algorithm_list two_algorithms = {{alg_sha1, 20}, {alg_sha256, 32}};

// Length of an event2 with the two algorithms and data_size data bytes.
constexpr UINT32 event2_length(UINT32 data_size) { return 12 + 2 + 20 + 2 + 32 + 4 + data_size; }

// An EFI_TCG2_FINAL_EVENTS_TABLE: the header, then events of the two algorithms.
struct final_events {
    log_bytes table;
    // The count is stored as given and is not tied to the events appended later, so a table can
    // claim fewer or more than it holds, or a number that is negative in 32 bits. The events start
    // at offset 16.
    explicit final_events(UINT64 count)
    {
        table.u64(1);
        table.u64(count);
    }
};

// SetUp runs once per test, so a test with several scenarios repeats fake_reset, fake_tcg2_reset
// and fake_add_tcg2 between them and takes the tcg2 pointer anew each time.
struct tpm_log_test : fake_firmware_test {
    fake_tcg2 *tcg2 = nullptr;

    void SetUp() override
    {
        fake_firmware_test::SetUp();
        fake_tcg2_reset();
        tcg2 = fake_add_tcg2();
    }

    static std::string console()
    {
        // Works on a copy, so the collected text itself stays unchanged. std::remove only moves
        // the kept characters forward; erase then cuts off the leftover tail.
        std::string text = fake_fw.con_out_text;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    // last_offset is where the last event starts, not where the log ends. The code under test has
    // to measure that event itself to know how much to copy.
    void agile(const log_bytes &log, size_t last_offset)
    {
        tcg2->agile = {EFI_SUCCESS, log.address(), log.address(last_offset), 0};
    }

    const UINT8 *record() { return static_cast<const UINT8 *>(fake_config_table(tpm_event_log_table_guid)); }

    // Checks the installed record: header, the log's first size bytes, three zero tail bytes,
    // and that it is the one pool block left, of size + 12 bytes.
    void expect_record(UINT32 size, UINT32 final_size, UINT8 version, const UINT8 *log)
    {
        // The size is at offset 0, the final-events size at 4, the version at 8 and the log from 9
        // on. These fields are read bytewise through memcpy. For a 36-byte log, the log fills
        // bytes 9 to 44, the zero tail 45 to 47, and the block is 48 bytes long.
        const UINT8 *r = record();
        ASSERT_NE(r, nullptr);
        UINT32 got_size, got_final;
        std::memcpy(&got_size, r, 4);
        std::memcpy(&got_final, r + 4, 4);
        EXPECT_EQ(got_size, size);
        EXPECT_EQ(got_final, final_size);
        EXPECT_EQ(r[8], version);
        EXPECT_EQ(std::memcmp(r + 9, log, size), 0);
        EXPECT_EQ(r[9 + size], 0);
        EXPECT_EQ(r[10 + size], 0);
        EXPECT_EQ(r[11 + size], 0);
        // Exactly one live block is allowed, so anything else allocated on the way and not freed
        // fails here too, with the list of blocks in the message.
        std::vector<fake_allocation> live = fake_live_allocations();
        ASSERT_EQ(live.size(), 1u) << fake_describe_live();
        EXPECT_EQ(live[0].type, UINT32(EfiLoaderData));
        EXPECT_EQ(live[0].size, size + 12u);
    }

    // Covers the silent outcomes: no table, no block left behind and no console text. A failed
    // allocation does print a message, so its test makes these checks one by one.
    void expect_nothing()
    {
        EXPECT_FALSE(fake_has_config_table(tpm_event_log_table_guid));
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
        EXPECT_EQ(console(), "");
    }
};

// The header event takes 72 bytes and the first event 72 + 7 = 79, so the last one starts at 151
// and ends at 151 + 112 = 263. The final events add 75 + 81 = 156, which the record states as a
// number without copying those events.
TEST_F(tpm_log_test, crypto_agile_log_with_final_events)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    log.event2(0, 0x80000008, two_algorithms, 7);
    size_t last = log.event2(7, 0x800000e0, two_algorithms, 40);
    agile(log, last);
    final_events fin(2);
    fin.table.event2(1, 0x80000002, two_algorithms, 3);
    fin.table.event2(1, 0x80000002, two_algorithms, 9);
    fake_put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.table.bytes.data());

    install_tpm_event_log();
    // Ties event2_length to what the builder really wrote, since the expected final-events size
    // rests on that function.
    ASSERT_EQ(log.bytes.size(), last + event2_length(40));
    expect_record(static_cast<UINT32>(log.bytes.size()), event2_length(3) + event2_length(9), 2, log.bytes.data());
    // A usable crypto-agile log must end the search: the TCG 1.2 format is not asked for.
    EXPECT_EQ(tcg2->formats_asked, std::vector<UINT32>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2});
    EXPECT_EQ(console(), "");
}

// The first event takes 32 + 10 = 42 bytes, so the record holds 42 + 32 + 57 = 131. A final-events
// table is present, yet its size is recorded as 0, because it is counted for crypto-agile logs
// only.
TEST_F(tpm_log_test, tcg_1_2_log_when_the_crypto_agile_one_is_refused)
{
    log_bytes log;
    log.pcr_event(0, 8, 10);
    size_t last = log.pcr_event(4, 0x80000003, 57);
    tcg2->agile.status = EFI_UNSUPPORTED;
    tcg2->legacy = {EFI_SUCCESS, log.address(), log.address(last), 0};
    final_events fin(1);
    fin.table.event2(1, 2, two_algorithms, 3);
    fake_put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.table.bytes.data());

    install_tpm_event_log();
    expect_record(static_cast<UINT32>(last + 32 + 57), 0, 1, log.bytes.data());
    EXPECT_EQ(tcg2->formats_asked,
              (std::vector<UINT32>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2}));
}

TEST_F(tpm_log_test, crypto_agile_answer_without_a_log_start_falls_back_to_tcg_1_2)
{
    log_bytes log;
    size_t last = log.pcr_event(0, 8, 4);
    // Success with a start of zero means there is no log, so the second format must still be
    // tried. Its single event is 32 + 4 = 36 bytes.
    tcg2->agile = {EFI_SUCCESS, 0, 0, 0};
    tcg2->legacy = {EFI_SUCCESS, log.address(), log.address(last), 0};
    install_tpm_event_log();
    expect_record(36, 0, 1, log.bytes.data());
}

// A start without a last entry means a log that exists but is empty. A record of size 0 is still
// installed, unlike the case of a zero start, and its version tells which format answered.
TEST_F(tpm_log_test, a_last_entry_of_zero_installs_an_empty_record)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    tcg2->agile = {EFI_SUCCESS, log.address(), 0, 0};
    install_tpm_event_log();
    expect_record(0, 0, 2, log.bytes.data());

    fake_reset();
    fake_tcg2_reset();
    tcg2 = fake_add_tcg2();
    // The crypto-agile answer is left as fake_add_tcg2 sets it, which is a refusal, so this log is
    // reached through the fallback.
    tcg2->legacy = {EFI_SUCCESS, log.address(), 0, 0};
    install_tpm_event_log();
    expect_record(0, 0, 1, log.bytes.data());
}

TEST_F(tpm_log_test, a_lone_spec_id_event_is_copied_whole)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    // The last entry is the log header event itself, at offset 0. It has the TCG 1.2 layout even
    // in a crypto-agile log, so its length is 32 + EventSize = 72 and not that of an event2.
    agile(log, 0);
    install_tpm_event_log();
    expect_record(static_cast<UINT32>(log.bytes.size()), 0, 2, log.bytes.data());
}

struct malformed_case {
    const char *name;
    const char *signature;
    algorithm_list spec_algorithms;
    int event_size_delta;
    UINT32 count_override;
    algorithm_list last_digests;
};

// When the last event cannot be measured its length counts as 0, so the copy stops at its start,
// here offset 72. The final events are measured against the same log header, so they add nothing
// either.
TEST_F(tpm_log_test, malformed_logs_end_the_copy_at_the_last_event_and_count_no_final_event)
{
    // In the "no algorithm" row the event has no digests, so its count agrees with the header's 0
    // and it is the zero itself that is refused. In the -5 row EventSize is 35, one byte less than
    // the 36 that signature, fixed fields, count and two pairs need.
    const malformed_case cases[] = {
        {"no header event signature", "Spec ID Event02", two_algorithms, 0, ~0u, two_algorithms},
        {"unknown algorithm id", "Spec ID Event03", two_algorithms, 0, ~0u, {{alg_sha1, 20}, {alg_sha384, 48}}},
        {"digest count differs", "Spec ID Event03", two_algorithms, 0, ~0u, {{alg_sha1, 20}}},
        {"no algorithm", "Spec ID Event03", two_algorithms, 0, 0, {}},
        {"pairs beyond the log header event's own size", "Spec ID Event03", two_algorithms, -5, ~0u, two_algorithms},
        {"more algorithms than any TPM has", "Spec ID Event03", two_algorithms, 0, 65, two_algorithms},
    };
    for (const malformed_case &c : cases) {
        fake_reset();
        fake_tcg2_reset();
        tcg2 = fake_add_tcg2();
        log_bytes log;
        log.spec_id_event(c.spec_algorithms, c.signature, c.event_size_delta, c.count_override);
        size_t last = log.event2(0, 5, c.last_digests, 16);
        log.fill(4096, 0);  // room that a wrong walk could run into without leaving the buffer
        agile(log, last);
        final_events fin(2);
        fin.table.event2(1, 2, c.last_digests, 3);
        fin.table.event2(1, 2, c.last_digests, 3);
        fake_put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.table.bytes.data());

        install_tpm_event_log();
        // The trace names the row in failures of expect_record. An ASSERT in there leaves only
        // that helper, so the remaining rows still run.
        SCOPED_TRACE(c.name);
        expect_record(static_cast<UINT32>(last), 0, 2, log.bytes.data());
    }
}

TEST_F(tpm_log_test, final_events_table_absent_or_empty_or_negative_count)
{
    // Taken as signed 32-bit numbers these are 0, -1, the lowest value, and 0 again, since the
    // last one has its only bit above the low half. The table does hold one event, so reading the
    // count in another way would give a size other than 0.
    const UINT64 counts[] = {0, 0xffffffffull, 0x80000000ull, 0x0000000100000000ull};
    for (int with_table = 0; with_table < 2; with_table++) {
        for (UINT64 count : counts) {
            fake_reset();
            fake_tcg2_reset();
            tcg2 = fake_add_tcg2();
            log_bytes log;
            log.spec_id_event(two_algorithms);
            size_t last = log.event2(0, 5, two_algorithms, 1);
            agile(log, last);
            final_events fin(count);
            fin.table.event2(1, 2, two_algorithms, 3);
            if (with_table)
                fake_put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.table.bytes.data());
            install_tpm_event_log();
            SCOPED_TRACE(count);
            expect_record(static_cast<UINT32>(log.bytes.size()), 0, 2, log.bytes.data());
        }
    }
}

TEST_F(tpm_log_test, final_events_count_takes_its_low_32_bits)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    size_t last = log.event2(0, 5, two_algorithms, 1);
    agile(log, last);
    // The low half is 2 and the high half 5. Two events give 75 + 76 = 151; the third would add 77
    // and show that the high half had leaked into the count.
    final_events fin(0x0000000500000002ull);
    fin.table.event2(1, 2, two_algorithms, 3);
    fin.table.event2(1, 2, two_algorithms, 4);
    fin.table.event2(1, 2, two_algorithms, 5);
    fake_put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.table.bytes.data());
    install_tpm_event_log();
    expect_record(static_cast<UINT32>(log.bytes.size()), event2_length(3) + event2_length(4), 2, log.bytes.data());
}

TEST_F(tpm_log_test, a_huge_final_events_count_stops_at_the_first_event_of_length_zero)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    size_t last = log.event2(0, 5, two_algorithms, 1);
    agile(log, last);
    // The largest positive signed 32-bit count. Only an event of length 0 can end this walk early,
    // so the sum has to stop at 75 + 76 = 151.
    final_events fin(0x7fffffffull);
    fin.table.event2(1, 2, two_algorithms, 3);
    fin.table.event2(1, 2, two_algorithms, 4);
    fin.table.event2(0, 0, two_algorithms, 0);  // EventType and EventSize both 0: length 0
    fin.table.event2(1, 2, two_algorithms, 6);  // never reached
    fake_put_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.table.bytes.data());
    install_tpm_event_log();
    expect_record(static_cast<UINT32>(log.bytes.size()), event2_length(3) + event2_length(4), 2, log.bytes.data());
}

// The last event starts at 72 + 80 = 152. With type and size both 0 it has length 0, so its 72
// bytes are left out and the record ends at 152.
TEST_F(tpm_log_test, a_last_event_of_length_zero_ends_the_copy_where_it_starts)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    log.event2(0, 5, two_algorithms, 8);
    size_t last = log.event2(0, 0, two_algorithms, 0);
    agile(log, last);
    install_tpm_event_log();
    expect_record(static_cast<UINT32>(last), 0, 2, log.bytes.data());
}

// The last event starts at 72 and its fixed part is 72 bytes long. Added in 32 bits, 72 +
// 0xffffffff would wrap to 71 and look like a plausible length; the expected length is 0.
TEST_F(tpm_log_test, a_crypto_agile_last_event_whose_size_runs_past_the_ceiling_counts_zero)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    size_t last = log.event2(0, 5, two_algorithms, 0);
    // Its EventSize (the last four bytes) claims nearly 4 GiB.
    std::memset(&log.bytes[log.bytes.size() - 4], 0xff, 4);
    agile(log, last);
    install_tpm_event_log();
    expect_record(static_cast<UINT32>(last), 0, 2, log.bytes.data());
}

struct refused_case {
    const char *name;
    UINT32 format;
    EFI_PHYSICAL_ADDRESS start;
    EFI_PHYSICAL_ADDRESS last;
};

TEST_F(tpm_log_test, logs_out_of_bounds_are_passed_over_without_a_read_or_an_allocation)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    log.event2(0, 5, two_algorithms, 1);
    UINT64 start = log.address();
    // Most starts here are not memory of the test, so a read through them would probably crash it.
    // In the row at 0xfffff000 the distance is just 4096, which leaves the 4 GiB limit as the
    // reason; in the last row 0xffffffe8 + 32 passes 4 GiB, so not even the event's fixed part
    // fits.
    const refused_case cases[] = {
        {"last entry below the start", 2, start + 16, start},
        {"last entry below the start, TCG 1.2", 1, start + 16, start},
        {"last entry at the ceiling", 2, start, start + tpm_log_ceiling},
        {"last entry far beyond", 1, start, start + 0x40000000ull},
        {"log above 4 GiB", 2, 0x100000000ull, 0x100000010ull},
        {"log above 4 GiB, TCG 1.2", 1, 0x180000000ull, 0},
        {"last entry beyond 4 GiB", 2, 0xfffff000ull, 0x100000000ull},
        {"last entry in the last 31 bytes below 4 GiB", 1, 0xffff0000ull, 0xffffffe8ull},
    };
    for (const refused_case &c : cases) {
        fake_reset();
        fake_tcg2_reset();
        tcg2 = fake_add_tcg2();
        // Just one format gets an answer. The other stays refused, so a log that is passed over
        // cannot be replaced by one from the other format.
        fake_tcg2_log answer = {EFI_SUCCESS, c.start, c.last, 0};
        if (c.format == 2)
            tcg2->agile = answer;
        else
            tcg2->legacy = answer;
        install_tpm_event_log();
        SCOPED_TRACE(c.name);
        expect_nothing();
        EXPECT_EQ(fake_calls("AllocatePool"), 0u);
    }
}

// The last event starts at 42, so the allocation would be 0xfffffff8 + 32 + 42 + 12, which wraps
// to 78 in 32 bits: a small block for a copy of nearly 4 GiB.
TEST_F(tpm_log_test, a_tcg_1_2_event_size_that_would_wrap_the_allocation_is_refused)
{
    log_bytes log;
    log.pcr_event(0, 8, 10);
    size_t last = log.pcr_event(0, 8, 0);
    UINT32 huge = 0xfffffff8u;  // + 32 + distance + 12 wraps in 32 bits
    std::memcpy(&log.bytes[last + 28], &huge, 4);
    tcg2->agile.status = EFI_UNSUPPORTED;
    tcg2->legacy = {EFI_SUCCESS, log.address(), log.address(last), 0};
    install_tpm_event_log();
    expect_nothing();
    EXPECT_EQ(fake_calls("AllocatePool"), 0u);

    // Just past the ceiling is refused; exactly up to it is a log of its own size.
    fake_reset();
    fake_tcg2_reset();
    tcg2 = fake_add_tcg2();
    std::vector<UINT8> big(tpm_log_ceiling, 0x77);
    // Start and last entry are the same, so the log is this one event of 32 + (ceiling - 32)
    // bytes. The ceiling itself is thus still accepted, and one byte more, tried below, is not.
    UINT32 fits = tpm_log_ceiling - 32;
    std::memcpy(&big[28], &fits, 4);
    tcg2->legacy = {EFI_SUCCESS, reinterpret_cast<uintptr_t>(big.data()), reinterpret_cast<uintptr_t>(big.data()), 0};
    install_tpm_event_log();
    expect_record(tpm_log_ceiling, 0, 1, big.data());

    fake_reset();
    fake_tcg2_reset();
    tcg2 = fake_add_tcg2();
    fits += 1;
    std::memcpy(&big[28], &fits, 4);
    tcg2->legacy = {EFI_SUCCESS, reinterpret_cast<uintptr_t>(big.data()), reinterpret_cast<uintptr_t>(big.data()), 0};
    install_tpm_event_log();
    expect_nothing();
}

// Three ways to have no log, each silent: no protocol, a protocol that refuses both formats, and
// one that reports success with a start of zero for both.
TEST_F(tpm_log_test, no_protocol_or_no_log_installs_nothing_silently)
{
    fake_tcg2_reset();
    fake_reset();
    install_tpm_event_log();
    expect_nothing();

    tcg2 = fake_add_tcg2();  // both formats refused
    install_tpm_event_log();
    expect_nothing();

    tcg2->agile = {EFI_SUCCESS, 0, 0, 0};
    tcg2->legacy = {EFI_SUCCESS, 0, 0, 0};
    install_tpm_event_log();
    expect_nothing();
}

TEST_F(tpm_log_test, allocation_failure_is_reported_and_installs_nothing)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    size_t last = log.event2(0, 5, two_algorithms, 1);
    agile(log, last);
    // The second argument is the number of the call that fails, counted since the reset. The only
    // pool block this path asks for is the record, so call 1 is that one.
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    install_tpm_event_log();
    EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
    EXPECT_FALSE(fake_has_config_table(tpm_event_log_table_guid));
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

// The record is handed over only if the installation succeeds. After a failure it has to be freed,
// exactly once, or expect_nothing finds it still live.
TEST_F(tpm_log_test, installation_failure_frees_the_record_silently)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    size_t last = log.event2(0, 5, two_algorithms, 1);
    agile(log, last);
    fake_fail_service("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    install_tpm_event_log();
    expect_nothing();
    EXPECT_EQ(fake_calls("FreePool"), 1u);
}

TEST_F(tpm_log_test, locate_protocol_or_get_event_log_failing)
{
    log_bytes log;
    log.spec_id_event(two_algorithms);
    size_t last = log.event2(0, 5, two_algorithms, 1);
    agile(log, last);
    fake_fail_service("LocateProtocol", 1, EFI_DEVICE_ERROR);
    install_tpm_event_log();
    expect_nothing();
    // The first run stopped at LocateProtocol, so call 1 of GetEventLog is the crypto-agile
    // request of the second run. That failure counts as a refusal, and the search goes on to the
    // other format.
    fake_fail_service("TCG2.GetEventLog", 1, EFI_DEVICE_ERROR);  // then TCG 1.2: refused too
    install_tpm_event_log();
    expect_nothing();
}

// ---- crypto_agile_event_length on its own -------------------------------------------------

TEST(crypto_agile_event_length, exact_room_unaligned_and_one_byte_short)
{
    log_bytes spec;
    // The header lists the algorithms in the opposite order to the event's digests, so digest
    // sizes have to be looked up by id and not by position.
    spec.spec_id_event({{alg_sha256, 32}, {alg_sha1, 20}});
    UINT32 spec_room = static_cast<UINT32>(spec.bytes.size());
    // Log events follow each other without padding, so an event can start at any address. The
    // leading filler shifts it by 0 to 3 bytes, and the result has to stay the same.
    for (size_t misalign = 0; misalign < 4; misalign++) {
        log_bytes e;
        e.fill(misalign, 0);
        e.event2(3, 7, {{alg_sha1, 20}, {alg_sha256, 32}}, 5);
        const UINT8 *event = e.bytes.data() + misalign;
        // 72 + 5 = 77 bytes. Exactly that much room is enough; one byte less, for the event or for
        // the header, gives 0. A room of 11 ends inside the first 12 bytes, before the digest
        // count is complete.
        UINT32 length = event2_length(5);
        EXPECT_EQ(crypto_agile_event_length(event, spec.bytes.data(), length, spec_room), length);
        EXPECT_EQ(crypto_agile_event_length(event, spec.bytes.data(), length - 1, spec_room), 0u);
        EXPECT_EQ(crypto_agile_event_length(event, spec.bytes.data(), length, spec_room - 1), 0u);
        EXPECT_EQ(crypto_agile_event_length(event, spec.bytes.data(), 11, spec_room), 0u);
    }
}

// Length 0 for an empty event needs type and size to be 0 together. With type 0 and two data bytes
// the length is 74, and with type 5 and no data it is 72.
TEST(crypto_agile_event_length, event_type_zero_with_data_still_has_a_length)
{
    log_bytes spec;
    spec.spec_id_event(two_algorithms);
    log_bytes e;
    e.event2(0, 0, two_algorithms, 2);
    EXPECT_EQ(crypto_agile_event_length(e.bytes.data(), spec.bytes.data(), static_cast<UINT32>(e.bytes.size()),
                                        static_cast<UINT32>(spec.bytes.size())),
              event2_length(2));
    log_bytes z;
    z.event2(0, 5, two_algorithms, 0);  // type set, no data: a length too
    EXPECT_EQ(crypto_agile_event_length(z.bytes.data(), spec.bytes.data(), static_cast<UINT32>(z.bytes.size()),
                                        static_cast<UINT32>(spec.bytes.size())),
              event2_length(0));
}

TEST(crypto_agile_event_length, spec_id_event_header_must_be_pcr_0_no_action_with_a_zero_digest)
{
    log_bytes e;
    e.event2(0, 5, two_algorithms, 1);
    // Variant 0 is the unchanged header and shows that the event itself is good, with length 73.
    // The others change one byte each: offset 0 is in PCRIndex, 4 in EventType, and 27 is the last
    // of the digest bytes 8 to 27.
    for (int variant = 0; variant < 4; variant++) {
        log_bytes spec;
        spec.spec_id_event(two_algorithms);
        if (variant == 1)
            spec.bytes[0] = 1;  // PCRIndex 1
        if (variant == 2)
            spec.bytes[4] = 4;  // EventType 4
        if (variant == 3)
            spec.bytes[27] = 1;  // last digest byte
        UINT32 expected = variant == 0 ? event2_length(1) : 0;
        EXPECT_EQ(crypto_agile_event_length(e.bytes.data(), spec.bytes.data(), static_cast<UINT32>(e.bytes.size()),
                                            static_cast<UINT32>(spec.bytes.size())),
                  expected)
            << variant;
    }
}

}  // namespace
