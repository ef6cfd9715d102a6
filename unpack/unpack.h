// Turns the image's payload into a placed, relocated kernel proper.
#pragma once
#include "boot_params.h"
#include "types.h"

using error_routine = void (*)(const char* message);

inline constexpr u32 unpack_failed = 0xFFFFFFFF;

// write_room, for a caller whose output area holds something that must
// survive (the boot-protocol path's moved loader): the bytes from output
// that the unpacker may write; the decoder's output then also stops at the
// unpacked payload's length. Without it (unpack_whole_area) every write
// stays inside the unpack_memory_size bytes of the output area.
inline constexpr u32 unpack_whole_area = 0xFFFFFFFF;

// Returns the entry offset from output, or unpack_failed.
u32 unpack_kernel_image(u8* output, u32 link_address, error_routine report_error, boot_params* params,
                        u32 write_room = unpack_whole_area);
