// The sample kernel proper. It is entered by the boot image with paging off,
// checks the hand-off state and the parameter block it was given, and reports
// everything over COM1 as key=value lines. The run ends through the
// isa-debug-exit port: pass when every self-check held, fail otherwise.
#include "boot_params.h"
#include "kernel_checks.h"
#include "relocation_fields.h"
#include "serial_report.h"
#include "uefi_devices.h"
#include "uefi_handoff.h"
#include "uefi_tables.h"

#pragma GCC visibility push(hidden)
extern "C" {
// These four are declared as arrays so that the bare name yields the address; only their addresses
// are used here, not their contents.
extern u8 kernel_image_start[];
extern u8 kernel_image_end[];
extern u8 kernel_bss_start[];
extern u8 kernel_bss_end[];
void kernel_entry();
[[noreturn]] void kernel_main(const struct entry_frame* frame);
}

// The verdict of the whole run. kernel_main sets it to true once the bss is cleared, check can
// only turn it false, and the last report line and the exit code are both taken from it.
bool all_passed;

// A check that holds prints nothing, and one that fails does not stop the run, so a single report
// can list several failures.
void check(const char* name, bool holds) {
    if (holds) return;
    all_passed = false;
    report::line_text(name, "fail");
}

namespace {

using namespace report;

// Addresses in the fields are virtual: 0xC0000000 above the physical ones.
constexpr u32 virtual_offset = 0xC0000000;
constexpr u32 eflags_interrupt = 1u << 9;
constexpr u32 eflags_direction = 1u << 10;
constexpr u32 cr0_paging = 1u << 31;
constexpr u32 loader_data_selector = 0x18;

// A selector is the entry's index times 8, so entry 2 is 0x10 and entry 3 is 0x18. load_own_gdt
// relies on these positions; entry 0 has to stay the null descriptor.
alignas(8) const u64 kernel_gdt[4] = {0, 0, 0x00cf9a000000ffffull, 0x00cf92000000ffffull};

// The kernel's own copies of the parameter block and command line. They have no initialisers and
// so belong to the zeroed data; kernel_main must fill them after clear_bss, or they would be
// wiped.
boot_params params;
char command_line[2048];

u32 address_of(const void* object) { return reinterpret_cast<u32>(object); }

// The bss is not cleared by the boot image; the stack lies outside it.
void clear_bss() {
    // The volatile access keeps the compiler from replacing the loop with a call to memset.
    for (volatile u8* p = kernel_bss_start; p < kernel_bss_end; ++p) *p = 0;
}

// Own descriptor table: flat code 0x10, flat data 0x18, as the loader's, so
// nothing depends on the loader's table surviving.
void load_own_gdt() {
    // Must be packed: lgdt reads six adjacent bytes, and padding after the limit would shift the
    // base. The limit is the offset of the last valid byte, 4 * 8 - 1 = 31.
    struct [[gnu::packed]] {
        u16 limit;
        u32 base;
    } pointer = {sizeof(kernel_gdt) - 1, address_of(kernel_gdt)};
    // Loading the table does not change the segment registers, which keep their cached descriptors
    // until reloaded. CS cannot be written with a mov, so a far return does it: the call pushes
    // the run-time address of label 1, the add turns that into label 2, and lret pops it together
    // with selector 0x10. No absolute address is needed, so this works wherever the image lies.
    asm volatile(
        "lgdt %0\n\t"
        "movl $0x18, %%eax\n\t"
        "movl %%eax, %%ds\n\t"
        "movl %%eax, %%es\n\t"
        "movl %%eax, %%fs\n\t"
        "movl %%eax, %%gs\n\t"
        "movl %%eax, %%ss\n\t"
        "pushl $0x10\n\t"
        "call 1f\n"
        "1:\n\t"
        "addl $(2f - 1b), (%%esp)\n\t"
        "lret\n"
        "2:"
        :
        : "m"(pointer)
        : "eax", "memory");
}

// The boot-protocol path sets EBX, EBP and its own data selectors; the UEFI
// path leaves them as the firmware had them.
void report_registers(const entry_frame& frame, u32 output, bool uefi) {
    line_hex("reg.esi", frame.esi);
    line_hex("reg.ebx", frame.ebx);
    line_hex("reg.ebp", frame.ebp);
    line_hex("reg.edi", frame.edi);
    line_hex("reg.esp", frame.esp);
    line_hex("reg.eflags", frame.eflags);
    line_decimal("flag.if", (frame.eflags & eflags_interrupt) ? 1 : 0);
    line_decimal("flag.df", (frame.eflags & eflags_direction) ? 1 : 0);
    line_hex("reg.cr0", frame.cr0);
    line_decimal("cr0.pg", (frame.cr0 & cr0_paging) ? 1 : 0);
    line_hex("seg.cs", frame.cs, 4);
    line_hex("seg.ds", frame.ds, 4);
    line_hex("seg.es", frame.es, 4);
    line_hex("seg.fs", frame.fs, 4);
    line_hex("seg.gs", frame.gs, 4);
    line_hex("seg.ss", frame.ss, 4);
    // ESI holds the address of the parameter block, which kernel_main has already copied from by
    // now; this check only records the result in the verdict.
    check("check.esi", frame.esi != 0);
    check("check.interrupts", !(frame.eflags & eflags_interrupt));
    check("check.direction", !(frame.eflags & eflags_direction));
    check("check.paging", !(frame.cr0 & cr0_paging));
    // The checks above apply to both paths, the ones below only to the boot-protocol path.
    if (uefi) return;
    check("check.ebx", frame.ebx == 0);
    // On this path EBP must hold the address the image was unpacked to, which the caller takes
    // from kernel_image_start.
    check("check.ebp", frame.ebp == output);
    const u32 data_selectors[] = {frame.ds, frame.es, frame.fs, frame.gs, frame.ss};
    bool all_data = true;
    for (u32 selector : data_selectors) all_data = all_data && selector == loader_data_selector;
    check("check.data_selectors", all_data);
}

// The UEFI path builds a fresh block: no header of the image in it.
void report_header(const boot_header& header, bool uefi) {
    // The magic is four raw bytes, printed escaped because a wrong value may hold unprintable
    // characters.
    char magic[5] = {};
    memcpy(magic, &header.header_magic, 4);
    put_text("boot.header_magic=");
    put_escaped(magic, 4);
    end_line();
    line_hex("boot.protocol_version", header.protocol_version, 4);
    line_hex("boot.loader_type", header.loader_type, 2);
    line_hex("boot.loading_flags", header.loading_flags, 2);
    line_hex("boot.extended_load_flags", header.extended_load_flags, 4);
    line_hex("boot.video_mode_request", header.video_mode_request, 4);
    line_hex("boot.image_alignment", header.image_alignment);
    line_hex("boot.init_memory_size", header.init_memory_size);
    if (!uefi) check("check.header_magic", header.header_magic == boot_header_magic);
}

void report_screen(const screen_info& screen) {
    line_hex("screen.mode", screen.video_mode_number, 2);
    line_decimal("screen.columns", screen.text_columns);
    line_decimal("screen.lines", screen.text_lines);
    line_decimal("screen.cursor_column", screen.cursor_column);
    line_decimal("screen.cursor_row", screen.cursor_row);
    line_hex("screen.display_kind", screen.display_kind, 2);
    line_decimal("screen.video_page", screen.video_page);
    line_decimal("screen.font_height", screen.font_height);
    line_decimal("screen.fb_width", screen.fb_width);
    line_decimal("screen.fb_height", screen.fb_height);
    line_decimal("screen.fb_bpp", screen.fb_bpp);
    line_hex("screen.fb_base", screen.fb_base);
    line_hex("screen.fb_bytes", screen.fb_bytes);
    line_decimal("screen.fb_stride", screen.fb_stride);
}

// In a linear frame-buffer mode: four 16x16 squares at the top left, red,
// green, blue and white, built from the colour fields of screen_info.
void draw_test_pixels(const screen_info& screen) {
    // Rounds up to whole bytes: 15 bits per pixel gives 22 / 8 = 2, and 24 gives 31 / 8 = 3.
    u32 bytes_per_pixel = (screen.fb_bpp + 7) / 8;
    // One-byte pixels are left out along with every other display kind; then nothing is drawn and
    // no pixels.drawn line appears.
    if (screen.display_kind != display_kind_vbe_lfb || bytes_per_pixel < 2) return;
    // Gives a mask with all bits of one colour set, its full intensity. Width 5 and shift 11 give
    // 0x1f << 11 = 0xf800.
    auto field = [](u8 width, u8 shift) { return ((1u << width) - 1) << shift; };
    u32 red = field(screen.red_width, screen.red_shift);
    u32 green = field(screen.green_width, screen.green_shift);
    u32 blue = field(screen.blue_width, screen.blue_shift);
    const u32 colours[4] = {red, green, blue, red | green | blue};
    u8* base = reinterpret_cast<u8*>(screen.fb_base);
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            // The stride is in bytes and may exceed the width of the visible row, so rows must be
            // stepped by it rather than by width times pixel size.
            u8* pixel = base + y * screen.fb_stride + x * bytes_per_pixel;
            // The lowest byte goes first. The column picks the square: x = 47 gives 47 / 16 = 2,
            // blue.
            for (u32 b = 0; b < bytes_per_pixel; ++b) pixel[b] = static_cast<u8>(colours[x / 16] >> (8 * b));
        }
    }
    line_decimal("pixels.drawn", 4);
}

