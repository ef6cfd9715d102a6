// The PE entry hands control back to the firmware through Exit.
#include <gtest/gtest.h>

#include "uefi/pe_entry.h"

namespace {
struct exit_call {
    int calls = 0;
    void* image_handle = nullptr;
    efi_status status = 0;
    u32 data_size = 0xffffffff;
    u16* data = reinterpret_cast<u16*>(1);
} last_exit;

efi_status record_exit(void* image_handle, efi_status status, u32 data_size, u16* data) {
    last_exit = {last_exit.calls + 1, image_handle, status, data_size, data};
    return 0x8000000e;   // what a firmware would return for an image it cannot end
}

TEST(EntryPeEntry, EndsThroughExitWithUnsupported) {
    efi_boot_services services{};
    services.exit = record_exit;
    efi_system_table table{};
    table.boot_services = &services;
    int handle = 0;

    EXPECT_EQ(efi_pe_entry(&handle, &table), 0x8000000eu);
    EXPECT_EQ(last_exit.calls, 1);
    EXPECT_EQ(last_exit.image_handle, &handle);
    EXPECT_EQ(last_exit.status, 0x80000003u);
    EXPECT_EQ(last_exit.data_size, 0u);
    EXPECT_EQ(last_exit.data, nullptr);
}
}  // namespace
