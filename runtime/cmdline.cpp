// Command-line lookups of the 32-bit loader. Words are the runs of bytes
// above 0x20; every byte from 0x01 to 0x20 separates them. A lookup reads at
// most 64 KiB, counted from the 16-byte boundary at or below the text's start,
// and treats the end of that window like the NUL.
#include "runtime/cmdline.h"

#include "runtime/services.h"

namespace {
constexpr u32 window_size = 0x10000;

struct command_text {
    const u8* bytes;
    u32 available;  // bytes before the window end

    explicit command_text(u32 address)
        : bytes(reinterpret_cast<const u8*>(static_cast<uptr>(address))), available(command_window_length(address)) {}

    bool separator(u32 i) const { return bytes[i] <= 0x20; }
    bool word_start(u32 i) const { return !separator(i) && (i == 0 || separator(i - 1)); }

    // Offset just past the bytes of name matched from offset at; stops at
    // the first unequal byte or at the window end.
    u32 match(u32 at, const char* name) const {
        u32 i = at;
        for (const char* p = name; *p && i < available && bytes[i] == static_cast<u8>(*p); ++p) ++i;
        return i;
    }
};
}  // namespace

u32 command_window_length(u32 text) {
    u32 available = window_size - (text & 0xf);
    // The window never reaches past the top of the address space.
    u32 room = 0u - text;
    if (room != 0 && room < available) available = room;
    return available;
}

int option_flag_at(u32 text, const char* name) {
    if (text == 0) return -1;
    command_text line(text);
    u32 name_length = 0;
    while (name[name_length]) ++name_length;
    for (u32 i = 0; i < line.available && line.bytes[i] != 0; ++i) {
        if (!line.word_start(i)) continue;
        u32 after = line.match(i, name);
        if (after - i == name_length) {
            if (after >= line.available) return 0;
            if (line.separator(after)) return static_cast<int>(i + 1);
        } else if (after >= line.available) {
            return 0;
        }
    }
    return 0;
}

int option_value_at(u32 text, const char* name, char* buffer, int size) {
    if (text == 0) return -1;
    command_text line(text);
    u32 name_length = 0;
    while (name[name_length]) ++name_length;
    int result = -1;
    int stored = 0;
    for (u32 i = 0; i < line.available && line.bytes[i] != 0;) {
        if (line.word_start(i)) {
            u32 after = line.match(i, name);
            if (after - i == name_length && after < line.available && line.bytes[after] == '=') {
                int length = 0;
                stored = 0;
                for (i = after + 1; i < line.available && !line.separator(i); ++i, ++length) {
                    if (stored + 1 < size) buffer[stored++] = static_cast<char>(line.bytes[i]);
                }
                result = length;
                continue;
            }
        }
        ++i;
    }
    if (size > 0) buffer[stored] = 0;
    return result;
}

u32 read_command_line_address() { return boot_params_ref->header.command_line_address; }

int option_flag(const char* name) { return option_flag_at(read_command_line_address(), name); }

int option_value(const char* name, char* buffer, int size) {
    return option_value_at(read_command_line_address(), name, buffer, size);
}
