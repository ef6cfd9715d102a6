// The loader's formatted-output engine: a cut-down percent-sign format
// language into a fixed-size buffer, with UTF-16 input for %ls and %lc.
#pragma once
#include "types.h"

using format_arguments = __builtin_va_list;

i32 format_to_buffer_va(char* buffer, u32 size, const char* format, format_arguments arguments);
i32 format_to_buffer(char* buffer, u32 size, const char* format, ...);
i32 read_format_number(const char** format_cursor, format_arguments* argument_cursor);
u32 put_four_digits_div(char* end, u32 value);
void put_four_digits(char* end, u32 value);
[[noreturn]] void fatal_error_format(const char* format, ...);

inline constexpr u32 fatal_message_size = 1024;
extern "C" char fatal_message_buffer[fatal_message_size];
