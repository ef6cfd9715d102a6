// A small boot loader for the emulator tests. QEMU starts it as a multiboot
// kernel with the boot image as module 0 and an optional initial RAM disk as
// module 1. It loads the image's protected-mode part at the address the test
// asks for, builds a boot_params block (clean, or dirty as a careless boot
// loader would leave it) and enters the image's 32-bit entry.
//
// Options (the multiboot command line after the file name):
//   load=ADDR     where the protected-mode part goes (default: protected_entry)
//   align=N       image_alignment written into the block (default: the image's)
//   dirty         block copied from the image's first 0x26c bytes plus stray bytes
//   acpi=ADDR     acpi_root_address preset by the loader
//   nocmdline     command_line_address 0
//   noconsole     text_lines 0 in screen_info: the image's text console stays off
//   direct        module 0 is the kernel ELF itself, entered at 16 MiB without
//                 the image (checks the kernel and the harness on their own)
//   -- TEXT       everything after "-- " is the kernel command line
#include "boot_params.h"
#include "../kernel/serial_report.h"

extern "C" {
extern u8 loader_image_start[];
extern u8 loader_image_end[];
[[noreturn]] void enter_image(u32 entry, u32 block, u32 direct_output);
[[noreturn]] void loader_main(u32 magic, u32 info_address);
}

namespace {

using namespace report;

constexpr u32 multiboot_loader_magic = 0x2badb002;
constexpr u32 info_has_memory = 1u << 0;
constexpr u32 info_has_cmdline = 1u << 2;
constexpr u32 info_has_modules = 1u << 3;
constexpr u32 info_has_mmap = 1u << 6;
constexpr u32 kernel_link = 0x1000000;
constexpr u32 dirty_copy_end = 0x26c;  // the image bytes a careless loader copies

struct multiboot_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
};
struct multiboot_module {
    u32 mod_start, mod_end, string, reserved;
};
struct [[gnu::packed]] multiboot_mmap_entry {
    u32 size;
    u64 base;
    u64 length;
    u32 type;
};

struct options {
    u32 load = 0;
    u32 align = 0;
    u64 acpi = 0;
    bool dirty = false;
    bool no_cmdline = false;
    bool no_console = false;
    bool direct = false;
    const char* kernel_cmdline = "";
};

alignas(4096) boot_params block;
char command_line[2048];

[[noreturn]] void refuse(const char* why) {
    line_text("loader.error", why);
    debug_exit(exit_loader);
}

bool word_is(const char* word, const char* name) {
    while (*name && *word == *name) ++word, ++name;
    return *name == 0 && (*word == 0 || *word == ' ' || *word == '=');
}

u64 parse_number(const char* text) {
    u64 value = 0;
    u32 base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, text += 2;
    for (;; ++text) {
        char c = *text;
        u32 digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        value = value * base + digit;
    }
    return value;
}

options parse_options(const char* text) {
    options result;
    while (*text && *text != ' ') ++text;  // the file name
    while (*text) {
        while (*text == ' ') ++text;
        if (!*text) break;
        const char* value = text;
        while (*value && *value != '=' && *value != ' ') ++value;
        if (*value == '=') ++value;
        if (text[0] == '-' && text[1] == '-' && (text[2] == ' ' || text[2] == 0)) {
            result.kernel_cmdline = text[2] ? text + 3 : text + 2;
            break;
        }
        if (word_is(text, "load")) result.load = static_cast<u32>(parse_number(value));
        else if (word_is(text, "align")) result.align = static_cast<u32>(parse_number(value));
        else if (word_is(text, "acpi")) result.acpi = parse_number(value);
        else if (word_is(text, "dirty")) result.dirty = true;
        else if (word_is(text, "nocmdline")) result.no_cmdline = true;
        else if (word_is(text, "noconsole")) result.no_console = true;
        else if (word_is(text, "direct")) result.direct = true;
        else refuse("unknown option");
        while (*text && *text != ' ') ++text;
    }
    return result;
}

bool overlaps(u32 start_a, u32 end_a, u32 start_b, u32 end_b) { return start_a < end_b && start_b < end_a; }

