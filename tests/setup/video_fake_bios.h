// A PC's video, keyboard and clock BIOS for the host tests of video
// selection: INT 10h (modes, cursor, fonts, adapter queries, VBE), INT 16h
// (a queue of keystrokes), INT 1Ah (a clock whose seconds move every few
// reads), the BIOS data area and the text screens in fake physical memory,
// and the VGA registers behind the ports.
#pragma once
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boot/setup/video_select.h"
#include "boot/setup/video_vbe.h"
#include "boot/setup/video_bios_calls.h"
#include "setup/fake_real_mode.h"

struct bios_call {
    u8 vector;
    u16 ax, bx, cx, dx;
    bool operator==(const bios_call&) const = default;
};

struct fake_video_bios {
    enum adapter_kind { cga, ega, vga };
    adapter_kind adapter = vga;
    u8 mode = 3;
    u8 cursor_start = 6;
    u8 cursor_end = 7;
    u8 cursor_column = 0;
    u8 cursor_row = 0;
    u8 misc_output = 0x67;   // read at 0x3CC; bit 0 = colour
    // BIOS modes the adapter sets (others leave the mode as it was), with
    // their text size; graphics modes carry graphics = true.
    struct bios_mode {
        u16 columns;
        u8 rows;
        bool graphics;
    };
    std::map<u8, bios_mode> bios_modes;

    // Keystrokes: typed batches reach the buffer one at a time, when the
    // buffer is empty and the program reads the clock or waits for a key,
    // so a prompt's drain of the buffer never eats what is typed at it.
    std::deque<u8> keys;
    std::deque<std::string> typed;
    u32 clock_reads = 0;
    u32 reads_per_second = 3;   // 0: the clock never moves
    u32 clock_failure_period = 0;   // every n-th read sets the carry flag; 0 never
    int failed_read_seconds = -1;   // DH after a failed read; -1: the seconds all the same
    u32 keys_from_read = 0;         // typed keys arrive from this clock read on

    // VBE.
    bool vbe_present = true;
    u16 vbe_version = 0x0300;
    u32 vbe_capabilities = 0;
    u16 vbe_total_memory = 256;
    std::vector<u16> vbe_list;                  // written at vbe_list_address
    u16 vbe_list_skew = 0;                      // bytes the list starts past vbe_list_address
    std::map<u16, vbe_mode_block> vbe_modes;    // 4F01h answers
    std::set<u16> vbe_refused;                  // 4F02h fails for these
    bool vbe_dac_switch = true;
    bool vbe_pm_interface = true;
    u16 vbe_mode = 0;                           // last 4F02h BX
    static constexpr u32 vbe_list_address = 0xc0100;   // C000:0100

    std::vector<bios_call> calls;

    // Fake physical memory: the BIOS data area, the two text screens, the
    // VBE mode list.
    u8 bda[0x100] = {};
    u16 colour_text[0x4000] = {};
    u16 mono_text[0x4000] = {};
    u16 rom_list[0x8000] = {};   // a whole segment from C000:0100

    // VGA registers that the BIOS scan reads.
    u8 attribute_mode = 0;   // attribute controller 10h
    u8 graphics_misc = 0;    // graphics controller 06h
    u8 cursor_low = 0;       // CRT controller 0Fh
    // Values of those three that a BIOS mode leaves, in this order, in place
    // of what its text or graphics kind gives.
    std::map<u8, std::array<u8, 3>> scan_registers;
    // Scan lines of the text modes: 0 gives the adapter's own (400 on a VGA,
    // 350 otherwise); INT 10h AH=12h BL=30h selects 200, 350 or 400 for the
    // text modes set after it.
    u32 text_scan_lines = 0;

    fake_video_bios();
    // Maps the memory, answers the ports and the BIOS calls; after
    // fake_real_mode::reset().
    void install();
    void handle(u8 vector, bios_register_block& regs);
    void set_bios_mode(u8 number);
    void load_font(u8 height);

    // VBE mode records for tests.
    static vbe_mode_block text_mode_info(u16 columns, u16 rows);
    static vbe_mode_block graphics_mode_info(u16 width, u16 height, u8 bpp, u8 model = 6,
                                             u8 planes = 1, u16 attributes = 0x9b);

    // INT 10h AH=0Eh output so far.
    static std::string& teletype() { return fake_real_mode::teletype(); }
    u16& cell(u32 index) { return (mode == 7 ? mono_text : colour_text)[index]; }
    std::string screen_row(u32 row, u32 columns) const;
    bool called(u8 vector, u16 ax) const;
    std::vector<bios_call> calls_of(u8 vector) const;
};

