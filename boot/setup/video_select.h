// Video mode selection of the setup program: the display-driver table, the
// mode menu, the keyboard and clock helpers, and the VGA, VESA and BIOS
// drivers that list and set the modes.
#pragma once
#include "types.h"

// One selectable display mode.
struct mode_entry {
    u16 mode_id;   // 0x0F00-0x0F07 VGA, 0x0100-0x017F BIOS, 0x0200-0x03FF VESA
    u16 columns;   // text columns, or pixels across
    u16 rows;      // text rows, or pixels down
    u16 depth;     // bits per pixel; 0 for text
};
static_assert(sizeof(mode_entry) == 8);
static_assert(field_at(mode_entry, columns, 2));
static_assert(field_at(mode_entry, rows, 4));
static_assert(field_at(mode_entry, depth, 6));

// One display driver: a probe that lists its modes and a mode switch.
struct display_driver {
    const char* driver_name;
    i32 (*apply_mode)(const mode_entry* mode);
    i32 (*find_modes)();
    const mode_entry* mode_list;
    i32 mode_count;
    u32 scan_only;      // 0: probed at the start; 1: probed on "scan"
    u16 extra_first;    // ids [extra_first, extra_first + extra_count) go
    u16 extra_count;    // to this driver even when it lists none of them
};

enum display_driver_index : u32 { driver_vga, driver_vesa, driver_bios, display_driver_count };

// The text screen as selection found it.
struct text_screen_copy {
    i32 saved_columns;
    i32 saved_rows;
    i32 saved_cursor_column;
    i32 saved_cursor_row;
    u16* saved_cells;   // on the setup heap; null when not saved
};

// Mode requests (video_mode_request, or typed at the menu).
inline constexpr u16 video_request_normal = 0xffff;     // 80x25
inline constexpr u16 video_request_extended = 0xfffe;   // 80x50 / 80x43
inline constexpr u16 video_request_ask = 0xfffd;        // show the menu
inline constexpr u16 video_request_recalc = 0x8000;     // recompute the display end
inline constexpr u16 vga_mode_80x25 = 0x0f00;
inline constexpr u16 vga_mode_8x8 = 0x0f01;
inline constexpr u16 vga_mode_80x43 = 0x0f02;
inline constexpr u16 vga_mode_80x28 = 0x0f03;
inline constexpr u16 video_mode_keep = 0x0f04;
inline constexpr u16 vga_mode_80x30 = 0x0f05;
inline constexpr u16 vga_mode_80x34 = 0x0f06;
inline constexpr u16 vga_mode_80x60 = 0x0f07;
inline constexpr u16 bios_mode_base = 0x0100;
inline constexpr u16 vesa_mode_base = 0x0200;
inline constexpr u32 menu_scan_value = 0x1ccb7;   // "scan" read as digits of base 16
inline constexpr u32 clock_failure_limit = 0x10000;   // failed clock reads in a row

extern "C" {
extern display_driver display_drivers[display_driver_count];
extern text_screen_copy saved_screen;
extern i32 override_columns;
extern i32 override_rows;
extern u32 graphics_active;
extern u32 screen_needs_restore;
extern u16 text_segment;
extern u32 adapter_class;
extern u8 drivers_scanned[2];
}

// The setup heap, as video selection uses it.
i32 setup_heap_free();
void setup_heap_align();
void* setup_heap_take(u32 size);

// Keyboard and clock.
int key_available();
u8 rtc_seconds();
u8 read_key();
void drain_keys();
u8 read_key_with_timeout();

// Text state into screen_info.
void save_cursor_state();
void save_video_state();

void select_video_mode();
u8 indexed_port_read(u16 port, u8 index);
void indexed_port_write(u8 value, u16 port, u8 index);
void scan_video_drivers(u32 scan_class);
int mode_in_tables(u16 mode_id);
i32 apply_video_mode(u16 request);
u16 video_menu();

// The drivers.
i32 vga_adapter_detect();
i32 vga_switch_mode(const mode_entry* mode);
i32 vbe_list_modes();
i32 vbe_switch_mode(const mode_entry* mode);
i32 bios_mode_scan();
i32 bios_driver_set_mode(const mode_entry* mode);
i32 bios_switch_mode(u8 mode);
u16 crtc_base_port();
void vga_load_8x8_font();
void vga_load_8x14_font();
void vga_program_480_lines();
void vga_program_display_end(u16 lines);
void after_mode_set_noop();
