#include "uefi_devices.h"

#include "serial_report.h"

namespace {

using namespace report;

constexpr u32 setup_data_pci_rom = 3;
constexpr u32 chain_limit = 64;
constexpr u32 rom_size_limit = 0x1000000;
constexpr u32 square = 32;
constexpr u32 margin = 16;
constexpr u32 pci_buses = 4;

void put_line_start(const char* prefix, u32 index, const char* field) {
    put_text(prefix);
    put_decimal(index);
    put_char('.');
    put_text(field);
    put_char('=');
}

void indexed_hex(const char* prefix, u32 index, const char* field, u64 value, int digits) {
    put_line_start(prefix, index, field);
    put_hex(value, digits);
    end_line();
}

// ---- screen_info and the frame buffer ----

u32 colour_value(u8 width, u8 shift) { return width >= 32 ? 0xffffffffu << shift : ((1u << width) - 1) << shift; }

// The whole frame buffer cleared, then four squares (red, green, blue,
// white, from the colour fields) at the bottom right, `margin` pixels from
// both edges, so that a wrong size or stride puts them elsewhere.
void draw_pattern(const screen_info& s) {
    const u32 bytes_per_pixel = (s.fb_bpp + 7) / 8;
    if (s.display_kind != display_kind_uefi || s.fb_base == 0 || s.fb_base_high != 0) return;
    if (bytes_per_pixel < 2 || bytes_per_pixel > 4 || s.fb_width < 4 * square + margin ||
        s.fb_height < square + margin || s.fb_stride < s.fb_width * bytes_per_pixel ||
        s.fb_bytes < u32(s.fb_stride) * s.fb_height)
        return;
    u8* base = reinterpret_cast<u8*>(s.fb_base);
    for (u32 i = 0; i < s.fb_bytes; ++i) base[i] = 0;
    const u32 red = colour_value(s.red_width, s.red_shift);
    const u32 green = colour_value(s.green_width, s.green_shift);
    const u32 blue = colour_value(s.blue_width, s.blue_shift);
    const u32 colours[4] = {red, green, blue, red | green | blue};
    const u32 left = s.fb_width - margin - 4 * square;
    const u32 top = s.fb_height - margin - square;
    for (u32 y = 0; y < square; ++y) {
        for (u32 x = 0; x < 4 * square; ++x) {
            u8* pixel = base + (top + y) * s.fb_stride + (left + x) * bytes_per_pixel;
            for (u32 b = 0; b < bytes_per_pixel; ++b) pixel[b] = u8(colours[x / square] >> (8 * b));
        }
    }
    line_decimal("efifb.pattern_left", left);
    line_decimal("efifb.pattern_top", top);
    line_decimal("efifb.pattern_square", square);
}

void report_screen_info(const screen_info& s) {
    line_hex("efifb.fb_base_high", s.fb_base_high);
    line_hex("efifb.display_flags", s.display_flags);
    line_decimal("efifb.fb_page_count", s.fb_page_count);
    line_decimal("efifb.red_width", s.red_width);
    line_decimal("efifb.red_shift", s.red_shift);
    line_decimal("efifb.green_width", s.green_width);
    line_decimal("efifb.green_shift", s.green_shift);
    line_decimal("efifb.blue_width", s.blue_width);
    line_decimal("efifb.blue_shift", s.blue_shift);
    line_decimal("efifb.pad_width", s.pad_width);
    line_decimal("efifb.pad_shift", s.pad_shift);
    draw_pattern(s);
}

// ---- the setup_data chain ----

void report_pci_rom(u32 index, u32 record, u32 data_length) {
    const u32 rom_size = read_at<u32>(record + 20);
    indexed_hex("pcirom.", index, "vendor", read_at<u16>(record + 16), 4);
    indexed_hex("pcirom.", index, "device", read_at<u16>(record + 18), 4);
    indexed_hex("pcirom.", index, "rom_size", read_at<u64>(record + 20), 8);
    indexed_hex("pcirom.", index, "segment", read_at<u32>(record + 28), 4);
    indexed_hex("pcirom.", index, "bus", read_at<u32>(record + 32), 2);
    indexed_hex("pcirom.", index, "slot", read_at<u32>(record + 36), 2);
    indexed_hex("pcirom.", index, "function", read_at<u32>(record + 40), 2);
    if (rom_size == 0 || rom_size > rom_size_limit || data_length != rom_size + 28) return;
    const u8* image = reinterpret_cast<const u8*>(record + 44);
    indexed_hex("pcirom.", index, "signature", u32(image[0]) << 8 | image[1], 4);
    indexed_hex("pcirom.", index, "crc32", crc32(image, rom_size), 8);
}

void report_setup_data(const boot_params& block) {
    u32 at = static_cast<u32>(block.header.setup_data_list);
    u32 count = 0, roms = 0;
    for (; at != 0 && count < chain_limit; ++count) {
        const u32 kind = read_at<u32>(at + 8);
        const u32 length = read_at<u32>(at + 12);
        indexed_hex("setup.", count, "kind", kind, 2);
        indexed_hex("setup.", count, "length", length, 8);
        indexed_hex("setup.", count, "next_high", read_at<u32>(at + 4), 8);
        if (kind == setup_data_pci_rom) report_pci_rom(roms++, at, length);
        at = read_at<u32>(at);
    }
    line_decimal("setup.count", count);
    line_decimal("pcirom.count", roms);
}

// ---- PCI configuration space (mechanism 1: ports 0xCF8 and 0xCFC) ----

u32 pci_read32(u32 bus, u32 slot, u32 function, u32 offset) {
    const u32 address = 0x80000000u | bus << 16 | slot << 11 | function << 8 | (offset & 0xfc);
    u32 value;
    asm volatile("outl %0, %1" : : "a"(address), "Nd"(u16(0xcf8)));
    asm volatile("inl %1, %0" : "=a"(value) : "Nd"(u16(0xcfc)));
    return value;
}

void put_bare_hex(u32 value, int digits) {
    for (int i = digits - 1; i >= 0; --i) put_char("0123456789abcdef"[(value >> (4 * i)) & 0xf]);
}

// "pci.BB:SS.F=vendor:device class command" (hex) for every function present.
void report_pci_functions() {
    u32 found = 0;
    for (u32 bus = 0; bus < pci_buses; ++bus) {
        for (u32 slot = 0; slot < 32; ++slot) {
            for (u32 function = 0; function < 8; ++function) {
                const u32 id = pci_read32(bus, slot, function, 0);
                if ((id & 0xffff) == 0xffff) {
                    if (function == 0) break;
                    continue;
                }
                ++found;
                put_text("pci.");
                put_bare_hex(bus, 2);
                put_char(':');
                put_bare_hex(slot, 2);
                put_char('.');
                put_bare_hex(function, 1);
                put_char('=');
                put_bare_hex(id & 0xffff, 4);
                put_char(':');
                put_bare_hex(id >> 16, 4);
                put_char(' ');
                put_bare_hex(pci_read32(bus, slot, function, 8) >> 16, 4);
                put_char(' ');
                put_bare_hex(pci_read32(bus, slot, function, 4) & 0xffff, 4);
                end_line();
                const bool multi_function = (pci_read32(bus, slot, function, 0x0c) >> 16) & 0x80;
                if (function == 0 && !multi_function) break;
            }
        }
    }
    line_decimal("pci.functions", found);
}

}  // namespace

void report_uefi_devices(const boot_params& block) {
    report_screen_info(block.screen);
    report_setup_data(block);
    report_pci_functions();
}
