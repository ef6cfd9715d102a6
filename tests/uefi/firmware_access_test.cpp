// Pool release through a slot and the end of the image through Exit.
#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "uefi/firmware_access.h"

namespace {

TEST(FirmwareAccess, FreePoolSlotFreesOnceAndKeepsThePointer) {
    fake_uefi::firmware fw;
    void* buffer = nullptr;
    free_pool_slot(&buffer);
    EXPECT_EQ(fw.call_count("free_pool"), 0);

    ASSERT_EQ(fw.boot.allocate_pool(efi_loader_data, 64, &buffer), efi_success);
    char* typed = static_cast<char*>(buffer);
    free_pool_slot(&typed);
    EXPECT_EQ(fw.call_count("free_pool"), 1);
    EXPECT_EQ(typed, buffer);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

TEST(FirmwareAccess, ExitPassesNoExitData) {
    fake_uefi::firmware fw;
    for (efi_status status : {efi_success, efi_load_error, efi_out_of_resources}) {
        try {
            firmware_exit(fw.image_handle, status);
        } catch (const fake_uefi::firmware_exited& e) {
            EXPECT_EQ(e.status, status);
        }
        ASSERT_FALSE(fw.exits.empty());
        EXPECT_EQ(fw.exits.back().image, fw.image_handle);
        EXPECT_EQ(fw.exits.back().status, status);
        EXPECT_EQ(fw.exits.back().data_size, 0u);
        EXPECT_EQ(fw.exits.back().data, nullptr);
    }
    EXPECT_EQ(fw.exits.size(), 3u);
}

}  // namespace
