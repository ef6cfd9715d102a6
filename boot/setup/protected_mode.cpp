// The switch to 32-bit protected mode: interrupts and NMI off (or the boot
// loader's hook), A20 on, coprocessor and interrupt controllers quiet, the
// setup program's descriptor tables, and the jump to the 32-bit entry.
#include "real_mode.h"
#include "setup.h"

extern "C" {
// Null, null, flat code 0x10, flat data 0x18, task state 0x20.
[[gnu::aligned(16)]] u64 setup_descriptor_table[5] = {
    0,
    0,
    0x00cf9b000000ffffull,
    0x00cf93000000ffffull,
    0x0000890010000067ull,
};
descriptor_pointer setup_descriptor_pointer;
const descriptor_pointer empty_idt_pointer = {0, 0};
}

void enter_protected_mode() {
    const boot_header& header = setup_params.header;
    if (header.realmode_hook) {
        call_realmode_hook(&header.realmode_hook);
    } else {
        interrupts_off();
        setup_port_ops.write8(0x80, 0x70);   // NMI masked
        port_pause_2();
    }

    if (open_a20_gate()) {
        console_write("A20 gate not responding, unable to boot...\n");
        halt_forever();
    }

    setup_port_ops.write8(0, 0xf0);   // coprocessor busy latch
    port_pause_2();
    setup_port_ops.write8(0, 0xf1);   // coprocessor reset
    port_pause_2();

    setup_port_ops.write8(0xff, 0xa1);   // secondary controller: all masked
    port_pause_2();
    setup_port_ops.write8(0xfb, 0x21);   // primary: all but the cascade
    port_pause_2();

    load_idt(&empty_idt_pointer);

    u32 segment_base = static_cast<u32>(setup_segment()) * 16;
    setup_descriptor_pointer.limit = sizeof(setup_descriptor_table) - 1;
    setup_descriptor_pointer.base = segment_base + setup_offset(setup_descriptor_table);
    load_gdt(&setup_descriptor_pointer);

    switch_to_32bit(header.protected_entry, segment_base + setup_offset(&setup_params));
}
