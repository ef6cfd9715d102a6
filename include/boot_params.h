// boot_params: the 4096-byte block handed to the kernel proper, with the
// records that live inside it.
#pragma once
#include "boot_header.h"
#include "types.h"

// One record serves text modes and linear framebuffers alike, and display_kind tells a reader
// which fields apply. Some fields are off their natural alignment, so the packed attribute is what
// holds the layout at 64 bytes.
struct [[gnu::packed]] screen_info {
    u8 cursor_column;          // 0x00
    u8 cursor_row;             // 0x01
    // Sixteen bits of KiB end just short of 64 MiB, so larger memory has to be described by
    // e801_memory_kib or the memory map.
    u16 extended_memory_kib;   // 0x02
    u16 video_page;            // 0x04
    u8 video_mode_number;      // 0x06
    u8 text_columns;           // 0x07
    u8 text_flags;             // 0x08
    u8 reserved_09;            // 0x09
    u16 ega_info;              // 0x0a
    u8 reserved_0c[2];         // 0x0c
    u8 text_lines;             // 0x0e
    // Takes one of the display_kind values defined below the record.
    u8 display_kind;           // 0x0f
    u16 font_height;           // 0x10
    u16 fb_width;              // 0x12
    u16 fb_height;             // 0x14
    u16 fb_bpp;                // 0x16
    // Low half of the framebuffer address, completed by fb_base_high. A framebuffer at 0x4c0000000
    // is stored as 0xc0000000 here and 4 there; reading this field alone would give a wrong
    // address.
    u32 fb_base;               // 0x18
    u32 fb_bytes;              // 0x1c
    u8 reserved_20[4];         // 0x20
    u16 fb_stride;             // 0x24
    // Each colour channel is a bit count and the position of its lowest bit. Red with width 8 and
    // shift 16 occupies mask 0x00ff0000 of a pixel.
    u8 red_width;              // 0x26
    u8 red_shift;              // 0x27
    u8 green_width;            // 0x28
    u8 green_shift;            // 0x29
    u8 blue_width;             // 0x2a
    u8 blue_shift;             // 0x2b
    u8 pad_width;              // 0x2c
    u8 pad_shift;              // 0x2d
    u16 vbe_pm_segment;        // 0x2e
    u16 vbe_pm_offset;         // 0x30
    u16 fb_page_count;         // 0x32
    u16 vbe_mode_attributes;   // 0x34
    // Lies at 0x36, which is not a multiple of 4. Natural alignment would move it to 0x38 and push
    // fb_base_high along with it.
    u32 display_flags;         // 0x36
    u32 fb_base_high;          // 0x3a
    u8 reserved_3e[2];         // 0x3e
};
// Matches the first row of preserved_range_rows, {0x000, 64}, so a change in size has to be
// carried over there as well.
static_assert(sizeof(screen_info) == 64);
static_assert(field_at(screen_info, cursor_column, 0x00));
static_assert(field_at(screen_info, cursor_row, 0x01));
static_assert(field_at(screen_info, extended_memory_kib, 0x02));
static_assert(field_at(screen_info, video_page, 0x04));
static_assert(field_at(screen_info, video_mode_number, 0x06));
static_assert(field_at(screen_info, text_columns, 0x07));
static_assert(field_at(screen_info, text_flags, 0x08));
static_assert(field_at(screen_info, ega_info, 0x0a));
static_assert(field_at(screen_info, text_lines, 0x0e));
static_assert(field_at(screen_info, display_kind, 0x0f));
static_assert(field_at(screen_info, font_height, 0x10));
static_assert(field_at(screen_info, fb_width, 0x12));
static_assert(field_at(screen_info, fb_height, 0x14));
static_assert(field_at(screen_info, fb_bpp, 0x16));
static_assert(field_at(screen_info, fb_base, 0x18));
static_assert(field_at(screen_info, fb_bytes, 0x1c));
static_assert(field_at(screen_info, fb_stride, 0x24));
static_assert(field_at(screen_info, red_width, 0x26));
static_assert(field_at(screen_info, red_shift, 0x27));
static_assert(field_at(screen_info, green_width, 0x28));
static_assert(field_at(screen_info, green_shift, 0x29));
static_assert(field_at(screen_info, blue_width, 0x2a));
static_assert(field_at(screen_info, blue_shift, 0x2b));
static_assert(field_at(screen_info, pad_width, 0x2c));
static_assert(field_at(screen_info, pad_shift, 0x2d));
static_assert(field_at(screen_info, vbe_pm_segment, 0x2e));
static_assert(field_at(screen_info, vbe_pm_offset, 0x30));
static_assert(field_at(screen_info, fb_page_count, 0x32));
static_assert(field_at(screen_info, vbe_mode_attributes, 0x34));
static_assert(field_at(screen_info, display_flags, 0x36));
static_assert(field_at(screen_info, fb_base_high, 0x3a));

