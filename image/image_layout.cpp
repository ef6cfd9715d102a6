#include "image/image_layout.h"

#include <algorithm>
#include <cstring>

#include "boot_header.h"
#include "image/pe.h"
#include "image_info.h"

namespace {

constexpr u32 page = 0x1000;
constexpr u32 file_alignment = 0x200;
constexpr u32 no_setup_version_offset = 0x3a80;  // inside the zero fill
constexpr u32 version_capacity = 128;
constexpr u32 setup_signature_value = 0x5a5aaa55;
// The loader driver refuses a heap above this address; the heap lies near
// the top of the window, so this bounds the window for a load at 16 MiB.
constexpr u32 loader_heap_limit = 0x37ffffff;
// Slack over the measured lead of the decoder's output over its input.
constexpr u32 decode_margin = 0x1000;

template <typename T>
void put(std::vector<u8>& image, u32 offset, const T& value) {
    std::memcpy(image.data() + offset, &value, sizeof value);
}

void place_version(std::vector<u8>& image, u32 offset, u32 capacity, const std::string& version) {
    if (version.size() >= capacity)
        throw build_error("version text of " + std::to_string(version.size()) + " bytes; at most " +
                          std::to_string(capacity - 1) + " fit");
    std::memset(image.data() + offset, 0, capacity);
    std::memcpy(image.data() + offset, version.data(), version.size());
}

// Copies setup.elf's bytes into [0x26c, setup_data_end) and returns the file
// offset of its version_string.
u32 place_setup(std::vector<u8>& image, const elf::file& setup, const std::string& version) {
    const u32 data_end = setup.symbol_value("setup_data_end");
    if (data_end > real_mode_size)
        throw build_error("the setup program's data ends at " + hex(data_end) + ", beyond " + hex(real_mode_size));
    u32 lowest = real_mode_size;
    for (const elf::section_header& s : setup.sections()) {
        if (!(s.flags & elf::shf_alloc) || s.type == elf::sht_nobits || s.size == 0) continue;
        if (s.addr < setup_code_start || u64(s.addr) + s.size > data_end)
            throw build_error("setup section " + setup.section_name(s) + " at " + hex(s.addr) +
                              " lies outside [0x26c, setup_data_end)");
        lowest = std::min(lowest, s.addr);
        std::memcpy(image.data() + s.addr, setup.section_bytes(s), s.size);
    }
    if (lowest != setup_code_start) throw build_error("the setup program does not start at 0x26c");
    u32 signature;
    std::memcpy(&signature, image.data() + data_end - 4, 4);
    if (setup.symbol_value("setup_signature") != data_end - 4 || signature != setup_signature_value)
        throw build_error("setup_signature is not the last word of the setup program's data");
    const std::optional<elf::symbol> text = setup.find_symbol("version_string");
    if (!text) throw build_error("the setup program has no version_string");
    const u32 capacity = text->size ? text->size : version_capacity;
    if (text->value < setup_code_start || u64(text->value) + capacity > data_end)
        throw build_error("version_string lies outside the setup program's data");
    place_version(image, text->value, capacity, version);
    return text->value;
}

}  // namespace

