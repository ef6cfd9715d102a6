// image_info: the 16-byte record that tools and boot loaders find through
// boot_header image_info_offset. No code of the image reads it.
#pragma once
#include "types.h"

struct [[gnu::packed]] image_info {
    u8 image_info_magic[4];      // "KrNo"
    u32 image_info_size;         // bytes of the fixed record
    u32 image_info_total_size;   // bytes of the record with appended data
    u32 image_info_extra_word;
};
static_assert(sizeof(image_info) == 16);
static_assert(field_at(image_info, image_info_size, 4));
static_assert(field_at(image_info, image_info_total_size, 8));
static_assert(field_at(image_info, image_info_extra_word, 12));

inline constexpr u32 image_info_extra_value = 0x8000000A;
