// The 32-bit loader's low-level services: port I/O, the bump heap, the
// overlap-safe memory move, the VGA text console, warnings and the fatal error.
#include "runtime/services.h"

#include "runtime/text.h"

extern "C" {
// The console sizes live in initialised data: they must read 0 even before
// anything clears the zero-initialised area.
[[gnu::section(".data")]] u32 screen_columns = 0;
[[gnu::section(".data")]] u32 screen_rows = 0;
u32 crtc_index_port;
u8* video_memory;
port_routines port_ops;
boot_params* boot_params_ref;

[[gnu::aligned(16)]] u8 loader_heap[loader_heap_size];
u8* heap_base;
u8* heap_limit;
u8* heap_next;
i32 heap_live_count;
}

// ---------------------------------------------------------------- ports

void port_write8(u8 value, u16 port) { machine_out8(port, value); }
u8 port_read8(u16 port) { return machine_in8(port); }
void port_write16(u16 value, u16 port) { machine_out16(port, value); }

// ----------------------------------------------------------------- heap

void* heap_alloc(i32 size) {
    if (size < 0) return nullptr;
    u8* from = heap_next ? heap_next : heap_base;
    // The sums are taken in 64 bits: a block that would run past the top of
    // the address space fails, and the heap stays full until it is emptied.
    u64 start = (static_cast<u64>(reinterpret_cast<uptr>(from)) + 7) & ~static_cast<u64>(7);
    u64 end = start + static_cast<u32>(size);
    if (end > 0xffffffffu) {
        heap_next = reinterpret_cast<u8*>(static_cast<uptr>(0xffffffffu));
        return nullptr;
    }
    heap_next = reinterpret_cast<u8*>(static_cast<uptr>(end));
    if (heap_limit && heap_next >= heap_limit) return nullptr;
    ++heap_live_count;
    return reinterpret_cast<u8*>(static_cast<uptr>(start));
}

void heap_release(void*) {
    if (--heap_live_count == 0) heap_next = heap_base;
}

// ---------------------------------------------------------- memory move

namespace {
typedef u32 word_alias __attribute__((may_alias, aligned(1)));

// Words forward, then the remaining bytes: correct whenever the
// destination is not inside the source range above its start.
void copy_forward(u8* to, const u8* from, u32 length) {
    u32 words = length >> 2;
    for (u32 i = 0; i < words; ++i) {
        u32 word = reinterpret_cast<const word_alias*>(from)[i];
        reinterpret_cast<word_alias*>(to)[i] = word;
    }
    for (u32 i = words << 2; i < length; ++i) to[i] = from[i];
}

void copy_backward(u8* to, const u8* from, u32 length) {
    while (length) {
        --length;
        to[length] = from[length];
    }
}

// The destination lies above the source and inside the source range.
bool overlaps_above(const void* destination, const void* source, u32 length) {
    uptr to = reinterpret_cast<uptr>(destination);
    uptr from = reinterpret_cast<uptr>(source);
    return from < to && to - from < length;
}
}  // namespace

void* mem_move(void* destination, const void* source, u32 length) {
    u8* to = static_cast<u8*>(destination);
    const u8* from = static_cast<const u8*>(source);
    if (overlaps_above(destination, source, length)) {
        copy_backward(to, from, length);
    } else {
        copy_forward(to, from, length);
    }
    return destination;
}

extern "C" void* LOADER_LIBC_NAME(memcpy)(void* destination, const void* source, usize length) {
    u8* to = static_cast<u8*>(destination);
    const u8* from = static_cast<const u8*>(source);
    if (overlaps_above(destination, source, length)) {
        warn_message("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backward(to, from, length);
    } else {
        copy_forward(to, from, length);
    }
    return destination;
}

extern "C" void* LOADER_LIBC_NAME(memmove)(void* destination, const void* source, usize n) {
    return mem_move(destination, source, n);
}

// ------------------------------------------------------------- console

namespace {
bool console_on() { return screen_rows != 0 && screen_columns != 0; }
}  // namespace

void screen_scroll() {
    if (!console_on()) return;
    u32 row_bytes = 2 * screen_columns;
    mem_move(video_memory, video_memory + row_bytes, row_bytes * (screen_rows - 1));
    volatile u8* last = video_memory + row_bytes * (screen_rows - 1);
    for (u32 x = 0; x < screen_columns; ++x) last[2 * x] = ' ';
}

void screen_write(const char* text) {
    // A screen without cells shows nothing, and nothing may be written.
    if (!console_on()) return;
    screen_info& screen = boot_params_ref->screen;
    u32 x = screen.cursor_column;
    u32 y = screen.cursor_row;
    // A stored cursor off the screen is brought back onto it, so no byte
    // outside the text screen is ever written.
    if (y >= screen_rows) y = screen_rows - 1;
    if (x >= screen_columns) x = 0;

    volatile u8* cells = video_memory;
    for (const u8* p = reinterpret_cast<const u8*>(text); *p; ++p) {
        bool new_line = true;
        if (*p != '\n') {
            cells[2 * (y * screen_columns + x)] = *p;
            new_line = ++x == screen_columns;
        }
        if (new_line) {
            x = 0;
            if (y + 1 < screen_rows) {
                ++y;
            } else {
                screen_scroll();
            }
        }
    }

    screen.cursor_column = static_cast<u8>(x);
    screen.cursor_row = static_cast<u8>(y);
    u32 position = y * screen_columns + x;
    u16 index_port = static_cast<u16>(crtc_index_port);
    port_ops.write8(0x0e, index_port);
    port_ops.write8(static_cast<u8>(position >> 8), static_cast<u16>(index_port + 1));
    port_ops.write8(0x0f, index_port);
    port_ops.write8(static_cast<u8>(position), static_cast<u16>(index_port + 1));
}

void screen_put_number(u32 value, u32 base, u32 minimum) {
    constexpr u32 digits_max = 47;
    char digits[digits_max + 1];
    // A base below 2 has no digits; the count is capped at the buffer.
    if (base < 2) return;
    char* p = digits + digits_max;
    *p = 0;
    u32 made = 0;
    while ((made < minimum || value != 0) && made < digits_max) {
        u32 digit = value % base;
        *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
        value /= base;
        ++made;
    }
    if (console_on()) screen_write(p);
}

void screen_put_hex(u32 value) { screen_put_number(value, 16, 8); }
void screen_put_decimal(u32 value) { screen_put_number(value, 10, 1); }

void log_text(const char* text) {
    if (console_on()) screen_write(text);
}

// --------------------------------------------------------------- errors

void warn_message(const char* message) {
    log_text("\n\n");
    log_text(message);
    log_text("\n\n");
}

// In initialised data, like the console sizes: null before anything clears
// the zero-initialised area.
[[gnu::section(".data")]] void (*fatal_message_hook)(const char* message) = nullptr;

void fatal_error(const char* message) {
    if (fatal_message_hook) fatal_message_hook(message);
    warn_message(message);
    log_text(" -- System halted");
    machine_halt_forever();
}
