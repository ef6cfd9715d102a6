// Tagged-event measurements through TCG2 and the confidential-computing
// protocol: the event records byte for byte, which protocol is used, and
// the failures with their warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "measurement_doubles.h"
#include "uefi/firmware_access.h"
#include "uefi/measurement.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::cc_double;
using fake_uefi::tcg2_double;

// Takes ints so that a table can mix decimal and hex bytes without casts; each value is cut to its
// low eight bits.
std::vector<u8> bytes_of(std::initializer_list<int> list) {
    std::vector<u8> out;
    for (int b : list) out.push_back(static_cast<u8>(b));
    return out;
}

// Works on its own copy of head and pushes each character before testing it, so the closing NUL
// goes in as well: "Kirno initrd" adds 13 bytes, not 12.
std::vector<u8> with_text(std::vector<u8> head, const char* text) {
    for (const char* p = text;; ++p) {
        head.push_back(static_cast<u8>(*p));
        if (!*p) break;
    }
    return head;
}

// The records as the TCG PC-client tagged event lays them out, written out
// field by field: Size, HeaderSize 14, HeaderVersion 1, the index, EventType
// 6 (EV_EVENT_TAG), taggedEventID, taggedEventDataSize, the text and its NUL.
std::vector<u8> initrd_record(u8 index) {
    // The fixed part is 26 bytes (4 + 4 + 2 + 4 + 4 + 4 + 4), so Size is 26 + 13 = 39. HeaderSize
    // 14 covers only the four fields from itself to EventType. Numbers are little-endian, and
    // index fills the low byte of its four.
    return with_text(bytes_of({39, 0, 0, 0, 14, 0, 0, 0, 1, 0, index, 0, 0, 0, 6, 0, 0, 0, 0xec, 0x22, 0x3b, 0x8f,
                               13, 0, 0, 0}),
                     "Kirno initrd");
}
std::vector<u8> load_options_record(u8 index) {
    // The text is 25 characters and a NUL, hence a data size of 26 and a Size of 26 + 26 = 52.
    // Apart from the sizes and the text, only the lowest byte of the event ID differs from the
    // initrd record.
    return with_text(bytes_of({52, 0, 0, 0, 14, 0, 0, 0, 1, 0, index, 0, 0, 0, 6, 0, 0, 0, 0xed, 0x22, 0x3b, 0x8f,
                               26, 0, 0, 0}),
                     "LOADED_IMAGE::LoadOptions");
}

// Each test gets a new firmware and new doubles, and no measurement protocol is found until the
// test offers one.
class Measurement : public ::testing::Test {
protected:
    void SetUp() override { uefi_log_level_limit = 7; }
    fake_uefi::firmware fw;
    tcg2_double tcg2;
    cc_double cc;
    // The installed pointer is the double itself. That works because protocol is its first member,
    // so the code under test can use the address as the protocol and the double can cast it back.
    void offer_tcg2() { fw.install_protocol(fake_uefi::tcg2_handle, tcg2_protocol_guid, &tcg2); }
    void offer_cc() { fw.install_protocol(fake_uefi::cc_handle, cc_measurement_protocol_guid, &cc); }
};

TEST_F(Measurement, Tcg2RecordsByteForByte) {
    offer_tcg2();
    struct row {
        u32 event;
        u32 address;
        u32 size;
        std::vector<u8> record;
    };
    const row rows[] = {
        {initrd_event, 0x12345000, 0x200000, initrd_record(9)},
        {load_options_event, 0x0badf00d, 17, load_options_record(9)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.event);
        // Both rows share one double, so its calls are dropped here to keep index 0 the call of
        // the current row.
        tcg2.calls.clear();
        EXPECT_EQ(record_tagged_measurement(r.address, r.size, r.event), efi_success);
        ASSERT_EQ(tcg2.calls.size(), 1u);
        const auto& call = tcg2.calls[0];
        EXPECT_EQ(call.flags, 0u);
        EXPECT_EQ(call.address, r.address);
        EXPECT_EQ(call.length, r.size);
        EXPECT_EQ(call.record, r.record);
        // The pool block is exactly as large as the record's own Size field says, with no slack
        // after the NUL.
        EXPECT_EQ(call.pool_size, r.record.size());
        EXPECT_EQ(call.pool_type, u32(efi_loader_data));
        // The event block is already freed here, so the comparison above relies on the copy the
        // double took during the call.
        EXPECT_TRUE(fw.pool_in_use().empty());
    }
    EXPECT_EQ(fw.console_text(), "");
}

