// The random-seed table: the RNG protocol (raw, then the default algorithm),
// the variable "RandomSeed" (used only when read and deleted), an earlier
// table (merged up to 512 bytes), the warnings, and the clearing of every
// buffer that held seed bytes before it goes back to the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi/firmware_access.h"
#include "uefi/random_seed.h"
#include "uefi/uefi_log.h"

namespace {

const efi_handle rng_handle = reinterpret_cast<efi_handle>(0x7100);
const std::u16string seed_name = u"RandomSeed";

struct rng_call {
    bool raw;  // EFI_RNG_ALGORITHM_RAW, else the default (no GUID)
    u32 size;
    u8* buffer;
};

// protocol has to stay the first member: get_rng receives a pointer to it and casts that back to
// the whole double. The two answers let a test fail the raw and the default algorithm
// independently.
struct rng_double {
    efi_rng_protocol protocol{};
    efi_status raw_answer = efi_success;
    efi_status default_answer = efi_success;
    std::vector<rng_call> calls;

    rng_double() { protocol.get_rng = get_rng; }

    // A null algorithm selects the default. The call is logged with its destination before the
    // answer is given. Bytes are written on success alone, so a failing call leaves the buffer as
    // it was. Byte i is 0xa0 + i, cut to 8 bits.
    static efiapi efi_status get_rng(efi_rng_protocol* self, const efi_guid* algorithm, u32 size, u8* value) {
        fake_uefi::firmware::current().record("get_rng");
        auto* me = reinterpret_cast<rng_double*>(self);
        if (algorithm && !same_guid(*algorithm, rng_algorithm_raw_guid)) ADD_FAILURE() << "GetRNG of another algorithm";
        me->calls.push_back({algorithm != nullptr, size, value});
        const efi_status answer = algorithm ? me->raw_answer : me->default_answer;
        if (answer == efi_success)
            for (u32 i = 0; i < size; ++i) value[i] = u8(0xa0 + i);
        return answer;
    }
};

std::vector<u8> rng_bytes() {
    std::vector<u8> out;
    for (u32 i = 0; i < 32; ++i) out.push_back(u8(0xa0 + i));
    return out;
}

// Setting bit 0 keeps every byte from being 0, so a byte left behind shows up in all_zero. The
// sequence starts 0x11, 0x15 (from 0x14), 0x17.
std::vector<u8> variable_bytes(u32 size) {
    std::vector<u8> out;
    for (u32 i = 0; i < size; ++i) out.push_back(u8(0x11 + 3 * i) | 1);
    return out;
}

// Pool blocks as FreePool saw them, bytes and all.
struct freed_block {
    void* address;
    std::vector<u8> bytes;
};
// free_pool is a plain function pointer without a context argument, so the hook reaches the
// current test through globals. A null freed_log turns logging off.
std::vector<freed_block>* freed_log = nullptr;
efiapi efi_status (*real_free_pool)(void*) = nullptr;
// Copies the block as it stands at the moment of release, then passes the call on. That is how the
// tests can tell whether a buffer was cleared before it was freed. A pointer the pool does not
// know is passed on without an entry.
efiapi efi_status logging_free_pool(void* buffer) {
    const auto pool = fake_uefi::firmware::current().pool_in_use();
    auto it = pool.find(buffer);
    if (it != pool.end() && freed_log) {
        const u8* p = static_cast<const u8*>(buffer);
        freed_log->push_back({buffer, std::vector<u8>(p, p + it->second.size)});
    }
    return real_free_pool(buffer);
}

class RandomSeed : public ::testing::Test {
public:
    fake_uefi::firmware fw;
    rng_double rng;
    std::vector<freed_block> freed;
    std::vector<u8> earlier_storage;

    void SetUp() override {
        uefi_log_level_limit = 7;
        // The original pointer has to be saved before the hook replaces it, or the hook would call
        // itself without end.
        real_free_pool = fw.boot.free_pool;
        fw.boot.free_pool = logging_free_pool;
        freed_log = &freed;
    }
    void TearDown() override { freed_log = nullptr; }