protected_part read_protected_part(const elf::file& pm, const std::vector<u8>& payload) {
    const auto at = [&](const char* name) { return pm.symbol_value(name); };
    protected_part part;
    if (at("protected_mode_entry") != real_mode_size)
        throw build_error("protected_mode_entry is not the first byte of the protected-mode part");
    part.payload = at("payload");
    const u32 payload_end = at("payload_end");
    if (payload_end - part.payload != payload.size()) throw build_error("the linked payload has the wrong size");
    part.code_start = at("moved_tail_entry");
    if (part.code_start != payload_end)
        throw build_error("the loader code does not begin right after the payload (moved_tail_entry at " +
                          hex(part.code_start) + ", payload end at " + hex(payload_end) + ")");
    part.file_end = at("pm_file_end");
    part.memory_end = at("memory_image_end");
    part.pe_entry = at("pe_image_entry");
    part.build_words = at("build_words");
    part.image_info = at("image_info_record");
    const std::optional<elf::symbol> heap = pm.find_symbol("loader_heap");
    part.heap = heap ? heap->value : at("bss_end");
    for (const elf::section_header& s : pm.sections())
        if (pm.section_name(s) == ".data") part.data_start = s.addr;
    if (part.data_start == 0) throw build_error("the protected-mode part has no initialised data");
    if (part.data_start % page || part.file_end % file_alignment || part.memory_end % page ||
        part.data_start > part.file_end || part.file_end > part.memory_end || part.heap > part.memory_end)
        throw build_error("the protected-mode part is not laid out on its alignments");
    if (part.pe_entry < part.code_start || part.pe_entry >= part.data_start)
        throw build_error("pe_image_entry lies outside the loader code");
    if (part.build_words < part.code_start || part.build_words + sizeof(image_build_words) > part.data_start)
        throw build_error("build_words lies outside the loader's read-only data");
    if (part.image_info < part.code_start || part.image_info + sizeof(image_info) > part.data_start)
        throw build_error("image_info_record lies outside the loader's read-only data");

    part.bytes.assign(part.file_end - real_mode_size, 0);
    for (const elf::section_header& s : pm.sections()) {
        if (!(s.flags & elf::shf_alloc) || s.type == elf::sht_nobits || s.size == 0) continue;
        if (s.addr < real_mode_size || u64(s.addr) + s.size > part.file_end)
            throw build_error("section " + pm.section_name(s) + " of the protected-mode part lies outside its file bytes");
        std::memcpy(part.bytes.data() + (s.addr - real_mode_size), pm.section_bytes(s), s.size);
    }
    if (std::memcmp(part.bytes.data() + (part.payload - real_mode_size), payload.data(), payload.size()) != 0)
        throw build_error("the linked payload differs from payload.bin");
    if (std::memcmp(part.bytes.data() + (part.image_info - real_mode_size), "KrNo", 4) != 0)
        throw build_error("image_info_record does not start with KrNo");
    return part;
}

// init_memory_size, the size of the window [output, output + W) that the
// boot-protocol path unpacks in. The 32-bit entry moves the memory image
// (M bytes) to the top of the window, so, as offsets from output, the
// payload starts at I = W - M + P (P = payload offset in the part) and the
// loader code at I + L (L = payload length). W is the least multiple of
// 4 KiB that meets all of:
//  1. Decoding never overtakes its own input: the decoder writes [0, U)
//     upward while it reads the payload upward from I. Decoding this very
//     stream, output never runs more than `decode_lead` bytes ahead of the
//     input read (whatever the data: incompressible stretches included, as
//     the lead is measured, not estimated), so every byte written stays
//     below the next unread payload byte when I >= decode_lead + margin.
//  2. The unpacked payload and the placed kernel end below the loader code,
//     data and heap, which keep running: I + L >= max(U, placed end).
//  3. The kernel proper's own memory fits: W >= its memory end.
//  4. The moved copy starts at or above output: W >= M.
// The same W is unpack_memory_size, the output area of the UEFI path.
u32 choose_init_memory_size(const kernel_image& kernel, const packed_payload& payload, const protected_part& part) {
    const u64 M = part.memory_size();
    const u64 P = part.payload - real_mode_size;
    const u64 L = payload.bytes.size();
    const u64 U = payload.output_length;
    u64 window = std::max<u64>(kernel.memory_end, M);
    window = std::max<u64>(window, u64(payload.decode_lead) + decode_margin + M - P);
    const u64 unpacked_top = std::max<u64>(U, kernel.placed_end);
    if (unpacked_top + M > P + L) window = std::max<u64>(window, unpacked_top + M - P - L);
    const u32 size = round_up_32(window, page, "image");
    const u64 heap = u64(kernel_link_address) + size - M + (part.heap - real_mode_size);
    if (heap > loader_heap_limit)
        throw build_error("kernel too large: its window of " + hex(size) + " bytes puts the loader heap at " +
                          hex(heap) + " for a load at 16 MiB, above " + hex(loader_heap_limit));
    return size;
}

