// The loader driver of the boot-protocol path and the steps it owns:
// cleaning of boot_params and the checks of the output address.
#pragma once
#include "boot_params.h"
#include "types.h"

// The rows of boot_params that survive cleaning, in the order cleaning
// walks them.
struct preserved_range_table {
    preserve_range rows[preserved_range_count];
};

inline constexpr u32 clean_copy_buffer_size = sizeof(boot_params);

extern "C" {
extern const preserved_range_table preserved_ranges;
extern u8 clean_copy_buffer[clean_copy_buffer_size];

// Runs once on loader_stack in the moved copy; returns the linear address
// at which the kernel proper is entered.
u32 loader_main(boot_params* block, u32 output);
}

// Everything outside preserved_ranges becomes 0.
void clean_boot_params(boot_params* block);

// Halts through fatal_error unless output is 8 KiB aligned and the heap
// (near the top of the unpacking window) lies below 896 MiB.
void check_destination(u32 output, u32 heap);
