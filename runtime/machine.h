// The thin layer between the loader and the machine: port I/O, fixed physical
// addresses and halting. In the image these are the instructions themselves;
// in host tests (LOADER_HOST_TEST) they are test doubles that record port
// traffic, map physical addresses into fake memory and turn a halt into an
// event the test can observe.
#pragma once
#include "types.h"

#ifndef LOADER_HOST_TEST

inline void machine_out8(u16 port, u8 value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
inline u8 machine_in8(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}
inline void machine_out16(u16 port, u16 value) {
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}

// A fixed physical address (paging is off, so it is its own linear address).
inline void* machine_physical(u32 address) {
    return reinterpret_cast<void*>(static_cast<uptr>(address));
}

// HLT for good; an interrupt that wakes the processor leads straight back.
[[noreturn]] inline void machine_halt_forever() {
    for (;;) asm volatile("hlt");
}

#else

void machine_out8(u16 port, u8 value);
u8 machine_in8(u16 port);
void machine_out16(u16 port, u16 value);
void* machine_physical(u32 address);
[[noreturn]] void machine_halt_forever();

#endif

// The name a routine that the compiler itself may call (memcpy, memset,
// memmove) carries. In host tests the C library owns those names, so the
// loader's versions get a prefix there.
#ifndef LOADER_HOST_TEST
#define LOADER_LIBC_NAME(name) name
#else
#define LOADER_LIBC_NAME(name) loader_##name
#endif
