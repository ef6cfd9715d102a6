// The machine layer for the fuzzer and its seed maker: the unpacker touches
// no port and no fixed address, and a halt (fatal_error) throws
// machine_halted, which ends the run.
#include "runtime/machine.h"
#include "support/fake_machine.h"

void machine_out8(u16, u8) {}
u8 machine_in8(u16) { return 0xFF; }
void machine_out16(u16, u16) {}
void* machine_physical(u32) { __builtin_trap(); }
[[noreturn]] void machine_halt_forever() { throw machine_halted{}; }