inline constexpr u8 display_kind_vga = 0x01;
inline constexpr u8 display_kind_vbe_lfb = 0x23;
inline constexpr u8 display_kind_uefi = 0x70;

// The offsets beside the fields count from the start of boot_params, while the checks below count
// from the start of this record: 0x1c4 - 0x1c0 = 0x04.
struct [[gnu::packed]] uefi_info {
    u8 uefi_signature[4];            // 0x1c0
    u32 uefi_system_table;           // 0x1c4
    // The step from one memory map entry to the next. UEFI firmware may use entries larger than
    // the structure a program was compiled with, so a walk must advance by this value: a map of
    // 4800 bytes with 48-byte entries holds 100.
    u32 uefi_descriptor_size;        // 0x1c8
    u32 uefi_descriptor_version;     // 0x1cc
    u32 uefi_memory_map;             // 0x1d0
    u32 uefi_memory_map_size;        // 0x1d4
    // Upper 32 bits of the system table address. The two halves are not adjacent, so they have to
    // be joined by shifting, not by reading one u64.
    u32 uefi_system_table_high;      // 0x1d8
    u32 uefi_memory_map_high;        // 0x1dc
};
static_assert(sizeof(uefi_info) == 32);
static_assert(field_at(uefi_info, uefi_system_table, 0x04));
static_assert(field_at(uefi_info, uefi_descriptor_size, 0x08));
static_assert(field_at(uefi_info, uefi_descriptor_version, 0x0c));
static_assert(field_at(uefi_info, uefi_memory_map, 0x10));
static_assert(field_at(uefi_info, uefi_memory_map_size, 0x14));
static_assert(field_at(uefi_info, uefi_system_table_high, 0x18));
static_assert(field_at(uefi_info, uefi_memory_map_high, 0x1c));

// Packed to 20 bytes; the u64 members would otherwise round it up to 24 and every record after the
// first in memory_map would be misplaced. Record n lies at 0x2d0 + 20 * n, so the second starts at
// 0x2e4 and its u64 fields are not 8-byte aligned.
struct [[gnu::packed]] e820_record {
    u64 range_base;
    u64 range_length;
    // Type 1 is usable RAM in the E820 convention; other values mark ranges that are not ordinary
    // free memory.
    u32 range_type;
};
static_assert(sizeof(e820_record) == 20);
static_assert(field_at(e820_record, range_base, 0));
static_assert(field_at(e820_record, range_length, 8));
static_assert(field_at(e820_record, range_type, 16));

// 128 records of 20 bytes take 2560 bytes, from 0x2d0 up to 0xcd0. Changing this moves the fields
// behind the map and also calls for a new size in the {0x2d0, 2560} row. The largest count still
// fits the one-byte memory_map_count.
inline constexpr u32 memory_map_capacity = 128;

