// The two ways the UEFI path leaves the loader once ExitBootServices has been
// called: the jump into the kernel proper, and a stop of the processor when
// the boot cannot go on and no firmware service may report it any more. In
// the image these are the instructions themselves; host tests supply test
// doubles that record the registers or the stop and throw.
#pragma once
#include "types.h"

#ifndef LOADER_HOST_TEST

// JMP (not CALL: nothing is pushed) to target with ESI = EDI = boot_params,
// EAX = memory_map_count and EDX = target. No other register is set; the
// stack, descriptor tables, paging and interrupt flag are as they are.
[[noreturn]] inline void handoff_jump_to_kernel(u32 target, u32 boot_params_address, u32 memory_map_count) {
    asm volatile("jmp *%%edx"
                 :
                 : "d"(target), "S"(boot_params_address), "D"(boot_params_address), "a"(memory_map_count)
                 : "memory");
    __builtin_unreachable();
}

// Interrupts off, then HLT for good.
[[noreturn]] inline void handoff_stop() {
    for (;;) asm volatile("cli\n\thlt" : : : "memory");
}

#else

[[noreturn]] void handoff_jump_to_kernel(u32 target, u32 boot_params_address, u32 memory_map_count);
[[noreturn]] void handoff_stop();

#endif
