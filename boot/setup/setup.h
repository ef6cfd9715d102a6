// The real-mode setup program: its shared records, globals and routines.
// Every pointer in the setup program is an offset in the setup segment
// (CS = DS = ES = SS); memory outside the segment is reached through FS and
// GS (real_mode.h).
#pragma once
#include "boot_params.h"
#include "types.h"

// The register image of one BIOS call. The order is the one that pushes of
// EFLAGS, DS, ES, FS and GS followed by a push of all general registers
// leave on the stack, so one block copy loads or saves the whole set.
struct bios_register_block {
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
    u16 gs, fs, es, ds;
    u32 eflags;
};
static_assert(sizeof(bios_register_block) == 44);
static_assert(field_at(bios_register_block, esi, 4));
static_assert(field_at(bios_register_block, ebx, 16));
static_assert(field_at(bios_register_block, eax, 28));
static_assert(field_at(bios_register_block, gs, 32));
static_assert(field_at(bios_register_block, fs, 34));
static_assert(field_at(bios_register_block, es, 36));
static_assert(field_at(bios_register_block, ds, 38));
static_assert(field_at(bios_register_block, eflags, 40));

inline constexpr u32 eflags_carry = 0x0001;
inline constexpr u32 eflags_zero = 0x0040;

// Port access of the setup program; every port is reached through these.
struct setup_port_routines {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};

// Start-up runs code and reads data before the signature check has shown
// that the boot loader loaded the whole real-mode part. That code and data
// are linked right after the start code (setup.ld), in the first sectors of
// the setup, so a part loaded short still gets its message out.
#ifndef LOADER_HOST_TEST
#define SETUP_EARLY_CODE [[gnu::section(".text.early")]]
#define SETUP_EARLY_DATA [[gnu::section(".rodata.early")]]
#else
#define SETUP_EARLY_CODE
#define SETUP_EARLY_DATA
#endif

// Where the image's build places things in the setup segment.
inline constexpr u32 setup_stack_margin = 0x400;   // stack room above the heap
inline constexpr u32 setup_signature_value = 0x5a5aaa55;

extern "C" {
extern setup_port_routines setup_port_ops;
extern int serial_console_port;   // UART that console output is copied to; 0 = none
extern u32 setup_heap_top;        // bump pointer of the setup heap
extern u32 setup_heap_limit;      // end of the setup heap
extern boot_params setup_params;  // the block handed to the 32-bit entry
extern u32 setup_signature;       // last word of the initialised data
extern char version_string[128];  // filled by the image builder

// Start-up and main sequence.
[[noreturn]] void setup_start();
[[noreturn]] void setup_main();
u32 initial_stack_top(u32 stack_pointer, u32 stack_in_setup_segment);

// One BIOS interrupt with a whole register image; out may be null.
void bios_interrupt_call(u8 vector, const bios_register_block* in, bios_register_block* out);
}

// The stack top that start-up chooses (pure rule, see initial_stack_top).
u16 stack_top_rule(u32 stack_pointer, bool stack_in_setup_segment, u8 loading_flags,
                   u16 heap_end_offset, u32 heap_start);

void bios_regs_reset(bios_register_block* regs);
[[noreturn]] void halt_forever();

u8 port_in_byte(u16 port);
void port_out_byte(u8 value, u16 port);
void port_out_word(u16 value, u16 port);

// The console: BIOS teletype, copied to the serial console when one is set.
void console_emit(int c);
void console_write(const char* text);
int console_printf(const char* format, ...);

// Formatter and string routines.
int format_into(char* buffer, const char* format, const u32* arguments);
int format_string(char* buffer, const char* format, ...);
char* format_number(char* buffer, u32 value, int base, int width, int precision, int flags);
int is_hex_digit(int c);
int compare_prefix(const char* a, const char* b, u32 n);
u32 bounded_length(const char* text, u32 max);
u64 parse_number_u64(const char* text, const char** end, u32 base);
u32 string_length(const char* text);
void copy_bytes(void* destination, const void* source, u16 count);
void fill_bytes(void* destination, int value, u16 count);
int compare_bytes(const void* a, const void* b, u32 n);
int compare_bytes_2(const void* a, const void* b, u32 n);
int compare_strings(const char* a, const char* b);
i32 parse_signed32(const char* text, const char** end, u32 base);
const char* find_substring(const char* haystack, const char* needle);
const char* find_char(const char* text, int c);
int parse_unsigned64_checked(const char* text, u32 base, u64* out);
int parse_unsigned32_checked(const char* text, u32 base, u32* out);

// Formatter flags (format_number).
enum format_flag : int {
    format_zero_fill = 1,
    format_signed = 2,
    format_plus = 4,
    format_space = 8,
    format_left = 16,
    format_lower = 32,
    format_alternate = 64,
};

// Command line and serial console.
int cmdline_get_value(u32 address, const char* name, char* buffer, int size);
int cmdline_has_flag(u32 address, const char* name);
void early_console_setup();
void serial_port_setup(int port, int baud);

// Processor check.
int cpu_gate();

// Memory sizes, A20 gate and protected mode.
void collect_memory_sizes();
void port_pause();
void port_pause_2();
int kbc_drain();
int a20_check(int tries);
int open_a20_gate();
// The attempts open_a20_gate makes: 255 in the image. Host tests may lower
// the count to reach the failure path in a test's time.
#ifndef LOADER_HOST_TEST
inline constexpr int a20_gate_attempts = 255;
#else
extern int a20_gate_attempts;
#endif
[[noreturn]] void enter_protected_mode();

// Video: the mode selection records the screen in screen_info.
void select_video_mode();
