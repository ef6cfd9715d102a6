// The kernel text made read-only and executable through the memory-attribute
// protocol, and the image-region remap that nothing calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attribute_double.h"
#include "fake_firmware.h"
#include "uefi/firmware_access.h"
#include "uefi/text_protection.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::attribute_call;
using fake_uefi::attribute_double;

struct log_level {
    i32 saved = uefi_log_level_limit;
    ~log_level() { uefi_log_level_limit = saved; }
};

TEST(ProtectKernelText, WithoutTheProtocolNothingHappens) {
    fake_uefi::firmware fw;
    EXPECT_EQ(protect_kernel_text(0x1000000, 0x50e000), efi_success);
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST(ProtectKernelText, ReadOnlyFirstThenExecutableOverEveryTouchedPage) {
    struct row {
        u32 start;
        u32 size;
        u64 low;
        u64 length;
    };
    const row rows[] = {
        {0x1000000, 0x50e000, 0x1000000, 0x50e000},
        {0x1000800, 0x1000, 0x1000000, 0x2000},
        {0x1000fff, 1, 0x1000000, 0x1000},
        {0x1200000, 0x50d001, 0x1200000, 0x50e000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.start);
        fake_uefi::firmware fw;
        attribute_double attributes;
        memory_attribute_ref = &attributes.protocol;
        EXPECT_EQ(protect_kernel_text(r.start, r.size), efi_success);
        EXPECT_EQ(attributes.calls, (std::vector<attribute_call>{{"set", r.low, r.length, 0x20000},
                                                                 {"clear", r.low, r.length, 0x4000}}));
        EXPECT_EQ(fw.console_text(), "");
    }
}

TEST(ProtectKernelText, ARefusalIsReportedAndReturned) {
    struct row {
        const char* name;
        efi_status set_answer;
        efi_status clear_answer;
        efi_status result;
        std::vector<std::string> services;
        const char* message;
    };
    const row rows[] = {
        {"read-only refused", efi_unsupported, efi_success, efi_unsupported, {"set"},
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
        {"executable refused", efi_success, efi_access_denied, efi_access_denied, {"set", "clear"},
         "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"},
    };
    for (const row& r : rows) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (quiet ? " quiet" : ""));
            log_level keep;
            if (quiet) uefi_log_level_limit = 4;
            fake_uefi::firmware fw;
            attribute_double attributes;
            attributes.set_answer = r.set_answer;
            attributes.clear_answer = r.clear_answer;
            memory_attribute_ref = &attributes.protocol;
            EXPECT_EQ(protect_kernel_text(0x1000000, 0x50e000), r.result);
            std::vector<std::string> services;
            for (const attribute_call& c : attributes.calls) services.push_back(c.service);
            EXPECT_EQ(services, r.services);
            EXPECT_EQ(fw.console_text(), quiet ? "" : r.message);
        }
    }
}

// ---------------------------------------------------------------------------
// remap_image_region

TEST(RemapImageRegion, WithoutTheProtocolNothingHappens) {
    fake_uefi::firmware fw;
    attribute_double attributes;
    memory_attribute_ref = &attributes.protocol;  // it looks the protocol up itself
    remap_image_region(0x1000000, 0x10000, 0x4000);
    EXPECT_EQ(fw.calls, std::vector<std::string>{"locate_protocol"});
    EXPECT_TRUE(attributes.calls.empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST(RemapImageRegion, TheStepsAndTheirWarnings) {
    struct row {
        const char* name;
        u64 held;
        efi_status get_answer;
        int failing_set;  // 0: none
        efi_status clear_answer;
        std::vector<attribute_call> calls;
        const char* message;
    };
    const u64 base = 0x1000000;
    const row rows[] = {
        {"executable data: code made read-only and executable", 0x4000, efi_success, 0, efi_success,
         {{"get", base, 0x10000, 0}, {"set", base, 0x4000, 0x20000}, {"clear", base, 0x4000, 0x4000}}, ""},
        {"data made non-executable", 0, efi_success, 0, efi_success,
         {{"get", base, 0x10000, 0}, {"set", base, 0x4000, 0x20000}, {"set", base + 0x4000, 0xc000, 0x4000}}, ""},
        {"attributes unreadable", 0, efi_not_found, 0, efi_success, {{"get", base, 0x10000, 0}},
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000e\r\n"},
        {"read-only refused", 0x4000, efi_success, 1, efi_success,
         {{"get", base, 0x10000, 0}, {"set", base, 0x4000, 0x20000}},
         "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {"executable refused", 0x4000, efi_success, 0, efi_unsupported,
         {{"get", base, 0x10000, 0}, {"set", base, 0x4000, 0x20000}, {"clear", base, 0x4000, 0x4000}},
         "EFI stub: WARNING: Failed to remap code region executable\r\n"},
        {"non-executable refused", 0, efi_success, 2, efi_success,
         {{"get", base, 0x10000, 0}, {"set", base, 0x4000, 0x20000}, {"set", base + 0x4000, 0xc000, 0x4000}},
         "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_uefi::firmware fw;
        attribute_double attributes;
        attributes.attributes_held = r.held;
        attributes.get_answer = r.get_answer;
        attributes.set_answer = r.failing_set ? efi_device_error : efi_success;
        attributes.set_answer_on = r.failing_set;
        attributes.clear_answer = r.clear_answer;
        fw.install_protocol(reinterpret_cast<efi_handle>(0x4444), memory_attribute_protocol_guid,
                            &attributes.protocol);
        remap_image_region(u32(base), 0x10000, 0x4000);
        EXPECT_EQ(attributes.calls, r.calls);
        EXPECT_EQ(fw.console_text(), r.message);
    }
}

}  // namespace
