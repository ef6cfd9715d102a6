/*
 * Simulates the video, keyboard and clock calls of a PC BIOS, together with the memory and ports
 * that a video probe reads. install() connects the object to the fake machine; from then on
 * handle() logs each call and answers it from the object's fields. Mode sets and font loads update
 * the BIOS data area and the register values that the port reader returns, so calls, memory and
 * ports agree with each other. Tests set the fields beforehand and afterwards inspect the call
 * log, the current mode and the text screen. The installed callbacks hold a pointer to the object,
 * which must outlive their use.
 */
#include "setup/video_fake_bios.h"

#include <gtest/gtest.h>

#include "support/fake_machine.h"

namespace {

u8 low(u32 value) { return static_cast<u8>(value); }
u8 high(u32 value) { return static_cast<u8>(value >> 8); }
void set_low(u32& reg, u8 value) { reg = (reg & ~0xffu) | value; }
// Replaces bits 8-15 and keeps the rest, as a BIOS does when it answers in AH, BH, CH or DH:
// 0x12345678 with 0xab becomes 0x1234ab78.
void set_high(u32& reg, u8 value) { reg = (reg & ~0xff00u) | (value << 8); }
void set_word(u32& reg, u16 value) { reg = (reg & ~0xffffu) | value; }

// The last index byte written to an index port, by byte or in a word.
int last_index(u16 port) {
    const auto& log = fake_machine::port_log();
    // Searched from the newest entry back. Reads are in the same log and say nothing about the
    // index, so they are skipped.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->port != port || it->kind == port_access::read8) continue;
        // A word write carries the index in its low byte and the data in its high byte.
        return it->value & 0xff;
    }
    // No index was ever written; -1 equals none of the indexes compared with it.
    return -1;
}

}  // namespace

fake_video_bios::fake_video_bios() {
    for (u8 m : {0, 1, 2, 3, 7}) bios_modes[m] = {static_cast<u16>(m < 2 ? 40 : 80), 25, false};
    for (u8 m : {4, 5, 6, 0x0d, 0x0e, 0x10, 0x12, 0x13}) bios_modes[m] = {80, 25, true};
    bios_modes[0x54] = {132, 43, false};
    bios_modes[0x55] = {132, 25, false};
    bios_modes[0x6a] = {100, 37, true};
    // Must follow the table entries above, because set_bios_mode() ignores a number that is not in
    // the table.
    set_bios_mode(3);
}

void fake_video_bios::install() {
    fake_real_mode::set_bios_handler([this](u8 vector, bios_register_block& regs) { handle(vector, regs); });
    // The array starts at linear 0x400, so bda[0x4a] is the byte the program reads at 0x44a.
    fake_machine::map_physical(0x400, bda, sizeof bda);
    fake_machine::map_physical(0xb8000, colour_text, sizeof colour_text);
    fake_machine::map_physical(0xb0000, mono_text, sizeof mono_text);
    fake_machine::map_physical(vbe_list_address, rom_list, sizeof rom_list);
    fake_machine::set_port_reader([this](u16 port) -> u8 {
        switch (port) {
        case 0x3cc: return misc_output;
        // The whole byte must match: an index written with further bits, such as 0x30, reads back
        // as 0xff.
        case 0x3c1: return last_index(0x3c0) == 0x10 ? attribute_mode : 0xff;
        case 0x3cf: return last_index(0x3ce) == 0x06 ? graphics_misc : 0xff;
        case 0x3b5:
        case 0x3d5: {
            // The CRT controller's index port lies just below its data port, 0x3d4 for 0x3d5 and
            // 0x3b4 for 0x3b5.
            int index = last_index(port - 1);
            if (index == 0x0f) return cursor_low;
            if (index == 0x11) return 0x8e;
            if (index == 0x07) return 0x1f;
            return 0;
        }
        default: return 0xff;
        }
    });
}