// The command line holds `word` as a whole word.
bool command_line_word(const char* word) {
    // Tries every position where a word can start, the beginning or just after a space. Without a
    // command line the buffer is all zeros after clear_bss, so the loop does not run and the
    // result is false.
    for (const char* p = command_line; *p; ++p) {
        if (p != command_line && p[-1] != ' ') continue;
        u32 i = 0;
        while (word[i] && p[i] == word[i]) ++i;
        // The match must also end at a space or at the terminator, so "video-holder" does not
        // count as "video-hold".
        if (!word[i] && (p[i] == 0 || p[i] == ' ')) return true;
    }
    return false;
}

void report_memory(const boot_params& block) {
    line_decimal("memory.e801_kib", block.e801_memory_kib);
    line_decimal("memory.extended_kib", block.screen.extended_memory_kib);
    line_hex("keyboard_flags", block.keyboard_flags, 2);
    line_decimal("memmap.count", block.memory_map_count);
    check("check.memory_map_count", block.memory_map_count <= memory_map_capacity);
    // The count comes from the block and may be too large. The check above reports that, while the
    // second condition here keeps the loop inside the array.
    for (u32 i = 0; i < block.memory_map_count && i < memory_map_capacity; ++i) {
        const e820_record& record = block.memory_map[i];
        put_text("memmap.");
        put_decimal(i);
        put_char('=');
        put_hex(record.range_base, 16);
        put_char(' ');
        put_hex(record.range_length, 16);
        put_char(' ');
        put_decimal(record.range_type);
        end_line();
    }
}

