// PCI option-ROM records on the setup_data chain, and the quiescing of the
// PCI bus masters before the exit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "device_doubles.h"
#include "uefi/exit_boot.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"
#include "uefi/pci_rom.h"

namespace {

using fake_uefi::firmware;
using fake_uefi::install_pci_functions;
using fake_uefi::pci_function;
using fake_uefi::pci_handle;

// Handed back by the exit callback, so the test can tell that the exit stopped there and passed
// the status on unchanged.
constexpr efi_status efi_aborted_for_test = 0x80000015;  // EFI_ABORTED

// boot_params on a 4096-byte boundary. make_unique value-initialises it, so setup_data_list starts
// at 0 and the chain is empty until something is linked.
struct params_page {
    alignas(4096) boot_params params{};
};

// Follows the links until one is 0. A node of another kind is returned as a pci_rom_record too, so
// just its leading next_address, data_kind and data_length may be read. Links are cut to 32 bits
// before they become pointers, so the nodes have to lie below 4 GiB.
std::vector<pci_rom_record*> chain_of(const boot_params& params) {
    std::vector<pci_rom_record*> records;
    for (u64 at = params.header.setup_data_list; at; at = reinterpret_cast<setup_data*>(uptr(u32(at)))->next_address)
        records.push_back(reinterpret_cast<pci_rom_record*>(uptr(u32(at))));
    return records;
}

// ---- Option-ROM records ----

TEST(pci_option_roms, each_rom_in_memory_becomes_a_record_in_handle_order) {
    firmware fw;
    pci_function vga(0x1234, 0x1111, 0x0300, 0, 1, 0);
    vga.give_rom(0x9c00);
    pci_function bridge(0x1b36, 0x0001, 0x0604, 0, 2, 0);  // no ROM
    pci_function nic(0x8086, 0x10d3, 0x0200, 1, 1, 0);
    nic.segment = 2;
    nic.function = 3;
    nic.give_rom(0x3d000);
    install_pci_functions(fw, {&vga, &bridge, &nic});
    auto page = std::make_unique<params_page>();

    collect_pci_option_roms(&page->params);

    const auto records = chain_of(page->params);
    ASSERT_EQ(records.size(), 2u);
    struct {
        pci_function* f;
        u16 vendor, devid;
    } const expected[] = {{&vga, 0x1234, 0x1111}, {&nic, 0x8086, 0x10d3}};
    for (u32 i = 0; i < 2; ++i) {
        const pci_rom_record* r = records[i];
        const pci_function& f = *expected[i].f;
        EXPECT_EQ(r->data_kind, 3u);
        // A record is a 16-byte setup_data header, 28 bytes of fixed fields and the image.
        // data_length leaves out the header, the pool block includes it. For vga, 0x9c00 is 39936,
        // so data_length is 39964 and the block is 39980 bytes.
        EXPECT_EQ(r->data_length, f.rom.size() + 28);
        EXPECT_EQ(r->vendor, expected[i].vendor);
        EXPECT_EQ(r->devid, expected[i].devid);
        EXPECT_EQ(r->rom_size, f.rom.size());
        EXPECT_EQ(r->pci_segment, f.segment);
        EXPECT_EQ(r->pci_bus, f.bus);
        EXPECT_EQ(r->pci_device, f.device);
        EXPECT_EQ(r->pci_function, f.function);
        EXPECT_EQ(std::memcmp(r->rom_image, f.rom.data(), f.rom.size()), 0);
        const auto pool = fw.pool_in_use();
        const auto block = pool.find(const_cast<pci_rom_record*>(r));
        ASSERT_NE(block, pool.end());
        EXPECT_EQ(block->second.size, f.rom.size() + 44);
        EXPECT_EQ(block->second.pool_type, u32(efi_loader_data));
    }
    EXPECT_EQ(records[1]->next_address, 0u);
    // The pointer must be widened to 64 bits without its sign: sign extension of an address at or
    // above 2 GiB would set the high half.
    EXPECT_EQ(u32(records[0]->next_address >> 32), 0u);
    EXPECT_EQ(fw.pool_in_use().size(), 2u) << "the handle buffer is given back";
    EXPECT_EQ(fw.console_text(), "");
}

TEST(pci_option_roms, records_follow_what_the_chain_already_holds) {
    firmware fw;
    pci_function nic(0x8086, 0x10d3, 0x0200, 1, 1, 0);
    nic.give_rom(0x200);
    install_pci_functions(fw, {&nic});
    auto page = std::make_unique<params_page>();
    // Zero-initialised, so its next_address of 0 makes it the tail of a one-node chain. The
    // collector has to write its link there; replacing the head would drop this node.
    setup_data earlier{};
    earlier.data_kind = 9;
    page->params.header.setup_data_list = reinterpret_cast<uptr>(&earlier);

    collect_pci_option_roms(&page->params);

    ASSERT_NE(earlier.next_address, 0u);
    const auto* rom = reinterpret_cast<pci_rom_record*>(uptr(u32(earlier.next_address)));
    EXPECT_EQ(rom->vendor, 0x8086);
    EXPECT_EQ(rom->next_address, 0u);
}

TEST(pci_option_roms, records_come_before_the_memory_map_extension) {
    firmware fw;
    pci_function vga(0x1234, 0x1111, 0x0300, 0, 1, 0);
    vga.give_rom(0x400);
    pci_function nic(0x8086, 0x10d3, 0x0200, 1, 1, 0);
    nic.give_rom(0x200);
    install_pci_functions(fw, {&vga, &nic});
    auto page = std::make_unique<params_page>();
    collect_pci_option_roms(&page->params);

    // A final map of 130 descriptors that do not merge: two entries beyond
    // boot_params go to the extension, linked after the ROM records.
    std::vector<efi_memory_descriptor> map;
    // A descriptor covers one 0x1000-byte page and starts 0x2000 after the one before: entry 1
    // ends at 0x3000, entry 2 starts at 0x4000. The gap and the alternating types both prevent
    // merging.
    for (u32 i = 0; i < 130; ++i)
        map.push_back(fake_uefi::descriptor(i % 2 ? efi_conventional_memory : efi_reserved_memory_type,
                                            u64(i) * 0x2000, 1));
    uefi_info& info = page->params.uefi;
    info.uefi_descriptor_size = sizeof(efi_memory_descriptor);
    info.uefi_memory_map = reinterpret_cast<uptr>(map.data());
    info.uefi_memory_map_size = map.size() * sizeof(efi_memory_descriptor);
    std::vector<u8> extension(16 + 20 * 8, 0);
    ASSERT_EQ(convert_final_memory_map(&page->params, reinterpret_cast<setup_data*>(extension.data()),
                                       extension.size()),
              efi_success);

    const auto chain = chain_of(page->params);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0]->vendor, 0x1234);
    EXPECT_EQ(chain[1]->vendor, 0x8086);
    // The extension buffer itself is linked, not a copy. Past its header lie map entries, so
    // vendor has no meaning for this node.
    EXPECT_EQ(reinterpret_cast<u8*>(chain[2]), extension.data());
    EXPECT_EQ(chain[2]->data_kind, setup_data_memory_map_extension);
}

