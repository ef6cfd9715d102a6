// The exit of boot services with its retry, uefi_info, the final map's
// conversion into memory_map and its extension on the setup_data chain, and
// the hand-off registers, over the fake firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_firmware.h"
#include "fake_handoff.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware_access.h"

namespace {

using fake_uefi::descriptor;

// Keeps the low 32 bits, the width of the address fields and registers compared here. Casting such
// a value back to a pointer, as the extension checks do, works only while the object lies below 4
// GiB.
u32 address_of(const void* p) { return u32(reinterpret_cast<uptr>(p)); }

// make_unique value-initialises the block, so a field that still reads 0 after a run was not
// filled in. The failure tests rely on this for memory_map_count and e801_memory_kib.
std::unique_ptr<boot_params> fresh_params() { return std::make_unique<boot_params>(); }

// n descriptors that never merge: one page each, a page apart.
std::vector<efi_memory_descriptor> separate_descriptors(u32 n, u64 base = 0x100000) {
    std::vector<efi_memory_descriptor> map;
    for (u32 i = 0; i < n; ++i) map.push_back(descriptor(efi_conventional_memory, base + u64(i) * 0x2000, 1));
    return map;
}

// How one run of exit_boot ended. The status means something only for returned and the registers
// only for jumped; otherwise they keep their zero defaults.
struct outcome {
    enum { returned, jumped, stopped } kind;
    efi_status status = 0;
    fake_handoff::kernel_entered registers{};
};

// The fake hand-off throws where the real one would never come back, so the jump and the processor
// stop arrive here as exceptions and become values a test can compare. The reset comes first
// because the loops over rows expect a stop count for the current run alone.
outcome run_exit_boot(fake_uefi::firmware& fw, boot_params* params, u32 output = 0x1000000,
                      u32 entry_offset = 0x1234) {
    fake_handoff::reset();
    try {
        return {outcome::returned, exit_boot(fw.image_handle, params, output, entry_offset)};
    } catch (const fake_handoff::kernel_entered& k) {
        return {outcome::jumped, 0, k};
    } catch (const fake_handoff::processor_stopped&) {
        return {outcome::stopped};
    }
}

// Switches the map the firmware reports once the sizing copy has been read
// (its first filled GetMemoryMap); with stale_after_install, the map changes
// again after the next read and the key read with it goes stale.
struct growing_map {
    // The hook installed below captures this object's address, so a growing_map must stay in place
    // and outlive each call into the firmware. A copy would still count in the original.
    fake_uefi::firmware& fw;
    int filled = 0;
    growing_map(fake_uefi::firmware& f, std::vector<efi_memory_descriptor> sizing,
                std::vector<efi_memory_descriptor> final_map, std::vector<efi_memory_descriptor> after_install = {})
        : fw(f) {
        fw.map_script = std::move(sizing);
        fw.after_get_memory_map = [this, final_map, after_install] {
            ++filled;
            // The published copy is sized and read after this point, so it sees the final map,
            // while the extension was already sized from the first one. That is how a test makes
            // the two disagree.
            if (filled == 1) fw.map_script = final_map;
            // The caller already holds the old key when this runs, so raising map_key now makes
            // its next ExitBootServices fail as stale. An empty after_install leaves the key
            // valid.
            if (filled == 2 && !after_install.empty()) {
                fw.map_script = after_install;
                ++fw.map_key;
            }
        };
    }
};

// Finds the record through the installed configuration table instead of a pointer taken from
// exit_boot, so a check built on it also shows that the record was registered. The tests treat
// null as not registered.
const memory_map_record* published_map(const fake_uefi::firmware& fw) {
    return static_cast<const memory_map_record*>(fw.table(boot_memory_map_table_guid));
}

// ---------------------------------------------------------------------------
// The whole exit

TEST(ExitBoot, LeavesTheBootServicesAndJumpsWithTheHandOffRegisters) {
    fake_uefi::firmware fw;
    // Five descriptors become four entries: the loader code ends at 0x100000 + 0x100 pages =
    // 0x200000, where the conventional memory starts, and both are usable. Together they run to
    // 0x2000000.
    fw.map_script = std::vector<efi_memory_descriptor>{
        descriptor(efi_conventional_memory, 0, 0xa0),
        descriptor(efi_reserved_memory_type, 0xa0000, 0x60),
        descriptor(efi_loader_code, 0x100000, 0x100),
        descriptor(efi_conventional_memory, 0x200000, 0x1e00),
        descriptor(efi_acpi_reclaim_memory, 0x2000000, 0x10),
    };
    auto params = fresh_params();
    const outcome o = run_exit_boot(fw, params.get(), 0x1400000, 0x3000);
    ASSERT_EQ(o.kind, outcome::jumped);
    EXPECT_TRUE(fw.boot_services_exited);

    // The target is the output address plus the entry offset, 0x1400000 + 0x3000. edx repeats it,
    // esi and edi both carry the boot_params address, and eax carries the number of entries in
    // memory_map.
    EXPECT_EQ(o.registers.target, 0x1403000u);
    EXPECT_EQ(o.registers.edx, 0x1403000u);
    EXPECT_EQ(o.registers.esi, address_of(params.get()));
    EXPECT_EQ(o.registers.edi, o.registers.esi);
    EXPECT_EQ(o.registers.eax, u32(params->memory_map_count));
    EXPECT_EQ(params->memory_map_count, 4);
    // Counted up to the end address of the usable range, not by its length: 0x2000000 / 1024 =
    // 0x8000, whereas the 0x1f00000 bytes above 1 MiB would give 0x7c00.
    EXPECT_EQ(params->e801_memory_kib, 0x8000u);

    const memory_map_record* map = published_map(fw);
    ASSERT_NE(map, nullptr);
    // The pool type decides how the kernel sees the record's own memory. ACPI reclaim memory
    // converts to entry type 3, so the published map isn't offered as free RAM, unlike loader
    // data, which converts to type 1.
    EXPECT_EQ(fw.pool_in_use().at(const_cast<memory_map_record*>(map)).pool_type, u32(efi_acpi_reclaim_memory));
    const uefi_info& info = params->uefi;
    EXPECT_EQ(std::memcmp(info.uefi_signature, "EL32", 4), 0);
    EXPECT_EQ(info.uefi_system_table, address_of(&fw.system));
    EXPECT_EQ(info.uefi_descriptor_size, 48u);
    EXPECT_EQ(info.uefi_descriptor_version, fw.descriptor_version);
    // Points at the first descriptor, past the record's own header, and the size covers the
    // descriptors alone: 5 * 48 = 240 bytes.
    EXPECT_EQ(info.uefi_memory_map, address_of(map->descriptors));
    EXPECT_EQ(info.uefi_memory_map_size, 5u * 48);
    EXPECT_EQ(info.uefi_system_table_high, 0u);
    EXPECT_EQ(info.uefi_memory_map_high, 0u);

    const e820_record expected[] = {
        {0, 0xa0000, 1}, {0xa0000, 0x60000, 2}, {0x100000, 0x1f00000, 1}, {0x2000000, 0x10000, 3}};
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(params->memory_map[i].range_base, expected[i].range_base);
        EXPECT_EQ(params->memory_map[i].range_length, expected[i].range_length);
        EXPECT_EQ(params->memory_map[i].range_type, expected[i].range_type);
    }
    EXPECT_EQ(params->header.setup_data_list, 0u);

