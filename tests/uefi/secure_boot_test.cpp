// query_secure_boot_state over the firmware's variables.
#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "uefi/secure_boot.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::firmware;
using fake_uefi::wide;

constexpr const char* enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";
constexpr const char* error_line = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// A variable of the row: absent, or bytes with attributes.
struct variable_value {
    bool present;
    std::vector<u8> data;
    u32 attributes;
};
const variable_value absent{false, {}, 0};
variable_value byte(u8 value, u32 attributes = efi_variable_bootservice_access | efi_variable_runtime_access) {
    return {true, {value}, attributes};
}
constexpr u32 non_volatile = efi_variable_non_volatile | efi_variable_bootservice_access |
                             efi_variable_runtime_access;

struct state_case {
    const char* name;
    variable_value secure_boot, setup_mode, mok_state;
    u8 state;
    const char* console;
};

class secure_boot_state : public testing::TestWithParam<state_case> {};

TEST_P(secure_boot_state, follows_the_variables) {
    const state_case& c = GetParam();
    firmware fw;
    if (c.secure_boot.present)
        fw.set_variable(wide("SecureBoot"), efi_global_variable_guid, c.secure_boot.attributes, c.secure_boot.data);
    if (c.setup_mode.present)
        fw.set_variable(wide("SetupMode"), efi_global_variable_guid, c.setup_mode.attributes, c.setup_mode.data);
    if (c.mok_state.present)
        fw.set_variable(wide("MokSBStateRT"), mok_vendor_guid, c.mok_state.attributes, c.mok_state.data);
    const auto before = fw.variables;

    EXPECT_EQ(query_secure_boot_state(), c.state);
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(fw.call_count("set_variable"), 0);
    EXPECT_EQ(fw.variables.size(), before.size());
}

INSTANTIATE_TEST_SUITE_P(
    variables, secure_boot_state,
    testing::Values(
        state_case{"no_secure_boot_variable", absent, byte(0), absent, 2, ""},
        state_case{"on_in_user_mode_without_mok", byte(1), byte(0), absent, 3, enabled_line},
        state_case{"setup_mode_turns_it_off", byte(1), byte(1), absent, 2, ""},
        state_case{"setup_mode_on_even_with_mok_off", byte(1), byte(1), byte(1), 2, ""},
        state_case{"secure_boot_zero", byte(0), byte(0), absent, 2, ""},
        state_case{"missing_setup_mode_counts_as_user_mode", byte(1), absent, absent, 3, enabled_line},
        state_case{"missing_setup_mode_and_mok_off", byte(1), absent, byte(1), 2, ""},
        state_case{"volatile_mok_off", byte(1), byte(0), byte(1), 2, ""},
        state_case{"non_volatile_mok_is_disregarded", byte(1), byte(0), byte(1, non_volatile), 3, enabled_line},
        state_case{"mok_two", byte(1), byte(0), byte(2), 3, enabled_line},
        state_case{"mok_zero", byte(1), byte(0), byte(0), 3, enabled_line},
        state_case{"two_byte_mok_is_unreadable", byte(1), byte(0), {true, {1, 0}, 6}, 3, enabled_line},
        state_case{"two_byte_secure_boot", {true, {1, 0}, 6}, byte(0), absent, 1, error_line},
        state_case{"secure_boot_two_means_on", byte(2), byte(0), absent, 3, enabled_line}),
    [](const testing::TestParamInfo<state_case>& info) { return std::string(info.param.name); });

TEST(secure_boot_state_reads, device_error_on_secure_boot_is_indeterminate) {
    firmware fw;
    fw.set_variable(wide("SecureBoot"), efi_global_variable_guid, 6, {1});
    fw.fail_call("get_variable", 1, efi_device_error);
    EXPECT_EQ(query_secure_boot_state(), 1);
    EXPECT_EQ(fw.console_text(), error_line);
    EXPECT_EQ(fw.call_count("get_variable"), 1);
}

TEST(secure_boot_state_reads, setup_mode_is_read_even_when_secure_boot_is_zero) {
    firmware fw;
    fw.set_variable(wide("SecureBoot"), efi_global_variable_guid, 6, {0});
    fw.set_variable(wide("MokSBStateRT"), mok_vendor_guid, 6, {1});
    EXPECT_EQ(query_secure_boot_state(), 2);
    EXPECT_EQ(fw.call_count("get_variable"), 2);
}

TEST(secure_boot_state_reads, unreadable_setup_mode_counts_as_zero) {
    firmware fw;
    fw.set_variable(wide("SecureBoot"), efi_global_variable_guid, 6, {1});
    fw.set_variable(wide("SetupMode"), efi_global_variable_guid, 6, {1});
    fw.fail_call("get_variable", 2, efi_device_error);
    EXPECT_EQ(query_secure_boot_state(), 3);
    EXPECT_EQ(fw.call_count("get_variable"), 3);
}

// GetVariable as the fake answers it, but for one name, whose answer claims
// success for two bytes where one was asked for.
const char16_t* overlong_name;
efi_status (*fake_get_variable)(const u16*, const efi_guid*, u32*, u32*, void*);
efiapi efi_status overlong_answer(const u16* name, const efi_guid* vendor, u32* attributes, u32* size, void* data) {
    if (std::u16string(reinterpret_cast<const char16_t*>(name)) != overlong_name)
        return fake_get_variable(name, vendor, attributes, size, data);
    fake_uefi::firmware::current().record("get_variable");
    static_cast<u8*>(data)[0] = 1;
    *size = 2;
    return efi_success;
}

TEST(secure_boot_state_reads, an_answer_larger_than_the_byte_asked_for_is_unreadable) {
    struct row {
        const char16_t* name;
        u8 state;
        const char* console;
    };
    // SecureBoot unreadable: indeterminate. SetupMode unreadable: user mode,
    // whatever byte came with it.
    for (const row& r : {row{u"SecureBoot", 1, error_line}, row{u"SetupMode", 3, enabled_line}}) {
        SCOPED_TRACE(fake_uefi::narrow(r.name));
        firmware fw;
        fw.set_variable(wide("SecureBoot"), efi_global_variable_guid, 6, {1});
        fw.set_variable(wide("SetupMode"), efi_global_variable_guid, 6, {0});
        overlong_name = r.name;
        fake_get_variable = fw.runtime.get_variable;
        fw.runtime.get_variable = overlong_answer;
        EXPECT_EQ(query_secure_boot_state(), r.state);
        EXPECT_EQ(fw.console_text(), r.console);
    }
}

TEST(secure_boot_state_reads, quiet_hides_the_information_line_only) {
    firmware fw;
    const i32 saved = uefi_log_level_limit;
    uefi_log_level_limit = 4;
    fw.set_variable(wide("SecureBoot"), efi_global_variable_guid, 6, {1});
    fw.set_variable(wide("SetupMode"), efi_global_variable_guid, 6, {0});
    EXPECT_EQ(query_secure_boot_state(), 3);
    EXPECT_EQ(fw.console_text(), "");
    fw.set_variable(wide("SecureBoot"), efi_global_variable_guid, 6, {1, 1});
    EXPECT_EQ(query_secure_boot_state(), 1);
    EXPECT_EQ(fw.console_text(), error_line);
    uefi_log_level_limit = saved;
}

}  // namespace
