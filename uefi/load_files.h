// Files named by a load option ("initrd="), read from a firmware volume
// into one buffer of whole pages, back to back.
#pragma once
#include "uefi/efi_records.h"

// The Simple File System protocol: the volume's root directory.
struct efi_file_protocol;
struct efi_simple_file_system_protocol {
    u64 revision;
    efiapi efi_status (*open_volume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
    u32 pad;
};
static_assert(sizeof(efi_simple_file_system_protocol) == 16);
static_assert(field_at(efi_simple_file_system_protocol, revision, 0));
static_assert(field_at(efi_simple_file_system_protocol, open_volume, 8));
static_assert(field_at(efi_simple_file_system_protocol, pad, 12));

inline constexpr efi_guid simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The File protocol (revision 2 members included, unused here).
struct efi_file_protocol {
    u64 revision;
    efiapi efi_status (*open)(efi_file_protocol* self, efi_file_protocol** new_handle, const u16* file_name,
                              u64 open_mode, u64 attributes);
    efiapi efi_status (*close)(efi_file_protocol* self);
    void* delete_file;
    efiapi efi_status (*read)(efi_file_protocol* self, u32* buffer_size, void* buffer);
    void* write;
    void* get_position;
    void* set_position;
    efiapi efi_status (*get_info)(efi_file_protocol* self, const efi_guid* information_type, u32* buffer_size,
                                  void* buffer);
    void* set_info;
    void* flush;
    void* open_ex;
    void* read_ex;
    void* write_ex;
    void* flush_ex;
};
static_assert(sizeof(efi_file_protocol) == 64);
static_assert(field_at(efi_file_protocol, revision, 0));
static_assert(field_at(efi_file_protocol, open, 8));
static_assert(field_at(efi_file_protocol, close, 12));
static_assert(field_at(efi_file_protocol, delete_file, 16));
static_assert(field_at(efi_file_protocol, read, 20));
static_assert(field_at(efi_file_protocol, write, 24));
static_assert(field_at(efi_file_protocol, get_position, 28));
static_assert(field_at(efi_file_protocol, set_position, 32));
static_assert(field_at(efi_file_protocol, get_info, 36));
static_assert(field_at(efi_file_protocol, set_info, 40));
static_assert(field_at(efi_file_protocol, flush, 44));
static_assert(field_at(efi_file_protocol, open_ex, 48));
static_assert(field_at(efi_file_protocol, read_ex, 52));
static_assert(field_at(efi_file_protocol, write_ex, 56));
static_assert(field_at(efi_file_protocol, flush_ex, 60));

inline constexpr u64 efi_file_mode_read = 1;
inline constexpr u64 efi_file_directory = 0x10;

inline constexpr efi_guid file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct efi_time {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
    u8 pad1;
    u32 nanosecond;
    i16 time_zone;
    u8 daylight;
    u8 pad2;
};
static_assert(sizeof(efi_time) == 16);
static_assert(field_at(efi_time, year, 0));
static_assert(field_at(efi_time, month, 2));
static_assert(field_at(efi_time, day, 3));
static_assert(field_at(efi_time, hour, 4));
static_assert(field_at(efi_time, minute, 5));
static_assert(field_at(efi_time, second, 6));
static_assert(field_at(efi_time, pad1, 7));
static_assert(field_at(efi_time, nanosecond, 8));
static_assert(field_at(efi_time, time_zone, 12));
static_assert(field_at(efi_time, daylight, 14));
static_assert(field_at(efi_time, pad2, 15));

// One EFI_FILE_INFO record with room for a name of 255 units and its 0.
inline constexpr u32 file_name_units = 256;
struct efi_file_info {
    u64 size;
    u64 file_size;
    u64 physical_size;
    efi_time create_time;
    efi_time last_access_time;
    efi_time modification_time;
    u64 attribute;
    u16 file_name[file_name_units];
};
static_assert(sizeof(efi_file_info) == 0x250);
static_assert(field_at(efi_file_info, size, 0));
static_assert(field_at(efi_file_info, file_size, 8));
static_assert(field_at(efi_file_info, physical_size, 16));
static_assert(field_at(efi_file_info, create_time, 24));
static_assert(field_at(efi_file_info, last_access_time, 40));
static_assert(field_at(efi_file_info, modification_time, 56));
static_assert(field_at(efi_file_info, attribute, 72));
// The record up to its name: what every answer of GetInfo holds at least.
inline constexpr u32 file_info_fixed_bytes = 80;
static_assert(field_at(efi_file_info, file_name, file_info_fixed_bytes));

// The device-path-from-text protocol. Its services take the text alone.
struct efi_device_path_from_text_protocol {
    efiapi efi_device_path* (*convert_text_to_device_node)(const u16* text);
    efiapi efi_device_path* (*convert_text_to_device_path)(const u16* text);
};
static_assert(sizeof(efi_device_path_from_text_protocol) == 8);
static_assert(field_at(efi_device_path_from_text_protocol, convert_text_to_device_node, 0));
static_assert(field_at(efi_device_path_from_text_protocol, convert_text_to_device_path, 4));

inline constexpr efi_guid device_path_from_text_protocol_guid = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

// Found on the first file that needs it and kept for every later one.
extern efi_device_path_from_text_protocol* path_from_text_ref;

// Loads every file named after option_text (UTF-16, option_bytes long) in
// the image's load options into one page buffer below soft_limit (else
// below hard_limit). EFI_SUCCESS with the buffer and its total, EFI_NOT_READY
// with 0 and 0 when nothing was loaded, otherwise the failure's status with
// the buffer released and nothing stored. A failure of a named file's own
// Open, GetInfo or Read also sets *file_failed, when given: whatever its
// status, the file was there to load.
efi_status load_files_from_option(efi_loaded_image_protocol* loaded_image, const u16* option_text, i32 option_bytes,
                                  u32 soft_limit, u32 hard_limit, u32* base_out, u32* size_out,
                                  bool* file_failed = nullptr);