    void offer_rng() { fw.install_protocol(rng_handle, rng_protocol_guid, &rng.protocol); }
    void set_seed_variable(u32 size) {
        fw.set_variable(seed_name, random_seed_guid, efi_variable_non_volatile | efi_variable_bootservice_access,
                        variable_bytes(size));
    }
    bool seed_variable_exists() const { return fw.find_variable(seed_name, random_seed_guid) != nullptr; }
    // An earlier stage's table in pool, installed under the seed GUID.
    random_seed_table* install_earlier(u32 length, u32 bytes_held) {
        void* pool = nullptr;
        EXPECT_EQ(fw.boot.allocate_pool(efi_acpi_reclaim_memory, 4 + bytes_held, &pool), efi_success);
        auto* t = static_cast<random_seed_table*>(pool);
        t->seed_length = length;
        for (u32 i = 0; i < bytes_held; ++i) t->seed_bytes[i] = u8(0x40 + i) | 0x80;
        EXPECT_EQ(fw.boot.install_configuration_table(&random_seed_guid, t), efi_success);
        fw.calls.clear();
        return t;
    }
    const random_seed_table* installed() const {
        return static_cast<const random_seed_table*>(fw.table(random_seed_guid));
    }
    std::vector<u8> seed() const {
        const random_seed_table* t = installed();
        return std::vector<u8>(t->seed_bytes, t->seed_bytes + t->seed_length);
    }
    // at throws when the address is not a live pool block, so this also proves that the table lies
    // in the pool and has not been freed.
    u32 pool_size(const void* p) const { return fw.pool_in_use().at(const_cast<void*>(p)).size; }
};

// True for an empty vector, so a size check belongs beside it where the length is in question.
bool all_zero(const std::vector<u8>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

const char* const obtain_warning = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const char* const allocate_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
// Has no line ending, unlike the two warnings above, and the tests compare the console text
// exactly.
const char* const retain_line = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

TEST_F(RandomSeed, RngAloneGivesThirtyTwoBytes) {
    offer_rng();
    EXPECT_EQ(install_random_seed_table(), efi_success);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(seed(), rng_bytes());
    EXPECT_EQ(pool_size(installed()), 36u);
    EXPECT_EQ(fw.pool_in_use().at(const_cast<random_seed_table*>(installed())).pool_type,
              u32(efi_acpi_reclaim_memory));
    ASSERT_EQ(rng.calls.size(), 1u);
    EXPECT_TRUE(rng.calls[0].raw);
    EXPECT_EQ(rng.calls[0].size, 32u);
    EXPECT_EQ(rng.calls[0].buffer, installed()->seed_bytes) << "RNG bytes go straight into the table";
    EXPECT_EQ(fw.console_text(), "");
}

// The second try writes to the same place as the first, so the seed still starts at byte 0 of the
// table.
TEST_F(RandomSeed, RawUnsupportedRetriesTheDefaultAlgorithm) {
    offer_rng();
    rng.raw_answer = efi_unsupported;
    EXPECT_EQ(install_random_seed_table(), efi_success);
    ASSERT_EQ(rng.calls.size(), 2u);
    EXPECT_TRUE(rng.calls[0].raw);
    EXPECT_FALSE(rng.calls[1].raw);
    EXPECT_EQ(rng.calls[1].buffer, rng.calls[0].buffer);
    EXPECT_EQ(seed(), rng_bytes());
}

TEST_F(RandomSeed, OtherRngFailureIsNotRetried) {
    offer_rng();
    rng.raw_answer = efi_device_error;
    EXPECT_EQ(install_random_seed_table(), efi_device_error);
    EXPECT_EQ(rng.calls.size(), 1u);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_text(), obtain_warning);
    // The whole allocation, header included, was cleared before FreePool.
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].bytes.size(), 36u);
    EXPECT_TRUE(all_zero(freed[0].bytes));
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// Without the protocol no room is set aside for its bytes, so the block is 4 + 64 = 68 bytes.
TEST_F(RandomSeed, VariableIsUsedOnceWhenReadAndDeleted) {
    set_seed_variable(64);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), variable_bytes(64));
    EXPECT_EQ(pool_size(installed()), 68u);
    EXPECT_FALSE(seed_variable_exists());
    EXPECT_EQ(fw.console_text(), "");
}

