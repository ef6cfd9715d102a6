// Test doubles for the jump into the kernel and the stop after
// ExitBootServices: each records what the processor would have been given
// and throws, so the test sees the hand-off instead of losing the process.
#pragma once
#include "types.h"

namespace fake_handoff {

// Thrown by handoff_jump_to_kernel with the registers the kernel would get.
struct kernel_entered {
    u32 target;
    u32 esi;
    u32 edi;
    u32 eax;
    u32 edx;
};

// Thrown by handoff_stop: the processor halted with interrupts off.
struct processor_stopped {};

int jump_count();
int stop_count();
void reset();

}  // namespace fake_handoff
