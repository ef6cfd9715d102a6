// What the video code takes from the rest of the setup program, and its
// short forms for BIOS calls and for memory outside the setup segment.
#pragma once
#include "boot_params.h"
#include "real_mode.h"
#include "setup.h"
#include "types.h"


// One BIOS call with AX, BX, CX and DX set (every other register 0, DS and
// ES the setup segment); the registers as the service left them in regs.
void video_bios_call(u8 vector, bios_register_block& regs, u32 ax, u32 bx = 0, u32 cx = 0,
                     u32 dx = 0);

// The BIOS data area at segment 0x40.
inline u8 bios_data_read8(u16 offset) {
    return far_read8(0x40, offset);
}
inline u16 bios_data_read16(u16 offset) {
    return far_read16(0x40, offset);
}