std::vector<u8> assemble_image(const kernel_image& kernel, const packed_payload& payload, protected_part part,
                               const elf::file* setup, const std::string& version) {
    const u32 init_memory_size = choose_init_memory_size(kernel, payload, part);
    std::vector<u8> image(part.file_end, 0);

    // DOS header and PE signature.
    image[0] = 'M';
    image[1] = 'Z';
    put<u32>(image, 0x38, 0x818223cd);
    put<u32>(image, 0x3c, pe::signature_offset);
    std::memcpy(image.data() + pe::signature_offset, "PE\0\0", 4);

    pe::coff_header coff{};
    coff.machine = 0x14c;
    coff.section_count = 3;
    coff.symbol_count = 1;
    coff.optional_header_size = sizeof(pe::optional_header);
    coff.characteristics = 0x306;
    put(image, pe::coff_offset, coff);

    const u32 text_size = part.data_start - real_mode_size;
    const u32 data_memory = part.memory_end - part.data_start;
    pe::optional_header opt{};
    opt.magic = 0x10b;
    opt.major_linker_version = 2;
    opt.minor_linker_version = 20;
    opt.size_of_code = text_size;
    opt.size_of_initialized_data = data_memory;
    opt.address_of_entry_point = part.pe_entry;
    opt.base_of_code = real_mode_size;
    opt.section_alignment = page;
    opt.file_alignment = file_alignment;
    opt.major_image_version = 3;
    opt.size_of_image = part.memory_end;
    opt.size_of_headers = page;
    opt.subsystem = 10;  // EFI application
    opt.dll_characteristics = 0x100;  // NX compatible
    opt.directory_count = 6;
    put(image, pe::optional_offset, opt);

    const pe::section_entry sections[3] = {
        {".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0, 0, 0, 0, 0x42000040},
        {".text", text_size, real_mode_size, text_size, real_mode_size, 0, 0, 0, 0, 0x60000020},
        {".data", data_memory, part.data_start, part.file_end - part.data_start, part.data_start, 0, 0, 0, 0,
         0xc0000040},
    };
    std::memcpy(image.data() + pe::section_table_offset, sections, sizeof sections);
    std::memset(image.data() + pe::section_table_end, 0xff, boot_header_offset - pe::section_table_end);

    // The real-mode part after the header.
    const u32 version_offset = setup ? place_setup(image, *setup, version) : no_setup_version_offset;
    if (!setup) place_version(image, version_offset, version_capacity, version);

    boot_header h{};
    h.setup_sector_count = real_mode_size / 512 - 1;
    h.root_readonly = 1;
    h.protected_size_paras = (part.file_end - real_mode_size) / 16;
    h.video_mode_request = 0xffff;
    h.boot_signature = 0xaa55;
    h.entry_jump[0] = 0xeb;
    h.entry_jump[1] = setup_code_start - (0x200 + 2);
    h.header_magic = boot_header_magic;
    h.protocol_version = boot_protocol_version;
    h.legacy_load_segment = 0x1000;
    h.version_string_offset = version_offset - 0x200;
    h.loading_flags = loading_flag_loaded_high;
    h.setup_move_limit = 0x8000;
    h.protected_entry = 0x100000;
    h.heap_end_offset = 0x5180;
    h.ramdisk_address_limit = 0x7fffffff;
    h.image_alignment = 0x200000;
    h.relocatable_flag = 1;
    h.alignment_shift_min = 13;
    h.command_line_limit = 0x7ff;
    h.payload_start = part.payload - real_mode_size;
    h.payload_size = payload.bytes.size();
    h.preferred_load_address = kernel_link_address;
    h.init_memory_size = init_memory_size;
    h.image_info_offset = part.image_info - real_mode_size;
    put(image, boot_header_offset, h);

    // The protected-mode part with its build words.
    image_build_words words{};
    words.unpack_memory_size = init_memory_size;
    words.kernel_text_bytes = kernel.text_bytes;
    words.payload_input_length = payload.bytes.size();
    words.payload_output_length = payload.output_length;
    words.relocation_limit = kernel.placed_end;
    std::memcpy(part.bytes.data() + (part.build_words - real_mode_size), &words, sizeof words);
    std::memcpy(image.data() + real_mode_size, part.bytes.data(), part.bytes.size());
    return image;
}
