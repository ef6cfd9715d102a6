// The UEFI records and service tables the image uses, in their 32-bit
// layout: UINTN and pointers are 32 bits, and every field is naturally
// aligned, so a u64 sits on 8 bytes (the i386 compiler would put it on 4:
// the explicit padding below keeps the firmware's offsets).
//
// Firmware services use the C calling convention of i386: every argument on
// the stack, left to right as listed, a 64-bit value as two words with the
// low word first. `efiapi` spells that out on every service type.
#pragma once
#include "types.h"

#define efiapi __attribute__((cdecl))

using efi_status = u32;
using efi_handle = void*;
using efi_event = void*;
using efi_physical_address = u64;

inline constexpr efi_status efi_success = 0;
inline constexpr efi_status efi_load_error = 0x80000001;
inline constexpr efi_status efi_invalid_parameter = 0x80000002;
inline constexpr efi_status efi_unsupported = 0x80000003;
inline constexpr efi_status efi_buffer_too_small = 0x80000005;
inline constexpr efi_status efi_not_ready = 0x80000006;
inline constexpr efi_status efi_device_error = 0x80000007;
inline constexpr efi_status efi_out_of_resources = 0x80000009;
inline constexpr efi_status efi_not_found = 0x8000000e;
inline constexpr efi_status efi_access_denied = 0x8000000f;
inline constexpr efi_status efi_timeout = 0x80000012;
inline constexpr efi_status efi_security_violation = 0x8000001a;

inline constexpr bool efi_error(efi_status status) { return (status & 0x80000000u) != 0; }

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

inline bool same_guid(const efi_guid& a, const efi_guid& b) {
    const u8* x = reinterpret_cast<const u8*>(&a);
    const u8* y = reinterpret_cast<const u8*>(&b);
    for (u32 i = 0; i < sizeof(efi_guid); ++i)
        if (x[i] != y[i]) return false;
    return true;
}

inline constexpr efi_guid loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid memory_attribute_protocol_guid = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

struct efi_table_header {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);
static_assert(field_at(efi_table_header, revision, 8));
static_assert(field_at(efi_table_header, crc32, 16));

inline constexpr u32 efi_system_table_signature_low = 0x20494249;   // "IBI "
inline constexpr u32 efi_system_table_signature_high = 0x54535953;  // "SYST"

// Memory types, allocation kinds and page size.
enum efi_memory_type : u32 {
    efi_reserved_memory_type = 0,
    efi_loader_code = 1,
    efi_loader_data = 2,
    efi_boot_services_code = 3,
    efi_boot_services_data = 4,
    efi_runtime_services_code = 5,
    efi_runtime_services_data = 6,
    efi_conventional_memory = 7,
    efi_unusable_memory = 8,
    efi_acpi_reclaim_memory = 9,
    efi_acpi_memory_nvs = 10,
    efi_memory_mapped_io = 11,
    efi_memory_mapped_io_port_space = 12,
    efi_pal_code = 13,
    efi_persistent_memory = 14,
};
enum efi_allocate_type : u32 {
    efi_allocate_any_pages = 0,
    efi_allocate_max_address = 1,
    efi_allocate_address = 2,
};
inline constexpr u32 efi_page_size = 4096;

// Memory attributes of a descriptor (and of the memory-attribute protocol).
inline constexpr u64 efi_memory_xp = 0x4000;
inline constexpr u64 efi_memory_ro = 0x20000;
inline constexpr u64 efi_memory_more_reliable = 0x10000;
inline constexpr u64 efi_memory_hot_pluggable = 0x100000;  // EFI_MEMORY_HOT_PLUGGABLE

