// Start-up of the setup program and its main sequence: the stack rule, the
// signature check, the header copy and the old command-line protocol, the
// early console line, the heap limit, the processor gate, the keyboard and
// GSIC steps, the BIOS console and its serial copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <vector>
#include <string>

#include "boot/setup/cpu_check.h"
#include "setup/setup_machine.h"

namespace {

struct stack_case {
    u32 sp;
    bool same_segment;
    u8 loading_flags;
    u16 heap_end_offset;
    u16 top;
};

TEST(setup_start, stack_top_rule) {
    const stack_case cases[] = {
        {0x0000, true, 0x80, 0x5180, 0xfffc},   // SP 0 in the setup segment
        {0x9003, true, 0x80, 0x5180, 0x9000},
        {0xfff0, true, 0x00, 0x0000, 0xfff0},
        {0x1234, false, 0x01, 0x5181, 0x5380},  // bit 7 clear: end of the area + 0x400
        {0x1234, false, 0x81, 0x5181, 0x5580},
        {0x1234, false, 0x80, 0xfe00, 0xfffc},  // the 16-bit sum carries to 0
        {0x1234, false, 0x80, 0xfbff, 0xfffc},
        {0x1234, false, 0x80, 0xfbfb, 0xfff8},
        {0x1234, false, 0x80, 0x4f7f, 0x5380},  // a heap end below the area's end: the area's end
        {0x1234, false, 0x80, 0x0000, 0x5380},
        {0x1234, false, 0x80, 0x4f80, 0x5380},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stack_top_rule(c.sp, c.same_segment, c.loading_flags, c.heap_end_offset, 0x4f80), c.top)
            << std::hex << c.sp << " " << c.same_segment << " " << int(c.loading_flags) << " " << c.heap_end_offset;
}

// The zero-initialised area of the linked setup program: its end (where the
// heap begins) and the end of its last object, read with nm.
struct zero_area_layout {
    u32 heap_base = 0;
    u32 objects_end = 0;
};
zero_area_layout linked_zero_area() {
    zero_area_layout layout;
    std::string command = std::string("nm -S ") + SETUP_PROGRAM_ELF;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return layout;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        // "address [size] kind name"
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (f.size() == 4 && (f[2] == "B" || f[2] == "b")) {
            u32 end = static_cast<u32>(std::stoul(f[0], nullptr, 16) + std::stoul(f[1], nullptr, 16));
            layout.objects_end = std::max(layout.objects_end, end);
        } else if (f.size() == 3 && f[2] == "setup_heap_base") {
            layout.heap_base = static_cast<u32>(std::stoul(f[0], nullptr, 16));
        }
    }
    pclose(pipe);
    return layout;
}

// Entered with SS other than DS and a heap end from the boot loader: the
// stack's 0x400 bytes never reach below the end of the linked program's
// zero-initialised area, whatever heap end the header gives.
TEST(setup_start, stack_top_stays_above_the_linked_zero_area) {
    const zero_area_layout layout = linked_zero_area();
    ASSERT_NE(layout.heap_base, 0u) << "setup_heap_base not found in " << SETUP_PROGRAM_ELF;
    ASSERT_LE(layout.objects_end, layout.heap_base);
    const u32 floor = layout.heap_base + setup_stack_margin;
    const u16 heap_ends[] = {0x5181, 0x5180, 0x4000, 0x3c00, 0x0000, static_cast<u16>(layout.heap_base - 1),
                             static_cast<u16>(layout.heap_base), static_cast<u16>(layout.heap_base + 4),
                             0x8000, 0xfbfb, 0xfe00};
    for (u16 heap_end : heap_ends) {
        for (u8 flags : {u8{0x80}, u8{0x81}}) {
            u16 top = stack_top_rule(0x1234, false, flags, heap_end, layout.heap_base);
            EXPECT_GE(top, floor) << std::hex << "heap_end_offset 0x" << heap_end;
            if (heap_end >= layout.heap_base && heap_end + setup_stack_margin <= 0xffff) {
                EXPECT_EQ(top, (heap_end + setup_stack_margin) & ~3u) << std::hex << "heap_end_offset 0x" << heap_end;
            }
        }
    }
    // Bit 7 clear: the area's end itself.
    EXPECT_EQ(stack_top_rule(0x1234, false, 0x00, 0x1000, layout.heap_base), floor);
}