bool bytes_sum_to_zero(const u8* bytes, u32 length) {
    u8 sum = 0;
    // The sum wraps modulo 256, as ACPI checksums require: 0xf0 + 0x10 counts as zero.
    for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + bytes[i]);
    return sum == 0;
}

void report_acpi(const boot_params& block) {
    u64 root = block.acpi_root_address;
    line_hex("acpi.root_address", root, 16);
    const char* verdict = "none";
    if (root != 0) {
        verdict = "invalid";
        // Pointers are 32 bits wide here, so a table above 4 GiB cannot be read and is reported as
        // invalid.
        if (root >> 32 == 0) {
            const u8* rsdp = reinterpret_cast<const u8*>(static_cast<u32>(root));
            const char signature[] = "RSD PTR ";
            bool named = true;
            for (u32 i = 0; i < 8; ++i) named = named && rsdp[i] == static_cast<u8>(signature[i]);
            // The first checksum covers the 20 bytes of the ACPI 1.0 structure. From revision 2
            // (byte 15) the structure has 36 bytes and a second checksum over all of them, which
            // must hold as well. The signature is tested first.
            if (named && bytes_sum_to_zero(rsdp, 20) && (rsdp[15] < 2 || bytes_sum_to_zero(rsdp, 36))) {
                verdict = "valid";
                line_decimal("acpi.revision", rsdp[15]);
            }
        }
    }
    // Not a self-check: a boot loader may hand over any address it likes.
    line_text("acpi.rsdp", verdict);
}

