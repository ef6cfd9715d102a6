// The boot-protocol header: 123 bytes at image offset 0x1f1, copied unchanged
// into boot_params at the same offset.
#pragma once
#include "types.h"

// The record begins at an odd image offset, so its fields are misaligned within the struct:
// protected_size_paras, for one, sits 3 bytes in. Without the packed attribute the compiler would
// pad it and shift the fields that follow.
struct [[gnu::packed]] boot_header {
    u8 setup_sector_count;        // 0x1f1
    u16 root_readonly;            // 0x1f2
    // Counted in 16-byte paragraphs, so a protected-mode part of 0x100000 bytes is 0x10000 here.
    u32 protected_size_paras;     // 0x1f4
    u16 legacy_ramdisk_word;      // 0x1f8
    u16 video_mode_request;       // 0x1fa
    u16 root_device_number;       // 0x1fc
    // Fills the last two bytes of the first 512-byte sector; entry_jump opens the second one.
    u16 boot_signature;           // 0x1fe
    // Room for a two-byte x86 short jump. Its displacement counts from 0x202, so 0x6a is the
    // smallest that clears the header, which ends at 0x26c.
    u8 entry_jump[2];             // 0x200
    u32 header_magic;             // 0x202
    u16 protocol_version;         // 0x206
    u32 realmode_hook;            // 0x208
    u16 legacy_load_segment;      // 0x20c
    // Relative to 0x200, not to the start of the image: a string at image offset 0x3000 is
    // recorded as 0x2e00.
    u16 version_string_offset;    // 0x20e
    u8 loader_type;               // 0x210
    u8 loading_flags;             // 0x211
    u16 setup_move_limit;         // 0x212
    u32 protected_entry;          // 0x214
    // Holds the low 32 bits only; boot_params has ramdisk_address_high for the rest, and likewise
    // for the length and the command line address.
    u32 ramdisk_address;          // 0x218
    u32 ramdisk_length;           // 0x21c
    u32 legacy_bootsect_word;     // 0x220
    u16 heap_end_offset;          // 0x224
    u8 loader_version_ext;        // 0x226
    u8 loader_type_ext;           // 0x227
    u32 command_line_address;     // 0x228
    u32 ramdisk_address_limit;    // 0x22c
    u32 image_alignment;          // 0x230
    u8 relocatable_flag;          // 0x234
    // A power of two given as its exponent: 21 stands for 2 MiB, while image_alignment holds its
    // figure in bytes.
    u8 alignment_shift_min;       // 0x235
    u16 extended_load_flags;      // 0x236
    u32 command_line_limit;       // 0x238
    u32 platform_kind;            // 0x23c
    u64 platform_data;            // 0x240
    // Counted from the start of the protected-mode part, not from the start of the image.
    u32 payload_start;            // 0x248
    u32 payload_size;             // 0x24c
    u64 setup_data_list;          // 0x250
    u64 preferred_load_address;   // 0x258
    u32 init_memory_size;         // 0x260
    u32 efi_handover_offset;      // 0x264
    u32 image_info_offset;        // 0x268
};

// Offsets below are image (and boot_params) offsets: the record starts at 0x1f1.
inline constexpr u32 boot_header_offset = 0x1f1;
// Turns an image offset into a struct offset, so the checks can use the same numbers as the field
// comments: header_magic at 0x202 becomes 0x202 - 0x1f1 = 17.
#define header_field_at(field, offset) field_at(boot_header, field, (offset) - boot_header_offset)
// 0x1f1 + 123 = 0x26c, which is where reserved_26c starts in boot_params. A field added here would
// push everything after the header in that block.
static_assert(sizeof(boot_header) == 123);
static_assert(header_field_at(setup_sector_count, 0x1f1));
static_assert(header_field_at(root_readonly, 0x1f2));
static_assert(header_field_at(protected_size_paras, 0x1f4));
static_assert(header_field_at(legacy_ramdisk_word, 0x1f8));
static_assert(header_field_at(video_mode_request, 0x1fa));
static_assert(header_field_at(root_device_number, 0x1fc));
static_assert(header_field_at(boot_signature, 0x1fe));
static_assert(header_field_at(entry_jump, 0x200));
static_assert(header_field_at(header_magic, 0x202));
static_assert(header_field_at(protocol_version, 0x206));
static_assert(header_field_at(realmode_hook, 0x208));
static_assert(header_field_at(legacy_load_segment, 0x20c));
static_assert(header_field_at(version_string_offset, 0x20e));
static_assert(header_field_at(loader_type, 0x210));
static_assert(header_field_at(loading_flags, 0x211));
static_assert(header_field_at(setup_move_limit, 0x212));
static_assert(header_field_at(protected_entry, 0x214));
static_assert(header_field_at(ramdisk_address, 0x218));
static_assert(header_field_at(ramdisk_length, 0x21c));
static_assert(header_field_at(legacy_bootsect_word, 0x220));
static_assert(header_field_at(heap_end_offset, 0x224));
static_assert(header_field_at(loader_version_ext, 0x226));
static_assert(header_field_at(loader_type_ext, 0x227));
static_assert(header_field_at(command_line_address, 0x228));
static_assert(header_field_at(ramdisk_address_limit, 0x22c));
static_assert(header_field_at(image_alignment, 0x230));
static_assert(header_field_at(relocatable_flag, 0x234));
static_assert(header_field_at(alignment_shift_min, 0x235));
static_assert(header_field_at(extended_load_flags, 0x236));
static_assert(header_field_at(command_line_limit, 0x238));
static_assert(header_field_at(platform_kind, 0x23c));
static_assert(header_field_at(platform_data, 0x240));
static_assert(header_field_at(payload_start, 0x248));
static_assert(header_field_at(payload_size, 0x24c));
static_assert(header_field_at(setup_data_list, 0x250));
static_assert(header_field_at(preferred_load_address, 0x258));
static_assert(header_field_at(init_memory_size, 0x260));
static_assert(header_field_at(efi_handover_offset, 0x264));
static_assert(header_field_at(image_info_offset, 0x268));
#undef header_field_at

// Stored little-endian, the bytes in the image are 48 64 72 53, which read as the text in order.
inline constexpr u32 boot_header_magic = 0x53726448;       // "HdrS"
// The high byte is the major number and the low byte the minor: 2.15.
inline constexpr u16 boot_protocol_version = 0x020f;
// The loading_flag values are bits of the one-byte loading_flags field and are combined with OR,
// so setting one must keep the others.
inline constexpr u8 loading_flag_loaded_high = 0x01;
inline constexpr u8 loading_flag_bit1 = 0x02;
// Tells the setup code that heap_end_offset has been filled in.
inline constexpr u8 loading_flag_heap_valid = 0x80;
// Belongs to the 16-bit extended_load_flags. It has the same value as loading_flag_heap_valid but
// is a bit of a different field.
inline constexpr u16 extended_flag_mem_encrypt = 0x80;

// Old command-line protocol cells of the setup segment, outside the header.
inline constexpr u32 legacy_cmdline_magic_offset = 0x20;
// Follows directly on the two-byte magic at 0x20. The offset stored here means something only when
// that magic is present.
inline constexpr u32 legacy_cmdline_offset_offset = 0x22;
inline constexpr u16 legacy_cmdline_magic_value = 0xA33F;
