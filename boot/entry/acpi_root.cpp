// Finds the ACPI root system description pointer for the kernel proper: a
// value the boot loader stored wins, then the UEFI configuration table, then
// a scan of the legacy BIOS areas.
#include "boot/entry/acpi_root.h"

#include "runtime/machine.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace {
// Firmware records are read as the firmware laid them out: fields may sit
// at any alignment.
u32 load_u32(const u8* p) {
    u32 value;
    __builtin_memcpy(&value, p, sizeof value);
    return value;
}
u16 load_u16(const u8* p) {
    u16 value;
    __builtin_memcpy(&value, p, sizeof value);
    return value;
}
// The compiler takes a pointer made from a small constant (such as 0x40e)
// for one derived from null and would warn on every read through it: the
// empty asm hides where the pointer came from.
const u8* physical_bytes(u32 address) {
    const u8* p = static_cast<const u8*>(machine_physical(address));
    asm("" : "+r"(p));
    return p;
}

constexpr u32 signature_el64 = 0x34364c45;   // "EL64"
constexpr u32 signature_el32 = 0x32334c45;   // "EL32"

// Offsets in the firmware's system table and sizes of its table entries.
constexpr u32 table_entries_offset_64 = 0x68, configuration_table_offset_64 = 0x70;
constexpr u32 table_entries_offset_32 = 0x40, configuration_table_offset_32 = 0x44;
constexpr u32 table_entry_size_64 = 24, table_entry_size_32 = 20;
constexpr u32 entry_address_offset = sizeof(efi_guid);

constexpr u32 ebda_segment_cell = 0x40e;
constexpr u32 ebda_lowest_segment = 0x40;   // at or below: no EBDA to scan
constexpr u32 ebda_scan_size = 0x400;
constexpr u32 bios_area_start = 0xe0000;
constexpr u32 bios_area_size = 0x20000;
constexpr u32 rsdp_step = 16;
constexpr u32 rsdp_v1_size = 20, rsdp_v2_size = 36;
constexpr u32 rsdp_revision_offset = 15;
constexpr char rsdp_signature[] = "RSD PTR ";

bool sums_to_zero(const u8* p, u32 n) {
    u8 sum = 0;
    for (u32 i = 0; i < n; ++i) sum = static_cast<u8>(sum + p[i]);
    return sum == 0;
}

bool rsdp_qualifies(const u8* p) {
    if (mem_differs(p, reinterpret_cast<const u8*>(rsdp_signature), sizeof rsdp_signature - 1)) return false;
    if (!sums_to_zero(p, rsdp_v1_size)) return false;
    return p[rsdp_revision_offset] <= 1 || sums_to_zero(p, rsdp_v2_size);
}

// First qualifying candidate at 16-byte steps in [start, start + size).
u32 scan_for_rsdp(u32 start, u32 size) {
    const u8* area = physical_bytes(start);
    for (u32 offset = 0; offset < size; offset += rsdp_step) {
        if (rsdp_qualifies(area + offset)) return start + offset;
    }
    return 0;
}

u32 scan_bios_areas() {
    u32 segment = load_u16(physical_bytes(ebda_segment_cell));
    if (segment > ebda_lowest_segment) {
        if (u32 found = scan_for_rsdp(segment * 16, ebda_scan_size)) return found;
    }
    return scan_for_rsdp(bios_area_start, bios_area_size);
}
}  // namespace

int firmware_kind(const boot_params* block) {
    const uefi_info& info = block->uefi;
    if (info.uefi_system_table_high != 0 || info.uefi_memory_map_high != 0) return firmware_none;
    u32 signature = load_u32(info.uefi_signature);
    if (signature == signature_el64) return firmware_uefi64;
    if (signature == signature_el32) return firmware_uefi32;
    return firmware_none;
}

u32 firmware_system_table(const boot_params* block) { return block->uefi.uefi_system_table; }

int firmware_config_table(const boot_params* block, u32* table_address, u32* count) {
    u32 system_table = firmware_system_table(block);
    if (table_address == nullptr || count == nullptr || system_table == 0) return firmware_table_missing;
    int kind = firmware_kind(block);
    if (kind == firmware_none) return firmware_table_missing;
    const u8* table = physical_bytes(system_table);
    if (kind == firmware_uefi64) {
        *table_address = load_u32(table + configuration_table_offset_64);
        *count = load_u32(table + table_entries_offset_64);
    } else {
        *table_address = load_u32(table + configuration_table_offset_32);
        *count = load_u32(table + table_entries_offset_32);
    }
    return 0;
}

u32 firmware_vendor_table(const boot_params* block, u32 table_address, u32 count, efi_guid guid) {
    int kind = firmware_kind(block);
    if (kind == firmware_none || count == 0) return 0;
    u32 stride = kind == firmware_uefi64 ? table_entry_size_64 : table_entry_size_32;
    const u8* entry = physical_bytes(table_address);
    for (u32 i = 0; i < count; ++i, entry += stride) {
        // A 64-bit table address above 4 GiB is out of this loader's reach.
        if (kind == firmware_uefi64 && load_u32(entry + entry_address_offset + 4) != 0) return 0;
        if (!mem_differs(entry, reinterpret_cast<const u8*>(&guid), sizeof guid)) {
            return load_u32(entry + entry_address_offset);
        }
    }
    return 0;
}

u64 find_acpi_root() {
    const boot_params* block = boot_params_ref;
    if (block->acpi_root_address != 0) return block->acpi_root_address;
    if (firmware_kind(block) != firmware_none) {
        if (firmware_system_table(block) == 0) fatal_error("EFI support advertised, but unable to locate system table.");
        u32 table = 0, count = 0;
        if (firmware_config_table(block, &table, &count) != 0 || table == 0) fatal_error("EFI config table not found.");
        if (u32 found = firmware_vendor_table(block, table, count, EFI_ACPI_20_TABLE_GUID)) return found;
        if (u32 found = firmware_vendor_table(block, table, count, ACPI_TABLE_GUID)) return found;
    }
    return scan_bios_areas();
}