    // Sizing copy, then the published one; nothing after the exit.
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"get_memory_map", "allocate_pool", "get_memory_map", "free_pool",
                                                  "get_memory_map", "allocate_pool", "install_configuration_table",
                                                  "get_memory_map", "exit_boot_services"}));
    // The one key used is the current one. The record is allocated and installed before the last
    // GetMemoryMap because a pool allocation may change the map, which would make a key read
    // earlier stale.
    EXPECT_EQ(fw.exit_boot_services_keys, std::vector<u32>{fw.map_key});
    EXPECT_EQ(fw.pool_in_use().size(), 1u);  // the published map only: no extension
}

// The extension is sized before the final map is known, with 32 entries to spare: 200 + 32 - 128 =
// 104 entries, and 16 + 20 * 104 = 2096 bytes. Only 72 of them are used in the end.
TEST(ExitBoot, AMapOf200DescriptorsGetsAnExtensionOf2096Bytes) {
    fake_uefi::firmware fw;
    fw.map_script = separate_descriptors(200);
    auto params = fresh_params();
    const outcome o = run_exit_boot(fw, params.get());
    ASSERT_EQ(o.kind, outcome::jumped);

    const auto extension = reinterpret_cast<const setup_data*>(uptr(u32(params->header.setup_data_list)));
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(params->header.setup_data_list >> 32, 0u);
    const auto pool = fw.pool_in_use();
    // Asserted before the at() calls below, which would throw for a block the pool doesn't hold.
    ASSERT_TRUE(pool.count(const_cast<setup_data*>(extension)));
    EXPECT_EQ(pool.at(const_cast<setup_data*>(extension)).size, 2096u);
    EXPECT_EQ(pool.at(const_cast<setup_data*>(extension)).pool_type, u32(efi_loader_data));
    EXPECT_EQ(extension->next_address, 0u);
    EXPECT_EQ(extension->data_kind, setup_data_memory_map_extension);
    // Counts the entries written, 200 - 128 = 72, not the 104 there is room for. A reader takes
    // the number of entries from this length.
    EXPECT_EQ(extension->data_length, 20u * 72);
    EXPECT_EQ(params->memory_map_count, 128);
    EXPECT_EQ(o.registers.eax, 128u);
    // The entries carry on where memory_map stops, so entry i here belongs to descriptor 128 + i.
    // The check of memory_map[127] below covers the other side of the seam.
    const auto* beyond = reinterpret_cast<const e820_record*>(extension->data);
    for (u32 i = 0; i < 72; ++i) {
        EXPECT_EQ(beyond[i].range_base, 0x100000 + u64(128 + i) * 0x2000);
        EXPECT_EQ(beyond[i].range_length, 0x1000u);
        EXPECT_EQ(beyond[i].range_type, 1u);
    }
    EXPECT_EQ(params->memory_map[127].range_base, 0x100000 + u64(127) * 0x2000);
}

