// Serial report helpers shared by the sample kernel and the test boot loader:
// COM1 at 115200 8N1, lines of the form key=value, hex dumps, and the
// isa-debug-exit port that ends a QEMU run with a chosen status.
#pragma once
#include "types.h"

namespace report {

inline u8 port_in8(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}
inline void port_out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void serial_init();
void put_char(char c);
void put_text(const char* text);
void put_hex(u64 value, int digits);
void put_decimal(u32 value);
// Writes text with every byte outside printable ASCII (and the backslash)
// as \xNN, so the line stays one line whatever the bytes are.
void put_escaped(const char* text, u32 limit);
void end_line();

// One whole line each: "key=0x<hex>", "key=<decimal>", "key=<text>".
void line_hex(const char* key, u64 value, int digits = 8);
void line_decimal(const char* key, u32 value);
void line_text(const char* key, const char* text);
// "prefix.OOO=<hex of 64 bytes>" for every 64 bytes of the area.
void dump_area(const char* prefix, const u8* area, u32 size);

// QEMU's isa-debug-exit device at 0xf4: the run ends with status (code << 1) | 1.
[[noreturn]] void debug_exit(u8 code);

inline constexpr u8 exit_pass = 0x10;    // QEMU status 33
inline constexpr u8 exit_fail = 0x11;    // QEMU status 35
inline constexpr u8 exit_loader = 0x12;  // QEMU status 37: the test loader refused

u32 crc32(const u8* bytes, u32 length);

}  // namespace report

extern "C" void* memcpy(void* destination, const void* source, usize length);
extern "C" void* memmove(void* destination, const void* source, usize length);
extern "C" void* memset(void* destination, int value, usize length);
