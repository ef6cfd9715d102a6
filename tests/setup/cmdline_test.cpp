// The setup program's command-line lookups (through FS, outside the setup
// segment) and the early serial console's options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/fake_real_mode.h"
#include "support/fake_machine.h"

namespace {

// Checks how the setup code finds flags and values on the kernel command line, and how it turns
// them into UART programming. The fixture maps a buffer as fake physical memory, and a helper
// copies a line into it and returns the address that the lookups take. The console tests put that
// address in the setup header, run the early console setup, then compare the chosen port and the
// port log with the expected ones. Loops that run several console lines reset the fakes and map
// the buffer again before each one, so that every log starts empty.
constexpr u32 line_base = 0x90000;   // fake memory 0x90000-0xbffff

class setup_cmdline : public ::testing::Test {
protected:
    // The mapping refers to this storage, since lines placed after SetUp are seen by the lookups.
    // Resizing the vector would leave the mapping pointing at freed memory.
    std::vector<u8> memory = std::vector<u8>(0x30000);

    void SetUp() override {
        fake_real_mode::reset();
        fake_machine::map_physical(line_base, memory.data(), memory.size());
    }
    void TearDown() override { fake_machine::reset(); }

    // Puts text at a linear address; returns the address.
    u32 place(const std::string& text, u32 address = 0x9a000) {
        // The extra byte copies the terminating NUL, which ends the line for the lookups. The
        // address must be at least line_base, and the text with its NUL must end within the mapped
        // range; 0x9a000 lands at index 0xa000.
        std::memcpy(&memory[address - line_base], text.c_str(), text.size() + 1);
        return address;
    }
};

struct flag_case {
    const char* line;
    // One-based offset of the word's first byte, 0 if absent: in "de debug" the word starts at
    // index 3, giving 4.
    int position;
};

TEST_F(setup_cmdline, has_flag_finds_whole_words) {
    const flag_case cases[] = {
        {"de debug", 4},        {"debugx debug", 8}, {"debug=1", 0},     {"debug quiet", 1},
        {"debug", 1},           {"  debug", 3},      {"xdebug", 0},      {"debu", 0},
        {"quiet\tdebug\n", 7},  {"", 0},             {"deb\x80 debug", 6}, {"a=debug debug", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(cmdline_has_flag(place(c.line), "debug"), c.position) << c.line;
    // Address 0 means there is no command line; -1 keeps that apart from 0, a flag not found.
    EXPECT_EQ(cmdline_has_flag(0, "debug"), -1);
}

struct value_case {
    const char* line;
    const char* name;
    // Buffer size including the NUL.
    int size;
    // Full length of the value even when the stored copy is cut short; -1 if the name is absent.
    int result;
    // Null stands for the first 63 bytes of long_value.
    const char* stored;
};

TEST_F(setup_cmdline, get_value_takes_the_last_name_value_word) {
    const std::string long_value(100, 'v');
    const std::string long_line = "console=" + long_value;
    // The last match wins even when it is empty, so "console=abc console=" gives 0 and an empty
    // string. The value starts after the first equals sign, which makes "a=b=c" yield "b=c". A
    // bare "console" is no match. With size 4, "abcdef" returns 6 but stores only "abc" and the
    // NUL.
    const value_case cases[] = {
        {"console=ttyS0 console=uart,io,0x2f8,9600", "console", 64, 18, "uart,io,0x2f8,9600"},
        {"earlyprintk=", "earlyprintk", 32, 0, ""},
        {"earlyprintk=serial,ttyS1,115200", "earlyprintk", 32, 19, "serial,ttyS1,115200"},
        {long_line.c_str(), "console", 64, 100, nullptr},
        {"quiet", "console", 16, -1, ""},
        {"console", "console", 16, -1, ""},
        {"xconsole=1 consolex=2", "console", 16, -1, ""},
        {"a=b=c", "a", 16, 3, "b=c"},
        {"vga=791 console=tty0 vga=ask", "vga", 16, 3, "ask"},
        {"console=abc console=", "console", 16, 0, ""},
        {"  console=abcdef  ", "console", 4, 6, "abc"},
    };
    for (const auto& c : cases) {
        char buffer[128];
        // The nonzero fill exposes a missing terminator, also in the rows where the name is absent
        // and an empty string is expected.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(cmdline_get_value(place(c.line), c.name, buffer, c.size), c.result) << c.line;
        std::string expected = c.stored ? c.stored : long_value.substr(0, 63);
        EXPECT_STREQ(buffer, expected.c_str()) << c.line;
    }
    char untouched[4] = "xyz";
    // With no command line the buffer is not even terminated, unlike the case of an absent name.
    EXPECT_EQ(cmdline_get_value(0, "console", untouched, 4), -1);
    EXPECT_STREQ(untouched, "xyz");
    EXPECT_EQ(cmdline_get_value(place("console=ab"), "console", untouched, 0), 2);
    EXPECT_STREQ(untouched, "xyz");   // size 0: nothing stored, not even the NUL
}

TEST_F(setup_cmdline, lookups_read_through_fs_up_to_the_end_of_its_window) {
    // At 0x9fff5 the window is FS 0x9fff, offsets 5 to 0xffff: 65,531 bytes.
    std::string line(65531 + 20, 'x');
    line[0] = ' ';
    std::memcpy(&line[65531 - 5], "debug", 5);   // the window's last five bytes
    std::memcpy(&line[65531 + 1], " debug", 6);  // beyond the window
    u32 address = place(line, 0x9fff5);
    // The "debug" inside the window follows an x, so it is not a whole word, and the one beyond
    // the window must not be seen.
    EXPECT_EQ(cmdline_has_flag(address, "debug"), 0);
    line[65531 - 6] = ' ';
    place(line, 0x9fff5);
    // The word now starts at index 65526, so its position is 65527. The byte after it in memory is
    // an x, so the match also shows that the window's end closes a word.
    EXPECT_EQ(cmdline_has_flag(address, "debug"), 65531 - 4);

    char buffer[8];
    // The prefix takes 9 bytes and the c's fill the window exactly; the z's lie outside and must
    // not be counted.
    place(" console=" + std::string(65531 - 9, 'c') + "zzzz", 0x9fff5);
    EXPECT_EQ(cmdline_get_value(0x9fff5, "console", buffer, sizeof buffer), 65531 - 9);
}

// The UART programming that serial_port_setup leaves in the port log.
struct uart_programming {
    // The defaults equal the expected values of table rows without a serial console.
    int port = 0;
    int divisor = -1;
};

// Scans for four adjacent log entries that set a divisor and keeps the last such group. The kind
// checks matter: when the setup code only reads the latch, reads follow the first LCR write, so
// that sequence does not match.
uart_programming programmed_uart() {
    uart_programming found;
    const auto& log = fake_machine::port_log();
    // Adding to i instead of subtracting from size() avoids unsigned wraparound on a log shorter
    // than four entries.
    for (size_t i = 0; i + 3 < log.size(); i++) {
        // LCR with the divisor latch on, DLL, DLM, LCR with the latch off.
        if (log[i].kind == port_access::write8 && (log[i].value & 0x80) && log[i + 1].kind == port_access::write8 &&
            log[i + 1].port + 3 == log[i].port && log[i + 2].kind == port_access::write8 &&
            log[i + 2].port + 2 == log[i].port &&
            log[i + 3].port == log[i].port && log[i + 3].kind == port_access::write8 &&
            !(log[i + 3].value & 0x80)) {
            found.port = log[i + 1].port;
            found.divisor = log[i + 1].value | log[i + 2].value << 8;
        }
    }
    return found;
}

// Lets the plain function below update a local of the running test. It must point to a live bool
// before a write to 0x3fb passes through.
bool* latch_flag = nullptr;
void write_tracking_latch(u8 value, u16 port) {
    port_out_byte(value, port);
    // Bit 7 of the line control register opens the divisor latch: 0x83 sets the flag, 0x03 clears
    // it.
    if (port == 0x3fb) *latch_flag = value & 0x80;
}

struct console_case {
    const char* line;
    int port;      // 0: no serial console
    int divisor;   // 115200 / baud
};

TEST_F(setup_cmdline, early_console_options) {
    // Without a usable rate the default is 9600, divisor 12. With earlyprintk, an unknown ttyS
    // number or a zero port falls back to 0x3f8. When earlyprintk is empty or names no serial
    // port, the console option is used instead, and only its uart and uart8250 forms with io
    // count. Numbers may be decimal or hex: 1016 is 0x3f8, and 0x4b00 is 19200, giving divisor 6.
    const console_case cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,115200", 0x3f8, 1},
        {"earlyprintk=serial,ttyS1,57600", 0x2f8, 2},
        {"earlyprintk=serial,ttyS0,115200", 0x3f8, 1},
        {"earlyprintk=serial,0x2f8,19200", 0x2f8, 6},
        {"earlyprintk=serial,0x3e8", 0x3e8, 12},
        {"earlyprintk=serial,0x0", 0x3f8, 12},
        {"earlyprintk=serial,0x", 0x3f8, 12},
        {"earlyprintk=ttyS0,115200", 0x3f8, 1},
        {"earlyprintk=ttyS1", 0x2f8, 12},
        {"earlyprintk=ttyS2", 0x3f8, 12},
        {"earlyprintk=,ttyS1,38400", 0x2f8, 3},
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=serial,0", 0x3f8, 12},
        {"earlyprintk=vga", 0, -1},
        {"earlyprintk=vga console=uart,io,0x2f8,9600", 0x2f8, 12},
        {"console=ttyS0 console=uart,io,0x2f8,9600", 0x2f8, 12},
        {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        {"console=uart8250,io,1016,57600", 0x3f8, 2},
        {"console=uart,io,0x2f8,0x4b00", 0x2f8, 6},
        {"console=ttyS0,115200", 0, -1},
        {"console=uart,mmio,0xfe000000", 0, -1},
        {"earlyprintk=ttyS0 console=uart,io,0x2f8,9600", 0x3f8, 12},
        {"earlyprintk= console=uart,io,0x2f8,9600", 0x2f8, 12},
        {"console=uart,io,0x2f8,0", 0x2f8, 12},             // no rate: the default
        {"console=uart,io,0x2f8,230400", 0x2f8, 1},         // above the clock: smallest divisor
        {"quiet", 0, -1},
    };
    for (const auto& c : cases) {
        fake_real_mode::reset();
        fake_machine::map_physical(line_base, memory.data(), memory.size());
        setup_params.header.command_line_address = place(c.line);
        early_console_setup();
        EXPECT_EQ(serial_console_port, c.port) << c.line;
        uart_programming uart = programmed_uart();
        EXPECT_EQ(uart.port, c.port) << c.line;
        EXPECT_EQ(uart.divisor, c.divisor) << c.line;
    }
}

TEST_F(setup_cmdline, console_form_without_rate_reads_the_divisor_latch) {
    for (u8 latch : {1, 12, 0}) {
        fake_real_mode::reset();
        fake_machine::map_physical(line_base, memory.data(), memory.size());
        bool latch_open = false;
        // Models the register sharing of a UART: the base port returns the divisor only while the
        // latch is open, so reading it without opening the latch would yield 0.
        fake_machine::set_port_reader([&](u16 port) -> u8 {
            if (port == 0x3fb) return latch_open ? 0x83 : 0x03;
            if (port == 0x3f8) return latch_open ? latch : 0;
            if (port == 0x3f9) return 0;
            return 0xff;
        });
        // Track the latch bit from the LCR writes as they happen.
        latch_flag = &latch_open;
        setup_port_ops.write8 = write_tracking_latch;

        setup_params.header.command_line_address = place("console=uart8250,io,0x3f8");
        early_console_setup();
        EXPECT_EQ(serial_console_port, 0x3f8);
        // 1 gives 115200, 12 gives 9600; an empty latch gives the default 9600.
        EXPECT_EQ(programmed_uart().divisor, latch == 1 ? 1 : 12) << int(latch);
        // The line control value read is written back unchanged after the read.
        const auto& log = fake_machine::port_log();
        // A fatal check, because the lines below index the log directly.
        ASSERT_GE(log.size(), 6u);
        EXPECT_EQ(log[0], (port_access{port_access::read8, 0x3fb, 0x03}));
        EXPECT_EQ(log[1], (port_access{port_access::write8, 0x3fb, 0x83}));
        EXPECT_EQ(log[4], (port_access{port_access::write8, 0x3fb, 0x03}));
    }
}

TEST_F(setup_cmdline, console_port_zero_touches_no_port) {
    // Here a missing or zero port means no console at all, whereas "earlyprintk=serial,0x0" falls
    // back to 0x3f8.
    for (const char* line : {"console=uart,io,", "console=uart,io,0", "console=uart8250,io,0x0,9600"}) {
        fake_real_mode::reset();
        fake_machine::map_physical(line_base, memory.data(), memory.size());
        setup_params.header.command_line_address = place(line);
        early_console_setup();
        EXPECT_EQ(serial_console_port, 0) << line;
        EXPECT_TRUE(fake_machine::port_log().empty()) << line;
    }
}

TEST_F(setup_cmdline, no_lookup_above_one_mebibyte) {
    // The first address past 1 MiB, so the line must be ignored without being read.
    setup_params.header.command_line_address = 0x100000;
    early_console_setup();   // an unmapped address would fail the test
    EXPECT_EQ(serial_console_port, 0);
    EXPECT_TRUE(fake_machine::port_log().empty());
}

TEST_F(setup_cmdline, serial_port_setup_programs_the_uart) {
    serial_port_setup(0x2f8, 38400);
    EXPECT_EQ(serial_console_port, 0x2f8);
    // LCR reads as 0xff (no UART): the latch writes keep the other bits.
    const std::vector<port_access> expected = {
        {port_access::write8, 0x2fb, 0x03}, {port_access::write8, 0x2f9, 0x00},
        {port_access::write8, 0x2fa, 0x00}, {port_access::write8, 0x2fc, 0x03},
        {port_access::read8, 0x2fb, 0xff},  {port_access::write8, 0x2fb, 0xff},
        {port_access::write8, 0x2f8, 0x03}, {port_access::write8, 0x2f9, 0x00},
        {port_access::write8, 0x2fb, 0x7f},
    };
    // Compares the whole log, so order and extra accesses count. The divisor is 115200 / 38400 =
    // 3, sent as low byte 3 and high byte 0.
    EXPECT_EQ(fake_machine::port_log(), expected);

    fake_machine::reset();
    serial_port_setup(0xfffe, 1);   // registers wrap at 65,536; divisor 115200
    const auto& log = fake_machine::port_log();
    ASSERT_EQ(log.size(), 9u);
    // The line control register is at base + 3: 0xfffe + 3 = 0x10001, which wraps to 1.
    EXPECT_EQ(log[0].port, 0x0001);
    EXPECT_EQ(log[6], (port_access{port_access::write8, 0xfffe, 0x00}));
    // 115200 is 0x1c200; only its low 16 bits fit the latch, as 0x00 and then 0xc2.
    EXPECT_EQ(log[7], (port_access{port_access::write8, 0xffff, 0xc2}));
}

}  // namespace