// PCR 9 goes into the mapping and register 3 comes out; the record must then carry 3 where the
// TCG2 record carries 9.
TEST_F(Measurement, ConfidentialComputingUsesTheRegisterTheFirmwareMaps) {
    offer_cc();
    cc.mr_index = 3;
    EXPECT_EQ(record_tagged_measurement(0x4000, 0x80, load_options_event), efi_success);
    EXPECT_EQ(cc.mapped_pcrs, std::vector<u32>{9});
    ASSERT_EQ(cc.calls.size(), 1u);
    EXPECT_EQ(cc.calls[0].flags, 0u);
    EXPECT_EQ(cc.calls[0].address, 0x4000u);
    EXPECT_EQ(cc.calls[0].length, 0x80u);
    EXPECT_EQ(cc.calls[0].record, load_options_record(3));
    EXPECT_EQ(cc.calls[0].pool_size, 52u);
    // The first lookup is for TCG2 and finds nothing. The mapping precedes the allocation, so a
    // refused mapping has no block to free.
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"locate_protocol", "locate_protocol", "map_pcr_to_mr_index",
                                                  "allocate_pool", "cc_hash_log_extend_event", "free_pool"}));
    EXPECT_TRUE(fw.pool_in_use().empty());

    // A changed mapping shows up in the next record, so the register has to be asked for at each
    // measurement and not kept from the first.
    cc.mr_index = 1;
    EXPECT_EQ(record_tagged_measurement(0x4000, 0x80, initrd_event), efi_success);
    ASSERT_EQ(cc.calls.size(), 2u);
    EXPECT_EQ(cc.calls[1].record, initrd_record(1));
}

// The confidential-computing protocol is installed first, so the order of installation can't be
// what decides. The single lookup in the call list shows that the second protocol isn't even
// searched for once TCG2 is found.
TEST_F(Measurement, Tcg2IsPreferred) {
    offer_cc();
    offer_tcg2();
    EXPECT_EQ(record_tagged_measurement(0x4000, 8, initrd_event), efi_success);
    EXPECT_EQ(tcg2.calls.size(), 1u);
    EXPECT_TRUE(cc.calls.empty());
    EXPECT_TRUE(cc.mapped_pcrs.empty());
    EXPECT_EQ(fw.calls,
              (std::vector<std::string>{"locate_protocol", "allocate_pool", "hash_log_extend_event", "free_pool"}));
}

// Having no protocol is an ordinary state of a machine: the caller gets a status but the console
// stays empty, unlike the failures further down, which warn.
TEST_F(Measurement, WithoutEitherProtocolNothingHappens) {
    EXPECT_EQ(record_tagged_measurement(0x4000, 8, initrd_event), efi_unsupported);
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"locate_protocol", "locate_protocol"}));
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// LocateProtocol's status is not looked at: the pointer alone decides, and
// it starts null, so an answer that leaves it alone finds nothing.
const efi_guid* located_guid;
// The boot services table holds plain function pointers, which can't capture anything, so the
// script is passed through these globals.
void* located_answer;
efi_status located_status;
efiapi efi_status scripted_locate(const efi_guid* guid, void*, void** interface) {
    fake_uefi::firmware::current().record("locate_protocol");
    // A lookup for another GUID, or a null answer, leaves the caller's pointer as it was.
    if (same_guid(*guid, *located_guid) && located_answer) *interface = located_answer;
    return located_status;
}

