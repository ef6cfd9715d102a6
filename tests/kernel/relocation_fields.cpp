// Absolute addresses stored in the kernel's data, compiled without PIC so
// each initialiser becomes a 32-bit absolute field with a link-time
// relocation. The boot image adds (output - 16 MiB) to each of them; the
// kernel then finds every field equal to its target's run-time address plus
// the virtual offset 0xC0000000.
#include "relocation_fields.h"

extern "C" {

u32 reloc_target_data[4] = {1, 2, 3, 4};
const u32 reloc_target_rodata[2] = {5, 6};
u32 reloc_target_bss[8];
void reloc_target_function() {}

void* reloc_fields_data[reloc_fields_data_count] = {
    &reloc_target_data[0],
    &reloc_target_data[3],
    const_cast<char*>(reinterpret_cast<const char*>(&reloc_target_rodata)) + 1,
    &reloc_target_bss[0],
    &reloc_target_bss[7],
    reinterpret_cast<void*>(&reloc_target_function),
};

void* const reloc_fields_rodata[reloc_fields_rodata_count] = {
    &reloc_target_data[1],
    const_cast<u32*>(&reloc_target_rodata[1]),
    &reloc_target_bss[2],
};

alignas(4) unaligned_fields reloc_fields_unaligned = {
    0x11, &reloc_target_data[2],
    0x22, const_cast<u32*>(&reloc_target_rodata[0]),
    0x33, &reloc_target_bss[5],
};

}