void report_command_line(const boot_params& block) {
    u32 address = block.header.command_line_address;
    line_hex("cmdline.address", address);
    if (address == 0) {
        line_text("cmdline.present", "no");
        return;
    }
    line_text("cmdline.present", "yes");
    put_text("cmdline=");
    // Prints the copy made in kernel_main, up to its terminator, so at most 2047 characters of a
    // longer line appear.
    put_escaped(command_line, sizeof(command_line));
    end_line();
}

void report_ramdisk(const boot_params& block) {
    u32 address = block.header.ramdisk_address;
    u32 length = block.header.ramdisk_length;
    line_hex("ramdisk.address", address);
    line_hex("ramdisk.length", length);
    // The ramdisk is read where the loader left it, without a copy. An absent or empty one gets no
    // checksum line.
    if (address != 0 && length != 0) {
        line_hex("ramdisk.crc32", crc32(reinterpret_cast<const u8*>(address), length));
    }
}

// Fields the cleaning of a dirty block must have cleared.
void report_cleared_fields(const boot_params& block) {
    line_hex("high.ramdisk_address", block.ramdisk_address_high);
    line_hex("high.ramdisk_length", block.ramdisk_length_high);
    line_hex("high.command_line_address", block.command_line_address_high);
    // The count and the high halves are only printed; of the fields in this function, the clear
    // marker alone affects the verdict.
    u32 nonzero = 0;
    for (u8 byte : block.edid_info) nonzero += byte != 0;
    line_decimal("edid.nonzero_bytes", nonzero);
    line_hex("boot.clear_marker", block.clear_marker, 2);
    check("check.clear_marker", block.clear_marker == 0);
}

// The value stored in a relocated field, paired with the run-time address of the object it should
// point to.
struct relocation_case {
    u32 field;
    u32 target;
};

void report_relocations() {
    // Passing a field to address_of yields the pointer stored in it, not the field's own location.
    // The order fixes the index printed on failure, and the targets must mirror the initialisers
    // in relocation_fields.cpp.
    const relocation_case cases[] = {
        {address_of(reloc_fields_data[0]), address_of(&reloc_target_data[0])},
        {address_of(reloc_fields_data[1]), address_of(&reloc_target_data[3])},
        {address_of(reloc_fields_data[2]), address_of(reloc_target_rodata) + 1},
        {address_of(reloc_fields_data[3]), address_of(&reloc_target_bss[0])},
        {address_of(reloc_fields_data[4]), address_of(&reloc_target_bss[7])},
        {address_of(reloc_fields_data[5]), address_of(reinterpret_cast<const void*>(&reloc_target_function))},
        {address_of(reloc_fields_rodata[0]), address_of(&reloc_target_data[1])},
        {address_of(reloc_fields_rodata[1]), address_of(&reloc_target_rodata[1])},
        {address_of(reloc_fields_rodata[2]), address_of(&reloc_target_bss[2])},
        {address_of(reloc_fields_unaligned.at_1), address_of(&reloc_target_data[2])},
        {address_of(reloc_fields_unaligned.at_2), address_of(&reloc_target_rodata[0])},
        {address_of(reloc_fields_unaligned.at_3), address_of(&reloc_target_bss[5])},
    };
    u32 failed = 0;
    u32 index = 0;
    for (const relocation_case& c : cases) {
        // A field holding 0xC1002000 matches a target at 0x01002000. A field that missed its
        // relocation is off by the distance the image was moved, so the test can only reveal this
        // when that distance is not zero.
        if (c.field - virtual_offset != c.target) {
            ++failed;
            put_text("reloc.");
            put_decimal(index);
            put_text("=field ");
            put_hex(c.field, 8);
            put_text(" target ");
            put_hex(c.target, 8);
            end_line();
        }
        ++index;
    }
    // By now the index has counted every case, so it doubles as the total of 12.
    line_decimal("reloc.checked", index);
    line_decimal("reloc.failed", failed);
    check("check.relocations", failed == 0);
}

}  // namespace

