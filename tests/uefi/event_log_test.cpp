// The event-log table: which protocol and format, the size of the copy from
// the last entry (1.2 and crypto-agile entries sized against the
// TCG_EfiSpecIDEvent), the final-events count, and the reports that install nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fake_firmware.h"
#include "uefi/event_log.h"
#include "uefi/firmware_access.h"
#include "uefi/measurement.h"
#include "uefi/uefi_log.h"

namespace {

using bytes = std::vector<u8>;

void put32(bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
void put16(bytes& b, u16 v) {
    b.push_back(u8(v));
    b.push_back(u8(v >> 8));
}
void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

constexpr u16 sha1 = 0x0004;
constexpr u16 sha256 = 0x000b;
constexpr u16 sha384 = 0x000c;

// A TCG_PCR_EVENT whose data are a TCG_EfiSpecIDEvent listing the algorithms.
bytes spec_id_event(const std::vector<std::pair<u16, u16>>& algorithms, u32 claimed_count = ~0u) {
    bytes data;
    // Fifteen characters and the NUL fill the array exactly, so the NUL is part of the signature
    // that gets written.
    const char signature[16] = "Spec ID Event03";
    data.insert(data.end(), signature, signature + 16);
    put32(data, 0);  // platformClass
    data.insert(data.end(), {0, 2, 0, 2});  // minor, major, errata, uintnSize
    // The default ~0u stands for the true number; another value lets the event claim more or fewer
    // algorithms than it lists.
    put32(data, claimed_count == ~0u ? u32(algorithms.size()) : claimed_count);
    for (const auto& [id, size] : algorithms) {
        put16(data, id);
        put16(data, size);
    }
    data.push_back(0);  // vendorInfoSize
    bytes e;
    put32(e, 0);
    put32(e, 3);  // EV_NO_ACTION
    e.insert(e.end(), 20, 0);
    // The header before the data is 4 + 4 + 20 + 4 = 32 bytes, with EventSize at offset 28. The
    // data take 28 bytes, 4 per algorithm and 1 at the end, so the whole event is 65 bytes for one
    // algorithm and 69 for two.
    put32(e, data.size());
    append(e, data);
    return e;
}

// A TCG_PCR_EVENT (1.2 entry).
bytes pcr_event(u32 pcr, u32 type, const bytes& data) {
    bytes e;
    put32(e, pcr);
    put32(e, type);
    e.insert(e.end(), 20, 0x5d);
    // EventSize sits at offset 28 and the data start at 32, so an entry with 17 data bytes is 49
    // bytes long.
    put32(e, data.size());
    append(e, data);
    return e;
}

// A TCG_PCR_EVENT2 with one digest per listed algorithm.
bytes pcr_event2(u32 pcr, u32 type, const std::vector<std::pair<u16, u16>>& digests, u32 data_bytes,
                 u32 claimed_count = ~0u) {
    bytes e;
    put32(e, pcr);
    put32(e, type);
    // As in spec_id_event, the count can differ from the digests that really follow.
    put32(e, claimed_count == ~0u ? u32(digests.size()) : claimed_count);
    for (const auto& [id, size] : digests) {
        put16(e, id);
        // A digest is filled with the low byte of its algorithm's id, since only its length
        // matters to the sizing.
        e.insert(e.end(), size, u8(id));
    }
    // EventSize follows the digests, so its offset depends on them: 12 + 22 + 34 = 68 with SHA-1
    // and SHA-256, 12 + 34 = 46 with SHA-256 alone.
    put32(e, data_bytes);
    for (u32 i = 0; i < data_bytes; ++i) e.push_back(u8(i + 1));
    return e;
}

const std::vector<std::pair<u16, u16>> sha256_only = {{sha256, 32}};
const std::vector<std::pair<u16, u16>> sha1_and_sha256 = {{sha1, 20}, {sha256, 32}};

// Keeps 32 bits, so it names the bytes correctly only while the vector's memory lies below 4 GiB.
// It has to be called after the vector is complete, because growing may move the bytes.
u32 address_of(const bytes& b, u32 offset = 0) { return u32(uptr(b.data())) + offset; }

struct log_answer {
    // A format that a test does not script is refused.
    efi_status status = efi_unsupported;
    u64 first = 0;
    u64 last = 0;
};

// GetEventLog answers per format, for TCG2 and the confidential-computing protocol.
struct event_log_double {
    // Either record begins at the start of the double, so a pointer to tcg2 or cc can be cast back
    // to event_log_double.
    union {
        efi_tcg2_protocol tcg2;
        efi_cc_measurement_protocol cc;
    } protocol{};
    log_answer format1, format2;
    std::vector<u32> formats_asked;

    event_log_double() {
        protocol.tcg2.get_event_log = tcg2_get_event_log;
    }
    // Called before the double is installed; from then on cc is the union member in use.
    void as_cc() { protocol.cc.get_event_log = cc_get_event_log; }

    efi_status answer(u32 format, efi_physical_address* first, efi_physical_address* last, u8* truncated) {
        // Noted before the answer is chosen, so refused formats appear in the list too.
        formats_asked.push_back(format);
        const log_answer& a = format == 2 ? format2 : format1;
        // A refusal leaves the three outputs unwritten, so the caller cannot count on them after
        // an error.
        if (a.status != efi_success) return a.status;
        *first = a.first;
        *last = a.last;
        *truncated = 0;
        return efi_success;
    }
    static efiapi efi_status tcg2_get_event_log(efi_tcg2_protocol* self, u32 format, efi_physical_address* first,
                                                efi_physical_address* last, u8* truncated) {
        fake_uefi::firmware::current().record("get_event_log");
        return reinterpret_cast<event_log_double*>(self)->answer(format, first, last, truncated);
    }
    static efiapi efi_status cc_get_event_log(efi_cc_measurement_protocol* self, u32 format,
                                              efi_physical_address* first, efi_physical_address* last,
                                              u8* truncated) {
        fake_uefi::firmware::current().record("cc_get_event_log");
        // Both protocols end in the same answer(); two functions are needed because the type of
        // self and the recorded name differ.
        return reinterpret_cast<event_log_double*>(self)->answer(format, first, last, truncated);
    }
};

const efi_handle tcg2_handle = reinterpret_cast<efi_handle>(0x7200);
const efi_handle cc_handle = reinterpret_cast<efi_handle>(0x7300);

// A final-events table: Version, NumberOfEvents, entries.
bytes final_events(u64 number, const std::vector<bytes>& entries) {
    bytes t;
    // Version and NumberOfEvents are 8 bytes each, low half first, so the entries start at offset
    // 16. The number is written as given and need not match the entries.
    put32(t, 1);
    put32(t, 0);
    put32(t, u32(number));
    put32(t, u32(number >> 32));
    for (const auto& e : entries) append(t, e);
    return t;
}

struct log_bench {
    fake_uefi::firmware fw;
    event_log_double tcg2;
    event_log_double cc;
    // The firmware's answers carry bare addresses into log and finals, so both must stay alive and
    // unchanged until the code under test has run.
    bytes log;
    bytes finals;

    log_bench() {
        uefi_log_level_limit = 7;
        cc.as_cc();
    }
    // A copy would leave the firmware pointing at the doubles and buffers of the original.
    log_bench(const log_bench&) = delete;
    log_bench& operator=(const log_bench&) = delete;
    void offer_tcg2() { fw.install_protocol(tcg2_handle, tcg2_protocol_guid, &tcg2.protocol); }
    void offer_cc() { fw.install_protocol(cc_handle, cc_measurement_protocol_guid, &cc.protocol); }
    void offer_final_events(const efi_guid& guid, const bytes& table) {
        // Kept in the member because the firmware stores just the pointer. A second call replaces
        // the bytes and then registers the new address under the GUID.
        finals = table;
        fw.boot.install_configuration_table(&guid, finals.data());
    }
    // A crypto-agile log: the TCG_EfiSpecIDEvent, then the entries; the last
    // entry's offset is returned.
    u32 build_agile_log(const bytes& first, const std::vector<bytes>& entries) {
        log = first;
        u32 last = 0;
        for (const auto& e : entries) {
            // Taken before the entry is appended, so after the loop it is the offset at which the
            // last one starts; without entries it stays 0.
            last = log.size();
            append(log, e);
        }
        return last;
    }
    const event_log_table* table() const {
        return static_cast<const event_log_table*>(fw.table(event_log_table_guid));
    }
    // at() throws if the table is not a live pool buffer, so this also checks where the table came
    // from.
    u32 allocation() const { return fw.pool_in_use().at(const_cast<event_log_table*>(table())).size; }
    // Needs an installed table; the tests assert that table() is not null first.
    bytes copy() const { return bytes(table()->log_copy, table()->log_copy + table()->log_bytes); }
};

// The bench is a class of its own so that the table-driven tests can build a fresh one for each
// row without a fixture.
class EventLog : public ::testing::Test, public log_bench {};

TEST(EventLogSizing, EntryWithTwoDigestsAndTenBytesOfData) {
    const bytes first = spec_id_event(sha1_and_sha256);
    const bytes entry = pcr_event2(9, 6, sha1_and_sha256, 10);
    // 12 bytes up to the digest count, 2 + 20 and 2 + 32 for the digests, 4 for EventSize and 10
    // of data make 82.
    EXPECT_EQ(pcr_event2_size(entry.data(), first.data()), 82u);
    // The digests may come in another order than the TCG_EfiSpecIDEvent lists them.
    const bytes swapped = pcr_event2(9, 6, {{sha256, 32}, {sha1, 20}}, 10);
    EXPECT_EQ(pcr_event2_size(swapped.data(), first.data()), 82u);
}

TEST(EventLogSizing, EntriesThatCannotBeSized) {
    const bytes first = spec_id_event(sha1_and_sha256);
    struct row {
        const char* what;
        bytes first;
        bytes entry;
    };
    bytes not_no_action = first;
    // Offset 4 is the low byte of EventType, 8 + 19 the last byte of the digest and 0 the low byte
    // of the PCR index. Each copy breaks a single condition of the first entry.
    not_no_action[4] = 4;
    bytes digest_not_zero = first;
    digest_not_zero[8 + 19] = 1;
    bytes pcr_not_zero = first;
    pcr_not_zero[0] = 1;
    bytes wrong_signature = first;
    // The signature starts at offset 32; its character 14 is the final '3' and character 15 the
    // NUL.
    wrong_signature[32 + 14] = '4';
    bytes signature_without_nul = first;
    signature_without_nul[32 + 15] = ' ';
    // A size of 0 means the entry cannot be sized. In the last row the claimed count times 4 bytes
    // per algorithm is 0x100000000, which is 0 in 32 bits, so a length check done in 32 bits would
    // let it through.
    const row rows[] = {
        {"first entry not EV_NO_ACTION", not_no_action, pcr_event2(9, 6, sha1_and_sha256, 10)},
        {"first entry with a digest", digest_not_zero, pcr_event2(9, 6, sha1_and_sha256, 10)},
        {"first entry not in PCR 0", pcr_not_zero, pcr_event2(9, 6, sha1_and_sha256, 10)},
        {"another signature", wrong_signature, pcr_event2(9, 6, sha1_and_sha256, 10)},
        {"the signature's NUL missing", signature_without_nul, pcr_event2(9, 6, sha1_and_sha256, 10)},
        {"a digest count other than the TCG_EfiSpecIDEvent's", first, pcr_event2(9, 6, sha256_only, 10)},
        {"both digests present but one counted", first, pcr_event2(9, 6, sha1_and_sha256, 10, 1)},
        {"an algorithm the TCG_EfiSpecIDEvent does not list", first, pcr_event2(9, 6, {{sha1, 20}, {sha384, 48}}, 10)},
        {"no algorithms at all", spec_id_event({}), pcr_event2(9, 6, {}, 10)},
        {"EventSize and EventType both 0", first, pcr_event2(9, 0, sha1_and_sha256, 0)},
        {"an algorithm list longer than the TCG_EfiSpecIDEvent's data", spec_id_event(sha256_only, 0x40000000),
         pcr_event2(9, 6, sha256_only, 10, 0x40000000)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(pcr_event2_size(r.entry.data(), r.first.data()), 0u);
    }
    // An EventSize whose sum with the digests passes 32 bits.
    bytes huge = pcr_event2(9, 6, sha1_and_sha256, 0);
    const u32 past = 0xffffffffu;
    // Overwrites EventSize at offset 68. Adding the 72 bytes before the data to 0xffffffff passes
    // 32 bits, so the size is 0.
    std::memcpy(huge.data() + 12 + 22 + 34, &past, 4);
    EXPECT_EQ(pcr_event2_size(huge.data(), first.data()), 0u);
    // 0xffffffff - 72 is the largest EventSize whose sum still fits. The vector holds no data
    // bytes, so the sizing must work from the fields alone.
    const u32 fits = 0xffffffffu - (12 + 22 + 34 + 4);
    std::memcpy(huge.data() + 12 + 22 + 34, &fits, 4);
    EXPECT_EQ(pcr_event2_size(huge.data(), first.data()), 0xffffffffu);
    // EventSize 0 alone, or EventType 0 alone, is an entry.
    EXPECT_EQ(pcr_event2_size(pcr_event2(9, 6, sha1_and_sha256, 0).data(), first.data()), 72u);
    // One byte of data is enough to make an entry of type 0 valid: 72 + 1 = 73. Only both fields
    // being 0 marks it as empty.
    EXPECT_EQ(pcr_event2_size(pcr_event2(9, 0, sha1_and_sha256, 1).data(), first.data()), 73u);
}

TEST_F(EventLog, CryptoAgileLogIsCopiedUpToTheEndOfItsLastEntry) {
    offer_tcg2();
    const bytes first = spec_id_event(sha256_only);
    // Fills the log from byte 65 to 0x400 with bytes that are no entries. The copy must therefore
    // depend on the first and last entry and not on walking through those between.
    bytes filler(0x400 - first.size(), 0xee);
    // 12 + 2 + 32 + 4 + 30 = 0x50 bytes.
    const bytes last_entry = pcr_event2(9, 6, sha256_only, 30);
    ASSERT_EQ(last_entry.size(), 0x50u);
    log = first;
    append(log, filler);
    append(log, last_entry);
    log.insert(log.end(), 64, 0x99);  // beyond the last entry: not copied
    tcg2.format2 = {efi_success, address_of(log), address_of(log, 0x400)};
    install_tpm_event_log_table();
    ASSERT_NE(table(), nullptr);
    // The last entry starts at 0x400 and is 0x50 bytes long. The allocation below adds 12 bytes
    // for the table's header.
    EXPECT_EQ(table()->log_bytes, 0x450u);
    EXPECT_EQ(allocation(), 0x45cu);
    EXPECT_EQ(table()->log_format, 2);
    EXPECT_EQ(table()->final_events_bytes, 0u);
    EXPECT_EQ(copy(), bytes(log.begin(), log.begin() + 0x450));
    // The three bytes after the copy belong to the allocation too and are expected to be cleared,
    // not left with old pool contents.
    const u8* spare = table()->log_copy + 0x450;
    EXPECT_EQ(spare[0] | spare[1] | spare[2], 0);
    // Memory of this type is kept when the boot services end, so the operating system can still
    // read the table.
    EXPECT_EQ(fw.pool_in_use().at(const_cast<event_log_table*>(table())).pool_type, u32(efi_acpi_reclaim_memory));
    // Once format 2 has delivered a log, format 1 must not be asked.
    EXPECT_EQ(tcg2.formats_asked, (std::vector<u32>{2}));
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(EventLog, TcgOnePointTwoLogWhenTheCryptoAgileOneIsRefused) {
    offer_tcg2();
    // Even a first entry that reads as a TCG_EfiSpecIDEvent gives a 1.2 log no
    // final events.
    log = spec_id_event(sha256_only);
    const u32 last = log.size();
    append(log, pcr_event(4, 5, bytes(17, 2)));
    offer_final_events(tcg2_final_events_table_guid, final_events(1, {pcr_event2(9, 6, sha256_only, 4)}));
    // A success with address 0 counts as a refusal just like an error status, so both lead on to
    // format 1.
    for (log_answer format2 : {log_answer{efi_unsupported, 0, 0}, log_answer{efi_success, 0, 0}}) {
        SCOPED_TRACE(format2.status);
        // Installing a null table under a GUID removes it, so the second pass cannot mistake the
        // first pass's table for its own.
        fw.boot.install_configuration_table(&event_log_table_guid, nullptr);
        tcg2.formats_asked.clear();
        tcg2.format2 = format2;
        tcg2.format1 = {efi_success, address_of(log), address_of(log, last)};
        install_tpm_event_log_table();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->log_format, 1);
        // The last entry is a 32-byte header and 17 bytes of data; its size needs no algorithm
        // list.
        EXPECT_EQ(table()->log_bytes, last + 32 + 17);
        EXPECT_EQ(table()->final_events_bytes, 0u) << "no final events for a 1.2 log";
        EXPECT_EQ(copy(), log);
        EXPECT_EQ(tcg2.formats_asked, (std::vector<u32>{2, 1}));
    }
}

TEST_F(EventLog, Tcg2FailingBothFormatsInstallsNothingAndAsksNoOther) {
    offer_tcg2();
    offer_cc();
    log = spec_id_event(sha256_only);
    // The other protocol has a usable log on offer, so an installed table would show that it had
    // been asked after TCG2 refused.
    cc.format2 = {efi_success, address_of(log), 0};
    install_tpm_event_log_table();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(tcg2.formats_asked, (std::vector<u32>{2, 1}));
    EXPECT_TRUE(cc.formats_asked.empty());
    EXPECT_EQ(fw.call_count("allocate_pool"), 0);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(EventLog, LogWithoutSpecIdEventLeavesItsLastEntryOut) {
    offer_tcg2();
    // The first entry is a plain event of 72 bytes, which is also the offset returned here.
    // Without an algorithm list the entry after it has no known size.
    const u32 last = build_agile_log(pcr_event(0, 8, bytes(40, 1)), {pcr_event2(9, 6, sha256_only, 10)});
    offer_final_events(tcg2_final_events_table_guid, final_events(1, {pcr_event2(9, 6, sha256_only, 4)}));
    tcg2.format2 = {efi_success, address_of(log), address_of(log, last)};
    install_tpm_event_log_table();
    ASSERT_NE(table(), nullptr);
    // The copy ends where the last entry starts, so only that entry is lost. The final events need
    // the same list and count as 0 bytes.
    EXPECT_EQ(table()->log_bytes, last);
    EXPECT_EQ(table()->final_events_bytes, 0u);
}

TEST_F(EventLog, LastEntryThatCannotBeSizedIsLeftOut) {
    offer_tcg2();
    const bytes first = spec_id_event(sha1_and_sha256);
    // The first bad entry has an algorithm that the list lacks, the second has one digest where
    // the list has two.
    for (const bytes& bad : {pcr_event2(9, 6, {{sha1, 20}, {sha384, 48}}, 10), pcr_event2(9, 6, sha256_only, 10)}) {
        fw.boot.install_configuration_table(&event_log_table_guid, nullptr);
        // The good entry in the middle is 75 bytes long and is kept: the copy ends at 69 + 75 =
        // 144.
        const u32 last = build_agile_log(first, {pcr_event2(9, 6, sha1_and_sha256, 3), bad});
        tcg2.format2 = {efi_success, address_of(log), address_of(log, last)};
        install_tpm_event_log_table();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->log_bytes, last);
        EXPECT_EQ(copy(), bytes(log.begin(), log.begin() + last));
    }
}

TEST_F(EventLog, NoLastEntryGivesAnEmptyCopy) {
    offer_tcg2();
    log = spec_id_event(sha256_only);
    // A last entry of 0 means that the log is empty even though it has an address. The table is
    // still installed, with its 12-byte header alone.
    tcg2.format2 = {efi_success, address_of(log), 0};
    install_tpm_event_log_table();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_bytes, 0u);
    EXPECT_EQ(allocation(), 12u);
    EXPECT_EQ(table()->log_format, 2);
}

TEST_F(EventLog, FinalEventsCountedUpToTheFirstEntryThatCannotBeSized) {
    offer_tcg2();
    const bytes first = spec_id_event(sha1_and_sha256);
    const bytes one = pcr_event2(9, 6, sha1_and_sha256, 10);    // 82 bytes
    const bytes two = pcr_event2(9, 0, sha1_and_sha256, 0);     // EventSize and EventType 0
    const bytes three = pcr_event2(9, 6, sha1_and_sha256, 20);
    const bytes four = pcr_event2(10, 6, sha1_and_sha256, 1);   // 73 bytes
    struct row {
        const char* what;
        bytes table;
        u32 expected;
    };
    // Counting stops at the first entry without a size, so "three" is not counted although it is
    // well formed. The result is in bytes, without the table's own header: 82 + 73 + 82 = 237. The
    // count acts as a signed 32-bit number, so 0xffffffff is -1 and 0x100000000 is 0.
    const row rows[] = {
        {"three entries, the second empty", final_events(3, {one, two, three}), 82},
        {"all entries sized", final_events(3, {one, four, one}), 82 + 73 + 82},
        {"fewer counted than present", final_events(1, {one, four}), 82},
        {"none", final_events(0, {one}), 0},
        {"a negative count", final_events(0xffffffffull, {one}), 0},
        {"a count only in the high half", final_events(0x100000000ull, {one}), 0},
    };
    // The log stays the same for all rows; only the final events change, so log_bytes must be 69 +
    // 82 = 151 each time.
    const u32 last = build_agile_log(first, {one});
    tcg2.format2 = {efi_success, address_of(log), address_of(log, last)};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        offer_final_events(tcg2_final_events_table_guid, r.table);
        install_tpm_event_log_table();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->final_events_bytes, r.expected);
        EXPECT_EQ(table()->log_bytes, last + 82);
    }
}

