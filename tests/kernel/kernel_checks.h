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

// A value of any alignment at a physical address.
template <typename T>
T read_at(u32 address) {
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// The table under a GUID (its 16 bytes as they lie in memory) in the UEFI
// system table's configuration table, or 0.
u32 find_configuration_table(u32 system_table, const u8* guid);

// A failed check prints "name=fail" and makes the verdict fail.
void check(const char* name, bool holds);

#pragma GCC visibility pop
