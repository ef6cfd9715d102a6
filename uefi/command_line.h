// The kernel command line, made from the image's UTF-16 load options.
#pragma once
#include "uefi/efi_records.h"

// Longest command line, in UTF-8 bytes without the NUL.
inline constexpr u32 command_line_limit = 2047;

// Measures the raw load options, then converts them to UTF-8 in a new pool
// buffer (at most 2047 bytes and a NUL). Null when the pool is exhausted.
char* build_command_line(efi_loaded_image_protocol* image);

// When the options are an EFI_LOAD_OPTION (a boot entry handed over whole),
// replaces them with its optional data (null when there are none).
void unwrap_load_option(const void*& options, u32& size);

// Set once the matching warning of unwrap_load_option has been printed:
// each is printed at most once per run.
extern u8 load_option_warned;
extern u8 optional_data_warned;
