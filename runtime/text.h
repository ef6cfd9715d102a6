// Byte-range, string and number routines of the 32-bit loader.
#pragma once
#include "machine.h"
#include "types.h"

int mem_differs(const u8* a, const u8* b, u32 n);
int text_compare(const char* a, const char* b);
int text_compare_n(const char* a, const char* b, u32 n);
u32 text_length(const char* s);
u32 text_length_max(const char* s, u32 max);
char* text_find(const char* haystack, const char* needle);
char* text_find_char(const char* s, int c);
u8* mem_fill(u8* destination, int value, u32 n);

u64 parse_unsigned64(const char* s, char** end, u32 base);
i32 parse_signed(const char* s, char** end, u32 base);
int parse_unsigned64_strict(const char* s, u32 base, u64* out);
int parse_unsigned32_strict(const char* s, u32 base, u32* out);

inline constexpr int error_invalid = -22;   // not a well-formed number
inline constexpr int error_range = -34;     // does not fit the result type

// What the compiler may call on its own for block stores and moves.
extern "C" void* LOADER_LIBC_NAME(memset)(void* destination, int value, usize n);
extern "C" void* LOADER_LIBC_NAME(memmove)(void* destination, const void* source, usize n);
