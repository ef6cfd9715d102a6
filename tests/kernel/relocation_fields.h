// The relocated fields of the sample kernel and the objects they point to.
#pragma once
#include "types.h"

#pragma GCC visibility push(hidden)
extern "C" {

inline constexpr u32 reloc_fields_data_count = 6;
inline constexpr u32 reloc_fields_rodata_count = 3;

// Three pointer fields at addresses 1, 2 and 3 modulo 4.
struct [[gnu::packed]] unaligned_fields {
    u8 lead;
    void* at_1;
    u8 gap_1;
    void* at_2;
    u8 gap_2;
    void* at_3;
};
static_assert(sizeof(unaligned_fields) == 15);
static_assert(field_at(unaligned_fields, at_1, 1));
static_assert(field_at(unaligned_fields, at_2, 6));
static_assert(field_at(unaligned_fields, at_3, 11));

extern u32 reloc_target_data[4];
extern const u32 reloc_target_rodata[2];
extern u32 reloc_target_bss[8];
void reloc_target_function();

extern void* reloc_fields_data[reloc_fields_data_count];
extern void* const reloc_fields_rodata[reloc_fields_rodata_count];
extern unaligned_fields reloc_fields_unaligned;

}
#pragma GCC visibility pop
