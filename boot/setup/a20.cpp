// The A20 gate: the test through the memory wrap at 1 MiB, and the ways to
// open it (BIOS, keyboard controller, fast-A20 port 0x92).
#include "real_mode.h"
#include "setup.h"

namespace {

constexpr u16 kbc_status_port = 0x64;
constexpr u16 kbc_data_port = 0x60;
constexpr u16 fast_a20_port = 0x92;
constexpr u32 a20_test_offset = 0x200;   // 0000:0200 and FFFF:0210 (0x100200)
constexpr int quick_tries = 32;
constexpr int long_tries = 0x200000;

}  // namespace

void port_pause() {
    setup_port_ops.write8(0, 0x80);
}

void port_pause_2() {
    setup_port_ops.write8(0, 0x80);
}

int kbc_drain() {
    int absent_reads = 32;   // status 0xff: no controller answers
    for (u32 i = 0; i < 100000; i++) {
        port_pause();
        u8 status = setup_port_ops.read8(kbc_status_port);
        if (status == 0xff && --absent_reads == 0) return -1;
        if (status & 0x01) {
            port_pause();
            setup_port_ops.read8(kbc_data_port);
        } else if (!(status & 0x02)) {
            return 0;
        }
    }
    return -1;
}

int a20_check(int tries) {
    set_fs(0x0000);
    set_gs(0xffff);
    u32 saved = fs_read32(a20_test_offset);
    u32 value = saved;
    u32 result = 0;
    while (tries-- > 0) {
        fs_write32(a20_test_offset, ++value);
        port_pause();
        result = gs_read32(a20_test_offset + 0x10) ^ value;
        if (result) break;
    }
    fs_write32(a20_test_offset, saved);
    return result != 0;
}

int open_a20_gate() {
    for (int attempt = 0; attempt < a20_gate_attempts; attempt++) {
        if (a20_check(quick_tries)) return 0;

        bios_register_block regs;
        bios_regs_reset(&regs);
        regs.eax = 0x2401;
        bios_interrupt_call(0x15, &regs, nullptr);
        if (a20_check(quick_tries)) return 0;

        int controller = kbc_drain();
        if (a20_check(quick_tries)) return 0;

        if (controller == 0) {
            kbc_drain();
            setup_port_ops.write8(0xd1, kbc_status_port);   // write output port
            kbc_drain();
            setup_port_ops.write8(0xdf, kbc_data_port);     // A20 on
            kbc_drain();
            setup_port_ops.write8(0xff, kbc_status_port);   // null command
            kbc_drain();
            if (a20_check(long_tries)) return 0;
        }

        // Bit 0 would reset the processor.
        u8 value = setup_port_ops.read8(fast_a20_port);
        setup_port_ops.write8((value | 0x02) & ~0x01, fast_a20_port);
        if (a20_check(long_tries)) return 0;
    }
    return -1;
}
