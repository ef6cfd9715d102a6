// The VESA driver: modes of the VESA BIOS Extension, text modes and
// graphics modes with a linear frame buffer.
#include "video_bios_calls.h"
#include "video_select.h"
#include "video_vbe.h"

extern "C" {
vbe_controller_block vbe_controller_info;
vbe_mode_block vbe_mode_info;
}

namespace {

constexpr u16 vbe_success = 0x004f;

bool vbe_text_mode(u16 attributes) {
    // Bits 0 and 2 must be set (supported by the hardware, BIOS text output works) and bit 4,
    // graphics, must be clear.
    return (attributes & 0x15) == 0x05;
}

bool vbe_graphics_mode(u16 attributes) {
    // Needs bits 0, 3, 4 and 7 together: supported, colour, graphics and linear frame buffer.
    return (attributes & 0x99) == 0x99;
}

// INT 10h AX=4F01h into a cleared vbe_mode_info; true when the BIOS answered.
bool vbe_query_mode(u16 number) {
    u8* bytes = reinterpret_cast<u8*>(&vbe_mode_info);
    // Clearing first means that fields a BIOS does not fill in read as 0 and not as the previous
    // mode's values.
    for (u32 i = 0; i < sizeof vbe_mode_info; i++) bytes[i] = 0;
    video_prepare(0x4f01);
    video_regs.ecx = number;
    video_regs.edi = setup_offset(&vbe_mode_info);
    return video_execute(0x10) == vbe_success;
}

}  // namespace

i32 vbe_list_modes() {
    display_driver& vesa = display_drivers[driver_vesa];
    // The list starts at the heap top, so the top is aligned before its address is taken. Nothing
    // else takes heap during the loop, which keeps the entries one contiguous array.
    setup_heap_align();
    vesa.mode_list = static_cast<const mode_entry*>(setup_pointer(setup_heap_top));
    i32 count = 0;

    video_prepare(0x4f00);
    video_regs.edi = setup_offset(&vbe_controller_info);
    u16 status = video_execute(0x10);
    const vbe_controller_block& info = vbe_controller_info;
    // Without a valid answer, or with VBE 1.1 or older, the driver lists no modes.
    if (status != vbe_success || info.signature[0] != 'V' ||
        info.signature[1] != 'E' || info.signature[2] != 'S' || info.signature[3] != 'A' ||
        info.version <= 0x0101)
        return 0;

    // A list without its 0xFFFF end stops at the end of its segment: a word
    // read across the segment limit would fault in real mode.
    for (u32 offset = info.mode_list_offset; offset <= 0xfffe; offset += 2) {
        u16 number = far_read16(info.mode_list_segment, offset);
        if (number == 0xffff || setup_heap_free() < static_cast<i32>(sizeof(mode_entry))) break;
        // Numbers above 0x1FF would fall outside the driver's id range, which ends at 0x3FF once
        // vesa_mode_base is added. Modes the BIOS cannot describe are passed over.
        if (number > 0x1ff || !vbe_query_mode(number)) continue;
        u16 attributes = vbe_mode_info.mode_attributes;
        u16 depth = 0;
        // Text modes keep depth 0, which the menu uses to print rows alone.
        if (!vbe_text_mode(attributes)) {
            if (!vbe_graphics_mode(attributes) ||
                (vbe_mode_info.memory_model != 4 && vbe_mode_info.memory_model != 6) ||
                vbe_mode_info.number_of_planes != 1)
                continue;
            depth = vbe_mode_info.bits_per_pixel;
        }
        mode_entry* entry = static_cast<mode_entry*>(setup_heap_take(sizeof(mode_entry)));
        *entry = {static_cast<u16>(number + vesa_mode_base), vbe_mode_info.x_resolution,
                  vbe_mode_info.y_resolution, depth};
        count++;
    }
    return count;
}

i32 vbe_switch_mode(const mode_entry* mode) {
    u16 number = mode->mode_id - vesa_mode_base;
    // Queried again because vbe_mode_info holds whichever mode was asked about last, and because
    // an unlisted id may not have been queried before.
    if (!vbe_query_mode(number)) return -1;
    const vbe_mode_block& info = vbe_mode_info;
    bool graphics;
    if (vbe_text_mode(info.mode_attributes)) graphics = false;
    else if (vbe_graphics_mode(info.mode_attributes)) graphics = true;
    else return -1;
    // Bit 14 asks for the linear frame buffer: mode 0x118 is set as 0x4118.
    if (graphics) number |= 0x4000;   // linear frame buffer

    if (video_call(0x10, 0x4f02, number) != vbe_success) return -1;
    // Changed only after the BIOS accepted the mode, so a failed switch leaves the flag and the
    // screen fields as they were.
    graphics_active = graphics;
    if (!graphics) {
        override_columns = mode->columns;
        override_rows = mode->rows;
        screen_needs_restore = 1;
        return 0;
    }

    screen_info& screen = setup_params.screen;
    screen.display_kind = display_kind_vbe_lfb;
    screen.vbe_mode_attributes = info.mode_attributes;
    screen.fb_stride = info.bytes_per_scan_line;
    screen.fb_width = info.x_resolution;
    screen.fb_height = info.y_resolution;
    screen.fb_bpp = info.bits_per_pixel;
    screen.fb_page_count = info.number_of_image_pages;
    screen.fb_base = info.phys_base_ptr;
    screen.red_width = info.red_mask_size;
    screen.red_shift = info.red_field_position;
    screen.green_width = info.green_mask_size;
    screen.green_shift = info.green_field_position;
    screen.blue_width = info.blue_mask_size;
    screen.blue_shift = info.blue_field_position;
    screen.pad_width = info.rsvd_mask_size;
    screen.pad_shift = info.rsvd_field_position;
    // Copied as the controller gives it, in units of 64 KiB despite the field's name: 16 MiB is
    // stored as 256.
    screen.fb_bytes = vbe_controller_info.total_memory;

    if (info.bits_per_pixel <= 8) {
        // A palette mode: the colour fields give the DAC's width.
        u8 width = 6;
        if (vbe_controller_info.capabilities & 1) {
            // Asks for 8 bits per colour and takes the width the BIOS reports in BH, which may be
            // less. If the DAC cannot switch or the call fails, the usual 6 bits stand.
            if (video_call(0x10, 0x4f08, 0x0800) == vbe_success)
                width = static_cast<u8>(video_regs.ebx >> 8);
        }
        // With a palette, pixels hold indexes and not colour fields, so the four widths all carry
        // the DAC width and the shifts are 0.
        screen.red_width = screen.green_width = screen.blue_width = screen.pad_width = width;
        screen.red_shift = screen.green_shift = screen.blue_shift = screen.pad_shift = 0;
    }

    // On success ES:DI points to the BIOS's protected-mode interface; on failure both fields are
    // left alone.
    if (video_call(0x10, 0x4f0a) == vbe_success) {
        screen.vbe_pm_segment = video_regs.es;
        screen.vbe_pm_offset = static_cast<u16>(video_regs.edi);
    }
    return 0;
}