TEST(setup_start, initial_stack_top_reads_the_loaded_header) {
    setup_machine pc;
    pc.install();
    pc.loaded_header().loading_flags = 0x81;
    pc.loaded_header().heap_end_offset = 0x5181;
    EXPECT_EQ(initial_stack_top(0x100, 0), 0x5580u);
    EXPECT_EQ(initial_stack_top(0x9003, 1), 0x9000u);
    pc.loaded_header().loading_flags = 0x01;
    EXPECT_EQ(initial_stack_top(0x100, 0), setup_heap_start() + 0x400);
    pc.loaded_header().loading_flags = 0x81;
    pc.loaded_header().heap_end_offset = 0x4000;   // inside the zero-initialised area
    EXPECT_EQ(initial_stack_top(0x100, 0), setup_heap_start() + 0x400);
}

TEST(setup_start, missing_signature_reaches_the_teletype_only) {
    setup_machine pc;
    pc.install();
    setup_signature = 0;
    serial_console_port = 0x3f8;   // not cleared yet: must not be used
    setup_params.header.command_line_address = 0x1234;
    EXPECT_THROW(setup_start(), machine_halted);
    EXPECT_EQ(fake_real_mode::teletype(), "\aNo setup signature found...\r\n");
    EXPECT_EQ(fake_real_mode::bios_calls().size(), fake_real_mode::teletype().size());
    EXPECT_TRUE(fake_machine::port_log().empty());
    EXPECT_FALSE(fake_real_mode::events().zero_area_cleared);
    EXPECT_EQ(setup_params.header.command_line_address, 0x1234u);
}

class setup_sequence : public ::testing::Test {
protected:
    setup_machine pc;
    void SetUp() override { pc.install(); }
    void TearDown() override { fake_machine::reset(); }

    std::string teletype() const { return fake_real_mode::teletype(); }
    bool printed(const std::string& text) const { return teletype().find(text) != std::string::npos; }

    // Position of the first BIOS call with that vector and AX (or AH when
    // ax_mask is 0xff00); -1 when there is none.
    int call_index(u8 vector, u16 ax, u16 ax_mask = 0xffff) const {
        const auto& calls = fake_real_mode::bios_calls();
        for (size_t i = 0; i < calls.size(); i++)
            if (calls[i].vector == vector && (calls[i].in.eax & ax_mask) == ax) return static_cast<int>(i);
        return -1;
    }
};

