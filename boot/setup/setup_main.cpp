// Start-up after the assembly entry, the main sequence of the setup program,
// the BIOS console, the port routines and the halt.
#include "setup.h"

#include "cpu_check.h"
#include "real_mode.h"
#include "runtime/machine.h"

extern "C" {
setup_port_routines setup_port_ops;
int serial_console_port;
u32 setup_heap_top = SETUP_HEAP_START_INITIALISER;
u32 setup_heap_limit = SETUP_HEAP_START_INITIALISER;
[[gnu::aligned(16)]] boot_params setup_params;
[[gnu::section(".data.version_string")]] char version_string[128];
[[gnu::section(".setup_signature"), gnu::used]] u32 setup_signature = setup_signature_value;
}

namespace {

SETUP_EARLY_CODE const boot_header& loaded_header() {
    return *static_cast<const boot_header*>(setup_pointer(boot_header_offset));
}

// INT 10h AH=0Eh: one byte on the BIOS teletype, page 0, attribute 7.
SETUP_EARLY_CODE void bios_teletype(u8 c) {
    bios_register_block regs;
    bios_regs_reset(&regs);
    regs.eax = 0x0e00 | c;
    regs.ebx = 0x0007;
    regs.ecx = 1;
    bios_interrupt_call(0x10, &regs, nullptr);
}

SETUP_EARLY_DATA const char missing_signature_message[] = "\aNo setup signature found...\n";

void serial_emit(u8 c) {
    u16 port = static_cast<u16>(serial_console_port);
    for (u32 reads = 0; reads < 0xffff; reads++) {
        if (setup_port_ops.read8(port + 5) & 0x20) break;
        cpu_pause();
    }
    setup_port_ops.write8(c, port);
}

// Old command-line protocol: the command line named by the two words at
// offsets 0x20 and 0x22 of the setup segment.
void apply_legacy_command_line() {
    boot_header& header = setup_params.header;
    if (header.command_line_address) return;
    const u16* legacy = static_cast<const u16*>(setup_pointer(legacy_cmdline_magic_offset));
    if (legacy[0] != legacy_cmdline_magic_value) return;
    u16 offset = legacy[1];
    u32 segment = offset < header.setup_move_limit ? setup_segment() : 0x9000;
    header.command_line_address = segment * 16 + offset;
}

void set_heap_limit() {
    const boot_header& header = setup_params.header;
    if (!(header.loading_flags & loading_flag_heap_valid)) {
        console_write("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    u32 from_header = header.heap_end_offset + 0x200u;
    u32 from_stack = current_stack_pointer() - setup_stack_margin;
    setup_heap_limit = from_header < from_stack ? from_header : from_stack;
}

}  // namespace

SETUP_EARLY_CODE u16 stack_top_rule(u32 stack_pointer, bool stack_in_setup_segment, u8 loading_flags,
                   u16 heap_end_offset, u32 heap_start) {
    u16 top;
    if (stack_in_setup_segment) {
        top = static_cast<u16>(stack_pointer);
    } else {
        u32 base = (loading_flags & loading_flag_heap_valid) ? heap_end_offset
                                                             : static_cast<u16>(heap_start);
        // A heap end below the end of the zero-initialised area would put the
        // stack on the program's own data, which start-up then clears.
        if (base < heap_start) base = heap_start;
        u32 sum = base + setup_stack_margin;
        top = sum > 0xffff ? 0 : static_cast<u16>(sum);   // a carry out of 16 bits gives 0
    }
    top &= ~3u;
    return top ? top : 0xfffc;
}

extern "C" SETUP_EARLY_CODE u32 initial_stack_top(u32 stack_pointer, u32 stack_in_setup_segment) {
    const boot_header& header = loaded_header();
    return stack_top_rule(stack_pointer, stack_in_setup_segment != 0, header.loading_flags,
                          header.heap_end_offset, setup_heap_start());
}

extern "C" [[noreturn]] SETUP_EARLY_CODE void setup_start() {
    if (*static_cast<volatile u32*>(&setup_signature) != setup_signature_value) {
        // Nothing else is set up yet: the BIOS teletype alone.
        for (const char* p = missing_signature_message; *p; p++) {
            if (*p == '\n') bios_teletype('\r');
            bios_teletype(*p);
        }
        halt_forever();
    }
    clear_zero_area();
    setup_main();
}

extern "C" [[noreturn]] void setup_main() {
    setup_port_ops.read8 = port_in_byte;
    setup_port_ops.write8 = port_out_byte;
    setup_port_ops.write16 = port_out_word;

    copy_bytes(&setup_params.header, setup_pointer(boot_header_offset), sizeof(boot_header));
    apply_legacy_command_line();

    early_console_setup();

    u32 command_line = setup_params.header.command_line_address;
    if (command_line > 0xfffff || cmdline_has_flag(command_line, "debug"))
        console_write("early console in setup code\n");

    set_heap_limit();

    if (cpu_gate()) {
        console_write("Unable to boot - please use a kernel appropriate for your CPU.\n");
        halt_forever();
    }

    collect_memory_sizes();

    bios_register_block regs;
    bios_regs_reset(&regs);
    regs.eax = 0x0200;   // shift flags
    bios_interrupt_call(0x16, &regs, &regs);
    setup_params.keyboard_flags = static_cast<u8>(regs.eax);

    bios_regs_reset(&regs);
    regs.eax = 0x0305;   // typematic rate: 250 ms delay, 30 characters per second
    bios_interrupt_call(0x16, &regs, nullptr);

    if (cpu_identity.cpu_level > 5) {
        bios_regs_reset(&regs);
        regs.eax = 0xe980;
        regs.edx = 0x47534943;
        bios_interrupt_call(0x15, &regs, &regs);
        setup_params.gsic_info[0] = regs.eax;
        setup_params.gsic_info[1] = regs.ebx;
        setup_params.gsic_info[2] = regs.ecx;
        setup_params.gsic_info[3] = regs.edx;
    }

    select_video_mode();

    enter_protected_mode();
}

SETUP_EARLY_CODE void bios_regs_reset(bios_register_block* regs) {
    fill_bytes(regs, 0, sizeof(*regs));
    regs->eflags = eflags_carry;
    regs->ds = regs->es = read_ds();
    regs->fs = read_fs();
    regs->gs = read_gs();
}

SETUP_EARLY_CODE void halt_forever() {
    machine_halt_forever();
}

u8 port_in_byte(u16 port) {
    return machine_in8(port);
}

void port_out_byte(u8 value, u16 port) {
    machine_out8(port, value);
}

void port_out_word(u16 value, u16 port) {
    machine_out16(port, value);
}

void console_emit(int c) {
    if (c == '\n') console_emit('\r');
    bios_teletype(static_cast<u8>(c));
    if (serial_console_port) serial_emit(static_cast<u8>(c));
}

void console_write(const char* text) {
    while (*text) console_emit(*text++);
}

int console_printf(const char* format, ...) {
    // Not on the stack: with the boot loader's stack top only 0x400 bytes
    // above the heap, a 1024-byte buffer there would reach into the heap.
    static char buffer[1024];
    __builtin_va_list arguments;
    __builtin_va_start(arguments, format);
    int count = format_into(buffer, format, reinterpret_cast<const u32*>(arguments));
    __builtin_va_end(arguments);
    console_write(buffer);
    return count;
}