// A seed that stays in the variable could be used again at the next boot, so it does not count.
// Its 64 bytes had already been read into the block and have to be wiped, while the block keeps
// its size of 4 + 32 + 64.
TEST_F(RandomSeed, VariableThatCannotBeDeletedIsNotUsed) {
    offer_rng();
    set_seed_variable(64);
    fw.fail_call("set_variable", 1, efi_device_error);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), rng_bytes());
    EXPECT_TRUE(seed_variable_exists());
    // The variable's room after the RNG bytes holds none of its bytes.
    const u8* room = installed()->seed_bytes + 32;
    EXPECT_TRUE(all_zero(std::vector<u8>(room, room + 64)));
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(RandomSeed, VariableThatCannotBeReadIsNotUsedNorDeleted) {
    offer_rng();
    set_seed_variable(64);
    // The first GetVariable measures, the second reads.
    fw.fail_call("get_variable", 2, efi_device_error);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), rng_bytes());
    EXPECT_TRUE(seed_variable_exists());
    EXPECT_EQ(fw.call_count("set_variable"), 0);
    EXPECT_EQ(fw.console_text(), "");
}

// The second read fails for want of room and may report 100 as the size. Clearing must go by the
// 64 bytes measured first: the room starts at byte 36 of a 100-byte block, and clearing 100 bytes
// would run to 136.
TEST_F(RandomSeed, VariableGrownBetweenTheReadsIsClearedOnlyInItsRoom) {
    set_seed_variable(64);
    offer_rng();
    // The measuring read sees 64 bytes; the variable then grows to 100.
    auto* real = fw.runtime.get_variable;
    static efiapi efi_status (*saved)(const u16*, const efi_guid*, u32*, u32*, void*);
    saved = real;
    fw.runtime.get_variable = [](const u16* name, const efi_guid* vendor, u32* attributes, u32* size,
                                 void* data) -> efi_status {
        const efi_status s = saved(name, vendor, attributes, size, data);
        // Null data marks the measuring call. The larger variable is swapped in after its size was
        // taken, so the answer is out of date on return.
        if (!data) fake_uefi::firmware::current().set_variable(u"RandomSeed", random_seed_guid, 1, variable_bytes(100));
        return s;
    };
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), rng_bytes());
    EXPECT_EQ(pool_size(installed()), 4u + 32 + 64);
    EXPECT_TRUE(seed_variable_exists());
}

TEST_F(RandomSeed, VariableThatClaimsMoreThanItsRoomIsNotUsed) {
    set_seed_variable(64);
    offer_rng();
    static efiapi efi_status (*saved)(const u16*, const efi_guid*, u32*, u32*, void*);
    saved = fw.runtime.get_variable;
    fw.runtime.get_variable = [](const u16* name, const efi_guid* vendor, u32* attributes, u32* size,
                                 void* data) -> efi_status {
        const efi_status s = saved(name, vendor, attributes, size, data);
        // Success with a size of 65536 for a room of 64. Adding it to seed_length would make the
        // seed reach far past the block, so the size has to be checked even after success.
        if (data && s == efi_success) *size = 0x10000;  // more than it was given
        return s;
    };
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(installed()->seed_length, 32u);
    EXPECT_TRUE(seed_variable_exists()) << "a variable not used is not deleted";
    const u8* room = installed()->seed_bytes + 32;
    EXPECT_TRUE(all_zero(std::vector<u8>(room, room + 64)));
}