// bytes is how much image the double holds, rom_size is what the protocol claims. Keeping them
// apart lets a row claim more than 4 GiB with a buffer of 16 bytes.
struct rom_size_case {
    const char* name;
    u32 bytes;
    u64 rom_size;
    bool null_image;
    bool record;
};

class rom_size_limits : public testing::TestWithParam<rom_size_case> {};

// A refused size is skipped without a message. The check must use all 64 bits of rom_size:
// 0x100000010 cut to 32 bits is 0x10, which would pass as a ROM of 16 bytes.
TEST_P(rom_size_limits, only_one_byte_to_16_mib_in_memory_is_copied) {
    const rom_size_case& c = GetParam();
    firmware fw;
    pci_function f(0x1af4, 0x1000, 0x0200, 0, 3, 0);
    f.give_rom(c.bytes, c.rom_size);
    if (c.null_image) f.protocol.rom_image = nullptr;
    install_pci_functions(fw, {&f});
    auto page = std::make_unique<params_page>();

    collect_pci_option_roms(&page->params);

    const auto records = chain_of(page->params);
    EXPECT_EQ(fw.console_text(), "");
    if (!c.record) {
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(fw.pool_in_use().empty());
        // Size and image are judged before the vendor and device IDs are fetched, so a refused ROM
        // costs no configuration read.
        EXPECT_EQ(fw.call_count("pci_read"), 0);
        return;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->rom_size, c.rom_size);
    EXPECT_EQ(records[0]->data_length, u32(c.rom_size) + 28);
    EXPECT_EQ(fw.pool_in_use().begin()->second.size, u32(c.rom_size) + 44);
    EXPECT_EQ(records[0]->rom_image[0], 0x55);
    EXPECT_EQ(records[0]->rom_image[c.rom_size - 1], f.rom[c.rom_size - 1]);
}