// Memory the loader itself, the modules and the multiboot records hold.
u32 busy_end(const multiboot_info& info) {
    u32 end = reinterpret_cast<u32>(loader_image_end);
    auto* modules = reinterpret_cast<const multiboot_module*>(info.mods_addr);
    for (u32 i = 0; i < info.mods_count; ++i) {
        if (modules[i].mod_end > end) end = modules[i].mod_end;
    }
    if (info.mmap_addr + info.mmap_length > end) end = info.mmap_addr + info.mmap_length;
    return end;
}

void claim(const multiboot_info& info, u32 start, u32 end) {
    if (end < start) refuse("range wraps");
    if (overlaps(start, end, reinterpret_cast<u32>(loader_image_start), busy_end(info))) {
        refuse("range overlaps the test loader or its modules");
    }
    if (!(info.flags & info_has_memory) || end > 0x100000 + info.mem_upper * 1024) refuse("range beyond memory");
}

void fill_memory_map(const multiboot_info& info) {
    if (!(info.flags & info_has_mmap)) return;
    u32 count = 0;
    for (u32 at = info.mmap_addr; at < info.mmap_addr + info.mmap_length && count < memory_map_capacity;) {
        auto* entry = reinterpret_cast<const multiboot_mmap_entry*>(at);
        block.memory_map[count].range_base = entry->base;
        block.memory_map[count].range_length = entry->length;
        block.memory_map[count].range_type = entry->type;
        ++count;
        at += entry->size + 4;
    }
    block.memory_map_count = static_cast<u8>(count);
}

// An 80x25 colour text screen, cleared, cursor at the top left.
void fill_screen(const multiboot_info& info) {
    auto* cells = reinterpret_cast<volatile u16*>(0xb8000);
    for (u32 i = 0; i < 80 * 25; ++i) cells[i] = 0x0720;
    screen_info& screen = block.screen;
    screen.cursor_column = 0;
    screen.cursor_row = 0;
    screen.video_page = 0;
    screen.video_mode_number = 3;
    screen.text_columns = 80;
    screen.text_lines = 25;
    screen.display_kind = display_kind_vga;
    screen.font_height = 16;
    u32 upper = (info.flags & info_has_memory) ? info.mem_upper : 0;
    screen.extended_memory_kib = static_cast<u16>(upper > 0xfc00 ? 0xfc00 : upper);
    block.e801_memory_kib = upper;
}

// What a boot loader that copies the image's first bytes into a block it
// did not clear leaves behind: the file's 0xff fill (clear_marker included)
// and stray bytes everywhere else, some in fields that cleaning keeps, some in
// fields it must clear.
void make_dirty(const u8* image) {
    auto* bytes = reinterpret_cast<u8*>(&block);
    memcpy(bytes, image, dirty_copy_end);
    for (u32 i = dirty_copy_end; i < sizeof(block); ++i) {
        u8 stray = static_cast<u8>(i * 13 + 0x5b);
        bytes[i] = stray ? stray : 0x5b;
    }
    block.acpi_root_address = 0x5a5a5a5a5a5a5a5aull;
    block.ramdisk_address_high = 0x0badf00d;
    block.ramdisk_length_high = 0x0badf00d;
    block.command_line_address_high = 0x0badf00d;
    block.keyboard_flags = 0x5a;
    for (u32 i = 0; i < sizeof(block.edid_info); ++i) block.edid_info[i] = static_cast<u8>(0x80 | i);
}

[[noreturn]] void enter_direct(const multiboot_info& info, const u8* elf) {
    // Segments by their physical addresses, the kernel at its link address.
    if (*reinterpret_cast<const u32*>(elf) != 0x464c457f) refuse("direct: module 0 is not an ELF file");
    u32 entry = *reinterpret_cast<const u32*>(elf + 0x18);
    u32 phoff = *reinterpret_cast<const u32*>(elf + 0x1c);
    u16 phnum = *reinterpret_cast<const u16*>(elf + 0x2c);
    for (u32 i = 0; i < phnum; ++i) {
        const u8* header = elf + phoff + 32 * i;
        auto field = [header](u32 offset) { return *reinterpret_cast<const u32*>(header + offset); };
        if (field(0) != 1) continue;
        claim(info, field(12), field(12) + field(20));
        memmove(reinterpret_cast<void*>(field(12)), elf + field(4), field(16));
    }
    block.header.header_magic = boot_header_magic;
    block.header.protocol_version = boot_protocol_version;
    line_hex("loader.jump", entry);
    put_text("loader.end\n");
    enter_image(entry, reinterpret_cast<u32>(&block), kernel_link);
}

}  // namespace