// Runs in a fixed order: save what clearing the bss could destroy, set up the kernel's own memory
// and table, copy the loader's data, then report. The frame stays readable throughout because it
// lies on the stack, outside the bss.
extern "C" void kernel_main(const entry_frame* frame) {
    // The table the kernel was entered with, before the kernel's own memory
    // (its bss may cover the loader that held it) changes.
    u8 entry_gdt[64];
    memcpy(entry_gdt, reinterpret_cast<const void*>(frame->gdt_base), sizeof entry_gdt);
    clear_bss();
    load_own_gdt();
    memcpy(&params, reinterpret_cast<const void*>(frame->esi), sizeof(params));
    if (params.header.command_line_address != 0) {
        // Copies the full buffer size whatever the length of the line, since that is not known
        // yet. A line of 2048 characters or more arrives without its terminator, so the last byte
        // is then forced to zero.
        memcpy(command_line, reinterpret_cast<const void*>(params.header.command_line_address),
               sizeof(command_line));
        command_line[sizeof(command_line) - 1] = 0;
    }
    // Must come after clear_bss, which would reset it to false, and before the first check.
    all_passed = true;

    serial_init();
    put_text("\nreport-begin\n");
    line_text("kernel", "sample-kernel");
    u32 output = address_of(kernel_image_start);
    line_hex("output", output);
    line_hex("entry_address", frame->entry_address);
    line_hex("entry_offset", frame->entry_address - output);
    check("check.entry_address", frame->entry_address == address_of(reinterpret_cast<const void*>(&kernel_entry)));
    // The mask requires the low 13 bits to be zero, that is, an address on an 8 KiB boundary.
    check("check.output_alignment", (output & 0x1fff) == 0);
    // Decided once from the copied block; it selects which register and header checks apply and
    // whether the UEFI reports run.
    const bool uefi = uefi_handoff(params);
    report_registers(*frame, output, uefi);
    line_hex("gdt.base", frame->gdt_base);
    line_hex("gdt.limit", frame->gdt_limit, 4);
    dump_area("gdt", entry_gdt, sizeof entry_gdt);
    line_hex("boot.address", frame->esi);
    report_header(params.header, uefi);
    if (uefi) report_uefi_handoff(params, *frame, output, address_of(kernel_image_end) - address_of(kernel_image_start));
    if (uefi) report_uefi_devices(params);
    if (uefi) report_uefi_tables(params);
    report_screen(params.screen);
    draw_test_pixels(params.screen);
    report_memory(params);
    report_acpi(params);
    report_command_line(params);
    report_ramdisk(params);
    report_cleared_fields(params);
    report_relocations();
    // The whole block goes out raw as well, so the test can examine fields that have no line of
    // their own.
    dump_area("block", reinterpret_cast<const u8*>(&params), sizeof(params));
    put_text("report-end status=");
    put_text(all_passed ? "pass" : "fail");
    end_line();
    // "video-hold": stay on the screen so that the test can take a dump of it.
    if (command_line_word("video-hold")) {
        // The report is already complete here, but this branch never reaches debug_exit, so
        // whoever runs the machine has to end it. The loop halts again should something such as an
        // NMI wake the processor.
        for (;;) asm volatile("cli; hlt");
    }
    debug_exit(all_passed ? exit_pass : exit_fail);
}
