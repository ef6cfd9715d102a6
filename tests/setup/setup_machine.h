// A small PC for running the setup program's main sequence on the host:
// low memory (with the BIOS data area), memory above 1 MiB for the A20
// test, the colour text screen, an area for command lines, a qualifying
// processor, and a BIOS that answers the calls of the main sequence. Tests
// change its answers through its fields.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "setup/fake_cpu.h"
#include "setup/fake_real_mode.h"
#include "support/fake_machine.h"

struct setup_machine {
    std::vector<u8> low = std::vector<u8>(0x1000);        // 0x0 - 0xfff
    std::vector<u8> conventional = std::vector<u8>(0x70000);  // 0x20000 - 0x8ffff
    std::vector<u8> upper = std::vector<u8>(0x30000);     // 0x90000 - 0xbffff (text screen inside)
    std::vector<u8> high = std::vector<u8>(0x1000);       // 0x100000 - 0x100fff
    fake_cpu cpu = fake_cpu::with_cpuid("GenuineIntel", leaf1_signature(6, 3), edx_required);

    std::vector<e820_record> e820_map = {{0, 0x9fc00, 1}, {0x100000, 0x7ee0000, 1}};
    u16 e801_ax = 0x3c00, e801_bx = 0x7ee, e801_cx = 0, e801_dx = 0;
    bool e801_fails = false;
    u16 size_88 = 0xfc00;
    u8 shift_flags = 0x20;
    u32 gsic_answer[4] = {0x11, 0x22, 0x33, 0x44};
    u8 clock = 0;

    // A segment image as a boot loader leaves it: the header the image
    // builder wrote, with loading_flags bit 7 and heap_end_offset set.
    void load_image_header() {
        boot_header header = {};
        header.setup_sector_count = 31;
        header.boot_signature = 0xaa55;
        header.header_magic = boot_header_magic;
        header.protocol_version = boot_protocol_version;
        header.loading_flags = loading_flag_loaded_high | loading_flag_heap_valid;
        header.setup_move_limit = 0x8000;
        header.protected_entry = 0x100000;
        header.heap_end_offset = 0xfe00 - 0x200;
        header.video_mode_request = 0xffff;
        loaded_header() = header;
    }
    boot_header& loaded_header() {
        return *reinterpret_cast<boot_header*>(fake_real_mode::setup_segment_memory() + boot_header_offset);
    }

    void install() {
        fake_real_mode::reset();
        fake_machine::map_physical(0, low.data(), low.size());
        fake_machine::map_physical(0x20000, conventional.data(), conventional.size());
        fake_machine::map_physical(0x90000, upper.data(), upper.size());
        fake_machine::map_physical(0x100000, high.data(), high.size());
        // BIOS data area: 80 columns, 25 rows, 16 scan lines per character.
        low[0x44a] = 80;
        low[0x484] = 24;
        low[0x485] = 16;
        cpu.install();
        fake_real_mode::set_bios_handler([this](u8 vector, bios_register_block& r) { answer(vector, r); });
        fake_real_mode::set_stack_pointer(0xfff0);
        load_image_header();
    }

    // A command line at a linear address in the conventional area.
    u32 place_command_line(const std::string& text, u32 address = 0x20000) {
        std::memcpy(&conventional[address - 0x20000], text.c_str(), text.size() + 1);
        return address;
    }

    void answer(u8 vector, bios_register_block& r) {
        u16 ax = static_cast<u16>(r.eax);
        u8 ah = ax >> 8;
        auto succeed = [&r] { r.eflags &= ~eflags_carry; };
        if (vector == 0x15 && ax == 0xe820) return answer_e820(r);
        if (vector == 0x15 && ax == 0xe801) {
            if (e801_fails) return;
            r.eax = e801_ax, r.ebx = e801_bx, r.ecx = e801_cx, r.edx = e801_dx;
            return succeed();
        }
        if (vector == 0x15 && ah == 0x88) {
            r.eax = size_88;
            return succeed();
        }
        if (vector == 0x15 && ax == 0xe980) {
            r.eax = gsic_answer[0], r.ebx = gsic_answer[1], r.ecx = gsic_answer[2], r.edx = gsic_answer[3];
            return;
        }
        if (vector == 0x16 && ah == 0x02) {
            r.eax = (r.eax & ~0xffu) | shift_flags;
            return;
        }
        if (vector == 0x16 && ah == 0x01) {
            r.eflags |= eflags_zero;   // no keystroke waiting
            return;
        }
        if (vector == 0x1a && ah == 0x02) {
            r.edx = static_cast<u32>(clock++) << 8;
            return succeed();
        }
        if (vector == 0x10 && ah == 0x0f) {
            r.eax = 80 << 8 | 3;
            r.ebx = 0;
            return;
        }
        if (vector == 0x10 && ah == 0x03) {
            r.ecx = 0x0607;
            r.edx = 0x0500;   // row 5, column 0
            return;
        }
        if (vector == 0x10 && ax == 0x1a00) {
            r.eax = 0x1a;
            r.ebx = 0x08;
            return;
        }
        if (vector == 0x10 && ax == 0x1200) {
            r.ebx = 0x0003;
            return;
        }
    }

    void answer_e820(bios_register_block& r) {
        u32 index = r.ebx;
        if (index >= e820_map.size()) return;   // carry stays set
        e820_record* buffer = static_cast<e820_record*>(setup_pointer(r.edi));
        *buffer = e820_map[index];
        r.eax = 0x534d4150;
        r.ecx = 20;
        r.ebx = index + 1 == e820_map.size() ? 0 : index + 1;
        r.eflags &= ~eflags_carry;
    }

    // Runs the program from its C++ start until it enters protected mode.
    protected_mode_entered run() {
        try {
            setup_start();
        } catch (const protected_mode_entered& entered) {
            return entered;
        }
    }
};
