// The A20 gate (its test through the wrap at 1 MiB and the order of the
// ways to open it) and the switch to protected mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/fake_real_mode.h"
#include "support/fake_machine.h"

extern "C" u64 setup_descriptor_table[5];

namespace {

// What happens at the keyboard controller, port 0x92 and the BIOS. The A20
// line is modelled by the fake memory's wrap at 1 MiB.
struct a20_machine {
    enum controller_kind { absent, idle, busy } controller = idle;
    int pending_output = 0;        // bytes waiting in the output buffer
    bool bios_opens = false;
    bool controller_opens = false;
    bool fast_opens = false;
    u8 port92 = 0x01;              // bit 0 set: a write with it would reset
    std::vector<std::string> events;   // methods in the order they were used
    int pauses = 0;
    int stop_at_bios_call = 0;     // throw on this BIOS call (0: never)
    int bios_calls = 0;
    u8 last_command = 0;

    std::vector<u8> low = std::vector<u8>(0x1000);
    std::vector<u8> high = std::vector<u8>(0x1000);

    struct stop {};

    void install(bool line_on) {
        fake_real_mode::reset();
        fake_machine::map_physical(0, low.data(), low.size());
        fake_machine::map_physical(0x100000, high.data(), high.size());
        fake_real_mode::set_a20_wrap(!line_on);
        current = this;
        setup_port_ops = {read, write, port_out_word};
        fake_real_mode::set_bios_handler([this](u8 vector, bios_register_block& r) {
            if (vector == 0x10 && (r.eax & 0xff00) == 0x0e00) return;   // the teletype, recorded by the double
            ASSERT_EQ(vector, 0x15);
            ASSERT_EQ(static_cast<u16>(r.eax), 0x2401);
            if (++bios_calls == stop_at_bios_call) throw stop{};
            events.push_back("bios");
            if (bios_opens) fake_real_mode::set_a20_wrap(false);
        });
    }

    static inline a20_machine* current = nullptr;

