// The real-mode layer of the setup program: the setup segment, memory in
// other segments through FS and GS, the stack pointer, and the instructions
// of the switch to protected mode. In the image these are the instructions
// themselves; host tests (LOADER_HOST_TEST) replace them with test doubles
// that model real-mode memory.
#pragma once
#include "types.h"

// LGDT / LIDT operand.
struct [[gnu::packed]] descriptor_pointer {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_pointer) == 6);

#ifndef LOADER_HOST_TEST

extern "C" char setup_heap_base[];   // end of the zero-initialised area (linker script)
extern "C" char setup_zero_start[];  // start of the zero-initialised area

// An offset in the setup segment as a pointer, and back.
inline void* setup_pointer(u32 offset) {
    return reinterpret_cast<void*>(static_cast<uptr>(offset));
}
inline u32 setup_offset(const void* pointer) {
    return static_cast<u32>(reinterpret_cast<uptr>(pointer));
}
inline u32 setup_heap_start() {
    return setup_offset(setup_heap_base);
}
// The same as a constant initialiser of the heap globals.
#define SETUP_HEAP_START_INITIALISER (reinterpret_cast<u32>(setup_heap_base))

inline u16 read_ds() {
    u16 value;
    asm volatile("movw %%ds, %0" : "=rm"(value));
    return value;
}
inline u16 read_fs() {
    u16 value;
    asm volatile("movw %%fs, %0" : "=rm"(value));
    return value;
}
inline u16 read_gs() {
    u16 value;
    asm volatile("movw %%gs, %0" : "=rm"(value));
    return value;
}
inline void set_fs(u16 segment) {
    asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory");
}
inline void set_gs(u16 segment) {
    asm volatile("movw %0, %%gs" : : "rm"(segment) : "memory");
}
inline u16 setup_segment() {
    return read_ds();
}

// Loads and stores through FS or GS; the offset is 16-bit.
template <class T>
inline T fs_load(u32 offset) {
    T value;
    asm volatile("mov%z0 %%fs:%1, %0" : "=q"(value) : "m"(*reinterpret_cast<T*>(offset)));
    return value;
}
template <class T>
inline void fs_store(u32 offset, T value) {
    asm volatile("mov%z1 %1, %%fs:%0" : "+m"(*reinterpret_cast<T*>(offset)) : "qi"(value));
}
inline u8 fs_read8(u32 offset) {
    return fs_load<u8>(offset);
}
inline u16 fs_read16(u32 offset) {
    return fs_load<u16>(offset);
}
inline u32 fs_read32(u32 offset) {
    return fs_load<u32>(offset);
}
inline void fs_write16(u32 offset, u16 value) {
    fs_store(offset, value);
}
inline void fs_write32(u32 offset, u32 value) {
    fs_store(offset, value);
}
inline u32 gs_read32(u32 offset) {
    u32 value;
    asm volatile("movl %%gs:%1, %0" : "=r"(value) : "m"(*reinterpret_cast<u32*>(offset)));
    return value;
}

// The stack pointer of the calling routine.
inline u32 current_stack_pointer() {
    u32 value;
    asm volatile("movl %%esp, %0" : "=r"(value));
    return value;
}

inline void interrupts_off() {
    asm volatile("cli" : : : "memory");
}
inline void cpu_pause() {
    asm volatile("rep; nop" : : : "memory");
}
inline void load_idt(const descriptor_pointer* pointer) {
    asm volatile("lidtl %0" : : "m"(*pointer));
}
inline void load_gdt(const descriptor_pointer* pointer) {
    asm volatile("lgdtl %0" : : "m"(*pointer));
}

// Far call of a boot loader's real-mode routine through the far pointer at
// *hook (offset in the low half, segment in the high half). The routine may
// use every register. The pointer is read where it lies, not from a copy
// on the stack, which the push before the call would move away from an
// ESP-relative operand.
inline void call_realmode_hook(const void* hook) {
    asm volatile("pushl %%ebp\n\t"
                 "lcallw *%0\n\t"
                 "popl %%ebp"
                 :
                 : "m"(*static_cast<const u32*>(hook))
                 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

// Clears the zero-initialised area with 32-bit stores.
inline void clear_zero_area() {
    for (u32* cell = reinterpret_cast<u32*>(setup_zero_start);
         cell < reinterpret_cast<u32*>(setup_heap_base); cell++)
        *static_cast<volatile u32*>(cell) = 0;
}

#else

// The fake setup segment's heap starts where the image's build puts it.
#define SETUP_HEAP_START_INITIALISER 0x4f80u
void* setup_pointer(u32 offset);
u32 setup_offset(const void* pointer);
u32 setup_heap_start();
u16 read_ds();
u16 read_fs();
u16 read_gs();
void set_fs(u16 segment);
void set_gs(u16 segment);
u16 setup_segment();
u8 fs_read8(u32 offset);
u16 fs_read16(u32 offset);
void fs_write16(u32 offset, u16 value);
u32 fs_read32(u32 offset);
void fs_write32(u32 offset, u32 value);
u32 gs_read32(u32 offset);
u32 current_stack_pointer();
void interrupts_off();
void cpu_pause();
void load_idt(const descriptor_pointer* pointer);
void load_gdt(const descriptor_pointer* pointer);
void call_realmode_hook(const void* hook);
void clear_zero_area();

#endif

// Block copies between the setup segment and the segment held in FS
// (offsets are 16-bit; the routines restore the segment register they use).
void copy_from_segment(u32 destination, u32 source, u16 count);
void copy_to_segment(u32 destination, u32 source, u16 count);

// Jumps into the 32-bit entry in protected mode (assembly in the image).
extern "C" [[noreturn]] void switch_to_32bit(u32 entry, u32 params_address);

// Reads and writes of another segment, with FS loaded for them.
u8 far_read8(u16 segment, u16 offset);
u16 far_read16(u16 segment, u16 offset);
void segment_read(u16 segment, u16 offset, void* destination, u16 count);
void segment_write(u16 segment, u16 offset, const void* source, u16 count);
void segment_fill16(u16 segment, u16 offset, u16 value, i32 count);