TEST_F(setup_sequence, runs_to_the_32bit_entry_with_a_filled_block) {
    setup_params.memory_map_count = 77;   // stale: cleared at start-up
    protected_mode_entered entered = pc.run();
    EXPECT_TRUE(fake_real_mode::events().zero_area_cleared);
    EXPECT_EQ(entered.entry, 0x100000u);
    EXPECT_EQ(entered.params_address, fake_real_mode::segment * 16u + setup_offset(&setup_params));

    // The header copy, byte for byte, and nothing written below it.
    EXPECT_EQ(std::memcmp(&setup_params.header, &pc.loaded_header(), sizeof(boot_header)), 0);
    EXPECT_EQ(setup_params.clear_marker, 0);
    // Memory sizes, keyboard flags, GSIC words, text screen.
    EXPECT_EQ(setup_params.memory_map_count, 2);
    EXPECT_EQ(setup_params.memory_map[1].range_length, 0x7ee0000u);
    EXPECT_EQ(setup_params.e801_memory_kib, 0x7ee * 64u + 0x3c00);
    EXPECT_EQ(setup_params.screen.extended_memory_kib, 0xfc00);
    EXPECT_EQ(setup_params.keyboard_flags, 0x20);
    EXPECT_EQ(setup_params.gsic_info[0], 0x11u);
    EXPECT_EQ(setup_params.gsic_info[3], 0x44u);
    EXPECT_EQ(setup_params.screen.video_mode_number, 3);
    EXPECT_EQ(setup_params.screen.text_columns, 80);
    EXPECT_EQ(setup_params.screen.cursor_row, 5);
    // No command line: the early console line, and nothing else.
    EXPECT_EQ(teletype(), "early console in setup code\r\n");

    // Steps in order: memory sizes, shift flags, typematic rate, GSIC,
    // video (mode query), then protected mode (A20 through port 0x80 pauses).
    int e820 = call_index(0x15, 0xe820), e801 = call_index(0x15, 0xe801), m88 = call_index(0x15, 0x8800, 0xff00);
    int shift = call_index(0x16, 0x0200, 0xff00), rate = call_index(0x16, 0x0305);
    int gsic = call_index(0x15, 0xe980), video = call_index(0x10, 0x0f00, 0xff00);
    ASSERT_GE(e820, 0);
    EXPECT_LT(e820, e801);
    EXPECT_LT(e801, m88);
    EXPECT_LT(m88, shift);
    EXPECT_LT(shift, rate);
    EXPECT_LT(rate, gsic);
    EXPECT_LT(gsic, video);
    const auto& calls = fake_real_mode::bios_calls();
    EXPECT_EQ(calls[rate].in.ebx, 0u);
    EXPECT_EQ(calls[gsic].in.edx, 0x47534943u);
    EXPECT_EQ(fake_real_mode::events().order, (std::vector<std::string>{"cli", "lidt", "lgdt"}));
}

TEST_F(setup_sequence, every_bios_call_gets_a_reset_block) {
    pc.run();
    for (const auto& call : fake_real_mode::bios_calls()) {
        EXPECT_EQ(call.in.ds, fake_real_mode::segment);
        EXPECT_EQ(call.in.es, fake_real_mode::segment);
        EXPECT_EQ(call.in.eflags, eflags_carry);
        EXPECT_EQ(call.in.esi, 0u);
        EXPECT_EQ(call.in.ebp, 0u);
    }
}

struct legacy_case {
    u32 command_line_address;
    u16 magic;
    u16 offset;
    u16 move_limit;
    u32 result;
};

TEST_F(setup_sequence, old_command_line_protocol) {
    const legacy_case cases[] = {
        {0, 0xa33f, 0x4000, 0x8000, 0x14000},
        {0, 0xa33f, 0x9000, 0x8000, 0x99000},
        {0, 0xa33f, 0x8000, 0x8000, 0x98000},
        {0, 0xa33f, 0x7fff, 0x8000, 0x17fff},
        {0, 0xa33f, 0x4000, 0x0000, 0x94000},
        {0x20000, 0xa33f, 0x4000, 0x8000, 0x20000},
        {0, 0xa33e, 0x4000, 0x8000, 0},
    };
    for (const auto& c : cases) {
        pc.install();
        u8* segment = fake_real_mode::setup_segment_memory();
        std::memcpy(segment + 0x20, &c.magic, 2);
        std::memcpy(segment + 0x22, &c.offset, 2);
        std::strcpy(reinterpret_cast<char*>(segment + 0x4000), "quiet");
        pc.place_command_line("quiet");
        pc.upper[0x8000] = pc.upper[0x4000] = pc.upper[0x9000] = 0;
        pc.loaded_header().command_line_address = c.command_line_address;
        pc.loaded_header().setup_move_limit = c.move_limit;
        pc.run();
        EXPECT_EQ(setup_params.header.command_line_address, c.result) << std::hex << c.offset;
        // The loaded header itself is left as it was.
        EXPECT_EQ(pc.loaded_header().command_line_address, c.command_line_address);
    }
}

struct early_line_case {
    const char* command_line;   // null: no command line
    u32 address;
    bool printed;
};

