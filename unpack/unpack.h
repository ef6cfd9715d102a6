// Turns the image's payload into a placed, relocated kernel proper.
#pragma once
#include "boot_params.h"
#include "types.h"

using error_routine = void (*)(const char* message);

inline constexpr u32 unpack_failed = 0xFFFFFFFF;

// Returns the entry offset from output, or unpack_failed.
u32 unpack_kernel_image(u8* output, u32 link_address, error_routine report_error, boot_params* params);