TEST_F(EventLog, ConfidentialComputingLogWhenNoTcg2) {
    offer_cc();
    const bytes first = spec_id_event(sha256_only);
    const u32 last = build_agile_log(first, {pcr_event2(1, 6, sha256_only, 5)});
    // Only the confidential-computing final events count.
    bytes tcg2_finals = final_events(2, {pcr_event2(9, 6, sha256_only, 4), pcr_event2(9, 6, sha256_only, 4)});
    fw.boot.install_configuration_table(&tcg2_final_events_table_guid, tcg2_finals.data());
    offer_final_events(cc_final_events_table_guid, final_events(1, {pcr_event2(2, 6, sha256_only, 1)}));
    cc.format2 = {efi_success, address_of(log), address_of(log, last)};
    install_tpm_event_log_table();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->log_format, 2);
    // The last entry is 12 + 34 + 4 + 5 = 55 bytes long.
    EXPECT_EQ(table()->log_bytes, last + 12 + 34 + 4 + 5);
    EXPECT_EQ(table()->final_events_bytes, 12u + 34 + 4 + 1);
    EXPECT_EQ(cc.formats_asked, (std::vector<u32>{2}));
}

TEST(EventLogStops, SilentStops) {
    struct row {
        const char* what;
        std::function<void(log_bench&)> arrange;
    };
    // A row sets up one report that must end the work before a buffer is allocated and without a
    // message. Formats left unscripted are refused, so a row for a 1.2 log needs to set format1
    // alone.
    const row rows[] = {
        {"no protocol", [](log_bench&) {}},
        {"the confidential-computing log refused",
         [](log_bench& t) {
             t.offer_cc();
             t.cc.format2 = {efi_device_error, 0, 0};
         }},
        {"a log at address 0",
         [](log_bench& t) {
             t.offer_tcg2();
             t.tcg2.format1 = {efi_success, 0, 0};
         }},
        {"a last entry before the log's start",
         [](log_bench& t) {
             t.offer_tcg2();
             t.log = spec_id_event(sha256_only);
             append(t.log, pcr_event2(9, 6, sha256_only, 5));
             // The log is said to start 0x20 bytes into the buffer and its last entry at the
             // buffer's start, so the difference would wrap to a huge length.
             t.tcg2.format2 = {efi_success, address_of(t.log, 0x20), address_of(t.log, 0)};
         }},
        {"a last entry above 4 GiB, whose low half lies before the log",
         [](log_bench& t) {
             t.offer_tcg2();
             t.log = spec_id_event(sha256_only);
             // The low half of the last entry is 0, which must not be taken for the "empty log"
             // answer.
             t.tcg2.format2 = {efi_success, address_of(t.log), 0x100000000ull};
         }},
        // Out of reach without paging, whatever the low halves would name.
        {"a log starting above 4 GiB, its low half at a log",
         [](log_bench& t) {
             t.offer_tcg2();
             const u32 last = t.build_agile_log(spec_id_event(sha256_only), {pcr_event2(9, 6, sha256_only, 5)});
             // With the high half dropped, this address would name a valid log, and the test would
             // find a table installed.
             t.tcg2.format2 = {efi_success, 0x100000000ull | address_of(t.log), address_of(t.log, last)};
         }},
        {"a last entry above 4 GiB, its low half inside the log",
         [](log_bench& t) {
             t.offer_tcg2();
             const u32 last = t.build_agile_log(spec_id_event(sha256_only), {pcr_event2(9, 6, sha256_only, 5)});
             // Here the log itself is in reach and only the last entry's high half is set, so that
             // address needs its own check.
             t.tcg2.format2 = {efi_success, address_of(t.log), 0x100000000ull | address_of(t.log, last)};
         }},
        {"a 1.2 log starting above 4 GiB, its low half at a log",
         [](log_bench& t) {
             t.offer_tcg2();
             t.log = pcr_event(0, 8, {1, 2, 3});
             t.tcg2.format1 = {efi_success, 0x200000000ull | address_of(t.log), address_of(t.log)};
         }},
        {"a 1.2 last entry whose size leaves no room for the header",
         [](log_bench& t) {
             t.offer_tcg2();
             t.log = pcr_event(0, 8, {});
             // The value is 0xffffffd4. With the 32-byte event header the entry is 0xfffffff4
             // bytes long, and the table's 12 bytes bring the sum to 0x100000000, which is 0 in 32
             // bits.
             const u32 size = 0xffffffffu - 32 - 12 + 1;
             std::memcpy(t.log.data() + 28, &size, 4);
             t.tcg2.format1 = {efi_success, address_of(t.log), address_of(t.log)};
         }},
        // Answers that hand back nothing to read.
        {"TCG2 located without an interface and no other protocol",
         [](log_bench& t) { t.fw.install_protocol(tcg2_handle, tcg2_protocol_guid, nullptr); }},
        {"the confidential-computing protocol located without an interface",
         [](log_bench& t) { t.fw.install_protocol(cc_handle, cc_measurement_protocol_guid, nullptr); }},
        {"a crypto-agile log at 4 GiB, 0 in its low half",
         [](log_bench& t) {
             t.offer_tcg2();
             t.tcg2.format2 = {efi_success, 0x100000000ull, 0x100000100ull};
         }},
        {"a 1.2 log at 4 GiB, 0 in its low half",
         [](log_bench& t) {
             t.offer_tcg2();
             t.tcg2.format1 = {efi_success, 0x100000000ull, 0x100000000ull};
         }},
        {"a confidential-computing log at 4 GiB, 0 in its low half",
         [](log_bench& t) {
             t.offer_cc();
             t.cc.format2 = {efi_success, 0x100000000ull, 0x100000040ull};
         }},
        {"an empty log at 4 GiB, 0 in its low half, with final events",
         [](log_bench& t) {
             t.offer_tcg2();
             t.offer_final_events(tcg2_final_events_table_guid, final_events(1, {pcr_event2(9, 6, sha256_only, 4)}));
             // A last entry of 0 would normally give an empty copy. The log's address is checked
             // even so, and the final events alone do not justify a table.
             t.tcg2.format2 = {efi_success, 0x100000000ull, 0};
         }},
        {"an empty log at 4 GiB, 0 in its low half",
         [](log_bench& t) {
             t.offer_tcg2();
             t.tcg2.format2 = {efi_success, 0x100000000ull, 0};
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new bench per row, so no protocol, table or call count carries over from the row
        // before.
        log_bench t;
        r.arrange(t);
        install_tpm_event_log_table();
        EXPECT_EQ(t.table(), nullptr);
        EXPECT_EQ(t.fw.call_count("allocate_pool"), 0);
        EXPECT_EQ(t.fw.console_text(), "");
    }
}

TEST(EventLogStops, SuccessWithoutAnAnswer) {
    struct row {
        const char* what;
        std::function<void(log_bench&)> arrange;
        bool installed;
        const char* console;
    };
    const row rows[] = {
        {"TCG2 located without an interface counts as none: the confidential-computing log",
         [](log_bench& t) {
             t.fw.install_protocol(tcg2_handle, tcg2_protocol_guid, nullptr);
             t.offer_cc();
         },
         true, ""},
        {"the pool answers without a buffer",
         [](log_bench& t) {
             t.offer_cc();
             // The call reports success but delivers no buffer, so the status alone is not enough:
             // the pointer has to be checked as well.
             t.fw.fail_call("allocate_pool", 1, efi_success);
         },
         false, "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        log_bench t;
        const bytes first = spec_id_event(sha256_only);
        const u32 last = t.build_agile_log(first, {pcr_event2(1, 6, sha256_only, 5)});
        // Set before arrange() runs, so both rows start from a good log and a row could still
        // replace it.
        t.cc.format2 = {efi_success, address_of(t.log), address_of(t.log, last)};
        r.arrange(t);
        install_tpm_event_log_table();
        EXPECT_EQ(t.fw.console_text(), r.console);
        EXPECT_EQ(t.cc.formats_asked, (std::vector<u32>{2}));
        if (r.installed) {
            ASSERT_NE(t.table(), nullptr);
            EXPECT_EQ(t.table()->log_format, 2);
            // The last entry is also the end of the vector, so the whole log is copied.
            EXPECT_EQ(t.copy(), t.log);
        } else {
            EXPECT_EQ(t.table(), nullptr);
            EXPECT_TRUE(t.fw.pool_in_use().empty());
        }
    }
}

TEST_F(EventLog, LargestSizeThatFitsIsAsked) {
    offer_tcg2();
    log = pcr_event(0, 8, {});
    // One byte less than in the row that leaves no room for the header: 0xffffffd3 + 32 + 12 is
    // exactly 0xffffffff.
    const u32 size = 0xffffffffu - 32 - 12;
    std::memcpy(log.data() + 28, &size, 4);
    tcg2.format1 = {efi_success, address_of(log), address_of(log)};
    // Static because the lambda below must have no captures to become a plain function pointer. It
    // is reset separately so that a repeated test starts at 0.
    static u32 asked;
    asked = 0;
    // Replaces the firmware's own function to note the size asked for. Refusing the request avoids
    // having to provide almost 4 GiB.
    fw.boot.allocate_pool = [](u32, u32 bytes, void**) -> efi_status {
        asked = bytes;
        return efi_out_of_resources;
    };
    install_tpm_event_log_table();
    EXPECT_EQ(asked, 0xffffffffu);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(table(), nullptr);
}

TEST_F(EventLog, RefusedInstallationFreesTheTableSilently) {
    offer_tcg2();
    log = spec_id_event(sha256_only);
    // An empty log is enough here, as just the release of the table matters.
    tcg2.format2 = {efi_success, address_of(log), 0};
    // offer_tcg2() installs a protocol and no table, so the first call of this service is the one
    // made for the event log.
    fw.fail_call("install_configuration_table", 1, efi_out_of_resources);
    install_tpm_event_log_table();
    EXPECT_EQ(table(), nullptr);
    // After the refusal the table belongs to nobody else, so it has to be freed exactly once, and
    // no message is printed.
    EXPECT_TRUE(fw.pool_in_use().empty());
    EXPECT_EQ(fw.call_count("free_pool"), 1);
    EXPECT_EQ(fw.console_text(), "");
}

}  // namespace
