// Firmware calls that answer success without handing back the buffer or
// interface they were asked for: each routine takes that call's failure, as
// it would for a refusal, instead of writing or calling through a null
// pointer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_handoff.h"
#include "measurement_doubles.h"
#include "uefi/command_line.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware_access.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/text_protection.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::firmware;

// More descriptors than boot_params can take once the map has grown, so the
// exit sizes an extension for the rest.
std::vector<efi_memory_descriptor> map_needing_an_extension() {
    std::vector<efi_memory_descriptor> map;
    for (u32 i = 0; i < 100; ++i)
        map.push_back(fake_uefi::descriptor(efi_conventional_memory, 0x100000 + u64(i) * 0x2000, 1));
    return map;
}

struct bench {
    firmware fw;
    fake_uefi::tcg2_double tcg2;
    std::unique_ptr<boot_params> params = std::make_unique<boot_params>();
    memory_map_record* map = nullptr;

    bench() { uefi_log_level_limit = 7; }
    ~bench() { uefi_log_level_limit = 7; }
    bench(const bench&) = delete;
    bench& operator=(const bench&) = delete;
};

struct row {
    const char* what;
    const char* service;  // answers success without its pointer, on its nth call
    int nth;
    std::function<void(bench&)> arrange;
    std::function<efi_status(bench&)> run;
    efi_status status;
    std::string console;
    std::function<void(bench&)> check;
};

std::vector<row> rows() {
    return {
        {"the memory map's copy", "allocate_pool", 1, nullptr,
         [](bench& t) { return fetch_memory_map(&t.map, false); }, efi_load_error, "",
         [](bench& t) { EXPECT_EQ(t.map, nullptr); }},
        {"the memory map's copy to be published", "allocate_pool", 1, nullptr,
         [](bench& t) { return fetch_memory_map(&t.map, true); }, efi_load_error, "",
         [](bench& t) {
             EXPECT_EQ(t.map, nullptr);
             EXPECT_EQ(t.fw.call_count("install_configuration_table"), 0) << "no table, not even a null one";
         }},
        // The sizing copy of the map is the first pool buffer, the extension
        // the second: both before any ExitBootServices.
        {"the memory-map extension of the exit", "allocate_pool", 2,
         [](bench& t) { t.fw.map_script = map_needing_an_extension(); },
         [](bench& t) {
             fake_handoff::reset();
             try {
                 return exit_boot(t.fw.image_handle, t.params.get(), 0x1000000, 0);
             } catch (const fake_handoff::kernel_entered&) {
                 ADD_FAILURE() << "entered the kernel";
             } catch (const fake_handoff::processor_stopped&) {
                 ADD_FAILURE() << "stopped after ExitBootServices";
             }
             return efi_success;
         },
         efi_load_error, "",
         [](bench& t) {
             EXPECT_EQ(t.fw.call_count("exit_boot_services"), 0);
             EXPECT_EQ(t.fw.call_count("get_memory_map"), 2) << "only the sizing copy was read";
         }},
        // build_command_line fails by giving no command line.
        {"the command line", "allocate_pool", 1, nullptr,
         [](bench&) {
             efi_loaded_image_protocol image{};
             return build_command_line(&image) ? efi_success : efi_out_of_resources;
         },
         efi_out_of_resources, "", nullptr},
        {"the option parser's copy", "allocate_pool", 1, nullptr,
         [](bench&) { return read_command_options("quiet"); }, efi_load_error, "",
         [](bench&) { EXPECT_EQ(uefi_log_level_limit, 7) << "nothing was parsed"; }},
        {"the measurement's event record", "allocate_pool", 1,
         [](bench& t) { t.fw.install_protocol(fake_uefi::tcg2_handle, tcg2_protocol_guid, &t.tcg2.protocol); },
         [](bench&) { return record_tagged_measurement(0x1000, 16, load_options_event); }, efi_load_error,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x80000001\r\n",
         [](bench& t) { EXPECT_TRUE(t.tcg2.calls.empty()); }},
        // The remap reports nothing to its caller: without an interface it
        // has no protocol to ask and ends at once.
        {"the memory-attribute protocol of the remap", "locate_protocol", 1, nullptr,
         [](bench&) {
             remap_image_region(0x1000000, 0x10000, 0x8000);
             return efi_success;
         },
         efi_success, "",
         [](bench& t) { EXPECT_EQ(t.fw.calls, std::vector<std::string>{"locate_protocol"}); }},
    };
}

TEST(FirmwareAnswers, SuccessWithoutThePointerIsThatCallsFailure) {
    for (const row& r : rows()) {
        SCOPED_TRACE(r.what);
        bench t;
        if (r.arrange) r.arrange(t);
        t.fw.fail_call(r.service, r.nth, efi_success);
        EXPECT_EQ(r.run(t), r.status);
        EXPECT_EQ(t.fw.console_text(), r.console);
        EXPECT_TRUE(t.fw.pool_in_use().empty()) << "a pool buffer was left behind";
        EXPECT_TRUE(t.fw.tables.empty()) << "a configuration table was left behind";
        if (r.check) r.check(t);
    }
}

}  // namespace