INSTANTIATE_TEST_SUITE_P(
    sizes, rom_size_limits,
    testing::Values(rom_size_case{"zero", 16, 0, false, false}, rom_size_case{"one", 1, 1, false, true},
                    rom_size_case{"sixteen_mib", 0x1000000, 0x1000000, false, true},
                    rom_size_case{"sixteen_mib_and_one", 16, 0x1000001, false, false},
                    rom_size_case{"above_4_gib", 16, 0x100000010ull, false, false},
                    rom_size_case{"no_image", 16, 16, true, false}),
    [](const testing::TestParamInfo<rom_size_case>& info) { return std::string(info.param.name); });

struct rom_failure_case {
    const char* name;
    void (*arrange)(firmware&, pci_function&);
    const char* console;
};

class rom_failures : public testing::TestWithParam<rom_failure_case> {};

// Whichever step fails for the first function, the second must still get its record, and a record
// that fails part-way may not stay linked.
TEST_P(rom_failures, skip_the_function_and_go_on_with_the_next) {
    const rom_failure_case& c = GetParam();
    firmware fw;
    pci_function failing(0x1af4, 0x1000, 0x0200, 0, 3, 0);
    failing.give_rom(0x100);
    pci_function next(0x8086, 0x10d3, 0x0200, 1, 1, 0);
    next.give_rom(0x80);
    install_pci_functions(fw, {&failing, &next});
    c.arrange(fw, failing);
    auto page = std::make_unique<params_page>();

    collect_pci_option_roms(&page->params);

    const auto records = chain_of(page->params);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->vendor, 0x8086);
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(fw.pool_in_use().size(), 1u) << "the failed record and the handle buffer are given back";
}

