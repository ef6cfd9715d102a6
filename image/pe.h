// PE/COFF records of the image's headers (the image is at the same time a
// PE32 EFI application), written by the builder at 0x40 onwards.
#pragma once
#include "types.h"

namespace pe {

// Starts at 0x44, right after the four signature bytes. Packing rules out padding in these
// records, so their layout in memory is their layout in the image.
struct [[gnu::packed]] coff_header {
    u16 machine;
    u16 section_count;
    u32 time_stamp;
    u32 symbol_table_pointer;
    u32 symbol_count;
    // Lets a reader find the section table: 0x44 + 20 + this value, which gives 0xe8 when it is
    // 0x90.
    u16 optional_header_size;
    u16 characteristics;
};
static_assert(sizeof(coff_header) == 20);

struct [[gnu::packed]] data_directory {
    u32 address;
    u32 size;
};

// This is the PE32 form: base_of_data is present, and image_base and the stack and heap sizes are
// 32 bits wide, unlike in PE32+. The fixed fields take 96 bytes and the six directories 48,
// together 0x90.
struct [[gnu::packed]] optional_header {
    u16 magic;
    u8 major_linker_version;
    u8 minor_linker_version;
    u32 size_of_code;
    u32 size_of_initialized_data;
    u32 size_of_uninitialized_data;
    u32 address_of_entry_point;
    u32 base_of_code;
    u32 base_of_data;
    u32 image_base;
    u32 section_alignment;
    u32 file_alignment;
    u16 major_os_version;
    u16 minor_os_version;
    u16 major_image_version;
    u16 minor_image_version;
    u16 major_subsystem_version;
    u16 minor_subsystem_version;
    u32 win32_version;
    u32 size_of_image;
    u32 size_of_headers;
    u32 checksum;
    u16 subsystem;
    u16 dll_characteristics;
    u32 stack_reserve;
    u32 stack_commit;
    u32 heap_reserve;
    u32 heap_commit;
    u32 loader_flags;
    // Says how many directory entries follow. Resizing the array below also moves the section
    // table.
    u32 directory_count;
    data_directory directories[6];
};
static_assert(sizeof(optional_header) == 0x90);
static_assert(field_at(optional_header, address_of_entry_point, 16));
static_assert(field_at(optional_header, size_of_image, 56));
static_assert(field_at(optional_header, subsystem, 68));
static_assert(field_at(optional_header, directory_count, 92));

struct [[gnu::packed]] section_entry {
    // A name of exactly 8 characters has no terminating zero, so this cannot be read as a C
    // string.
    char name[8];
    u32 virtual_size;
    u32 virtual_address;
    u32 raw_size;
    u32 raw_pointer;
    u32 relocations_pointer;
    u32 line_numbers_pointer;
    u16 relocation_count;
    u16 line_number_count;
    u32 characteristics;
};
static_assert(sizeof(section_entry) == 40);

inline constexpr u32 dos_header_size = 0x40;
inline constexpr u32 signature_offset = 0x40;   // "PE\0\0"
inline constexpr u32 coff_offset = 0x44;
inline constexpr u32 optional_offset = 0x58;
inline constexpr u32 section_table_offset = 0xe8;
inline constexpr u32 section_table_end = 0x160;
// Each record has to end where the next begins: 0x44 + 20 = 0x58, 0x58 + 0x90 = 0xe8, and three
// 40-byte entries from 0xe8 end at 0x160.
static_assert(coff_offset + sizeof(coff_header) == optional_offset);
static_assert(optional_offset + sizeof(optional_header) == section_table_offset);
static_assert(section_table_offset + 3 * sizeof(section_entry) == section_table_end);

}  // namespace pe