// 96 is the last count that needs no extension, since 96 + 32 spare entries just fill the 128 of
// memory_map. At 97 the sum is 129, so room for one entry is allocated although the map then fits
// without it.
TEST(ExitBoot, NinetySixDescriptorsGetNoExtension) {
    for (u32 n : {1u, 96u, 97u}) {
        SCOPED_TRACE(n);
        fake_uefi::firmware fw;
        fw.map_script = separate_descriptors(n);
        auto params = fresh_params();
        ASSERT_EQ(run_exit_boot(fw, params.get()).kind, outcome::jumped);
        // The comparison counts as 1 when true: 3 - 1 = 2 allocations up to 96 descriptors, and 3
        // from 97 on.
        EXPECT_EQ(fw.call_count("allocate_pool"), 3 - (n <= 96));  // two map copies, the extension
        EXPECT_EQ(params->memory_map_count, n);
    }
}

// An extension may be allocated and still not be needed. It must then stay out of the setup_data
// chain, because its contents were never filled in.
TEST(ExitBoot, AFinalMapOfExactly128EntriesLeavesTheExtensionUnlinked) {
    fake_uefi::firmware fw;
    growing_map grow(fw, separate_descriptors(100), separate_descriptors(128));
    auto params = fresh_params();
    ASSERT_EQ(run_exit_boot(fw, params.get()).kind, outcome::jumped);
    EXPECT_EQ(params->memory_map_count, 128);
    EXPECT_EQ(params->header.setup_data_list, 0u);
    // Still allocated: the published map and the unused extension.
    u32 extension_blocks = 0;
    // The block is recognised by type and size: 100 descriptors at sizing give 100 + 32 - 128 = 4
    // entries, so 16 + 20 * 4 = 96 bytes. It isn't freed, as the need for it is known only after
    // boot services have ended.
    for (const auto& [block, info] : fw.pool_in_use())
        if (info.pool_type == efi_loader_data && info.size == 16 + 20 * 4) ++extension_blocks;
    EXPECT_EQ(extension_blocks, 1u);
}

TEST(ExitBoot, A129thEntryLinksTheExtensionAfterThePciRecords) {
    // With no records the extension becomes the head of the chain. With two it must hang off the
    // second one, and the head must still be the first, or the kernel would lose the ROM records.
    for (int pci_records : {0, 2}) {
        SCOPED_TRACE(pci_records);
        fake_uefi::firmware fw;
        growing_map grow(fw, separate_descriptors(100), separate_descriptors(129));
        auto params = fresh_params();
        std::vector<std::unique_ptr<setup_data>> roms;
        for (int i = 0; i < pci_records; ++i) {
            roms.push_back(std::make_unique<setup_data>());
            roms.back()->data_kind = setup_data_pci_rom;
            // The chain is built before exit_boot runs, so the extension is appended to whatever
            // is already linked. The records are held by unique_ptr, so their addresses stay the
            // same when the vector grows.
            append_setup_data(params.get(), roms.back().get());
        }
        const outcome o = run_exit_boot(fw, params.get());
        ASSERT_EQ(o.kind, outcome::jumped);
        EXPECT_EQ(params->memory_map_count, 128);
        const u64 link = pci_records ? roms.back()->next_address : params->header.setup_data_list;
        ASSERT_NE(link, 0u);
        const auto* extension = reinterpret_cast<const setup_data*>(uptr(u32(link)));
        EXPECT_EQ(extension->data_kind, 1u);
        // One entry of 20 bytes, although there is room for four.
        EXPECT_EQ(extension->data_length, 20u);
        EXPECT_EQ(extension->next_address, 0u);
        const auto* entry = reinterpret_cast<const e820_record*>(extension->data);
        EXPECT_EQ(entry->range_base, 0x100000 + u64(128) * 0x2000);
        EXPECT_EQ(entry->range_length, 0x1000u);
        if (pci_records) {
            EXPECT_EQ(params->header.setup_data_list, address_of(roms.front().get()));
        }
    }
}

