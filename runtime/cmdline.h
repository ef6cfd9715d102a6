// Command-line lookups of the 32-bit loader: a whole-word test and a
// name=value lookup, on a given text or on boot_params' command line.
#pragma once
#include "types.h"

int option_flag_at(u32 text, const char* name);
int option_flag(const char* name);
int option_value_at(u32 text, const char* name, char* buffer, int size);
int option_value(const char* name, char* buffer, int size);
u32 read_command_line_address();
// Bytes a lookup may read from text: 64 KiB from the 16-byte boundary at or
// below it, never past the top of the address space.
u32 command_window_length(u32 text);