TEST_F(RandomSeed, VariableSizeThatWouldWrapTheAllocationIsNotRead) {
    offer_rng();
    install_earlier(512, 512);
    // The other parts take 4 + 32 + 512 = 548 bytes. In 32 bits the three sums wrap to 547, 0 and
    // 532, which would give a block far too small. A size that wraps is treated as if there were
    // no variable.
    for (u32 reported : {0xffffffffu, 0xffffffffu - 4 - 32 - 512 + 1, 0xfffffff0u}) {
        SCOPED_TRACE(reported);
        static u32 claim;
        claim = reported;
        fw.runtime.get_variable = [](const u16*, const efi_guid*, u32*, u32* size, void* data) -> efi_status {
            fake_uefi::firmware::current().record("get_variable");
            if (!data) *size = claim;
            return efi_buffer_too_small;
        };
        fw.calls.clear();
        EXPECT_EQ(install_random_seed_table(), efi_success);
        EXPECT_EQ(fw.call_count("get_variable"), 1) << "the variable was read";
        ASSERT_NE(installed(), nullptr);
        EXPECT_EQ(installed()->seed_length, 32u + 512);
        EXPECT_EQ(pool_size(installed()), 4u + 32 + 512);
        // The table just installed has a seed of 544 bytes, above the limit for merging. A fresh
        // one of 512 replaces it so that the next round adds up to the same 548.
        install_earlier(512, 512);
    }
    // The largest size that still fits is read.
    static u32 fits;
    // One less than the second value above: 0xfffffddb + 548 is exactly 0xffffffff, the largest
    // 32-bit size. The pool double notes the size and refuses, so no such block is needed.
    fits = 0xffffffffu - 4 - 32 - 512;
    fw.runtime.get_variable = [](const u16*, const efi_guid*, u32*, u32* size, void* data) -> efi_status {
        fake_uefi::firmware::current().record("get_variable");
        if (!data) *size = fits;
        return data ? efi_device_error : efi_buffer_too_small;
    };
    static u32 asked;
    asked = 0;
    fw.boot.allocate_pool = [](u32, u32 size, void**) -> efi_status {
        asked = size;
        return efi_out_of_resources;
    };
    EXPECT_EQ(install_random_seed_table(), efi_out_of_resources);
    EXPECT_EQ(asked, 0xffffffffu);
}

// Exactly 512 is still merged. The RNG bytes lead and the earlier ones follow, for a seed of 544
// bytes in a block of 548.
TEST_F(RandomSeed, EarlierTableMergedUpToFiveHundredTwelveBytes) {
    offer_rng();
    random_seed_table* earlier = install_earlier(512, 512);
    std::vector<u8> earlier_bytes(earlier->seed_bytes, earlier->seed_bytes + 512);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    std::vector<u8> expected = rng_bytes();
    expected.insert(expected.end(), earlier_bytes.begin(), earlier_bytes.end());
    EXPECT_EQ(seed(), expected);
    EXPECT_EQ(pool_size(installed()), 4u + 32 + 512);
    // The earlier table: seed bytes cleared, length kept, then freed.
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].address, earlier);
    u32 length = 0;
    std::memcpy(&length, freed[0].bytes.data(), 4);
    EXPECT_EQ(length, 512u);
    EXPECT_TRUE(all_zero(std::vector<u8>(freed[0].bytes.begin() + 4, freed[0].bytes.end())));
    EXPECT_EQ(fw.console_text(), "");
}

// One byte above the limit the earlier table adds nothing to the seed, and as it was not used it
// is neither cleared nor freed. Its GUID entry does move to the new table.
TEST_F(RandomSeed, EarlierTableOfFiveHundredThirteenIsLeftAlone) {
    offer_rng();
    random_seed_table* earlier = install_earlier(513, 513);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), rng_bytes());
    EXPECT_EQ(pool_size(installed()), 36u);
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(fw.pool_in_use().count(earlier), 1u);
    EXPECT_EQ(earlier->seed_bytes[0], u8(0x40 | 0x80)) << "not cleared";

    // After a failure the retain line still follows.
    fw.install_configuration_table(&random_seed_guid, earlier);
    fw.console.clear();
    rng.raw_answer = efi_device_error;
    EXPECT_EQ(install_random_seed_table(), efi_device_error);
    EXPECT_EQ(fw.console_text(), std::string(obtain_warning) + retain_line);
    EXPECT_EQ(installed(), earlier);
}

TEST_F(RandomSeed, EarlierTableOfLengthZeroIsNeitherMergedNorFreed) {
    offer_rng();
    random_seed_table* earlier = install_earlier(0, 0);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), rng_bytes());
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(fw.pool_in_use().count(earlier), 1u);
}