TEST_F(setup_sequence, early_console_line) {
    const early_line_case cases[] = {
        {nullptr, 0, true},          {"quiet", 0x20000, false},  {"quiet debug", 0x20000, true},
        {"debug=1", 0x20000, false}, {"x", 0x100000, true},      {"debugx", 0x20000, false},
    };
    for (const auto& c : cases) {
        pc.install();
        if (c.command_line && c.address < 0x100000) pc.place_command_line(c.command_line, c.address);
        pc.loaded_header().command_line_address = c.address;
        pc.run();
        EXPECT_EQ(printed("early console in setup code\r\n"), c.printed) << (c.command_line ? c.command_line : "none");
    }
}

TEST_F(setup_sequence, early_console_copies_every_message_to_the_uart) {
    pc.loaded_header().command_line_address = pc.place_command_line("earlyprintk=serial,ttyS0,115200 debug");
    fake_machine::set_port_reader([](u16 port) -> u8 { return port == 0x3fd ? 0x20 : 0xff; });
    pc.run();
    EXPECT_EQ(serial_console_port, 0x3f8);
    std::string sent;
    for (const auto& access : fake_machine::port_log())
        if (access.kind == port_access::write8 && access.port == 0x3f8) sent += static_cast<char>(access.value);
    // The divisor latch low byte (1 for 115200) comes first, then the text.
    EXPECT_EQ(sent, std::string("\x01") + "early console in setup code\r\n");
    EXPECT_EQ(teletype(), "early console in setup code\r\n");
}

struct heap_case {
    u8 loading_flags;
    u16 heap_end_offset;
    u32 stack_pointer;
    u32 limit;
    bool warned;
};

TEST_F(setup_sequence, heap_limit) {
    const u32 start = setup_heap_start();
    const heap_case cases[] = {
        {0x81, 0x5180, 0x5580, 0x5180, false},   // the stack's value wins
        {0x81, 0x5180, 0x9000, 0x5380, false},   // the header's value wins
        {0x81, 0xfe00 - 0x200, 0xfff0, 0xfbf0, false},
        {0x81, 0x4000, 0x9000, 0x4200, false},   // below the heap's start: no room
        {0x01, 0x5180, 0x9000, start, true},
    };
    for (const auto& c : cases) {
        pc.install();
        pc.loaded_header().loading_flags = c.loading_flags;
        pc.loaded_header().heap_end_offset = c.heap_end_offset;
        fake_real_mode::set_stack_pointer(c.stack_pointer);
        pc.run();
        EXPECT_EQ(setup_heap_limit, c.limit) << std::hex << c.heap_end_offset << " " << c.stack_pointer;
        EXPECT_EQ(printed("WARNING: Ancient bootloader, some functionality may be limited!\r\n"), c.warned);
    }
}

TEST_F(setup_sequence, refused_processor_stops_before_the_memory_sizes) {
    pc.cpu.leaves[1].edx = edx_fpu | edx_cx8;   // no CMOV
    EXPECT_THROW(pc.run(), machine_halted);
    EXPECT_TRUE(printed("Unable to boot - please use a kernel appropriate for your CPU.\r\n"));
    EXPECT_LT(teletype().find("cmov"), teletype().find("Unable to boot"));
    EXPECT_EQ(call_index(0x15, 0xe820), -1);
    EXPECT_EQ(call_index(0x16, 0x0200, 0xff00), -1);
}

TEST_F(setup_sequence, gsic_query_only_above_level_5) {
    // Level 64 (long mode) and level 15 query; a level-5 processor is
    // refused before step 11, so the query never runs with level 5.
    pc.cpu.leaves[0x80000000] = {0x80000001, 0, 0, 0};
    pc.cpu.leaves[0x80000001] = {0, 0, 0, 1u << 29};
    pc.run();
    EXPECT_EQ(cpu_identity.cpu_level, 64);
    EXPECT_GE(call_index(0x15, 0xe980), 0);

    pc.cpu = fake_cpu::with_cpuid("AuthenticAMD", leaf1_signature(15, 2), edx_required);
    pc.install();
    pc.gsic_answer[0] = 0x1234;
    pc.run();
    EXPECT_EQ(cpu_identity.cpu_level, 15);
    EXPECT_EQ(setup_params.gsic_info[0], 0x1234u);
}

