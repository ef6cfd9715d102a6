// What the video code takes from the rest of the setup program, and its
// short forms for BIOS calls and for memory outside the setup segment.
#pragma once
#include "boot_params.h"
#include "real_mode.h"
#include "setup.h"
#include "types.h"


// The register block of the video code's BIOS calls: video_prepare clears
// it (every register 0, DS and ES the setup segment) and sets AX and BX;
// video_execute runs the interrupt with it and leaves the registers as the
// service returned them in it; video_call does both. Both return AX.
extern "C" bios_register_block video_regs;
void video_prepare(u16 ax, u16 bx = 0);
u16 video_execute(u8 vector);
u16 video_call(u8 vector, u16 ax, u16 bx = 0);

// The BIOS data area at segment 0x40.
inline u8 bios_data_read8(u16 offset) {
    return far_read8(0x40, offset);
}
inline u16 bios_data_read16(u16 offset) {
    return far_read16(0x40, offset);
}
