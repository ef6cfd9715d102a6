// The loader driver of the boot-protocol path: prepares boot_params, the
// text console, the ACPI root pointer and the heap, checks the output
// address and unpacks the kernel proper.
#include "boot/entry/loader_main.h"

#include "boot/entry/acpi_root.h"
#include "runtime/cmdline.h"
#include "runtime/machine.h"
#include "runtime/memory_access.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "unpack/image_constants.h"
#include "unpack/unpack.h"

namespace {
constexpr preserved_range_table make_preserved_ranges() {
    preserved_range_table table{};
    for (u32 i = 0; i < preserved_range_count; ++i) table.rows[i] = preserved_range_rows[i];
    return table;
}

constexpr u8 monochrome_mode = 7;
constexpr u32 monochrome_crtc_port = 0x3b4, monochrome_text_memory = 0xb0000;
constexpr u32 colour_crtc_port = 0x3d4, colour_text_memory = 0xb8000;

constexpr u32 output_alignment_mask = 0x1fff;   // 8 KiB
constexpr u32 highest_heap_address = 0x37ffffff;

void set_up_console(const screen_info& screen) {
    bool monochrome = screen.video_mode_number == monochrome_mode;
    crtc_index_port = monochrome ? monochrome_crtc_port : colour_crtc_port;
    video_memory = static_cast<u8*>(machine_physical(monochrome ? monochrome_text_memory : colour_text_memory));
    screen_rows = screen.text_lines;
    screen_columns = screen.text_columns;
    port_ops = {port_read8, port_write8, port_write16};
}

}  // namespace

extern "C" {
[[gnu::section(".rodata.preserved_ranges")]] const preserved_range_table preserved_ranges = make_preserved_ranges();
u8 clean_copy_buffer[clean_copy_buffer_size];
}

void clean_boot_params(boot_params* block) {
    u8* bytes = reinterpret_cast<u8*>(block);
    mem_fill(clean_copy_buffer, 0, clean_copy_buffer_size);
    for (const preserve_range& row : preserved_ranges.rows) {
        mem_move(clean_copy_buffer + row.keep_offset, bytes + row.keep_offset, row.keep_size);
    }
    mem_move(bytes, clean_copy_buffer, clean_copy_buffer_size);
}

void check_destination(u32 output, u32 heap) {
    if (output & output_alignment_mask) fatal_error("Destination physical address inappropriately aligned");
    if (heap > highest_heap_address) fatal_error("Destination address too large");
}

extern "C" u32 loader_main(boot_params* block, u32 output) {
    boot_params_ref = block;
    block->header.loading_flags &= static_cast<u8>(~loading_flag_bit1);

    // The option whose first occurrence comes later wins; without a
    // command line both are -1 and nothing is set.
    int on = option_flag("mem_encrypt=on");
    int off = option_flag("mem_encrypt=off");
    if (on > off) block->header.extended_load_flags |= extended_flag_mem_encrypt;

    if (block->clear_marker != 0) clean_boot_params(block);

    set_up_console(block->screen);

    block->acpi_root_address = find_acpi_root();

    heap_base = loader_heap;
    heap_limit = heap_base + loader_heap_size;

    check_destination(output, address_of(heap_base));

    // The moved loader (its code, data, stack and heap) lies inside the
    // window, right above the payload: no write of the unpacker may reach
    // it, whatever a corrupt payload decodes to.
    u8* destination = pointer_at<u8>(output);
    u32 loader_start = address_of(loader_code_start());
    u32 room = loader_start > output ? loader_start - output : 0;
    u32 entry_offset = unpack_kernel_image(destination, kernel_link_address, fatal_error, block, room);
    // Only the decoder's probability table failing to fit the heap comes
    // back this way: every other failure halts inside the unpacker.
    if (entry_offset == unpack_failed) fatal_error("Kernel decompression failed: not enough heap for the decoder");
    return output + entry_offset;
}