void fake_video_bios::set_bios_mode(u8 number) {
    auto it = bios_modes.find(number);
    // An unknown mode changes nothing, so a caller notices the refusal only by asking for the
    // current mode afterwards.
    if (it == bios_modes.end()) return;
    mode = number;
    const bios_mode& m = it->second;
    bda[0x4a] = low(m.columns);
    bda[0x4b] = high(m.columns);
    u8 font = adapter == vga ? 16 : adapter == ega ? 14 : 8;
    u8 rows = m.rows;
    // 25 rows over fewer scan lines need a lower font: 350 / 25 = 14 and 200 / 25 = 8. The
    // selected line count thus takes effect at the next mode set.
    if (!m.graphics && adapter == vga && text_scan_lines == 350 && m.rows == 25) font = 14;
    if (!m.graphics && adapter == vga && text_scan_lines == 200 && m.rows == 25) font = 8;
    // The data area holds the number of the last row, so 25 rows are stored as 24.
    bda[0x84] = rows - 1;
    bda[0x85] = font;
    bda[0x86] = 0;
    attribute_mode = m.graphics ? 1 : 0;
    graphics_misc = m.graphics ? 1 : 0;
    cursor_low = 0;
    // Values given for a mode replace the defaults above, so its registers can contradict the mode
    // table's text or graphics entry.
    auto registers = scan_registers.find(number);
    if (registers != scan_registers.end()) {
        attribute_mode = registers->second[0];
        graphics_misc = registers->second[1];
        cursor_low = registers->second[2];
    }
    cursor_column = cursor_row = 0;
    if (!m.graphics)
        for (u32 i = 0; i < m.columns * m.rows; i++) cell(i) = 0x0720;
}

void fake_video_bios::load_font(u8 height) {
    // Zero means that no scan line count was selected, and the adapter's own default applies.
    u32 lines = text_scan_lines ? text_scan_lines : adapter == vga ? 400 : 350;
    // Only whole rows count: 400 lines give 50 rows of height 8 (stored as 49) and 28 of height 14
    // (stored as 27).
    bda[0x84] = lines / height - 1;
    bda[0x85] = height;
}

// For a text mode the resolution fields count characters, not pixels.
vbe_mode_block fake_video_bios::text_mode_info(u16 columns, u16 rows) {
    vbe_mode_block info{};
    info.mode_attributes = 0x07;
    info.x_resolution = columns;
    info.y_resolution = rows;
    info.number_of_planes = 4;
    info.memory_model = 0;
    return info;
}

vbe_mode_block fake_video_bios::graphics_mode_info(u16 width, u16 height, u8 bpp, u8 model,
                                                   u8 planes, u16 attributes) {
    vbe_mode_block info{};
    info.mode_attributes = attributes;
    info.x_resolution = width;
    info.y_resolution = height;
    info.bits_per_pixel = bpp;
    info.memory_model = model;
    info.number_of_planes = planes;
    // Bits per pixel are rounded up to whole bytes: 15 bits take 2, so a width of 1024 gives 2048
    // bytes per line.
    info.bytes_per_scan_line = static_cast<u16>(width * ((bpp + 7) / 8));
    info.number_of_image_pages = 3;
    info.phys_base_ptr = 0xfd000000;
    // Only 16 and 32 bits per pixel get colour masks, 5:6:5 and 8:8:8:8. For other depths the mask
    // fields stay zero unless the test fills them.
    if (bpp == 16) {
        info.red_mask_size = 5, info.red_field_position = 11;
        info.green_mask_size = 6, info.green_field_position = 5;
        info.blue_mask_size = 5, info.blue_field_position = 0;
    } else if (bpp == 32) {
        info.red_mask_size = 8, info.red_field_position = 16;
        info.green_mask_size = 8, info.green_field_position = 8;
        info.blue_mask_size = 8, info.blue_field_position = 0;
        info.rsvd_mask_size = 8, info.rsvd_field_position = 24;
    }
    return info;
}