// The conversion runs after ExitBootServices has succeeded, when there is no firmware left to
// return to or to allocate from. A map that doesn't fit can therefore only end in a stop.
TEST(ExitBoot, AFinalMapTheExtensionCannotHoldStopsTheProcessor) {
    struct row {
        const char* name;
        u32 sizing;
        u32 final_descriptors;
        bool jumps;
    };
    // Room is what sizing left: 96 descriptors give no extension, 100 give one of 4 entries. So
    // 132 descriptors fit as 128 + 4, while 133 would need 5.
    const row rows[] = {
        {"no extension, grown by 32 to 128 entries", 96, 128, true},
        {"no extension, 129 entries", 96, 129, false},
        {"room for 4 more, 133 descriptors", 100, 133, false},
        {"room for 4 more, 132 descriptors", 100, 132, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_uefi::firmware fw;
        growing_map grow(fw, separate_descriptors(r.sizing), separate_descriptors(r.final_descriptors));
        auto params = fresh_params();
        const outcome o = run_exit_boot(fw, params.get());
        EXPECT_TRUE(fw.boot_services_exited);
        EXPECT_EQ(o.kind, r.jumps ? outcome::jumped : outcome::stopped);
        // The exit must be the last firmware call in both outcomes; the stop may neither print nor
        // call the Exit service.
        EXPECT_EQ(fw.calls.back(), "exit_boot_services");
        EXPECT_TRUE(fw.exits.empty());
        if (!r.jumps) {
            // A refused conversion leaves no half-filled extension linked.
            EXPECT_EQ(params->header.setup_data_list, 0u);
        }
    }
}

// The key goes stale between the read of the published map and the exit, and the map grows from 3
// to 4 descriptors. The retry reads the larger map into the record already allocated, so that
// buffer must have room to spare.
TEST(ExitBoot, AStaleMapKeyIsRetriedOnceIntoTheSameRecord) {
    fake_uefi::firmware fw;
    const auto first = separate_descriptors(3);
    auto grown = separate_descriptors(3);
    grown.push_back(descriptor(efi_boot_services_data, 0x4000000, 0x10));
    growing_map grow(fw, first, first, grown);
    auto params = fresh_params();
    const u32 stale_key = fw.map_key;
    const outcome o = run_exit_boot(fw, params.get());
    ASSERT_EQ(o.kind, outcome::jumped);
    EXPECT_EQ(fw.exit_boot_services_keys, (std::vector<u32>{stale_key, stale_key + 1}));
    // After a failed ExitBootServices the UEFI specification leaves little but GetMemoryMap and
    // another exit to call, so the retry must not allocate.
    EXPECT_EQ(fw.call_count("allocate_pool"), 2);  // the sizing copy and the published record, no more
    // Two calls for the sizing copy, two for the published record, and one for the retry, which
    // needs no size query as it reuses the buffer.
    EXPECT_EQ(fw.call_count("get_memory_map"), 5);
    // uefi_info and memory_map follow the refreshed map.
    const memory_map_record* map = published_map(fw);
    EXPECT_EQ(params->uefi.uefi_memory_map, address_of(map->descriptors));
    EXPECT_EQ(params->uefi.uefi_memory_map_size, 4u * 48);
    EXPECT_EQ(params->memory_map_count, 4);
    EXPECT_EQ(params->memory_map[3].range_base, 0x4000000u);
    const std::vector<std::string> tail(fw.calls.end() - 3, fw.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"exit_boot_services", "get_memory_map", "exit_boot_services"}));
}

