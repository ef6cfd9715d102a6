// The few UEFI records the image needs so far, in their 32-bit layout:
// GUIDs, the table header, the system table and the boot-services table.
#pragma once
#include "types.h"

struct efi_guid {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};
static_assert(sizeof(efi_guid) == 16);
static_assert(field_at(efi_guid, data2, 4));
static_assert(field_at(efi_guid, data3, 6));
static_assert(field_at(efi_guid, data4, 8));

using efi_status = u32;
inline constexpr efi_status efi_unsupported = 0x80000003;

struct efi_table_header {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// Every service is called with the C calling convention of i386.
using efi_service = void*;

struct efi_boot_services {
    efi_table_header header;
    efi_service raise_tpl;
    efi_service restore_tpl;
    efi_service allocate_pages;
    efi_service free_pages;
    efi_service get_memory_map;
    efi_service allocate_pool;
    efi_service free_pool;
    efi_service create_event;
    efi_service set_timer;
    efi_service wait_for_event;
    efi_service signal_event;
    efi_service close_event;
    efi_service check_event;
    efi_service install_protocol_interface;
    efi_service reinstall_protocol_interface;
    efi_service uninstall_protocol_interface;
    efi_service handle_protocol;
    efi_service reserved;
    efi_service register_protocol_notify;
    efi_service locate_handle;
    efi_service locate_device_path;
    efi_service install_configuration_table;
    efi_service load_image;
    efi_service start_image;
    efi_status (*exit)(void* image_handle, efi_status status, u32 exit_data_size, u16* exit_data);
    efi_service unload_image;
    efi_service exit_boot_services;
};
static_assert(field_at(efi_boot_services, raise_tpl, 0x18));
static_assert(field_at(efi_boot_services, handle_protocol, 0x58));
static_assert(field_at(efi_boot_services, exit, 0x78));
static_assert(field_at(efi_boot_services, exit_boot_services, 0x80));

struct efi_system_table {
    efi_table_header header;
    u16* firmware_vendor;
    u32 firmware_revision;
    void* console_in_handle;
    void* con_in;
    void* console_out_handle;
    void* con_out;
    void* standard_error_handle;
    void* std_err;
    void* runtime_services;
    efi_boot_services* boot_services;
    u32 number_of_table_entries;
    u32 configuration_table;
};
static_assert(field_at(efi_system_table, firmware_vendor, 0x18));
static_assert(field_at(efi_system_table, runtime_services, 0x38));
static_assert(field_at(efi_system_table, boot_services, 0x3c));
static_assert(field_at(efi_system_table, number_of_table_entries, 0x40));
static_assert(field_at(efi_system_table, configuration_table, 0x44));