// The two halves cross status and pointer: not found with a pointer still measures, while success
// without a pointer counts as no protocol for both lookups.
TEST_F(Measurement, OnlyTheProtocolPointerCounts) {
    fw.boot.locate_protocol = scripted_locate;
    located_guid = &tcg2_protocol_guid;
    located_answer = &tcg2;
    located_status = efi_not_found;
    EXPECT_EQ(record_tagged_measurement(0x4000, 8, initrd_event), efi_success);
    EXPECT_EQ(tcg2.calls.size(), 1u);

    located_answer = nullptr;
    located_status = efi_success;
    EXPECT_EQ(record_tagged_measurement(0x4000, 8, initrd_event), efi_unsupported);
    EXPECT_EQ(tcg2.calls.size(), 1u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST(MeasurementFailure, WarnsAndReturnsTheStatus) {
    struct row {
        const char* name;
        bool use_cc;
        const char* failing;  // service of the fake that fails, or null
        // Matters only in the rows with use_cc, since the TCG2 double has no mapping service.
        efi_status map_answer;
        efi_status hash_answer;
        u32 event;
        efi_status status;
        std::vector<std::string> calls;
        const char* console;
    };
    // The calls stop at the failing service, and free_pool appears just in the rows where the
    // allocation had succeeded. The console shows the status as 32 bits with the error bit on top,
    // so invalid parameter, number 2, reads 0x80000002.
    const row rows[] = {
        {"map refused", true, nullptr, efi_invalid_parameter, efi_success, initrd_event, efi_invalid_parameter,
         {"locate_protocol", "locate_protocol", "map_pcr_to_mr_index"},
         "EFI stub: WARNING: Failed to measure data for event 0: 0x80000002\r\n"},
        {"no pool (TCG2)", false, "allocate_pool", efi_success, efi_success, load_options_event,
         efi_out_of_resources, {"locate_protocol", "allocate_pool"},
         "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n"},
        {"no pool (CC)", true, "allocate_pool", efi_success, efi_success, initrd_event, efi_out_of_resources,
         {"locate_protocol", "locate_protocol", "map_pcr_to_mr_index", "allocate_pool"},
         "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n"},
        {"hash refused (TCG2)", false, nullptr, efi_success, efi_device_error, load_options_event, efi_device_error,
         {"locate_protocol", "allocate_pool", "hash_log_extend_event", "free_pool"},
         "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n"},
        {"hash refused (CC)", true, nullptr, efi_success, efi_access_denied, initrd_event, efi_access_denied,
         {"locate_protocol", "locate_protocol", "map_pcr_to_mr_index", "allocate_pool", "cc_hash_log_extend_event",
          "free_pool"},
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000f\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_uefi::firmware fw;
        uefi_log_level_limit = 7;
        tcg2_double tcg2;
        cc_double cc;
        if (r.use_cc) {
            fw.install_protocol(fake_uefi::cc_handle, cc_measurement_protocol_guid, &cc);
        } else {
            fw.install_protocol(fake_uefi::tcg2_handle, tcg2_protocol_guid, &tcg2);
        }
        cc.map_answer = r.map_answer;
        cc.answer = tcg2.answer = r.hash_answer;
        if (r.failing) fw.fail_call(r.failing, 1, efi_out_of_resources);

        EXPECT_EQ(record_tagged_measurement(0x4000, 8, r.event), r.status);
        std::vector<std::string> calls;
        // Printing the warning calls the firmware too. Those calls are left out because the text
        // is compared separately, and how many pieces it is printed in doesn't matter.
        for (const std::string& c : fw.calls)
            if (c != "output_string") calls.push_back(c);
        EXPECT_EQ(calls, r.calls);
        EXPECT_EQ(fw.console_text(), r.console);
        EXPECT_TRUE(fw.pool_in_use().empty());
    }
}

}  // namespace
