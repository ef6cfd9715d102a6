// The 32-bit loader's low-level services: port I/O, the bump heap, the
// overlap-safe memory move, the VGA text console, warnings and the fatal error.
#pragma once
#include "boot_params.h"
#include "machine.h"
#include "types.h"

struct port_routines {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};

extern "C" {
extern u32 screen_columns;
extern u32 screen_rows;
extern u32 crtc_index_port;
extern u8* video_memory;
extern port_routines port_ops;
extern boot_params* boot_params_ref;

inline constexpr u32 loader_heap_size = 0x10000;
extern u8 loader_heap[loader_heap_size];
extern u8* heap_base;
extern u8* heap_limit;
extern u8* heap_next;
extern i32 heap_live_count;
}

void port_write8(u8 value, u16 port);
u8 port_read8(u16 port);
void port_write16(u16 value, u16 port);

void* heap_alloc(i32 size);
void heap_release(void* block);

void* mem_move(void* destination, const void* source, u32 length);
extern "C" void* LOADER_LIBC_NAME(memcpy)(void* destination, const void* source, usize length);

void screen_write(const char* text);
void screen_scroll();
void screen_put_number(u32 value, u32 base, u32 minimum);
void screen_put_hex(u32 value);
void screen_put_decimal(u32 value);
void log_text(const char* text);
void warn_message(const char* message);
[[noreturn]] void fatal_error(const char* message);
// When set, fatal_error shows its message through this routine first: the
// UEFI path, which has no text screen, sets it while the firmware console
// can still take the message.
extern void (*fatal_message_hook)(const char* message);
