// The BIOS memory sizes: the E820h map, the E801h size and the 88h size.
#include "real_mode.h"
#include "setup.h"

extern "C" {
e820_record e820_buffer;   // the BIOS writes each record here
}

namespace {

constexpr u32 smap_signature = 0x534d4150;   // "SMAP"

void collect_e820_map() {
    bios_register_block in, out;
    bios_regs_reset(&in);
    u32 count = 0;
    for (;;) {
        in.eax = 0xe820;
        in.edx = smap_signature;
        in.ecx = sizeof(e820_record);
        in.edi = setup_offset(&e820_buffer);
        bios_interrupt_call(0x15, &in, &out);
        in.ebx = out.ebx;   // the continuation value
        if (out.eflags & eflags_carry) break;
        if (out.eax != smap_signature) {
            count = 0;
            break;
        }
        copy_bytes(&setup_params.memory_map[count], &e820_buffer, sizeof(e820_record));
        count++;
        if (!out.ebx || count == memory_map_capacity) break;
    }
    setup_params.memory_map_count = static_cast<u8>(count);
}

void collect_e801_size() {
    bios_register_block regs;
    bios_regs_reset(&regs);
    regs.eax = 0xe801;
    bios_interrupt_call(0x15, &regs, &regs);
    if (regs.eflags & eflags_carry) return;
    u16 below_16m = static_cast<u16>(regs.eax);   // KiB between 1 MiB and 16 MiB
    u16 above_16m = static_cast<u16>(regs.ebx);   // 64 KiB blocks above 16 MiB
    if (static_cast<u16>(regs.ecx) || static_cast<u16>(regs.edx)) {
        below_16m = static_cast<u16>(regs.ecx);
        above_16m = static_cast<u16>(regs.edx);
    }
    if (below_16m > 0x3c00) return;
    setup_params.e801_memory_kib = below_16m == 0x3c00 ? above_16m * 64u + 0x3c00 : below_16m;
}

void collect_88_size() {
    bios_register_block regs;
    bios_regs_reset(&regs);
    regs.eax = 0x8800;
    bios_interrupt_call(0x15, &regs, &regs);
    setup_params.screen.extended_memory_kib = static_cast<u16>(regs.eax);
}

}  // namespace

void collect_memory_sizes() {
    collect_e820_map();
    collect_e801_size();
    collect_88_size();
}