struct efi_memory_descriptor {
    u32 type;
    u32 pad;
    u64 physical_start;
    u64 virtual_start;
    u64 number_of_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(field_at(efi_memory_descriptor, physical_start, 8));
static_assert(field_at(efi_memory_descriptor, virtual_start, 16));
static_assert(field_at(efi_memory_descriptor, number_of_pages, 24));
static_assert(field_at(efi_memory_descriptor, attribute, 32));

// Event kinds and timer settings (for the timed key wait).
inline constexpr u32 efi_event_timer = 0x80000000;
inline constexpr u32 efi_tpl_application = 4;
inline constexpr u32 efi_tpl_callback = 8;
enum efi_timer_delay : u32 { efi_timer_cancel = 0, efi_timer_periodic = 1, efi_timer_relative = 2 };

// Handle searches.
enum efi_locate_search_type : u32 { efi_all_handles = 0, efi_by_register_notify = 1, efi_by_protocol = 2 };

inline constexpr u32 efi_open_protocol_by_handle_protocol = 0x01;
inline constexpr u32 efi_open_protocol_get_protocol = 0x02;

// A device path node: type, subtype, length of the whole node (header
// included), then the node's data.
struct efi_device_path {
    u8 type;
    u8 subtype;
    u8 length[2];
};
static_assert(sizeof(efi_device_path) == 4);
inline constexpr u8 efi_device_path_media = 0x04;
inline constexpr u8 efi_device_path_end = 0x7f;
inline constexpr u8 efi_device_path_end_entire = 0xff;
inline constexpr u8 efi_media_file_path = 0x04;
inline constexpr u8 efi_media_vendor = 0x03;

struct efi_boot_services {
    efi_table_header header;
    efiapi efi_status (*raise_tpl)(u32 new_tpl);
    efiapi void (*restore_tpl)(u32 old_tpl);
    efiapi efi_status (*allocate_pages)(u32 allocate_type, u32 memory_type, u32 pages, efi_physical_address* memory);
    efiapi efi_status (*free_pages)(efi_physical_address memory, u32 pages);
    efiapi efi_status (*get_memory_map)(u32* map_size, void* map, u32* map_key, u32* descriptor_size,
                                        u32* descriptor_version);
    efiapi efi_status (*allocate_pool)(u32 pool_type, u32 size, void** buffer);
    efiapi efi_status (*free_pool)(void* buffer);
    efiapi efi_status (*create_event)(u32 type, u32 notify_tpl, void* notify_function, void* notify_context,
                                      efi_event* event);
    efiapi efi_status (*set_timer)(efi_event event, u32 type, u64 trigger_time);
    efiapi efi_status (*wait_for_event)(u32 event_count, efi_event* events, u32* index);
    efiapi efi_status (*signal_event)(efi_event event);
    efiapi efi_status (*close_event)(efi_event event);
    efiapi efi_status (*check_event)(efi_event event);
    void* install_protocol_interface;
    void* reinstall_protocol_interface;
    void* uninstall_protocol_interface;
    efiapi efi_status (*handle_protocol)(efi_handle handle, const efi_guid* protocol, void** interface);
    void* reserved;
    void* register_protocol_notify;
    efiapi efi_status (*locate_handle)(u32 search_type, const efi_guid* protocol, void* search_key, u32* buffer_size,
                                       efi_handle* buffer);
    efiapi efi_status (*locate_device_path)(const efi_guid* protocol, efi_device_path** device_path,
                                            efi_handle* device);
    efiapi efi_status (*install_configuration_table)(const efi_guid* guid, void* table);
    void* load_image;
    void* start_image;
    efiapi efi_status (*exit)(efi_handle image, efi_status status, u32 exit_data_size, u16* exit_data);
    void* unload_image;
    efiapi efi_status (*exit_boot_services)(efi_handle image, u32 map_key);
    void* get_next_monotonic_count;
    efiapi efi_status (*stall)(u32 microseconds);
    void* set_watchdog_timer;
    efiapi efi_status (*connect_controller)(efi_handle controller, efi_handle* driver_image,
                                            efi_device_path* remaining_path, u8 recursive);
    efiapi efi_status (*disconnect_controller)(efi_handle controller, efi_handle driver_image, efi_handle child);
    efiapi efi_status (*open_protocol)(efi_handle handle, const efi_guid* protocol, void** interface,
                                       efi_handle agent, efi_handle controller, u32 attributes);
    efiapi efi_status (*close_protocol)(efi_handle handle, const efi_guid* protocol, efi_handle agent,
                                        efi_handle controller);
    void* open_protocol_information;
    void* protocols_per_handle;
    efiapi efi_status (*locate_handle_buffer)(u32 search_type, const efi_guid* protocol, void* search_key,
                                              u32* handle_count, efi_handle** buffer);
    efiapi efi_status (*locate_protocol)(const efi_guid* protocol, void* registration, void** interface);
    void* install_multiple_protocol_interfaces;
    void* uninstall_multiple_protocol_interfaces;
    void* calculate_crc32;
    void* copy_mem;
    void* set_mem;
    void* create_event_ex;
};
static_assert(sizeof(efi_boot_services) == 0xc8);
static_assert(field_at(efi_boot_services, raise_tpl, 0x18));
static_assert(field_at(efi_boot_services, allocate_pages, 0x20));
static_assert(field_at(efi_boot_services, get_memory_map, 0x28));
static_assert(field_at(efi_boot_services, allocate_pool, 0x2c));
static_assert(field_at(efi_boot_services, free_pool, 0x30));
static_assert(field_at(efi_boot_services, create_event, 0x34));
static_assert(field_at(efi_boot_services, close_event, 0x44));
static_assert(field_at(efi_boot_services, handle_protocol, 0x58));
static_assert(field_at(efi_boot_services, locate_handle, 0x64));
static_assert(field_at(efi_boot_services, locate_device_path, 0x68));
static_assert(field_at(efi_boot_services, install_configuration_table, 0x6c));
static_assert(field_at(efi_boot_services, exit, 0x78));
static_assert(field_at(efi_boot_services, exit_boot_services, 0x80));
static_assert(field_at(efi_boot_services, stall, 0x88));
static_assert(field_at(efi_boot_services, connect_controller, 0x90));
static_assert(field_at(efi_boot_services, disconnect_controller, 0x94));
static_assert(field_at(efi_boot_services, open_protocol, 0x98));
static_assert(field_at(efi_boot_services, locate_handle_buffer, 0xa8));
static_assert(field_at(efi_boot_services, locate_protocol, 0xac));
static_assert(field_at(efi_boot_services, create_event_ex, 0xc4));

// Variable attributes.
inline constexpr u32 efi_variable_non_volatile = 0x01;
inline constexpr u32 efi_variable_bootservice_access = 0x02;
inline constexpr u32 efi_variable_runtime_access = 0x04;

inline constexpr efi_guid efi_global_variable_guid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

struct efi_runtime_services {
    efi_table_header header;
    void* get_time;
    void* set_time;
    void* get_wakeup_time;
    void* set_wakeup_time;
    void* set_virtual_address_map;
    void* convert_pointer;
    efiapi efi_status (*get_variable)(const u16* name, const efi_guid* vendor, u32* attributes, u32* data_size,
                                      void* data);
    void* get_next_variable_name;
    efiapi efi_status (*set_variable)(const u16* name, const efi_guid* vendor, u32 attributes, u32 data_size,
                                      const void* data);
    void* get_next_high_monotonic_count;
    void* reset_system;
    void* update_capsule;
    void* query_capsule_capabilities;
    void* query_variable_info;
};
static_assert(sizeof(efi_runtime_services) == 0x50);
static_assert(field_at(efi_runtime_services, get_variable, 0x30));
static_assert(field_at(efi_runtime_services, set_variable, 0x38));

struct efi_input_key {
    u16 scan_code;
    u16 unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

struct efi_simple_text_input_protocol {
    efiapi efi_status (*reset)(efi_simple_text_input_protocol* self, u8 extended_verification);
    efiapi efi_status (*read_key_stroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
    efi_event wait_for_key;
};
static_assert(sizeof(efi_simple_text_input_protocol) == 12);
static_assert(field_at(efi_simple_text_input_protocol, read_key_stroke, 4));
static_assert(field_at(efi_simple_text_input_protocol, wait_for_key, 8));

struct efi_simple_text_output_protocol {
    efiapi efi_status (*reset)(efi_simple_text_output_protocol* self, u8 extended_verification);
    efiapi efi_status (*output_string)(efi_simple_text_output_protocol* self, const u16* text);
    void* test_string;
    void* query_mode;
    void* set_mode;
    void* set_attribute;
    void* clear_screen;
    void* set_cursor_position;
    void* enable_cursor;
    void* mode;
};
static_assert(sizeof(efi_simple_text_output_protocol) == 0x28);
static_assert(field_at(efi_simple_text_output_protocol, output_string, 4));

struct efi_configuration_table {
    efi_guid vendor_guid;
    void* vendor_table;
};
static_assert(sizeof(efi_configuration_table) == 20);
static_assert(field_at(efi_configuration_table, vendor_table, 16));

struct efi_system_table {
    efi_table_header header;
    u16* firmware_vendor;
    u32 firmware_revision;
    efi_handle console_in_handle;
    efi_simple_text_input_protocol* con_in;
    efi_handle console_out_handle;
    efi_simple_text_output_protocol* con_out;
    efi_handle standard_error_handle;
    efi_simple_text_output_protocol* std_err;
    efi_runtime_services* runtime_services;
    efi_boot_services* boot_services;
    u32 number_of_table_entries;
    efi_configuration_table* configuration_table;
};
static_assert(sizeof(efi_system_table) == 0x48);
static_assert(field_at(efi_system_table, firmware_vendor, 0x18));
static_assert(field_at(efi_system_table, con_in, 0x24));
static_assert(field_at(efi_system_table, console_out_handle, 0x28));
static_assert(field_at(efi_system_table, con_out, 0x2c));
static_assert(field_at(efi_system_table, runtime_services, 0x38));
static_assert(field_at(efi_system_table, boot_services, 0x3c));
static_assert(field_at(efi_system_table, number_of_table_entries, 0x40));
static_assert(field_at(efi_system_table, configuration_table, 0x44));

struct efi_loaded_image_protocol {
    u32 revision;
    efi_handle parent_handle;
    efi_system_table* system_table;
    efi_handle device_handle;
    efi_device_path* file_path;
    void* reserved;
    u32 load_options_size;
    void* load_options;
    void* image_base;
    u32 pad;
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    void* unload;
    u32 pad_end;
};
static_assert(sizeof(efi_loaded_image_protocol) == 0x40);
static_assert(field_at(efi_loaded_image_protocol, device_handle, 0x0c));
static_assert(field_at(efi_loaded_image_protocol, file_path, 0x10));
static_assert(field_at(efi_loaded_image_protocol, load_options_size, 0x18));
static_assert(field_at(efi_loaded_image_protocol, load_options, 0x1c));
static_assert(field_at(efi_loaded_image_protocol, image_base, 0x20));
static_assert(field_at(efi_loaded_image_protocol, image_size, 0x28));
static_assert(field_at(efi_loaded_image_protocol, image_code_type, 0x30));
static_assert(field_at(efi_loaded_image_protocol, unload, 0x38));

// The memory-attribute protocol: get, set and clear attributes of a range.
struct efi_memory_attribute_protocol {
    efiapi efi_status (*get_memory_attributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                               u64 length, u64* attributes);
    efiapi efi_status (*set_memory_attributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                               u64 length, u64 attributes);
    efiapi efi_status (*clear_memory_attributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                                 u64 length, u64 attributes);
};
static_assert(sizeof(efi_memory_attribute_protocol) == 12);