extern "C" void loader_main(u32 magic, u32 info_address) {
    serial_init();
    put_text("\nloader.begin\n");
    if (magic != multiboot_loader_magic) refuse("not started by a multiboot loader");
    const auto& info = *reinterpret_cast<const multiboot_info*>(info_address);
    if (!(info.flags & info_has_modules) || info.mods_count < 1) refuse("no boot image module");
    options opts = parse_options((info.flags & info_has_cmdline) ? reinterpret_cast<const char*>(info.cmdline) : "");
    auto* modules = reinterpret_cast<const multiboot_module*>(info.mods_addr);
    const u8* image = reinterpret_cast<const u8*>(modules[0].mod_start);
    u32 image_size = modules[0].mod_end - modules[0].mod_start;
    line_hex("loader.image_address", modules[0].mod_start);
    line_hex("loader.image_size", image_size);

    memset(&block, 0, sizeof(block));
    const boot_header& file_header = *reinterpret_cast<const boot_header*>(image + boot_header_offset);
    if (!opts.direct) {
        if (image_size < dirty_copy_end || file_header.header_magic != boot_header_magic) {
            refuse("module 0 has no boot header");
        }
        if (opts.dirty) make_dirty(image);
        memcpy(&block.header, &file_header, sizeof(boot_header));
    }

    fill_screen(info);
    fill_memory_map(info);
    boot_header& header = block.header;
    header.loader_type = 0xff;
    header.loading_flags |= loading_flag_bit1;  // the driver must clear it
    if (opts.align) header.image_alignment = opts.align;
    if (opts.acpi) block.acpi_root_address = opts.acpi;
    if (opts.no_console) block.screen.text_lines = 0;
    if (!opts.no_cmdline) {
        u32 i = 0;
        for (; i + 1 < sizeof(command_line) && opts.kernel_cmdline[i]; ++i) command_line[i] = opts.kernel_cmdline[i];
        command_line[i] = 0;
        header.command_line_address = reinterpret_cast<u32>(command_line);
    }
    if (info.mods_count >= 2) {
        header.ramdisk_address = modules[1].mod_start;
        header.ramdisk_length = modules[1].mod_end - modules[1].mod_start;
    }
    line_hex("loader.block_address", reinterpret_cast<u32>(&block));
    line_hex("loader.ramdisk_address", header.ramdisk_address);
    line_hex("loader.ramdisk_length", header.ramdisk_length);
    line_decimal("loader.memmap_count", block.memory_map_count);

    if (opts.direct) enter_direct(info, image);

    u32 pm_offset = (file_header.setup_sector_count + 1u) * 512;
    u32 pm_size = file_header.protected_size_paras * 16;
    if (pm_offset + pm_size > image_size || pm_offset + pm_size < pm_offset) refuse("image shorter than its header says");
    u32 load = opts.load ? opts.load : file_header.protected_entry;
    u32 align = header.image_alignment;
    u32 output = align ? (load + align - 1) & ~(align - 1) : load;
    if (output < kernel_link) output = kernel_link;
    claim(info, load, load + pm_size);
    claim(info, output, output + header.init_memory_size);
    header.protected_entry = load;
    line_hex("loader.load", load);
    line_hex("loader.output", output);
    line_hex("loader.protected_size", pm_size);
    dump_area("loader.block", reinterpret_cast<const u8*>(&block), sizeof(block));

    // Memory as nobody cleared it: every byte of the window is 0xff, so the
    // image must clear its own zero-initialised area.
    memset(reinterpret_cast<void*>(output), 0xff, header.init_memory_size);
    memmove(reinterpret_cast<void*>(load), image + pm_offset, pm_size);
    line_hex("loader.jump", load);
    put_text("loader.end\n");
    enter_image(load, reinterpret_cast<u32>(&block), 0);
}
