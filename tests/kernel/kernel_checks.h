// What the parts of the sample kernel share: the registers as the boot
// image handed them over, and the self-checks that decide the verdict.
#pragma once
#include "types.h"

#pragma GCC visibility push(hidden)

// Laid out by entry.S, lowest address first.
struct entry_frame {
    u16 gdt_pad;
    u16 gdt_limit;   // the descriptor-table register as the kernel was entered
    u32 gdt_base;
    u32 ss, gs, fs, es, ds, cs;
    u32 cr0;
    u32 entry_address;
    u32 edi, esi, ebx, ebp, esp, edx, eax;
    u32 eflags;
};
static_assert(sizeof(entry_frame) == 72);
static_assert(__builtin_offsetof(entry_frame, gdt_limit) == 2);
static_assert(__builtin_offsetof(entry_frame, gdt_base) == 4);
static_assert(__builtin_offsetof(entry_frame, ss) == 8);
static_assert(__builtin_offsetof(entry_frame, entry_address) == 36);
static_assert(__builtin_offsetof(entry_frame, esp) == 56);
static_assert(__builtin_offsetof(entry_frame, eax) == 64);
static_assert(__builtin_offsetof(entry_frame, eflags) == 68);

// A failed check prints "name=fail" and makes the verdict fail.
void check(const char* name, bool holds);

#pragma GCC visibility pop