// A fixed layout shared by separately built programs, so the reserved arrays are real space that
// holds later fields at their offsets. A new field has to be carved out of one of them, with that
// array shortened by the same number of bytes.
struct [[gnu::packed]] boot_params {
    screen_info screen;                      // 0x000
    u8 apm_info[20];                         // 0x040
    u8 reserved_054[4];                      // 0x054
    u8 reserved_58[8];                       // 0x058
    u32 gsic_info[4];                        // 0x060
    // Covered by no row of preserved_range_rows: the rows go from 0x060 to 0x06f and resume at
    // 0x080.
    u64 acpi_root_address;                   // 0x070
    u8 reserved_078[8];                      // 0x078
    u8 reserved_80[16];                      // 0x080
    u8 reserved_90[16];                      // 0x090
    u8 reserved_a0[16];                      // 0x0a0
    u8 reserved_b0[16];                      // 0x0b0
    // Upper 32 bits for header.ramdisk_address, so the full address is (high << 32) | low. This
    // word and the two after it lie in no preserved row, while their low halves are kept with the
    // header.
    u32 ramdisk_address_high;                // 0x0c0
    u32 ramdisk_length_high;                 // 0x0c4
    u32 command_line_address_high;           // 0x0c8
    u8 reserved_0cc[112];                    // 0x0cc
    u8 reserved_13c[4];                      // 0x13c
    u8 edid_info[128];                       // 0x140
    uefi_info uefi;                          // 0x1c0
    u32 e801_memory_kib;                     // 0x1e0
    u32 entry_stack_word;                    // 0x1e4
    // Number of valid records in memory_map, which must not exceed memory_map_capacity. The field
    // itself could hold 255, so its width does not enforce the limit.
    u8 memory_map_count;                     // 0x1e8
    u8 reserved_1e9;                         // 0x1e9
    u8 reserved_1ea;                         // 0x1ea
    u8 keyboard_flags;                       // 0x1eb
    u8 secure_boot_state;                    // 0x1ec
    u8 reserved_1ed[2];                      // 0x1ed
    // Lies two bytes before the header. A loader that copies only the header into a zeroed block
    // leaves 0 here, while one that copies the image's bytes from further down brings along
    // whatever the image holds at 0x1ef.
    u8 clear_marker;                         // 0x1ef
    u8 reserved_1f0;                         // 0x1f0
    // Sits at the same offset as in the image, so an offset such as 0x228 names the same field in
    // both.
    boot_header header;                      // 0x1f1
    u8 reserved_26c[36];                     // 0x26c
    u8 reserved_290[64];                     // 0x290
    e820_record memory_map[memory_map_capacity];  // 0x2d0
    // The tail closes without gaps: 0xcd0 + 48 = 0xd00, 0xd00 + 492 = 0xeec, and 0xeec + 276 =
    // 0x1000.
    u8 reserved_cd0[48];                     // 0xcd0
    u8 reserved_d00[492];                    // 0xd00
    u8 reserved_eec[276];                    // 0xeec
};
// Also guards the fields that have no offset check of their own, since a changed array size alters
// the total.
static_assert(sizeof(boot_params) == 4096);
static_assert(field_at(boot_params, screen, 0x000));
static_assert(field_at(boot_params, apm_info, 0x040));
static_assert(field_at(boot_params, reserved_58, 0x058));
static_assert(field_at(boot_params, gsic_info, 0x060));
static_assert(field_at(boot_params, acpi_root_address, 0x070));
static_assert(field_at(boot_params, reserved_80, 0x080));
static_assert(field_at(boot_params, reserved_90, 0x090));
static_assert(field_at(boot_params, reserved_a0, 0x0a0));
static_assert(field_at(boot_params, reserved_b0, 0x0b0));
static_assert(field_at(boot_params, ramdisk_address_high, 0x0c0));
static_assert(field_at(boot_params, ramdisk_length_high, 0x0c4));
static_assert(field_at(boot_params, command_line_address_high, 0x0c8));
static_assert(field_at(boot_params, reserved_13c, 0x13c));
static_assert(field_at(boot_params, edid_info, 0x140));
static_assert(field_at(boot_params, uefi, 0x1c0));
static_assert(field_at(boot_params, e801_memory_kib, 0x1e0));
static_assert(field_at(boot_params, entry_stack_word, 0x1e4));
static_assert(field_at(boot_params, memory_map_count, 0x1e8));
static_assert(field_at(boot_params, reserved_1e9, 0x1e9));
static_assert(field_at(boot_params, reserved_1ea, 0x1ea));
static_assert(field_at(boot_params, keyboard_flags, 0x1eb));
static_assert(field_at(boot_params, secure_boot_state, 0x1ec));
static_assert(field_at(boot_params, clear_marker, 0x1ef));
static_assert(field_at(boot_params, header, 0x1f1));
static_assert(field_at(boot_params, reserved_290, 0x290));
static_assert(field_at(boot_params, memory_map, 0x2d0));
static_assert(field_at(boot_params, reserved_d00, 0xd00));

// One range of boot_params that survives cleaning.
struct preserve_range {
    // The range runs from keep_offset up to, but not including, keep_offset + keep_size: {0x1f1,
    // 123} covers 0x1f1 to 0x26b, the whole boot header.
    u32 keep_offset;
    u32 keep_size;
};
static_assert(sizeof(preserve_range) == 8);
static_assert(field_at(preserve_range, keep_size, 4));

// Has to equal the number of rows below. Too many rows fail to compile, but too few are filled up
// with {0, 0} without an error. The rows do not overlap, and bytes outside them, such as
// keyboard_flags at 0x1eb and clear_marker at 0x1ef, are not kept.
inline constexpr u32 preserved_range_count = 20;

// The rows in the order cleaning walks them (not sorted by offset).
inline constexpr preserve_range preserved_range_rows[preserved_range_count] = {
    {0x000, 64},  {0x040, 20},  {0x058, 8},   {0x060, 16}, {0x080, 16},
    {0x090, 16},  {0x0a0, 16},  {0x0b0, 16},  {0x1c0, 32}, {0x1e0, 4},
    {0x1e4, 4},   {0x1e8, 1},   {0x1e9, 1},   {0x1ea, 1},  {0x290, 64},
    {0x1ec, 1},   {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};
