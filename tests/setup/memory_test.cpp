// The memory sizes over faked BIOS answers: the E820h walk and its end
// conditions, the E801h substitution rule, and 88h.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "setup/fake_real_mode.h"

namespace {

// The caller passes this value in EDX, and a good answer returns it in EAX. The walk checks for it
// there.
constexpr u32 smap = 0x534d4150;

// An E820h BIOS: records by continuation value; the call with index `fail_at`
// sets the carry flag, `bad_signature_at` answers with another EAX, and the
// last record returns continuation `last_continuation`.
struct e820_bios {
    std::vector<e820_record> records;
    int fail_at = -1;
    int bad_signature_at = -1;
    u32 last_continuation = 0;
    std::vector<u32> continuations_seen;

    // Failure returns without touching EFLAGS, so it relies on the caller having set the carry
    // flag before the call. Only an answered record clears it.
    void answer(bios_register_block& r) {
        EXPECT_EQ(r.edx, smap);
        // ECX must be loaded again before each call, because the previous answer left 24 in it.
        EXPECT_EQ(r.ecx, 20u);
        EXPECT_EQ(r.es, fake_real_mode::segment);
        int index = static_cast<int>(r.ebx);
        continuations_seen.push_back(r.ebx);
        // An index past the records fails too. With two records and a last continuation of 7, the
        // third call arrives with EBX = 7 and ends the walk with two records kept.
        if (index == fail_at || index >= static_cast<int>(records.size())) {
            r.ebx = 0x5555;   // whatever a failing BIOS leaves
            return;
        }
        *static_cast<e820_record*>(setup_pointer(r.edi)) = records[index];
        // The record is already in the buffer and the carry flag is cleared below, so EAX alone
        // tells the caller that this answer is bad.
        r.eax = index == bad_signature_at ? 0x12345678 : smap;
        r.ecx = 24;   // a byte count the setup program ignores
        r.ebx = index + 1 < static_cast<int>(records.size()) ? index + 1 : last_continuation;
        r.eflags &= ~eflags_carry;
    }
};

// Bases start at 4 GiB and rise by 1 MiB, so their upper halves matter, and each length differs. A
// record that is cut short, repeated or out of place therefore fails the comparison.
std::vector<e820_record> numbered(int count) {
    std::vector<e820_record> records;
    for (int i = 0; i < count; i++)
        records.push_back({0x100000ull * i + 0x100000000ull, 0x1000u + i, static_cast<u32>(i % 9)});
    return records;
}

class setup_memory : public ::testing::Test {
protected:
    e820_bios e820;
    u16 e801[4] = {0, 0, 0, 0};   // AX, BX, CX, DX
    bool e801_carry = false;
    u16 size_88 = 0x1234;
    bool carry_88 = true;