TEST_F(RandomSeed, AllThreeSourcesInOrder) {
    offer_rng();
    set_seed_variable(40);
    random_seed_table* earlier = install_earlier(100, 100);
    std::vector<u8> expected = rng_bytes();
    const std::vector<u8> var = variable_bytes(40);
    expected.insert(expected.end(), var.begin(), var.end());
    expected.insert(expected.end(), earlier->seed_bytes, earlier->seed_bytes + 100);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), expected);
    EXPECT_EQ(installed()->seed_length, 172u);
    EXPECT_EQ(pool_size(installed()), 176u);
    EXPECT_FALSE(seed_variable_exists());
}

// The seed is closed up: the variable starts at byte 0, where the RNG bytes would have been.
// seed_length is 72, while the block was sized before the RNG was asked and keeps 108 bytes.
TEST_F(RandomSeed, RngFailureAloneLeavesTheOtherSources) {
    offer_rng();
    rng.raw_answer = efi_device_error;
    set_seed_variable(64);
    random_seed_table* earlier = install_earlier(8, 8);
    std::vector<u8> expected = variable_bytes(64);
    expected.insert(expected.end(), earlier->seed_bytes, earlier->seed_bytes + 8);
    EXPECT_EQ(install_random_seed_table(), efi_success);
    EXPECT_EQ(seed(), expected);
    EXPECT_EQ(pool_size(installed()), 4u + 32 + 64 + 8) << "the RNG's room stays reserved";
    EXPECT_EQ(fw.console_text(), "");
}

// An earlier table alone is no reason to build a new one, so the failed search for the RNG gives
// the result.
TEST_F(RandomSeed, NoSourceLeavesAnEarlierTableAndSaysNothing) {
    random_seed_table* earlier = install_earlier(16, 16);
    EXPECT_EQ(install_random_seed_table(), efi_not_found) << "LocateProtocol's status";
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(earlier->seed_length, 16u);
    EXPECT_EQ(fw.call_count("allocate_pool"), 0);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(RandomSeed, AllocationFailureWarnsAndKeepsTheEarlierTable) {
    offer_rng();
    fw.fail_call("allocate_pool", 1, efi_out_of_resources);
    EXPECT_EQ(install_random_seed_table(), efi_out_of_resources);
    EXPECT_EQ(fw.console_text(), allocate_warning);
    EXPECT_TRUE(rng.calls.empty());

    // Claims 600 bytes, above the merge limit, so the 4 it holds suffice. The failure is armed
    // after it, because the helper takes a block from the pool itself.
    random_seed_table* earlier = install_earlier(600, 4);
    fw.console.clear();
    fw.fail_call("allocate_pool", 1, efi_out_of_resources);
    EXPECT_EQ(install_random_seed_table(), efi_out_of_resources);
    EXPECT_EQ(fw.console_text(), std::string(allocate_warning) + retain_line);
    EXPECT_EQ(installed(), earlier);
}

// A success status is not enough: the pointer that comes with it has to be checked as well. A null
// RNG interface is reported as not found, a null pool block as efi_load_error, since passing on
// the success would tell the caller that a seed was installed.
TEST_F(RandomSeed, SuccessWithoutAnAnswerCountsAsTheCallFailing) {
    struct row {
        const char* what;
        std::function<void(RandomSeed&)> arrange;
        efi_status (*run)();
        efi_status status;
        std::string console;
        bool with_earlier;
    };
    const auto install = [] { return install_random_seed_table(); };
    const auto read = [] {
        u8 buffer[16] = {};
        return read_rng_bytes(sizeof buffer, buffer);
    };
    const auto rng_without_interface = [](RandomSeed& t) {
        t.fw.install_protocol(rng_handle, rng_protocol_guid, nullptr);
    };
    const auto pool_without_buffer = [](RandomSeed& t) {
        t.offer_rng();
        t.fw.fail_call("allocate_pool", 1, efi_success);
    };
    const row rows[] = {
        {"the RNG located without an interface is no RNG", rng_without_interface, install, efi_not_found, "", false},
        {"nor for a plain read", rng_without_interface, read, efi_not_found, "", false},
        {"the pool answers without a buffer", pool_without_buffer, install, efi_load_error, allocate_warning, false},
        {"the same with an earlier table", pool_without_buffer, install, efi_load_error,
         std::string(allocate_warning) + retain_line, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.remove_protocol(rng_handle, rng_protocol_guid);
        if (installed()) fw.boot.install_configuration_table(&random_seed_guid, nullptr);
        random_seed_table* earlier = r.with_earlier ? install_earlier(8, 8) : nullptr;
        // Comes after install_earlier, whose own AllocatePool would otherwise use up the armed
        // failure.
        r.arrange(*this);
        fw.console.clear();
        fw.calls.clear();
        rng.calls.clear();
        const size_t pool_before = fw.pool_in_use().size();
        EXPECT_EQ(r.run(), r.status);
        EXPECT_EQ(fw.console_text(), r.console);
        EXPECT_TRUE(rng.calls.empty());
        EXPECT_EQ(installed(), earlier);
        EXPECT_EQ(fw.pool_in_use().size(), pool_before);
        if (earlier) {
            EXPECT_EQ(earlier->seed_bytes[0], u8(0x40 | 0x80)) << "the earlier table is untouched";
        }
    }
}

// When the installation is refused the new block holds bytes from all three sources, 4 + 32 + 20 +
// 8 = 64 with the length field, and is wiped as a whole. The earlier table may be cleared only
// once the new one is in place, which is why it survives here.
TEST_F(RandomSeed, RefusedInstallationClearsAndFreesTheNewTable) {
    offer_rng();
    set_seed_variable(20);
    random_seed_table* earlier = install_earlier(8, 8);
    fw.fail_call("install_configuration_table", 1, efi_device_error);
    EXPECT_EQ(install_random_seed_table(), efi_device_error);
    EXPECT_EQ(fw.console_text(), std::string(obtain_warning) + retain_line);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].bytes.size(), 4u + 32 + 20 + 8);
    EXPECT_TRUE(all_zero(freed[0].bytes));
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(earlier->seed_bytes[0], u8(0x40 | 0x80)) << "the earlier table is untouched";
}

