// Test doubles for the setup program's real-mode layer (boot/setup/real_mode.h)
// and its BIOS call: a 64 KiB setup segment at segment 0x1000, memory in
// other segments reached through fake_machine's physical mappings (with an
// optional wrap at 1 MiB while the A20 line is off), the segment registers,
// the stack pointer, and the protected-mode switch as an exception.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "boot/setup/real_mode.h"
#include "boot/setup/setup.h"
#include "support/fake_machine.h"

// Thrown by switch_to_32bit: the setup program left real mode.
struct protected_mode_entered {
    u32 entry;
    u32 params_address;
};

namespace fake_real_mode {
inline constexpr u16 segment = 0x1000;

// The setup segment; offsets below 0x10000 given to setup_pointer land here.
// It is also mapped at physical 0x10000, so FS = 0x1000 reaches it.
u8* setup_segment_memory();

// One BIOS call: the vector and the registers it received; a handler turns
// the input registers into the output ones (the default leaves them as they
// are, so the carry flag stays set and every service reads as failed).
struct bios_call {
    u8 vector;
    bios_register_block in;
};
using bios_handler = std::function<void(u8 vector, bios_register_block& regs)>;
void set_bios_handler(bios_handler handler);
const std::vector<bios_call>& bios_calls();
std::vector<bios_call> bios_calls_of(u8 vector, u16 ax);
// INT 10h AH=0Eh bytes, in order (the default handling, before any handler).
std::string& teletype();

// The byte writes of fake_machine's port log, in order.
std::vector<port_access> byte_writes();

void set_stack_pointer(u32 value);
// While set, physical addresses from 1 MiB wrap to 0 (A20 line off).
void set_a20_wrap(bool wrap);
bool a20_wrap();

// What the protected-mode instructions did.
struct machine_events {
    int interrupts_off = 0;
    bool idt_loaded = false;
    descriptor_pointer idt = {};
    bool gdt_loaded = false;
    descriptor_pointer gdt = {};
    std::vector<u32> hooks_called;
    bool zero_area_cleared = false;
    int pauses = 0;
    // Order of the events above, by name ("cli", "lidt", "lgdt", "hook").
    std::vector<std::string> order;
};
machine_events& events();

// Everything back to the start: segment zeroed, FS = GS = 0, no handler,
// stack pointer 0x9000, no wrap, setup globals zeroed. Also resets
// fake_machine (ports and mappings) and maps the setup segment.
void reset();
}  // namespace fake_real_mode
