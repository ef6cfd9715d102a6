#include "fake_handoff.h"

#include "uefi/kernel_handoff.h"

namespace {
int jumps;
int stops;
}  // namespace

namespace fake_handoff {
int jump_count() { return jumps; }
int stop_count() { return stops; }
void reset() { jumps = stops = 0; }
}  // namespace fake_handoff

// The registers as the image's jump loads them: ESI = EDI = boot_params,
// EAX = memory_map_count, EDX = the target jumped to.
void handoff_jump_to_kernel(u32 target, u32 boot_params_address, u32 memory_map_count) {
    ++jumps;
    throw fake_handoff::kernel_entered{target, boot_params_address, boot_params_address, memory_map_count, target};
}

void handoff_stop() {
    ++stops;
    throw fake_handoff::processor_stopped{};
}
