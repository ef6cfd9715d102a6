// The BIOS driver: plain BIOS modes by number, and on request a probe of
// BIOS modes 14h-7Fh for text modes.
#include "video_bios_calls.h"
#include "video_select.h"

i32 bios_switch_mode(u8 mode) {
    video_call(0x10, mode);
    u8 current = video_call(0x10, 0x0f00) & 0x7f;
    screen_needs_restore = 1;
    if (current == mode) return 0;
    u8 starting = setup_params.screen.video_mode_number;
    if (current != starting) video_call(0x10, starting);
    return -1;
}

i32 bios_driver_set_mode(const mode_entry* mode) {
    return bios_switch_mode(static_cast<u8>(mode->mode_id));
}

i32 bios_mode_scan() {
    if (adapter_class != 1 && adapter_class != 2) return 0;
    u8 starting = setup_params.screen.video_mode_number;
    u16 crtc = crtc_base_port();
    display_driver& bios = display_drivers[driver_bios];
    setup_heap_align();
    bios.mode_list = static_cast<const mode_entry*>(setup_pointer(setup_heap_top));
    i32 count = 0;

    for (u16 id = bios_mode_base + 0x14; id < bios_mode_base + 0x80; id++) {
        if (setup_heap_free() < static_cast<i32>(sizeof(mode_entry))) break;
        if (mode_in_tables(id) || bios_switch_mode(static_cast<u8>(id))) continue;
        // A text mode: attribute mode control and graphics miscellaneous
        // registers in text mode, and the cursor at the start.
        if ((indexed_port_read(0x3c0, 0x10) & 1) || (indexed_port_read(0x3ce, 0x06) & 1) ||
            indexed_port_read(crtc, 0x0f) != 0)
            continue;
        mode_entry* entry = static_cast<mode_entry*>(setup_heap_take(sizeof(mode_entry)));
        *entry = {id, bios_data_read16(0x4a), static_cast<u16>(bios_data_read8(0x84) + 1), 0};
        count++;
    }
    bios_switch_mode(starting);
    return count;
}
