// The setup program's command-line lookups and the early serial console.
// The command line lies outside the setup segment: it is read through FS,
// from FS offset (address mod 16) up to offset 0xffff at most.
#include "setup.h"

#include "real_mode.h"

namespace {

const u32 serial_port_bases[2] = {0x3f8, 0x2f8};

bool is_blank(u8 c) {
    return c != 0 && c <= ' ';
}

// The bytes of a command line at a linear address below 1 MiB, through FS,
// up to its NUL or to FS offset 0xffff.
struct command_line_reader {
    u32 first;    // FS offset of the first byte
    u32 offset;   // FS offset of the next byte

    explicit command_line_reader(u32 address) : first(address & 0xf), offset(address & 0xf) {
        set_fs(static_cast<u16>(address >> 4));
    }
    // The next byte, 0 at the end.
    u8 next() { return offset <= 0xffff ? fs_read8(offset++) : 0; }
    // 1-based position of the byte next() returned last.
    u32 position() const { return offset - first; }
};

// UART registers, as offsets from the I/O base.
enum uart_register : u16 {
    uart_data = 0,        // transmit holding / divisor latch low
    uart_interrupts = 1,  // interrupt enable / divisor latch high
    uart_fifo = 2,
    uart_line_control = 3,
    uart_modem_control = 4,
};
constexpr u8 line_control_divisor_latch = 0x80;
constexpr int uart_clock_rate = 115200;
constexpr int default_baud = 9600;

void uart_write(int port, uart_register reg, u8 value) {
    setup_port_ops.write8(value, static_cast<u16>(port + reg));
}

u8 uart_read(int port, uart_register reg) {
    return setup_port_ops.read8(static_cast<u16>(port + reg));
}

// The rate the UART's divisor latch is already set to.
int programmed_baud(int port) {
    u8 line_control = uart_read(port, uart_line_control);
    uart_write(port, uart_line_control, line_control | line_control_divisor_latch);
    u32 divisor = uart_read(port, uart_data);
    divisor |= static_cast<u32>(uart_read(port, uart_interrupts)) << 8;
    uart_write(port, uart_line_control, line_control);
    if (!divisor) return default_baud;   // no usable rate in the latch
    return static_cast<int>(uart_clock_rate / divisor);
}

// "earlyprintk=": serial[,0xPORT|,ttySn][,baud] or [,]ttySn[,baud].
void earlyprintk_form(const char* value) {
    int port = 0;
    int position = 0;
    if (!compare_prefix(value, "serial", 6)) {
        port = serial_port_bases[0];
        position = 6;
    }
    bool port_given = false;
    if (value[position] == ',') {
        if (position == 6 && !compare_prefix(value + 7, "0x", 2)) {
            const char* end;
            port = static_cast<int>(parse_number_u64(value + 9, &end, 16));
            if (port) {
                position = static_cast<int>(end - value);
            } else {
                port = serial_port_bases[0];
                position = 7;
            }
            port_given = true;
        } else {
            position = position == 6 ? 7 : 1;
        }
    }
    if (!port_given && !compare_prefix(value + position, "ttyS", 4)) {
        char unit = value[position + 4];
        port = serial_port_bases[unit == '1' ? 1 : 0];
        position += unit ? 5 : 4;   // never past the end of the text
    }
    if (value[position] == ',') position++;
    int baud = static_cast<int>(parse_number_u64(value + position, nullptr, 0));
    if (!baud) baud = default_baud;
    if (port) serial_port_setup(port, baud);
}

// "console=": uart8250,io,PORT[,baud] or uart,io,PORT[,baud].
void console_form(const char* value) {
    int start;
    if (!compare_prefix(value, "uart8250,io,", 12)) start = 12;
    else if (!compare_prefix(value, "uart,io,", 8)) start = 8;
    else return;
    const char* end;
    int port = static_cast<int>(parse_number_u64(value + start, &end, 0));
    if (!port) return;
    int baud;
    if (*end == ',') baud = static_cast<int>(parse_number_u64(end + 1, nullptr, 0));
    else baud = programmed_baud(port);
    serial_port_setup(port, baud);
}

}  // namespace

int cmdline_get_value(u32 address, const char* name, char* buffer, int size) {
    if (!address) return -1;
    command_line_reader text(address);

    enum { word_start, matching, skipping, copying } state = word_start;
    const char* name_cursor = name;
    int length = -1;
    char* stored = buffer;
    while (u8 c = text.next()) {
        switch (state) {
        case word_start:
            if (is_blank(c)) break;
            state = matching;
            name_cursor = name;
            [[fallthrough]];
        case matching:
            if (is_blank(c)) {
                state = word_start;
            } else if (c == '=' && !*name_cursor) {
                state = copying;
                length = 0;
                stored = buffer;
            } else if (c != static_cast<u8>(*name_cursor++)) {
                state = skipping;
            }
            break;
        case skipping:
            if (is_blank(c)) state = word_start;
            break;
        case copying:
            if (is_blank(c)) {
                state = word_start;
            } else {
                if (length < size - 1) *stored++ = static_cast<char>(c);
                length++;
            }
            break;
        }
    }
    if (size) *stored = 0;
    return length;
}

int cmdline_has_flag(u32 address, const char* name) {
    if (!address) return -1;
    command_line_reader text(address);

    u8 c = text.next();
    for (;;) {
        while (is_blank(c)) c = text.next();
        if (!c) return 0;
        u32 word_position = text.position();
        const char* rest = name;
        while (c && !is_blank(c) && c == static_cast<u8>(*rest)) {
            rest++;
            c = text.next();
        }
        if (!*rest && (!c || is_blank(c))) return static_cast<int>(word_position);
        while (c && !is_blank(c)) c = text.next();
    }
}

void early_console_setup() {
    u32 address = setup_params.header.command_line_address;
    if (address > 0xfffff) return;

    char value[64];
    if (cmdline_get_value(address, "earlyprintk", value, 32) > 0) earlyprintk_form(value);

    if (serial_console_port) return;
    if (cmdline_get_value(address, "console", value, 64) > 0) console_form(value);
}

void serial_port_setup(int port, int baud) {
    uart_write(port, uart_line_control, 0x03);   // 8 data bits, no parity, 1 stop bit
    uart_write(port, uart_interrupts, 0x00);
    uart_write(port, uart_fifo, 0x00);
    uart_write(port, uart_modem_control, 0x03);  // DTR and RTS

    // A rate of 0 or less has no divisor: the default rate instead; rates
    // above the clock rate get the smallest divisor.
    if (baud <= 0) baud = default_baud;
    int divisor = uart_clock_rate / baud;
    if (!divisor) divisor = 1;

    u8 line_control = uart_read(port, uart_line_control);
    uart_write(port, uart_line_control, line_control | line_control_divisor_latch);
    uart_write(port, uart_data, static_cast<u8>(divisor));
    uart_write(port, uart_interrupts, static_cast<u8>(divisor >> 8));
    uart_write(port, uart_line_control, line_control & ~line_control_divisor_latch);

    serial_console_port = port;
}