    void SetUp() override {
        fake_real_mode::reset();
        // The handler reads the fixture's fields at each call, so a test may change them after
        // SetUp() without installing it again.
        fake_real_mode::set_bios_handler([this](u8 vector, bios_register_block& r) {
            ASSERT_EQ(vector, 0x15);
            u16 ax = static_cast<u16>(r.eax);
            if (ax == 0xe820) return e820.answer(r);
            if (ax == 0xe801) {
                // The registers are filled even when the carry flag stays set, so a size of 0 in
                // that case can only come from the flag.
                r.eax = e801[0], r.ebx = e801[1], r.ecx = e801[2], r.edx = e801[3];
                if (!e801_carry) r.eflags &= ~eflags_carry;
                return;
            }
            ASSERT_EQ(ax >> 8, 0x88);
            r.eax = size_88;
            if (!carry_88) r.eflags &= ~eflags_carry;
        });
    }
};

struct e820_case {
    const char* name;
    int records;
    int fail_at;
    int bad_signature_at;
    u32 last_continuation;
    // The expected memory_map_count. A carry ends the walk and keeps the records so far, while a
    // bad signature sets the count to 0 although earlier records stay in the table.
    int count;
};

TEST_F(setup_memory, e820_walk_and_its_end_conditions) {
    const e820_case cases[] = {
        {"six records", 6, -1, -1, 0, 6},
        {"130 records", 130, -1, -1, 0, 128},
        {"exactly 128", 128, -1, -1, 0, 128},
        {"carry on the first call", 6, 0, -1, 0, 0},
        {"carry on the fourth call", 6, 3, -1, 0, 3},
        {"carry after a non-zero continuation", 2, -1, -1, 7, 2},
        {"bad signature first", 6, -1, 0, 0, 0},
        {"bad signature later", 6, -1, 4, 0, 0},
        {"one record", 1, -1, -1, 0, 1},
    };
    for (const auto& c : cases) {
        fake_real_mode::reset();
        SetUp();
        // Assigning in place also empties continuations_seen, and the installed handler goes on
        // using the same object.
        e820 = {};
        e820.records = numbered(c.records);
        e820.fail_at = c.fail_at;
        e820.bad_signature_at = c.bad_signature_at;
        e820.last_continuation = c.last_continuation;
        // The fill makes entries that were never written recognisable. After a bad signature at
        // index 4, entry 4 must still hold it, so a BIOS answer may not land directly in the
        // table.
        std::memset(setup_params.memory_map, 0xee, sizeof setup_params.memory_map);
        collect_memory_sizes();
        EXPECT_EQ(setup_params.memory_map_count, c.count) << c.name;
        // The records stored are the BIOS's, in order; what follows is untouched.
        int stored = c.bad_signature_at >= 0 ? c.bad_signature_at : c.count;
        for (int i = 0; i < stored; i++)
            EXPECT_EQ(std::memcmp(&setup_params.memory_map[i], &e820.records[i], 20), 0) << c.name << " " << i;
        // With 128 records the table is full, and there is no entry behind them to look at.
        if (stored < 128) {
            EXPECT_EQ(setup_params.memory_map[stored].range_type, 0xeeeeeeeeu) << c.name;
        }
        // Each call passes on the continuation value of the one before.
        for (size_t i = 0; i < e820.continuations_seen.size(); i++)
            EXPECT_EQ(e820.continuations_seen[i], i < e820.records.size() ? i : c.last_continuation) << c.name;
    }
}

// The walk ends because the table is full, not because the BIOS ends it: record 127 still returns
// continuation 128, and no further call may follow.
TEST_F(setup_memory, e820_stops_calling_after_128_records) {
    e820.records = numbered(130);
    collect_memory_sizes();
    EXPECT_EQ(fake_real_mode::bios_calls_of(0x15, 0xe820).size(), 128u);
    EXPECT_EQ(setup_params.memory_map_count, 128);
    EXPECT_EQ(setup_params.memory_map[127].range_length, 0x1000u + 127);
}

struct e801_case {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 kib;
};

// Non-zero CX or DX replace AX and BX. If the first value is exactly 0x3c00, the second counts 64
// KiB blocks above it: 0x100 * 64 + 0x3c00 = 0x7c00. A smaller first value stands alone, so 0x2000
// ignores BX, and a larger one such as 0x3c01 gives 0. The last case needs more than 16 bits.
TEST_F(setup_memory, e801_size) {
    const e801_case cases[] = {
        {0x3c00, 0x100, 0, 0, false, 0x7c00},
        {0x1111, 0x2222, 0x3c00, 0x200, false, 0xbc00},
        {0x3c01, 0, 0, 0, false, 0},
        {0x2000, 0x500, 0, 0, false, 0x2000},
        {0x3c00, 0x100, 0, 0, true, 0},
        {0x3c00, 0x100, 0x1000, 0, false, 0x1000},   // CX alone non-zero also substitutes
        {0x3c00, 0xffff, 0, 0, false, 0xffffu * 64 + 0x3c00},
    };
    for (const auto& c : cases) {
        // Cleared so that a size left by the previous case cannot be taken for this one's result.
        setup_params.e801_memory_kib = 0;
        e801[0] = c.ax, e801[1] = c.bx, e801[2] = c.cx, e801[3] = c.dx;
        e801_carry = c.carry;
        collect_memory_sizes();
        EXPECT_EQ(setup_params.e801_memory_kib, c.kib) << std::hex << c.ax << " " << c.cx;
    }
}

TEST_F(setup_memory, size_88_ignores_the_carry_flag) {
    collect_memory_sizes();
    EXPECT_EQ(setup_params.screen.extended_memory_kib, 0x1234);
    carry_88 = false;
    size_88 = 0xfc00;
    collect_memory_sizes();
    EXPECT_EQ(setup_params.screen.extended_memory_kib, 0xfc00);
    // Nothing resets the call log between the two runs, so it holds one 88h call from each.
    auto calls = fake_real_mode::bios_calls_of(0x15, 0x8800);
    ASSERT_EQ(calls.size(), 2u);
}

}  // namespace
