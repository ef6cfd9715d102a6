// The VGA driver: the adapter class, and fixed text modes built from BIOS
// mode 3 (or 7) with a ROM font and CRT controller programming.
#include "video_bios_calls.h"
#include "video_select.h"

namespace {

constexpr mode_entry cga_mode_list[] = {{vga_mode_80x25, 80, 25, 0}};
constexpr mode_entry ega_mode_list[] = {{vga_mode_80x25, 80, 25, 0}, {vga_mode_8x8, 80, 43, 0}};
constexpr mode_entry vga_mode_list[] = {
    {vga_mode_80x25, 80, 25, 0}, {vga_mode_8x8, 80, 50, 0},   {vga_mode_80x43, 80, 43, 0},
    {vga_mode_80x28, 80, 28, 0}, {vga_mode_80x30, 80, 30, 0}, {vga_mode_80x34, 80, 34, 0},
    {vga_mode_80x60, 80, 60, 0},
};

const char* const adapter_names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
// These three arrays are indexed by adapter_class and must stay in step. The lists are fixed
// tables, so this driver takes nothing from the setup heap.
const mode_entry* const adapter_mode_lists[] = {cga_mode_list, ega_mode_list, vga_mode_list};
constexpr u8 adapter_mode_counts[] = {1, 2, 7};

// INT 10h AH=01h: the cursor on scan lines CH to CL.
void set_cursor_shape(u16 lines) {
    video_prepare(0x0100);
    video_regs.ecx = lines;
    video_execute(0x10);
}

}  // namespace

i32 vga_adapter_detect() {
    video_call(0x10, 0x1200, 0x10);
    setup_params.screen.ega_info = static_cast<u16>(video_regs.ebx);
    // The call went in with 0x10 in BL; a BIOS without EGA support leaves it unchanged, which
    // marks the adapter as class 0.
    if ((video_regs.ebx & 0xff) == 0x10) {
        adapter_class = 0;
    } else {
        // Only a VGA BIOS confirms function 0x1A by returning 0x1A in AL; otherwise the adapter is
        // an EGA.
        if ((video_call(0x10, 0x1a00, 0x10) & 0xff) == 0x1a) {
            adapter_class = 2;
            setup_params.screen.display_kind = display_kind_vga;
        } else {
            adapter_class = 1;
        }
    }
    display_driver& vga = display_drivers[driver_vga];
    vga.mode_list = adapter_mode_lists[adapter_class];
    vga.driver_name = adapter_names[adapter_class];
    return adapter_mode_counts[adapter_class];
}

void vga_load_8x8_font() {
    // Loading the font also makes the BIOS recompute the rows: 400 scan lines give 50 rows, 350
    // give 43.
    video_call(0x10, 0x1112, 0x00);
    video_call(0x10, 0x1200, 0x20);
    // Turns off cursor emulation, so the BIOS uses the scan lines set below without rescaling
    // them.
    video_call(0x10, 0x1201, 0x34);
    set_cursor_shape(0x0607);
}

void vga_load_8x14_font() {
    video_call(0x10, 0x1111, 0x00);
    video_call(0x10, 0x1201, 0x34);
    set_cursor_shape(0x0b0c);
}

u16 crtc_base_port() {
    // Bit 0 of the miscellaneous output register tells whether the CRTC answers at the colour or
    // the monochrome address.
    return (setup_port_ops.read8(0x3cc) & 1) ? 0x3d4 : 0x3b4;
}

void vga_program_480_lines() {
    static constexpr u8 registers[][2] = {
        {0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
        {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04},
    };
    u16 port = crtc_base_port();
    // Register 0x11 comes first in the table: its value has bit 7 clear, which unlocks registers
    // 0x06 and 0x07 for the writes after it.
    for (const auto& reg : registers) indexed_port_write(reg[1], port, reg[0]);
    // The register is read at 0x3CC but written at 0x3C2. The mask keeps the address select and
    // clock bits; the rest sets the sync polarity for 480 lines.
    setup_port_ops.write8((setup_port_ops.read8(0x3cc) & 0x0d) | 0xe2, 0x3c2);
}

void vga_program_display_end(u16 lines) {
    u16 port = crtc_base_port();
    // This overflow value supplies bit 8 of the display end as 1 and bit 9 as 0, so lines must be
    // 257 to 512. For 480 the last line is 0x1DF, and 0xDF goes to register 0x12.
    indexed_port_write(0x3e, port, 0x07);
    indexed_port_write(static_cast<u8>(lines - 1), port, 0x12);
}

i32 vga_switch_mode(const mode_entry* mode) {
    // Starts from a standard text mode, 7 on a monochrome display and 3 otherwise, so the steps
    // below begin from known registers.
    video_call(0x10, (video_call(0x10, 0x0f00) & 0xff) == 7 ? 0x0007 : 0x0003);
    screen_needs_restore = 1;
    override_columns = mode->columns;
    override_rows = mode->rows;

    switch (mode->mode_id) {
    case vga_mode_8x8:
        vga_load_8x8_font();
        break;
    case vga_mode_80x43:
        // Selecting 350 scan lines takes effect at the next mode set, so mode 3 is set again
        // before the font: 350 / 8 gives 43 rows.
        video_call(0x10, 0x1201, 0x30);
        video_call(0x10, 0x0003);
        vga_load_8x8_font();
        break;
    case vga_mode_80x28:
        vga_load_8x14_font();
        break;
    case vga_mode_80x30:
        vga_program_480_lines();
        vga_program_display_end(480);
        break;
    case vga_mode_80x34:
        vga_program_480_lines();
        vga_load_8x14_font();
        // Must follow the font load, which reprograms the display end itself. 34 rows of 14 lines
        // need 476.
        vga_program_display_end(476);
        break;
    case vga_mode_80x60:
        vga_program_480_lines();
        vga_load_8x8_font();
        vga_program_display_end(480);
        break;
    default:
        break;
    }
    return 0;
}

void after_mode_set_noop() {}
