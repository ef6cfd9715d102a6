// The VESA BIOS Extension's controller and mode information blocks.
#pragma once
#include "types.h"

// The controller and mode information blocks, as VBE lays them out.
struct [[gnu::packed]] vbe_controller_block {
    // Packing matters in this block: oem_string starts at offset 6, and normal alignment would
    // move it and all later fields.
    char signature[4];       // "VESA"
    u16 version;
    u32 oem_string;
    u32 capabilities;        // bit 0: DAC width switchable to 8 bits
    // Offset and segment form a real-mode far pointer to 16-bit mode numbers ending in 0xFFFF. The
    // list need not lie in the setup segment, so vbe_list_modes reads it with far_read16.
    u16 mode_list_offset;    // VideoModePtr
    u16 mode_list_segment;
    u16 total_memory;        // 64 KiB units
    u8 reserved[236];
};
static_assert(sizeof(vbe_controller_block) == 256);
static_assert(field_at(vbe_controller_block, capabilities, 0x0a));
static_assert(field_at(vbe_controller_block, mode_list_offset, 0x0e));
static_assert(field_at(vbe_controller_block, total_memory, 0x12));

// Describes one mode, the last one queried, because each query clears and refills the same block.
struct [[gnu::packed]] vbe_mode_block {
    u16 mode_attributes;
    u8 window_a_attributes;
    u8 window_b_attributes;
    u16 window_granularity;
    u16 window_size;
    u16 window_a_segment;
    u16 window_b_segment;
    u32 window_function;
    u16 bytes_per_scan_line;
    // Characters in text modes and pixels in graphics modes; the same holds for y_resolution.
    u16 x_resolution;
    u16 y_resolution;
    u8 char_width;
    u8 char_height;
    u8 number_of_planes;
    u8 bits_per_pixel;
    u8 number_of_banks;
    // The driver lists graphics modes of model 4 (packed pixel) and 6 (direct colour) only.
    u8 memory_model;
    u8 bank_size;
    u8 number_of_image_pages;
    u8 reserved_1;
    u8 red_mask_size;
    u8 red_field_position;
    u8 green_mask_size;
    u8 green_field_position;
    u8 blue_mask_size;
    u8 blue_field_position;
    u8 rsvd_mask_size;
    u8 rsvd_field_position;
    u8 direct_color_mode_info;
    // Physical address of the linear frame buffer, copied to fb_base when a graphics mode is set.
    u32 phys_base_ptr;
    u8 reserved_2[212];
};
static_assert(sizeof(vbe_mode_block) == 256);
static_assert(field_at(vbe_mode_block, bytes_per_scan_line, 0x10));
static_assert(field_at(vbe_mode_block, x_resolution, 0x12));
static_assert(field_at(vbe_mode_block, number_of_planes, 0x18));
static_assert(field_at(vbe_mode_block, bits_per_pixel, 0x19));
static_assert(field_at(vbe_mode_block, memory_model, 0x1b));
static_assert(field_at(vbe_mode_block, number_of_image_pages, 0x1d));
static_assert(field_at(vbe_mode_block, red_mask_size, 0x1f));
static_assert(field_at(vbe_mode_block, rsvd_field_position, 0x26));
static_assert(field_at(vbe_mode_block, phys_base_ptr, 0x28));

extern "C" {
extern vbe_controller_block vbe_controller_info;
extern vbe_mode_block vbe_mode_info;
}
