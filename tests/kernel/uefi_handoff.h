// The sample kernel's checks of a hand-off from the image's UEFI path.
#pragma once
#include "boot_params.h"
#include "kernel_checks.h"

#pragma GCC visibility push(hidden)

inline constexpr u8 uefi_loader_type = 0x21;

// The block came from the UEFI path of the image.
inline bool uefi_handoff(const boot_params& block) { return block.header.loader_type == uefi_loader_type; }

// Reports and checks what the UEFI path hands over: the header fields it
// writes (every other header byte 0), the registers, uefi_info and the
// firmware's system table, memory_map against the firmware's descriptors
// (converted here on their own), the published map table, e801_memory_kib
// and the output area. `block` is the kernel's copy of boot_params.
void report_uefi_handoff(const boot_params& block, const entry_frame& frame, u32 output, u32 image_bytes);

#pragma GCC visibility pop
