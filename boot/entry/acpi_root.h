// The ACPI root-pointer search of the boot-protocol path and the accessors
// of boot_params uefi_info it rests on.
#pragma once
#include "boot_params.h"
#include "types.h"
#include "uefi/efi_records.h"

enum firmware_kinds : int {
    firmware_uefi64 = 0,
    firmware_uefi32 = 1,
    firmware_none = 2,   // no usable firmware information
};

inline constexpr int firmware_table_missing = -22;

constexpr efi_guid EFI_ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid ACPI_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

int firmware_kind(const boot_params* block);
u32 firmware_system_table(const boot_params* block);
// 0 with both outputs set, or firmware_table_missing.
int firmware_config_table(const boot_params* block, u32* table_address, u32* count);
// Address of the first configuration-table entry carrying guid, or 0.
u32 firmware_vendor_table(const boot_params* block, u32 table_address, u32 count, efi_guid guid);

// Physical address of the RSDP (0: none found); reads boot_params_ref.
u64 find_acpi_root();