// Level 4 keeps warnings off the console, 7 lets them through.
TEST_F(RandomSeed, QuietHidesTheWarnings) {
    offer_rng();
    rng.raw_answer = efi_device_error;
    uefi_log_level_limit = 4;
    install_random_seed_table();
    EXPECT_EQ(fw.console_text(), "");
    uefi_log_level_limit = 7;
}

TEST_F(RandomSeed, FindConfigurationTableTakesTheFirstMatch) {
    int a = 0, b = 0, c = 0;
    efi_configuration_table entries[3] = {{efi_global_variable_guid, &a}, {random_seed_guid, &b}, {random_seed_guid, &c}};
    fw.system.configuration_table = entries;
    fw.system.number_of_table_entries = 3;
    EXPECT_EQ(find_configuration_table(random_seed_guid), &b);
    EXPECT_EQ(find_configuration_table(efi_global_variable_guid), &a);
    EXPECT_EQ(find_configuration_table(rng_protocol_guid), nullptr);
    // With a count of 0 the entries are still behind the pointer, so this shows that the count
    // bounds the search and not the contents.
    fw.system.number_of_table_entries = 0;
    EXPECT_EQ(find_configuration_table(random_seed_guid), nullptr);
    fw.system.number_of_table_entries = 2;
    fw.system.configuration_table = entries + 2;
    fw.system.number_of_table_entries = 1;
    EXPECT_EQ(find_configuration_table(random_seed_guid), &c);
}

// Unlike the seed table, a plain read goes straight to the default algorithm, with no raw try
// before it. The 48 bytes are asked for in one call, so the last byte is 0xa0 + 47 = 0xcf.
TEST_F(RandomSeed, ReadRngBytesUsesTheDefaultAlgorithm) {
    u8 buffer[48] = {};
    EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), efi_not_found);
    offer_rng();
    EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), efi_success);
    ASSERT_EQ(rng.calls.size(), 1u);
    EXPECT_FALSE(rng.calls[0].raw);
    EXPECT_EQ(rng.calls[0].size, 48u);
    EXPECT_EQ(buffer[47], u8(0xa0 + 47));
    rng.default_answer = efi_device_error;
    EXPECT_EQ(read_rng_bytes(sizeof buffer, buffer), efi_device_error);
}

}  // namespace