// ---- the console ----

class setup_console : public ::testing::Test {
protected:
    void SetUp() override { fake_real_mode::reset(); }
    void TearDown() override { fake_machine::reset(); }
    int status_reads() const {
        return static_cast<int>(std::count_if(fake_machine::port_log().begin(), fake_machine::port_log().end(),
                                              [](const port_access& a) { return a.kind == port_access::read8; }));
    }
};

TEST_F(setup_console, teletype_call_and_line_feed) {
    console_write("a\nb\a\b");
    EXPECT_EQ(fake_real_mode::teletype(), "a\r\nb\a\b");
    const auto& calls = fake_real_mode::bios_calls();
    ASSERT_EQ(calls.size(), 6u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.vector, 0x10);
        EXPECT_EQ(call.in.eax >> 8, 0x0eu);
        EXPECT_EQ(call.in.ebx, 0x0007u);
        EXPECT_EQ(call.in.ecx, 1u);
    }
    EXPECT_TRUE(fake_machine::port_log().empty());   // no serial console
}

TEST_F(setup_console, serial_copy_waits_for_the_transmitter) {
    serial_console_port = 0x2f8;
    int busy_reads = 3;
    fake_machine::set_port_reader([&](u16 port) -> u8 {
        EXPECT_EQ(port, 0x2fd);
        return busy_reads-- > 0 ? 0x00 : 0x20;
    });
    console_emit('\n');
    const std::vector<port_access> expected = {{port_access::write8, 0x2f8, '\r'}, {port_access::write8, 0x2f8, '\n'}};
    EXPECT_EQ(fake_real_mode::byte_writes(), expected);
    EXPECT_EQ(status_reads(), 4 + 1);
    EXPECT_EQ(fake_real_mode::events().pauses, 3);
    EXPECT_EQ(fake_real_mode::teletype(), "\r\n");
}

TEST_F(setup_console, serial_copy_gives_up_waiting_after_65535_reads) {
    serial_console_port = 0x3f8;
    fake_machine::set_port_value(0x3fd, 0x00);   // never ready
    console_emit('x');
    EXPECT_EQ(status_reads(), 65535);
    EXPECT_EQ(fake_real_mode::byte_writes(), (std::vector<port_access>{{port_access::write8, 0x3f8, 'x'}}));

    fake_machine::reset();
    fake_real_mode::reset();
    serial_console_port = 0x3f8;   // no UART: status 0xff, written at once
    console_emit('y');
    EXPECT_EQ(status_reads(), 1);
}

TEST_F(setup_console, printf_formats_into_its_buffer) {
    EXPECT_EQ(console_printf("%s=%d%c", "level", 6, '\n'), 8);
    EXPECT_EQ(fake_real_mode::teletype(), "level=6\r\n");
}

TEST_F(setup_console, bios_regs_reset_block) {
    set_fs(0x1234);
    set_gs(0xabcd);
    bios_register_block regs;
    std::memset(&regs, 0x5a, sizeof regs);
    bios_regs_reset(&regs);
    bios_register_block expected = {};
    expected.eflags = eflags_carry;
    expected.ds = expected.es = fake_real_mode::segment;
    expected.fs = 0x1234;
    expected.gs = 0xabcd;
    EXPECT_EQ(std::memcmp(&regs, &expected, sizeof regs), 0);
}

TEST_F(setup_console, setup_main_installs_the_port_routines) {
    setup_port_ops = {};
    setup_machine pc;
    pc.install();
    setup_port_ops = {};
    pc.run();
    EXPECT_EQ(setup_port_ops.read8, port_in_byte);
    EXPECT_EQ(setup_port_ops.write8, port_out_byte);
    EXPECT_EQ(setup_port_ops.write16, port_out_word);
}

}  // namespace
