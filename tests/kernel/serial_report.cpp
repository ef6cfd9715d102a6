/*
 * Sends the kernel's report over the first serial port and supplies the memory functions a
 * freestanding kernel needs. All output passes through put_char, which polls the port, so
 * serial_init has to run first. The line functions write a name, an equals sign, a value and a
 * newline, each built from the smaller put functions. Nothing is buffered, so whatever was printed
 * before a crash has already been handed to the port.
 */
#include "serial_report.h"

namespace report {
namespace {

constexpr u16 com1 = 0x3f8;
constexpr u16 debug_exit_port = 0xf4;
const char hex_digits[] = "0123456789abcdef";

}  // namespace

void serial_init() {
    port_out8(com1 + 1, 0x00);  // no interrupts
    port_out8(com1 + 3, 0x80);  // divisor latch
    port_out8(com1 + 0, 0x01);  // 115200
    port_out8(com1 + 1, 0x00);
    // This also clears the divisor latch bit, so offsets 0 and 1 are the data and interrupt
    // registers again; put_char depends on that.
    port_out8(com1 + 3, 0x03);  // 8N1
    port_out8(com1 + 2, 0xc7);  // FIFO on, cleared
    port_out8(com1 + 4, 0x03);  // DTR, RTS
}

void put_char(char c) {
    // Waits until the transmit register is empty (bit 0x20 of the line status). The limit keeps a
    // missing or stuck port from hanging the kernel; the byte is then sent anyway.
    for (u32 spin = 0; spin < 100000 && !(port_in8(com1 + 5) & 0x20); ++spin) {
    }
    port_out8(com1, static_cast<u8>(c));
}

void put_text(const char* text) {
    while (*text) put_char(*text++);
}

// Prints exactly the given number of digits, padding with zeros and dropping higher ones: 0x1234
// with 2 digits gives 0x34.
void put_hex(u64 value, int digits) {
    put_text("0x");
    for (int i = digits - 1; i >= 0; --i) put_char(hex_digits[(value >> (4 * i)) & 0xf]);
}

void put_decimal(u32 value) {
    char digits[11];
    int count = 0;
    // Digits come out lowest first and are printed in reverse. The test at the end of the loop
    // makes zero print as "0".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (count) put_char(digits[--count]);
}

void put_escaped(const char* text, u32 limit) {
    for (u32 i = 0; i < limit && text[i]; ++i) {
        u8 c = static_cast<u8>(text[i]);
        // The backslash is escaped too, as \x5c, so that a reader can undo the escaping without
        // ambiguity.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            put_char(static_cast<char>(c));
        } else {
            put_char('\\');
            put_char('x');
            put_char(hex_digits[c >> 4]);
            put_char(hex_digits[c & 0xf]);
        }
    }
}

void end_line() { put_char('\n'); }

static void key(const char* name) {
    put_text(name);
    put_char('=');
}

void line_hex(const char* name, u64 value, int digits) {
    key(name);
    put_hex(value, digits);
    end_line();
}

void line_decimal(const char* name, u32 value) {
    key(name);
    put_decimal(value);
    end_line();
}

void line_text(const char* name, const char* text) {
    key(name);
    put_text(text);
    end_line();
}

void dump_area(const char* prefix, const u8* area, u32 size) {
    for (u32 row = 0; row < size; row += 64) {
        put_text(prefix);
        put_char('.');
        // The row's offset has three hex digits, enough for areas up to 4096 bytes, whose last row
        // is fc0.
        for (int i = 2; i >= 0; --i) put_char(hex_digits[(row >> (4 * i)) & 0xf]);
        put_char('=');
        for (u32 i = row; i < row + 64 && i < size; ++i) {
            put_char(hex_digits[area[i] >> 4]);
            put_char(hex_digits[area[i] & 0xf]);
        }
        end_line();
    }
}

void debug_exit(u8 code) {
    port_out8(debug_exit_port, code);
    // Reached when the port write does not end the machine; the function must not return.
    for (;;) asm volatile("cli; hlt");
}

u32 crc32(const u8* bytes, u32 length) {
    u32 crc = 0xffffffff;
    for (u32 i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

}  // namespace report

extern "C" void* memcpy(void* destination, const void* source, usize length) {
    return memmove(destination, source, length);
}

extern "C" void* memmove(void* destination, const void* source, usize length) {
    auto* d = static_cast<volatile u8*>(destination);
    auto* s = static_cast<const volatile u8*>(source);
    // Copying upward is right when the destination lies below the source; otherwise the copy runs
    // from the end, so overlapping bytes are read before they are overwritten. The volatile
    // pointers keep the compiler from turning these loops into a call to memmove itself.
    if (d < s) {
        for (usize i = 0; i < length; ++i) d[i] = s[i];
    } else {
        for (usize i = length; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return destination;
}

extern "C" void* memset(void* destination, int value, usize length) {
    auto* d = static_cast<volatile u8*>(destination);
    for (usize i = 0; i < length; ++i) d[i] = static_cast<u8>(value);
    return destination;
}