// Once the first ExitBootServices has been tried, the firmware may already be partly shut down, so
// no failure goes back to the caller, whatever its status. The conversion isn't reached either,
// which the zero fields of boot_params show.
TEST(ExitBoot, FailuresAfterTheFirstExitBootServicesStopTheProcessor) {
    struct row {
        const char* name;
        std::vector<std::pair<const char*, int>> failures;  // service, nth call from now
        efi_status first_exit;
        int exit_calls;
    };
    // The fifth GetMemoryMap is the retry's, after two calls each for the sizing copy and the
    // published record. Reaching the retry takes efi_invalid_parameter as the first exit's answer.
    const row rows[] = {
        {"first ExitBootServices fails otherwise", {{"exit_boot_services", 1}}, efi_unsupported, 1},
        {"the retry's GetMemoryMap fails", {{"get_memory_map", 5}}, efi_invalid_parameter, 1},
        {"the second ExitBootServices fails", {{"exit_boot_services", 2}}, efi_invalid_parameter, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_uefi::firmware fw;
        fw.map_script = separate_descriptors(4);
        fw.fail_call("exit_boot_services", 1, r.first_exit);
        // The first exit's answer was injected just above with the row's own status. Skipping it
        // here keeps efi_device_error from being injected for the same call.
        for (const auto& [service, nth] : r.failures)
            if (std::string(service) != "exit_boot_services" || nth != 1) fw.fail_call(service, nth, efi_device_error);
        auto params = fresh_params();
        const outcome o = run_exit_boot(fw, params.get());
        EXPECT_EQ(o.kind, outcome::stopped);
        EXPECT_EQ(fake_handoff::stop_count(), 1);
        EXPECT_EQ(fw.call_count("exit_boot_services"), r.exit_calls);
        EXPECT_EQ(fw.call_count("exit"), 0);
        EXPECT_EQ(fw.call_count("output_string"), 0);
        EXPECT_EQ(params->e801_memory_kib, 0u);
        EXPECT_EQ(params->memory_map_count, 0);
    }
}

// Until ExitBootServices is tried, each error returns to the caller with its status, and no
// configuration table stays registered.
TEST(ExitBoot, FailuresBeforeTheExitGoBackToTheCaller) {
    struct row {
        const char* name;
        const char* service;
        int nth;
        u32 descriptors;
        efi_status status;
        int pool_left;  // what stays allocated
    };
    // With 200 descriptors the second allocation is the extension, made between the sizing copy
    // and the published record. When the fourth GetMemoryMap, which fills that record, fails, the
    // record is freed and the extension remains: one block left.
    const row rows[] = {
        {"sizing GetMemoryMap", "get_memory_map", 1, 4, efi_load_error, 0},
        {"sizing copy", "allocate_pool", 1, 4, efi_out_of_resources, 0},
        {"extension", "allocate_pool", 2, 200, efi_out_of_resources, 0},
        {"fetch with install", "get_memory_map", 4, 200, efi_device_error, 1},
        {"install", "install_configuration_table", 1, 4, efi_device_error, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_uefi::firmware fw;
        fw.map_script = separate_descriptors(r.descriptors);
        // The size query is expected to fail for want of a buffer, so an answer of efi_success is
        // itself the error there, and the caller gets efi_load_error. The other rows inject the
        // status they expect back.
        fw.fail_call(r.service, r.nth, r.status == efi_load_error ? efi_success : r.status);
        auto params = fresh_params();
        const outcome o = run_exit_boot(fw, params.get());
        ASSERT_EQ(o.kind, outcome::returned);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(fw.call_count("exit_boot_services"), 0);
        EXPECT_FALSE(fw.boot_services_exited);
        EXPECT_TRUE(fw.tables.empty());
        EXPECT_EQ(fw.pool_in_use().size(), u32(r.pool_left));
        EXPECT_EQ(fake_handoff::stop_count(), 0);
    }
}

// ---------------------------------------------------------------------------
// exit_boot_services_with_map with a callback of the test's own

int callback_calls;
// The callback is a plain function with no place for test state, so its count, records and answers
// are globals. Each test sets those it depends on before the call, or a previous row would leak
// into it.
std::vector<memory_map_record*> callback_records;
std::vector<efi_status> callback_answers;
// Hands out callback_answers from the front, one per call, and succeeds once they run out. The
// answer is copied before the erase, which would invalidate a reference to it.
efi_status scripted_callback(memory_map_record* map, exit_boot_context* context) {
    ++callback_calls;
    callback_records.push_back(map);
    EXPECT_EQ(context->boot_params_address, 0x1000u);
    const efi_status answer = callback_answers.empty() ? efi_success : callback_answers.front();
    if (!callback_answers.empty()) callback_answers.erase(callback_answers.begin());
    return answer;
}

constexpr efi_status refused = 0x80000015;  // EFI_ABORTED, from the callback

// Only efi_invalid_parameter from the first exit leads to a retry, and there is one at most. The
// callback runs before each exit attempt and can prevent it: a refusal on the second call leaves
// the exit count at 1.
TEST(ExitBootServicesWithMap, TheRetryTable) {
    struct row {
        const char* name;
        std::vector<efi_status> exit_answers;  // injected in order; 0: the fake decides
        std::vector<efi_status> callback_answers;
        bool retry_map_fails;
        efi_status result;
        int callbacks;
        int exits;
    };
    const row rows[] = {
        {"success at once", {}, {}, false, efi_success, 1, 1},
        {"callback refuses", {}, {refused}, false, refused, 1, 0},
        {"other failure, no retry", {efi_unsupported}, {}, false, efi_unsupported, 1, 1},
        {"stale key, retry succeeds", {efi_invalid_parameter}, {}, false, efi_success, 2, 2},
        {"stale key, retry map fails", {efi_invalid_parameter}, {}, true, efi_device_error, 1, 1},
        {"stale key, second callback refuses", {efi_invalid_parameter}, {efi_success, refused}, false, refused, 2, 1},
        {"stale twice, no third attempt", {efi_invalid_parameter, efi_invalid_parameter}, {}, false,
         efi_invalid_parameter, 2, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_uefi::firmware fw;
        fw.map_script = separate_descriptors(5);
        for (size_t i = 0; i < r.exit_answers.size(); ++i)
            if (r.exit_answers[i]) fw.fail_call("exit_boot_services", int(i) + 1, r.exit_answers[i]);
        // The third call is the retry's here, not the fifth, because this function is called
        // directly and no sizing copy comes before it.
        if (r.retry_map_fails) fw.fail_call("get_memory_map", 3, efi_device_error);
        callback_calls = 0;
        callback_records.clear();
        callback_answers = r.callback_answers;
        // Plain numbers will do as addresses: scripted_callback compares the first and
        // dereferences neither.
        exit_boot_context context{0x1000, 0x11c0};
        EXPECT_EQ(exit_boot_services_with_map(fw.image_handle, &context, scripted_callback), r.result);
        EXPECT_EQ(callback_calls, r.callbacks);
        EXPECT_EQ(fw.call_count("exit_boot_services"), r.exits);
        // Two calls fetch the record, and a stale first key adds one, even when that extra call
        // fails.
        EXPECT_EQ(fw.call_count("get_memory_map"), 2 + (r.exits > 0 && !r.exit_answers.empty() &&
                                                        r.exit_answers[0] == efi_invalid_parameter));
        // One record, registered, allocated once: the retry reuses it.
        EXPECT_EQ(fw.call_count("allocate_pool"), 1);
        ASSERT_NE(published_map(fw), nullptr);
        for (memory_map_record* map : callback_records) EXPECT_EQ(map, published_map(fw));
        EXPECT_EQ(fw.boot_services_exited, r.result == efi_success);
    }
}

TEST(ExitBootServicesWithMap, TheRetryRefusesAMapItCannotWalk) {
    fake_uefi::firmware fw;
    fw.map_script = separate_descriptors(5);
    fw.fail_call("exit_boot_services", 1, efi_invalid_parameter);
    // The hook runs after a filled read, so the first map still reports the normal size and only
    // the retry sees 32. That is less than the 40 bytes of a descriptor, so the retry must give up
    // before the callback or a second exit.
    fw.after_get_memory_map = [&] { fw.descriptor_size = 32; };
    callback_calls = 0;
    callback_answers.clear();
    exit_boot_context context{0x1000, 0x11c0};
    EXPECT_EQ(exit_boot_services_with_map(fw.image_handle, &context, scripted_callback), efi_load_error);
    EXPECT_EQ(callback_calls, 1);
    EXPECT_EQ(fw.call_count("exit_boot_services"), 1);
}

// ---------------------------------------------------------------------------
// fill_uefi_info

TEST(FillUefiInfo, DescribesTheRecord) {
    fake_uefi::firmware fw(0);
    auto params = fresh_params();
    // Filled with a non-zero pattern so that a field left unwritten shows up, above all the high
    // address halves, which must be written as 0.
    std::memset(&params->uefi, 0xee, sizeof params->uefi);
    // 20 bytes for the five 32-bit fields of the header, then 200 for descriptors. Only 3 * 56 =
    // 168 of those are in use, and uefi_memory_map_size must report the 168, not the capacity.
    std::vector<u8> buffer(20 + 200);
    auto* map = reinterpret_cast<memory_map_record*>(buffer.data());
    map->map_bytes = 3 * 56;
    map->descriptor_bytes = 56;
    map->descriptor_version = 2;
    map->map_key = 9;
    map->buffer_bytes = 200;
    exit_boot_context context{address_of(params.get()), address_of(&params->uefi)};
    EXPECT_EQ(fill_uefi_info(map, &context), efi_success);
    // The expected bytes at offsets 4 and 16 are placeholders: those two hold addresses known only
    // at run time and are compared separately below. Comparing raw bytes also pins the field
    // offsets.
    const u8 expected[32] = {'E', 'L', '3', '2', 0, 0, 0, 0, 56, 0, 0, 0, 2, 0, 0, 0,
                             0,   0,   0,   0,   3 * 56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    u8 got[32];
    std::memcpy(got, &params->uefi, 32);
    const u32 table = address_of(&fw.system);
    const u32 descriptors = address_of(map->descriptors);
    EXPECT_EQ(std::memcmp(got, expected, 4), 0);
    EXPECT_EQ(std::memcmp(got + 4, &table, 4), 0);
    EXPECT_EQ(std::memcmp(got + 8, expected + 8, 8), 0);
    EXPECT_EQ(std::memcmp(got + 16, &descriptors, 4), 0);
    EXPECT_EQ(std::memcmp(got + 20, expected + 20, 12), 0);
    EXPECT_EQ(params->e801_memory_kib, 0u) << "nothing beyond uefi_info";
}

// ---------------------------------------------------------------------------
// The conversion

struct converted {
    efi_status status;
    std::vector<e820_record> entries;  // memory_map, then the extension's
    bool linked;
};

// Builds a raw firmware map, describes it in params->uefi, where the conversion looks for it, and
// collects the result. The buffers die on return, so the entries are copied out, first those of
// memory_map and then the extension's, as one sequence.
converted convert(const std::vector<efi_memory_descriptor>& descriptors, u32 stride = 48,
                  u32 extension_entries = 0, boot_params* given = nullptr) {
    std::vector<u8> map(descriptors.size() * stride + 8, 0x77);
    // Only the 40 defined bytes are copied. With a stride of 48 the remaining 8 keep the 0x77
    // filler, so code that stepped by 40 would read garbage from the second descriptor on.
    for (size_t i = 0; i < descriptors.size(); ++i) std::memcpy(&map[i * stride], &descriptors[i], 40);
    auto owned = fresh_params();
    boot_params* params = given ? given : owned.get();
    params->uefi.uefi_descriptor_size = stride;
    params->uefi.uefi_memory_map = address_of(map.data());
    // The 8 extra bytes don't make a whole descriptor, so the count must round down: 3 descriptors
    // at stride 48 give 152 bytes and still 3 steps.
    params->uefi.uefi_memory_map_size = descriptors.size() * stride + 8;  // a partial descriptor at the end
    const u32 extension_bytes = 16 + 20 * extension_entries;
    // Starts as 0x55 throughout, so the record's header must be written by the conversion and
    // can't be right by accident. The last 64 bytes are a guard, checked below for writes past the
    // end.
    std::vector<u8> extension(extension_bytes + 64, 0x55);
    setup_data* record = extension_entries ? reinterpret_cast<setup_data*>(extension.data()) : nullptr;
    converted out{convert_final_memory_map(params, record, extension_bytes), {}, false};
    for (u32 i = 0; i < params->memory_map_count; ++i) out.entries.push_back(params->memory_map[i]);
    if (params->header.setup_data_list) {
        out.linked = true;
        EXPECT_EQ(u32(params->header.setup_data_list), address_of(record));
        EXPECT_EQ(record->data_kind, 1u);
        for (u32 i = 0; i < record->data_length / 20; ++i)
            out.entries.push_back(reinterpret_cast<e820_record*>(record->data)[i]);
    }
    for (size_t i = extension_bytes; i < extension.size(); ++i)
        EXPECT_EQ(extension[i], 0x55) << "written past the extension at " << i;
    return out;
}

std::vector<std::tuple<u64, u64, u32>> rows_of(const converted& c) {
    std::vector<std::tuple<u64, u64, u32>> out;
    for (const e820_record& e : c.entries) out.emplace_back(e.range_base, e.range_length, e.range_type);
    return out;
}

// The expected values are indexed by firmware type, and all 15 known types give an entry. Larger
// types are dropped without an error, so the map simply has a hole there.
TEST(ConvertFinalMemoryMap, TheTypeTable) {
    const u32 expected[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    for (u32 type = 0; type < 15; ++type) {
        SCOPED_TRACE(type);
        // The last argument sets all its bits, and the entry must still follow from the type
        // alone.
        const converted c = convert({descriptor(type, 0x100000, 2, 0xffffffffffffffffull)});
        ASSERT_EQ(c.status, efi_success);
        EXPECT_EQ(rows_of(c), (std::vector<std::tuple<u64, u64, u32>>{{0x100000, 0x2000, expected[type]}}));
    }
    for (u32 type : {15u, 16u, 0x70000000u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(type);
        const converted c = convert({descriptor(type, 0x100000, 2)});
        EXPECT_EQ(c.status, efi_success);
        EXPECT_TRUE(c.entries.empty());
    }
}

// An entry grows only if the next descriptor starts exactly at its end and converts to the same
// type. The comparison is with the latest entry alone, with no sorting or search further back, so
// the result keeps the firmware's order.
TEST(ConvertFinalMemoryMap, MergesOnlyContiguousNeighboursOfOneType) {
    using rows = std::vector<std::tuple<u64, u64, u32>>;
    struct row {
        const char* name;
        std::vector<efi_memory_descriptor> map;
        rows expected;
    };
    // In the first row the pages add up to 1 + 2 + 1 + 4 + 8 = 16, hence 0x10000 bytes. A dropped
    // descriptor makes no entry, so it doesn't part its neighbours, whereas a reserved one does.
    // In the last row the ranges touch at 0x140000000 but differ in type, and the sums need 64
    // bits.
    const row table[] = {
        {"usable types join",
         {descriptor(1, 0x100000, 1), descriptor(2, 0x101000, 2), descriptor(3, 0x103000, 1),
          descriptor(4, 0x104000, 4), descriptor(7, 0x108000, 8)},
         {{0x100000, 0x10000, 1}}},
        {"reserved between splits",
         {descriptor(7, 0x100000, 1), descriptor(0, 0x101000, 1), descriptor(7, 0x102000, 1)},
         {{0x100000, 0x1000, 1}, {0x101000, 0x1000, 2}, {0x102000, 0x1000, 1}}},
        {"a gap of a page splits", {descriptor(7, 0x100000, 1), descriptor(7, 0x102000, 1)},
         {{0x100000, 0x1000, 1}, {0x102000, 0x1000, 1}}},
        {"only with the entry just before",
         {descriptor(7, 0x100000, 1), descriptor(9, 0x200000, 1), descriptor(7, 0x101000, 1)},
         {{0x100000, 0x1000, 1}, {0x200000, 0x1000, 3}, {0x101000, 0x1000, 1}}},
        {"a dropped descriptor keeps the previous entry",
         {descriptor(7, 0x100000, 1), descriptor(15, 0x101000, 1), descriptor(7, 0x101000, 1)},
         {{0x100000, 0x2000, 1}}},
        {"out of order does not merge", {descriptor(7, 0x101000, 1), descriptor(7, 0x100000, 1)},
         {{0x101000, 0x1000, 1}, {0x100000, 0x1000, 1}}},
        {"the other reserved kinds join each other",
         {descriptor(5, 0xfe000000, 1), descriptor(6, 0xfe001000, 1), descriptor(11, 0xfe002000, 2)},
         {{0xfe000000, 0x4000, 2}}},
        {"above 4 GiB", {descriptor(7, 0x100000000ull, 0x40000), descriptor(14, 0x140000000ull, 0x100)},
         {{0x100000000ull, 0x40000000, 1}, {0x140000000ull, 0x100000, 7}}},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.name);
        for (u32 stride : {40u, 48u}) {
            const converted c = convert(r.map, stride);
            EXPECT_EQ(c.status, efi_success);
            EXPECT_EQ(rows_of(c), r.expected);
            EXPECT_FALSE(c.linked);
        }
    }
}

TEST(ConvertFinalMemoryMap, Beyond128EntriesTheExtensionTakesTheRest) {
    // 128 entries, then a descriptor that merges into the 128th: still 128.
    auto map = separate_descriptors(128);
    map.push_back(descriptor(efi_conventional_memory, map.back().physical_start + 0x1000, 1));
    converted c = convert(map);
    EXPECT_EQ(c.status, efi_success);
    EXPECT_EQ(c.entries.size(), 128u);
    EXPECT_EQ(c.entries.back().range_length, 0x2000u);
    EXPECT_FALSE(c.linked);

    // The 129th entry with room for exactly the descriptors still to come;
    // a merge then extends the entry in the extension.
    map = separate_descriptors(130);
    // 131 descriptors that make 130 entries. When the 129th entry is due, 131 - 128 = 3
    // descriptors are left, so room for 3 is enough.
    map.push_back(descriptor(efi_conventional_memory, map.back().physical_start + 0x1000, 1));
    c = convert(map, 48, 3);
    EXPECT_EQ(c.status, efi_success);
    ASSERT_EQ(c.entries.size(), 130u);
    EXPECT_TRUE(c.linked);
    EXPECT_EQ(c.entries[129].range_length, 0x2000u);

    // One descriptor more than the extension could hold: refused, even
    // though it would have merged.
    c = convert(map, 48, 2);
    EXPECT_EQ(c.status, efi_buffer_too_small);
    EXPECT_FALSE(c.linked);
    c = convert(map, 48, 0);
    EXPECT_EQ(c.status, efi_buffer_too_small);
}

// ---------------------------------------------------------------------------
// The setup_data chain

TEST(AppendSetupData, LinksAtTheEndOfTheChain) {
    auto params = fresh_params();
    setup_data records[3];
    // Junk in the links shows that the append ends the chain itself by writing 0 to the new
    // record; callers needn't clear it.
    for (setup_data& r : records) r.next_address = 0xdeadbeefcafef00dull;
    append_setup_data(params.get(), &records[0]);
    EXPECT_EQ(params->header.setup_data_list, u64(address_of(&records[0])));
    EXPECT_EQ(records[0].next_address, 0u);
    append_setup_data(params.get(), &records[1]);
    append_setup_data(params.get(), &records[2]);
    EXPECT_EQ(params->header.setup_data_list, u64(address_of(&records[0])));
    EXPECT_EQ(records[0].next_address, u64(address_of(&records[1])));
    EXPECT_EQ(records[1].next_address, u64(address_of(&records[2])));
    EXPECT_EQ(records[2].next_address, 0u);
}

// Only the low half of a link counts, both for finding the next record and for telling the end. A
// 64-bit test would take 0x1234000000000000 for another record and follow it. The new link
// replaces the whole field, stale high half included.
TEST(AppendSetupData, FollowsTheLow32BitsOfEachLink) {
    auto params = fresh_params();
    setup_data first{}, second{};
    params->header.setup_data_list = 0xabcd000000000000ull | address_of(&first);
    first.next_address = 0x1234000000000000ull;  // low half 0: the last record
    append_setup_data(params.get(), &second);
    EXPECT_EQ(first.next_address, u64(address_of(&second)));
}

}  // namespace