void fake_video_bios::handle(u8 vector, bios_register_block& r) {
    // Logged before anything is answered, so the entry holds the registers as the caller passed
    // them.
    calls.push_back({vector, static_cast<u16>(r.eax), static_cast<u16>(r.ebx),
                     static_cast<u16>(r.ecx), static_cast<u16>(r.edx)});
    u16 ax = static_cast<u16>(r.eax);
    // Only a blocking key read or a clock read brings in the next group of typed keys. A status
    // poll never does, so a loop that drains the keyboard stops at the end of a group.
    bool waits = (vector == 0x16 && high(ax) == 0x00) || (vector == 0x1a && high(ax) == 0x02);
    // clock_reads counts earlier reads only: with keys_from_read = 3 the keys arrive at the fourth
    // clock read.
    if (waits && keys.empty() && !typed.empty() && clock_reads >= keys_from_read) {
        // The cast keeps characters from 0x80 up from being sign-extended into the upper byte.
        for (char k : typed.front()) keys.push_back(static_cast<u8>(k));
        typed.pop_front();
    }
    if (vector == 0x16) {
        if (high(ax) == 0x01) {
            if (keys.empty()) {
                r.eflags |= eflags_zero;
            } else {
                r.eflags &= ~eflags_zero;
                // A status poll only shows the key; it stays queued until function 00h takes it.
                set_word(r.eax, keys.front());
            }
        } else if (high(ax) == 0x00) {
            // A real BIOS would wait here forever; the exception ends the test instead.
            if (keys.empty()) throw std::runtime_error("keyboard read with no key left");
            set_word(r.eax, keys.front());
            keys.pop_front();
        }
        return;
    }
    if (vector == 0x1a) {
        if (high(ax) == 0x02) {
            // Time advances only by being read. With two reads per second the answers run 0, 0, 1,
            // 1, 2; a setting of 0 stops the clock.
            u32 seconds = reads_per_second ? clock_reads / reads_per_second : 0;
            clock_reads++;
            // Counted after the increment, so a period of 3 fails reads 3, 6 and 9. A failing read
            // returns failed_read_seconds, or the normal second if that is negative.
            bool fails = clock_failure_period && clock_reads % clock_failure_period == 0;
            bool garbled = fails && failed_read_seconds >= 0;
            set_high(r.edx, static_cast<u8>(garbled ? failed_read_seconds : seconds % 60));
            r.eflags = fails ? r.eflags | eflags_carry : r.eflags & ~eflags_carry;
        }
        return;
    }
    if (vector != 0x10) return;

    switch (high(ax)) {
    // Bit 7 of the mode number is dropped, so 0x83 sets mode 3.
    case 0x00: set_bios_mode(low(ax) & 0x7f); return;
    case 0x01:
        cursor_start = high(r.ecx);
        cursor_end = low(r.ecx);
        return;
    case 0x02:
        cursor_row = high(r.edx);
        cursor_column = low(r.edx);
        return;
    case 0x03:
        set_high(r.edx, cursor_row);
        set_low(r.edx, cursor_column);
        set_high(r.ecx, cursor_start);
        set_low(r.ecx, cursor_end);
        return;
    case 0x0e: return;   // recorded by fake_real_mode
    case 0x0f:
        set_low(r.eax, mode);
        set_high(r.eax, bda[0x4a]);
        set_high(r.ebx, 0);
        return;
    default: break;
    }
    // Tested before the switch because AX = 0x1200 has two meanings: BL = 0x30 selects 200 scan
    // lines, while BL = 0x10 is the adapter query below.
    if (high(ax) == 0x12 && low(r.ebx) == 0x30 && low(ax) <= 2) {
        static constexpr u32 lines[] = {200, 350, 400};
        text_scan_lines = lines[low(ax)];
        set_low(r.eax, 0x12);   // function supported
        return;
    }
    switch (ax) {
    case 0x1111: load_font(14); return;
    case 0x1112: load_font(8); return;
    case 0x1200:
        // A CGA leaves BL at 0x10, which is how the caller tells that there is no EGA or VGA.
        if (low(r.ebx) == 0x10 && adapter != cga) {
            set_word(r.ebx, 0x0003);
            set_word(r.ecx, 0x0009);
        }
        return;
    case 0x1a00:
        // On other adapters AL stays 0 rather than 0x1a, which marks the call as unsupported.
        if (adapter == vga) {
            set_low(r.eax, 0x1a);
            set_word(r.ebx, 0x0008);
        }
        return;
    case 0x4f00: {
        // AX still holds 0x4f00, not the success value 0x004f.
        if (!vbe_present) return;
        auto* info = static_cast<vbe_controller_block*>(setup_pointer(r.edi));
        std::memcpy(info->signature, "VESA", 4);
        info->version = vbe_version;
        info->capabilities = vbe_capabilities;
        // Segment and offset together give the list's address plus the skew: 0xc1234 with skew 1
        // becomes 0xc123:0x0005.
        info->mode_list_offset = static_cast<u16>((vbe_list_address & 0xf) + vbe_list_skew);
        info->mode_list_segment = static_cast<u16>(vbe_list_address >> 4);
        info->total_memory = vbe_total_memory;
        std::vector<u16> words = vbe_list;
        // The end mark is added only if it fits, so a list that fills the ROM area has no
        // terminator.
        if (words.size() < (sizeof rom_list - vbe_list_skew) / 2) words.push_back(0xffff);
        std::memcpy(reinterpret_cast<u8*>(rom_list) + vbe_list_skew, words.data(),
                    std::min(words.size() * 2, sizeof rom_list - vbe_list_skew));
        set_word(r.eax, 0x004f);
        return;
    }
    case 0x4f01: {
        auto it = vbe_modes.find(static_cast<u16>(r.ecx));
        if (it == vbe_modes.end()) {
            set_word(r.eax, 0x014f);
            return;
        }
        std::memcpy(setup_pointer(r.edi), &it->second,
                    sizeof(vbe_mode_block));
        set_word(r.eax, 0x004f);
        return;
    }
    case 0x4f02: {
        // The two top bits are flags and not part of the number: 0x4118 looks up mode 0x118.
        // vbe_mode keeps them, so a test can see what was asked for.
        u16 number = r.ebx & 0x3fff;
        // A refused mode still answers the information call 4F01h and fails only when it is set.
        if (!vbe_modes.count(number) || vbe_refused.count(number)) {
            set_word(r.eax, 0x014f);
            return;
        }
        vbe_mode = static_cast<u16>(r.ebx);
        set_word(r.eax, 0x004f);
        return;
    }
    case 0x4f08:
        if (!vbe_dac_switch) {
            set_word(r.eax, 0x014f);
            return;
        }
        set_word(r.eax, 0x004f);
        return;   // BH keeps the width asked for
    case 0x4f0a:
        if (!vbe_pm_interface) {
            set_word(r.eax, 0x024f);
            return;
        }
        set_word(r.eax, 0x004f);
        r.es = 0xc000;
        set_word(r.edi, 0x4321);
        set_word(r.ecx, 0x0100);
        return;
    default: return;
    }
}

std::string fake_video_bios::screen_row(u32 row, u32 columns) const {
    const u16* text = mode == 7 ? mono_text : colour_text;
    std::string s;
    // columns is also the distance between rows, so it must be the mode's real width. The mask
    // drops the attribute byte.
    for (u32 x = 0; x < columns; x++) s += static_cast<char>(text[row * columns + x] & 0xff);
    return s;
}

// Compares all of AX, so a function with a parameter in AL needs it included: setting mode 3 is
// 0x0003.
bool fake_video_bios::called(u8 vector, u16 ax) const {
    for (const auto& c : calls)
        if (c.vector == vector && c.ax == ax) return true;
    return false;
}

std::vector<bios_call> fake_video_bios::calls_of(u8 vector) const {
    std::vector<bios_call> out;
    for (const auto& c : calls)
        if (c.vector == vector) out.push_back(c);
    return out;
}
