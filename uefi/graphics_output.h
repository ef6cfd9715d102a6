// The frame buffer for the kernel: one graphics output protocol of the
// firmware is picked, its mode changed as "video=efifb:" asked, and the
// resulting frame buffer described in screen_info.
#pragma once
#include "boot_params.h"
#include "uefi/efi_records.h"

inline constexpr efi_guid graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

enum efi_graphics_pixel_format : u32 {
    pixel_red_green_blue_reserved_8bit = 0,
    pixel_blue_green_red_reserved_8bit = 1,
    pixel_bit_mask = 2,
    pixel_blt_only = 3,
};

struct efi_pixel_bitmask {
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
};
static_assert(sizeof(efi_pixel_bitmask) == 16);
static_assert(field_at(efi_pixel_bitmask, red_mask, 0));
static_assert(field_at(efi_pixel_bitmask, green_mask, 4));
static_assert(field_at(efi_pixel_bitmask, blue_mask, 8));
static_assert(field_at(efi_pixel_bitmask, reserved_mask, 12));

struct efi_graphics_output_mode_information {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    u32 pixel_format;
    efi_pixel_bitmask pixel_information;
    u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_graphics_output_mode_information) == 36);
static_assert(field_at(efi_graphics_output_mode_information, version, 0));
static_assert(field_at(efi_graphics_output_mode_information, horizontal_resolution, 4));
static_assert(field_at(efi_graphics_output_mode_information, vertical_resolution, 8));
static_assert(field_at(efi_graphics_output_mode_information, pixel_format, 12));
static_assert(field_at(efi_graphics_output_mode_information, pixel_information, 16));
static_assert(field_at(efi_graphics_output_mode_information, pixels_per_scan_line, 32));

struct efi_graphics_output_protocol_mode {
    u32 max_mode;
    u32 mode;
    efi_graphics_output_mode_information* info;
    u32 size_of_info;
    efi_physical_address frame_buffer_base;
    u32 frame_buffer_size;
    u32 pad_end;
};
static_assert(sizeof(efi_graphics_output_protocol_mode) == 32);
static_assert(field_at(efi_graphics_output_protocol_mode, max_mode, 0));
static_assert(field_at(efi_graphics_output_protocol_mode, mode, 4));
static_assert(field_at(efi_graphics_output_protocol_mode, info, 8));
static_assert(field_at(efi_graphics_output_protocol_mode, size_of_info, 12));
static_assert(field_at(efi_graphics_output_protocol_mode, frame_buffer_base, 16));
static_assert(field_at(efi_graphics_output_protocol_mode, frame_buffer_size, 24));

struct efi_graphics_output_protocol {
    efiapi efi_status (*query_mode)(efi_graphics_output_protocol* self, u32 mode_number, u32* size_of_info,
                                    efi_graphics_output_mode_information** info);
    efiapi efi_status (*set_mode)(efi_graphics_output_protocol* self, u32 mode_number);
    void* blt;
    efi_graphics_output_protocol_mode* mode;
};
static_assert(sizeof(efi_graphics_output_protocol) == 16);
static_assert(field_at(efi_graphics_output_protocol, query_mode, 0));
static_assert(field_at(efi_graphics_output_protocol, set_mode, 4));
static_assert(field_at(efi_graphics_output_protocol, blt, 8));
static_assert(field_at(efi_graphics_output_protocol, mode, 12));

// What "video=efifb:" asked for; zero (no request) until the options are read.
enum graphics_request_kind : u32 {
    graphics_request_none = 0,
    graphics_request_mode = 1,
    graphics_request_resolution = 2,
    graphics_request_largest = 3,
    graphics_request_list = 4,
};

struct graphics_request_record {
    u32 request_kind;
    u32 request_mode_or_width;
    u32 request_height;
    i32 request_pixel_format;  // -1 any, 0 "rgb", 1 "bgr"
    u8 request_depth;          // bits per pixel, 0 any
};
static_assert(sizeof(graphics_request_record) == 20);
static_assert(field_at(graphics_request_record, request_kind, 0));
static_assert(field_at(graphics_request_record, request_mode_or_width, 4));
static_assert(field_at(graphics_request_record, request_height, 8));
static_assert(field_at(graphics_request_record, request_pixel_format, 12));
static_assert(field_at(graphics_request_record, request_depth, 16));

extern graphics_request_record graphics_request;

// The best mode of an "auto" walk so far.
struct best_mode_tracker {
    u32 best_mode;
    u32 best_area;  // width x height, modulo 2^32
    u8 best_depth;
};
static_assert(sizeof(best_mode_tracker) == 12);
static_assert(field_at(best_mode_tracker, best_mode, 0));
static_assert(field_at(best_mode_tracker, best_area, 4));
static_assert(field_at(best_mode_tracker, best_depth, 8));

// Called for each mode of a walk with the mode's information record (which
// the walker releases when the predicate returns); true stops the walk.
using mode_predicate = bool (*)(const efi_graphics_output_mode_information* info, u32 mode, uptr context);

// The text after "efifb:": comma-separated items, the last recognised one wins.
void parse_video_request(const char* text);

// Picks the protocol, applies graphics_request and fills `screen`, which the
// caller has cleared. 0 when a protocol was chosen, EFI_NOT_FOUND without a
// usable one, or LocateHandleBuffer's failure.
efi_status configure_graphics_output(screen_info* screen);

u32 for_each_graphics_mode(efi_graphics_output_protocol* gop, mode_predicate predicate, uptr context);
bool mode_matches_resolution_request(const efi_graphics_output_mode_information* info, u32 mode, uptr context);
bool track_largest_mode(const efi_graphics_output_mode_information* info, u32 mode, uptr context);
bool print_mode_line(const efi_graphics_output_mode_information* info, u32 mode, uptr context);
u8 mode_pixel_depth(i32 pixel_format, u32 red_mask, u32 green_mask, u32 blue_mask, u32 reserved_mask);
void mask_to_field(u32 mask, u8* shift, u8* width);
bool has_prefix(const char* text, const char* prefix);
efi_status await_key_or_timeout(u32 microseconds, efi_input_key* key);