    static u8 read(u16 port) {
        a20_machine& m = *current;
        if (port == 0x64) {
            if (m.controller == absent) return 0xff;
            if (m.controller == busy) return 0x02;
            return m.pending_output ? 0x01 : 0x00;
        }
        if (port == 0x60) {
            if (m.pending_output) m.pending_output--;
            m.events.push_back("kbc data read");
            return 0xfa;
        }
        if (port == 0x92) {
            m.events.push_back("port 0x92 read");
            return m.port92;
        }
        ADD_FAILURE() << "read of port " << port;
        return 0xff;
    }
    static void write(u8 value, u16 port) {
        a20_machine& m = *current;
        if (port == 0x80) {
            m.pauses++;
            return;
        }
        port_out_byte(value, port);   // recorded by fake_machine
        if (port == 0x64) m.last_command = value;
        if (port == 0x60 && m.last_command == 0xd1) {
            m.events.push_back("kbc output port");
            if (m.controller_opens && value == 0xdf) fake_real_mode::set_a20_wrap(false);
        }
        if (port == 0x92) {
            m.events.push_back("port 0x92 write");
            EXPECT_EQ(value, (m.port92 | 0x02) & ~0x01);
            if (m.fast_opens) fake_real_mode::set_a20_wrap(false);
        }
    }
};

class setup_a20 : public ::testing::Test {
protected:
    a20_machine pc;
    void TearDown() override { fake_machine::reset(); }
};

TEST_F(setup_a20, check_sees_the_wrap_and_restores_the_test_word) {
    pc.install(false);
    std::memcpy(&pc.low[0x200], "\x11\x22\x33\x44", 4);
    EXPECT_EQ(a20_check(5), 0);
    EXPECT_EQ(pc.pauses, 5);
    EXPECT_EQ(std::memcmp(&pc.low[0x200], "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(read_fs(), 0x0000);
    EXPECT_EQ(read_gs(), 0xffff);

    pc.install(true);
    pc.pauses = 0;
    std::memcpy(&pc.low[0x200], "\x11\x22\x33\x44", 4);
    std::memcpy(&pc.high[0x200], "\x12\x22\x33\x44", 4);   // equal to the first value written
    EXPECT_NE(a20_check(5), 0);
    EXPECT_EQ(pc.pauses, 2);   // equal on the first try, different on the second
    EXPECT_EQ(std::memcmp(&pc.low[0x200], "\x11\x22\x33\x44", 4), 0);
}

TEST_F(setup_a20, line_already_on_touches_nothing) {
    pc.install(true);
    EXPECT_EQ(open_a20_gate(), 0);
    EXPECT_TRUE(pc.events.empty());
    EXPECT_TRUE(fake_machine::port_log().empty());
    EXPECT_TRUE(fake_real_mode::bios_calls().empty());
}

struct method_case {
    const char* name;
    a20_machine::controller_kind controller;
    bool bios, kbc, fast;
    std::vector<std::string> events;
};

TEST_F(setup_a20, methods_in_order) {
    const method_case cases[] = {
        {"bios", a20_machine::idle, true, false, false, {"bios"}},
        {"keyboard controller", a20_machine::idle, false, true, false, {"bios", "kbc output port"}},
        {"fast A20", a20_machine::idle, false, false, true,
         {"bios", "kbc output port", "port 0x92 read", "port 0x92 write"}},
        {"no controller", a20_machine::absent, false, false, true, {"bios", "port 0x92 read", "port 0x92 write"}},
        {"busy controller", a20_machine::busy, false, false, true, {"bios", "port 0x92 read", "port 0x92 write"}},
    };
    for (const auto& c : cases) {
        pc = {};
        pc.install(false);
        pc.controller = c.controller;
        pc.bios_opens = c.bios;
        pc.controller_opens = c.kbc;
        pc.fast_opens = c.fast;
        EXPECT_EQ(open_a20_gate(), 0) << c.name;
        std::vector<std::string> methods;   // without the drains' data reads
        for (const auto& e : pc.events)
            if (e != "kbc data read") methods.push_back(e);
        EXPECT_EQ(methods, c.events) << c.name;
    }
}

TEST_F(setup_a20, one_failing_attempt) {
    pc.install(false);
    pc.pending_output = 2;
    pc.stop_at_bios_call = 2;   // stop when the second attempt begins
    EXPECT_THROW(open_a20_gate(), a20_machine::stop);
    // 32 + 32 + 32 tries, then 0x200000 after the controller and port 0x92
    // methods; each try pauses once, the drains pause before each status read.
    const std::vector<std::string> events = {"bios", "kbc data read", "kbc data read", "kbc output port",
                                             "port 0x92 read", "port 0x92 write"};
    EXPECT_EQ(pc.events, events);
    const std::vector<port_access> writes = {
        {port_access::write8, 0x64, 0xd1}, {port_access::write8, 0x60, 0xdf},
        {port_access::write8, 0x64, 0xff}, {port_access::write8, 0x92, 0x02},
    };
    EXPECT_EQ(fake_real_mode::byte_writes(), writes);
    const int drain_pauses = (2 * 2 + 1) + 4 * 1;   // two output bytes, then idle; four more drains
    EXPECT_EQ(pc.pauses, 3 * 32 + 2 * 0x200000 + drain_pauses + 32);   // + the first check of attempt 2
}

// A gate that never opens: every method is tried in every attempt, then
// the result is -1.
TEST_F(setup_a20, a_gate_that_stays_closed_fails_after_the_last_attempt) {
    pc.install(false);
    a20_gate_attempts = 3;
    EXPECT_EQ(open_a20_gate(), -1);
    EXPECT_EQ(pc.bios_calls, 3);
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        for (const char* e : {"bios", "kbc output port", "port 0x92 read", "port 0x92 write"}) expected.push_back(e);
    }
    EXPECT_EQ(pc.events, expected);
    EXPECT_EQ(pc.pauses, 3 * (3 * 32 + 2 * 0x200000 + 5));   // five idle drains an attempt
}

TEST_F(setup_a20, keyboard_drain) {
    pc.install(false);
    pc.controller = a20_machine::absent;
    EXPECT_EQ(kbc_drain(), -1);
    // 32 status reads of 0xff; the first 31 count as a full output buffer.
    EXPECT_EQ(pc.pauses, 32 + 31);
    EXPECT_EQ(pc.events.size(), 31u);

    pc.pauses = 0;
    pc.controller = a20_machine::busy;
    EXPECT_EQ(kbc_drain(), -1);
    EXPECT_EQ(pc.pauses, 100000);

    pc.pauses = 0;
    pc.controller = a20_machine::idle;
    pc.pending_output = 3;
    EXPECT_EQ(kbc_drain(), 0);
    EXPECT_EQ(pc.pending_output, 0);
    EXPECT_EQ(pc.pauses, 3 * 2 + 1);
}

// ---- the switch ----

class setup_protected_mode : public ::testing::Test {
protected:
    a20_machine pc;
    void SetUp() override {
        pc.install(true);
        setup_params.header.protected_entry = 0x100000;
    }
    void TearDown() override { fake_machine::reset(); }
};

TEST_F(setup_protected_mode, quiets_the_machine_and_jumps_with_boot_params) {
    setup_params.header.protected_entry = 0x2345000;
    protected_mode_entered entered{};
    try {
        enter_protected_mode();
    } catch (const protected_mode_entered& e) {
        entered = e;
    }
    const u32 base = fake_real_mode::segment * 16;
    EXPECT_EQ(entered.entry, 0x2345000u);
    EXPECT_EQ(entered.params_address, base + setup_offset(&setup_params));

    const std::vector<port_access> expected = {
        {port_access::write8, 0x70, 0x80}, {port_access::write8, 0xf0, 0x00}, {port_access::write8, 0xf1, 0x00},
        {port_access::write8, 0xa1, 0xff}, {port_access::write8, 0x21, 0xfb},
    };
    EXPECT_EQ(fake_real_mode::byte_writes(), expected);
    const auto& events = fake_real_mode::events();
    EXPECT_EQ(events.order, (std::vector<std::string>{"cli", "lidt", "lgdt"}));
    EXPECT_EQ(events.idt.limit, 0);
    EXPECT_EQ(events.idt.base, 0u);
    EXPECT_EQ(events.gdt.limit, 0x27);
    EXPECT_EQ(events.gdt.base, base + setup_offset(setup_descriptor_table));

    const u8 table[40] = {
        0, 0, 0, 0, 0, 0, 0, 0,                    0, 0, 0, 0, 0, 0, 0, 0,
        0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0,        0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0,
        0x67, 0, 0, 0x10, 0, 0x89, 0, 0,
    };
    EXPECT_EQ(std::memcmp(setup_descriptor_table, table, sizeof table), 0);
}

// The gate stays closed: the message, then the halt; nothing of the switch
// follows.
TEST_F(setup_protected_mode, a_closed_a20_gate_halts_with_its_message) {
    pc.install(false);
    a20_gate_attempts = 1;
    EXPECT_THROW(enter_protected_mode(), machine_halted);
    EXPECT_EQ(fake_real_mode::teletype(), "A20 gate not responding, unable to boot...\r\n");
    for (const auto& a : fake_real_mode::byte_writes()) {
        EXPECT_TRUE(a.port == 0x70 || a.port == 0x64 || a.port == 0x60 || a.port == 0x92) << a.port;
    }
    EXPECT_EQ(fake_real_mode::events().order, std::vector<std::string>{"cli"});
}

TEST_F(setup_protected_mode, boot_loader_hook_replaces_cli_and_nmi_mask) {
    setup_params.header.realmode_hook = 0x9000'1234;
    EXPECT_THROW(enter_protected_mode(), protected_mode_entered);
    const auto& events = fake_real_mode::events();
    EXPECT_EQ(events.hooks_called, std::vector<u32>{0x90001234});
    EXPECT_EQ(events.interrupts_off, 0);
    for (const auto& a : fake_real_mode::byte_writes()) EXPECT_NE(a.port, 0x70);
    EXPECT_EQ(events.order, (std::vector<std::string>{"hook", "lidt", "lgdt"}));
}

TEST_F(setup_protected_mode, pauses_between_the_port_writes) {
    EXPECT_THROW(enter_protected_mode(), protected_mode_entered);
    // One pause after the NMI mask and after each of the four writes, and
    // one in the A20 check that finds the line on.
    EXPECT_EQ(pc.pauses, 1 + 4 + 1);
}

}  // namespace