// The second AllocatePool is the failing function's record; the first serves the handle buffer.
// Success without a buffer is handled like a refusal, message included. Offsets 0 and 2 are the
// vendor and device words. Failures of the protocol lookup and of the location are silent, those
// of the allocation and the two reads are reported.
INSTANTIATE_TEST_SUITE_P(
    reads, rom_failures,
    testing::Values(
        rom_failure_case{"no_protocol", [](firmware& fw, pci_function&) { fw.fail_call("handle_protocol", 1, efi_unsupported); },
                         ""},
        rom_failure_case{"no_pool",
                         [](firmware& fw, pci_function&) { fw.fail_call("allocate_pool", 2, efi_out_of_resources); },
                         "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
        rom_failure_case{"pool_without_a_buffer",
                         [](firmware& fw, pci_function&) { fw.fail_call("allocate_pool", 2, efi_success); },
                         "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
        rom_failure_case{"vendor", [](firmware&, pci_function& f) { f.failing_reads.insert(0); },
                         "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        rom_failure_case{"device", [](firmware&, pci_function& f) { f.failing_reads.insert(2); },
                         "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        rom_failure_case{"location", [](firmware&, pci_function& f) { f.fail_location = true; }, ""}),
    [](const testing::TestParamInfo<rom_failure_case>& info) { return std::string(info.param.name); });

TEST(pci_option_roms, a_handle_without_an_interface_is_skipped) {
    firmware fw;
    pci_function next(0x8086, 0x10d3, 0x0200, 1, 1, 0);
    next.give_rom(0x80);
    fw.install_protocol(pci_handle(0), pci_io_protocol_guid, nullptr);
    fw.install_protocol(pci_handle(1), pci_io_protocol_guid, &next);
    auto page = std::make_unique<params_page>();
    collect_pci_option_roms(&page->params);
    EXPECT_EQ(chain_of(page->params).size(), 1u);
}

// Finding no PCI handles is an ordinary result for ROM collection, whereas quiescing prints an
// error for it.
TEST(pci_option_roms, no_pci_handles_no_record_no_message) {
    firmware fw;
    auto page = std::make_unique<params_page>();
    collect_pci_option_roms(&page->params);
    EXPECT_EQ(page->params.header.setup_data_list, 0u);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.pool_in_use().empty());
}

TEST(pci_option_roms, a_handle_list_reported_without_a_buffer_is_empty) {
    firmware fw;
    // Success with a count of 3 and no buffer: a loop that went by the count would index a null
    // pointer. Collection and quiescing both run against this double, and neither may ask for a
    // protocol or print.
    fw.boot.locate_handle_buffer = [](u32, const efi_guid*, void*, u32* count, efi_handle** buffer) efiapi {
        *count = 3;
        *buffer = nullptr;
        return efi_success;
    };
    auto page = std::make_unique<params_page>();
    collect_pci_option_roms(&page->params);
    quiesce_pci_bus_masters();
    EXPECT_EQ(page->params.header.setup_data_list, 0u);
    EXPECT_EQ(fw.call_count("handle_protocol"), 0);
    EXPECT_EQ(fw.console_text(), "");
}

// ---- Quiescing ----

struct bus_layout {
    // After the class word come bus, device, function and the command word, whose bit 2 is bus
    // mastering: set in 0x0007, clear in 0x0003.
    pci_function bridge_on{0x1b36, 0x0001, 0x0604, 0, 2, 0, 0x0007};
    pci_function bridge_off{0x1b36, 0x0001, 0x0604, 0, 3, 0, 0x0003};
    pci_function display{0x1234, 0x1111, 0x0300, 1, 0, 0};
    pci_function network{0x8086, 0x10d3, 0x0200, 1, 1, 0};
    pci_function root_device{0x8086, 0x2918, 0x0601, 0, 31, 0};
    pci_function root_network{0x8086, 0x100e, 0x0200, 0, 4, 0};
    // The order fixes the handles: bridge_on is pci_handle(0), display 1, network 2, root_device
    // 3, bridge_off 4 and root_network 5. The pointers lead into this object, so it must outlive
    // their use.
    std::vector<pci_function*> all() {
        return {&bridge_on, &display, &network, &root_device, &bridge_off, &root_network};
    }
};

// The first pass spares display because of its class, and the functions on bus 0 because of their
// place. That leaves network, handle 2. The second pass writes to bridge_on alone, as bridge_off
// already has bit 2 clear.
TEST(pci_quiescing, disconnects_off_bus_0_then_clears_bridges) {
    firmware fw;
    bus_layout bus;
    install_pci_functions(fw, bus.all());
    std::vector<efi_handle> disconnected;
    fw.on_disconnect_controller = [&](efi_handle c, efi_handle driver, efi_handle child) {
        EXPECT_EQ(driver, nullptr);
        EXPECT_EQ(child, nullptr);
        disconnected.push_back(c);
        return efi_success;
    };

    quiesce_pci_bus_masters();

    EXPECT_EQ(disconnected, std::vector<efi_handle>{pci_handle(2)}) << "only the network controller on bus 1";
    ASSERT_EQ(bus.bridge_on.writes.size(), 1u);
    EXPECT_EQ(bus.bridge_on.writes[0].offset, 4u);
    EXPECT_EQ(bus.bridge_on.writes[0].value, 0x0003);
    for (pci_function* f : bus.all()) {
        if (f != &bus.bridge_on) {
            EXPECT_TRUE(f->writes.empty());
        }
    }
    // The first pass is over before the second writes anything.
    const auto& calls = fw.calls;
    const auto last_disconnect = std::find(calls.rbegin(), calls.rend(), "disconnect_controller");
    const auto first_write = std::find(calls.begin(), calls.end(), "pci_write");
    ASSERT_NE(first_write, calls.end());
    // Turns the reverse iterator into a forward index: with calls {x, disconnect, write} the
    // distance to rend is 2, less 1 gives index 1, below the write at 2.
    EXPECT_LT(calls.rend() - last_disconnect - 1, first_write - calls.begin());
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.pool_in_use().empty());
}

TEST(pci_quiescing, failures_of_one_function_do_not_stop_the_passes) {
    firmware fw;
    bus_layout bus;
    bus.network.fail_location = true;        // not disconnected
    bus.display.failing_reads.insert(0x0a);  // class unknown: not disconnected
    bus.root_device.fail_location = true;
    pci_function far_network(0x8086, 0x10d3, 0x0200, 2, 0, 0);
    pci_function unreadable_bridge(0x1b36, 0x0001, 0x0604, 0, 5, 0, 0x0007);
    unreadable_bridge.failing_reads.insert(4);
    pci_function failing_bridge(0x1b36, 0x0001, 0x0604, 1, 6, 0, 0x0006);
    failing_bridge.fail_writes = true;
    pci_function last_bridge(0x1b36, 0x0001, 0x0604, 2, 7, 0, 0x0005);
    last_bridge.fail_location = true;  // location is not needed to clear a bridge
    // Handles by position: network 0, display 1, unreadable_bridge 2, far_network 3,
    // failing_bridge 4, root_device 5, last_bridge 6. Disconnecting needs a readable class and a
    // known location; clearing needs the class and the command word.
    install_pci_functions(fw, {&bus.network, &bus.display, &unreadable_bridge, &far_network, &failing_bridge,
                               &bus.root_device, &last_bridge});
    std::vector<efi_handle> disconnected;
    fw.on_disconnect_controller = [&](efi_handle c, efi_handle, efi_handle) {
        disconnected.push_back(c);
        return efi_device_error;  // not looked at
    };

    quiesce_pci_bus_masters();

    // failing_bridge sits on bus 1 and is no display controller: disconnected too.
    EXPECT_EQ(disconnected, (std::vector<efi_handle>{pci_handle(3), pci_handle(4)}));
    EXPECT_TRUE(unreadable_bridge.writes.empty());
    // The double logs a write even when it fails, so the attempt is visible: 0x0006 without bit 2
    // is 0x0002. The one message below comes from this failure; the failed read of
    // unreadable_bridge is silent.
    ASSERT_EQ(failing_bridge.writes.size(), 1u);
    EXPECT_EQ(failing_bridge.writes[0].value, 0x0002);
    ASSERT_EQ(last_bridge.writes.size(), 1u);
    EXPECT_EQ(last_bridge.writes[0].value, 0x0001);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
}

TEST(pci_quiescing, without_pci_handles_says_so) {
    firmware fw;
    quiesce_pci_bus_masters();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_EQ(fw.call_count("disconnect_controller"), 0);
}

// Classes 0x0607 and 0x0302 share their upper byte with 0x0604 and 0x0300. Comparing that byte
// alone would clear cardbus and spare display_3d; comparing the whole word disconnects both and
// writes nothing.
TEST(pci_quiescing, the_class_word_compares_whole) {
    firmware fw;
    // A bridge of another subclass and a display controller of another
    // subclass, both on bus 1.
    pci_function cardbus(0x1180, 0x0476, 0x0607, 1, 0, 0, 0x0007);
    pci_function display_3d(0x10de, 0x1234, 0x0302, 1, 1, 0);
    install_pci_functions(fw, {&cardbus, &display_3d});
    int disconnects = 0;
    fw.on_disconnect_controller = [&](efi_handle, efi_handle, efi_handle) { return ++disconnects, efi_success; };
    quiesce_pci_bus_masters();
    EXPECT_EQ(disconnects, 2);
    EXPECT_TRUE(cardbus.writes.empty());
}

}  // namespace

namespace {

// ---- Quiescing at the exit of the boot services ----

efi_status stop_before_exit(memory_map_record*, exit_boot_context*) { return efi_aborted_for_test; }

struct quiesce_option_case {
    const char* command_line;
    bool asked;
};

class quiescing_at_exit : public testing::TestWithParam<quiesce_option_case> {};

// The callback fails, so the recorded calls show what had run by then. Quiescing has to precede
// the map, because disconnecting drivers can change the memory map.
TEST_P(quiescing_at_exit, runs_before_the_final_map_only_when_asked) {
    firmware fw;
    pci_function bridge(0x1b36, 0x0001, 0x0604, 0, 2, 0, 0x0007);
    install_pci_functions(fw, {&bridge});
    const bool asked = GetParam().asked;
    // Words such as quiet and debug can change this global. It is put back straight after parsing,
    // so the exit below and later tests run at the usual log level.
    const i32 saved_level = uefi_log_level_limit;
    ASSERT_EQ(read_command_options(GetParam().command_line), 0u);
    uefi_log_level_limit = saved_level;
    exit_boot_context context{};

    EXPECT_EQ(exit_boot_services_with_map(fw.image_handle, &context, stop_before_exit), efi_aborted_for_test);

    const auto write = std::find(fw.calls.begin(), fw.calls.end(), "pci_write");
    const auto map = std::find(fw.calls.begin(), fw.calls.end(), "get_memory_map");
    ASSERT_NE(map, fw.calls.end());
    if (asked) {
        ASSERT_EQ(bridge.writes.size(), 1u);
        EXPECT_EQ(bridge.word(4), 0x0003);
        EXPECT_LT(write - fw.calls.begin(), map - fw.calls.begin());
    } else {
        EXPECT_TRUE(bridge.writes.empty());
        EXPECT_EQ(fw.call_count("locate_handle_buffer"), 0);
    }
    // The option sets a global that outlives the test; left set, it would make later exits quiesce
    // as well.
    pci_dma_quiesce_flag = 0;
}

// The option may follow another after a comma, and a later efi= that does not name it leaves it
// set. The no_ form turns it off again when it comes later in the list.
INSTANTIATE_TEST_SUITE_P(options, quiescing_at_exit,
                         testing::Values(quiesce_option_case{"efi=disable_early_pci_dma", true},
                                         quiesce_option_case{"quiet efi=debug,disable_early_pci_dma", true},
                                         quiesce_option_case{"efi=disable_early_pci_dma efi=nochunk", true},
                                         quiesce_option_case{"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
                                         quiesce_option_case{"efi=nochunk", false},
                                         quiesce_option_case{"", false}));

}  // namespace
