// The sample kernel's checks of the UEFI path's hand-off. The firmware's
// records are read here by their offsets in the 32-bit UEFI layout, and the
// memory map is converted by this file's own rules, so nothing of the
// loader's code is trusted to check the loader.
#include "uefi_handoff.h"

#include "serial_report.h"

namespace {

using namespace report;

constexpr u32 header_start = 0x1f1;
constexpr u32 header_end = 0x26c;

// The header fields the UEFI path writes (offset, width); the chain of
// setup_data records is the last of them.
struct header_field {
    u32 offset;
    u32 width;
};
constexpr header_field written_fields[] = {
    {0x1f2, 2},  // root_readonly
    {0x1fa, 2},  // video_mode_request
    {0x210, 1},  // loader_type
    {0x218, 4},  // ramdisk_address
    {0x21c, 4},  // ramdisk_length
    {0x228, 4},  // command_line_address
    {0x22c, 4},  // ramdisk_address_limit
    {0x236, 2},  // extended_load_flags
    {0x250, 8},  // setup_data_list
};
constexpr u16 mem_encrypt_load_flag = 0x80;

// The system table (32-bit layout).
constexpr u64 system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr u32 system_table_entry_count = 0x40;
// {800F683F-D08B-423A-A293-965C3C6FE2B4} as it lies in memory.
constexpr u8 memory_map_table_guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                          0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
// The published record: map bytes, descriptor bytes, version, key, capacity,
// then the descriptors.
constexpr u32 record_header_bytes = 20;

// A descriptor: Type u32 at 0, PhysicalStart u64 at 8, NumberOfPages u64 at 24.
constexpr u32 descriptor_min_bytes = 40;
constexpr u32 highest_known_type = 14;
// UEFI memory type to E820 range type, for types 0 to 14.
constexpr u8 range_type_of[highest_known_type + 1] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};

constexpr u32 setup_data_memory_map = 1;
constexpr u32 expected_capacity = 512;
e820_record expected_map[expected_capacity];

constexpr u32 output_alignment = 0x200000;
constexpr u32 output_lowest = 0x1000000;
constexpr u32 output_end_highest = 0x20000000;

bool bytes_equal(const void* a, const void* b, u32 length) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (u32 i = 0; i < length; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

bool written_by_uefi_path(u32 offset) {
    for (const header_field& field : written_fields)
        if (offset >= field.offset && offset < field.offset + field.width) return true;
    return false;
}

void check_header(const boot_params& block) {
    const boot_header& h = block.header;
    line_hex("boot.root_readonly", h.root_readonly, 4);
    line_hex("boot.ramdisk_address_limit", h.ramdisk_address_limit);
    line_hex("boot.setup_data_list", h.setup_data_list, 16);
    line_hex("boot.secure_boot_state", block.secure_boot_state, 2);
    check("check.uefi.root_readonly", h.root_readonly == 1);
    check("check.uefi.video_mode_request", h.video_mode_request == 0xffff);
    check("check.uefi.ramdisk_address_limit", h.ramdisk_address_limit == 0x7fffffff);
    check("check.uefi.command_line", h.command_line_address != 0 && block.command_line_address_high == 0);
    check("check.uefi.extended_load_flags", (h.extended_load_flags & ~mem_encrypt_load_flag) == 0);
    check("check.uefi.ramdisk", (h.ramdisk_address == 0) == (h.ramdisk_length == 0) &&
                                    block.ramdisk_address_high == 0 && block.ramdisk_length_high == 0);
    check("check.uefi.setup_data_list", h.setup_data_list >> 32 == 0);
    const u8* bytes = reinterpret_cast<const u8*>(&block);
    u32 stray = 0;
    for (u32 offset = header_start; offset < header_end; ++offset) {
        if (bytes[offset] == 0 || written_by_uefi_path(offset)) continue;
        if (stray++ == 0) line_hex("uefi.header_stray", offset, 3);
    }
    line_decimal("uefi.header_stray_bytes", stray);
    check("check.uefi.header_bytes", stray == 0);
}

void check_registers(const boot_params& block, const entry_frame& frame) {
    line_hex("reg.eax", frame.eax);
    line_hex("reg.edx", frame.edx);
    check("check.uefi.edi", frame.edi == frame.esi);
    check("check.uefi.eax", frame.eax == block.memory_map_count);
    check("check.uefi.edx", frame.edx == frame.entry_address);
}

// The descriptors at uefi_memory_map converted into E820 entries: types
// above 14 dropped, an entry of the same type that ends where the next
// descriptor starts grown instead of a new one written.
u32 convert_descriptors(const uefi_info& info, u32 stride) {
    u32 count = 0;
    const u32 descriptors = info.uefi_memory_map_size / stride;
    for (u32 i = 0; i < descriptors; ++i) {
        const u32 at = info.uefi_memory_map + i * stride;
        const u32 type = read_at<u32>(at);
        if (type > highest_known_type) continue;
        const u64 start = read_at<u64>(at + 8);
        const u64 length = read_at<u64>(at + 24) * 4096;
        if (count != 0) {
            e820_record& last = expected_map[count - 1];
            if (last.range_type == range_type_of[type] && last.range_base + last.range_length == start) {
                last.range_length += length;
                continue;
            }
        }
        if (count == expected_capacity) return count + 1;
        expected_map[count++] = {start, length, range_type_of[type]};
    }
    return count;
}

// The memory_map_extension on the setup_data chain, if any: its entries
// and their number.
const e820_record* find_extension(const boot_params& block, u32* entries) {
    *entries = 0;
    u32 at = static_cast<u32>(block.header.setup_data_list);
    for (u32 walked = 0; at != 0 && walked < 64; ++walked) {
        const u32 kind = read_at<u32>(at + 8);
        if (kind == setup_data_memory_map) {
            *entries = read_at<u32>(at + 12) / sizeof(e820_record);
            return reinterpret_cast<const e820_record*>(at + 16);
        }
        at = read_at<u32>(at);
    }
    return nullptr;
}

bool same_entry(const e820_record& a, const e820_record& b) {
    return a.range_base == b.range_base && a.range_length == b.range_length && a.range_type == b.range_type;
}

void check_memory_map(const boot_params& block, const uefi_info& info) {
    const u32 stride = info.uefi_descriptor_size;
    line_decimal("uefi.descriptors", stride ? info.uefi_memory_map_size / stride : 0);
    check("check.uefi.descriptor_size", stride >= descriptor_min_bytes);
    if (stride < descriptor_min_bytes || info.uefi_memory_map == 0) return;
    const u32 expected = convert_descriptors(info, stride);
    u32 extension_entries;
    const e820_record* extension = find_extension(block, &extension_entries);
    const u32 got = block.memory_map_count + (extension ? extension_entries : 0);
    line_decimal("uefi.converted_entries", expected);
    line_decimal("uefi.extension_entries", extension_entries);
    check("check.uefi.memory_map_count", got == expected && (!extension || block.memory_map_count == 128));
    u32 differing = 0;
    for (u32 i = 0; i < expected && i < got && i < expected_capacity; ++i) {
        const e820_record& entry = i < memory_map_capacity ? block.memory_map[i] : extension[i - memory_map_capacity];
        if (same_entry(entry, expected_map[i])) continue;
        if (differing++ == 0) line_decimal("uefi.memory_map_first_difference", i);
    }
    check("check.uefi.memory_map_entries", differing == 0);
}

// The published map: the configuration table entry under the memory-map
// GUID holds a record whose descriptors are the ones uefi_info names.
void check_memory_map_table(const uefi_info& info) {
    const u32 table = info.uefi_system_table;
    line_decimal("uefi.configuration_entries", read_at<u32>(table + system_table_entry_count));
    const u32 record = find_configuration_table(table, memory_map_table_guid);
    line_hex("uefi.memory_map_table", record);
    check("check.uefi.memory_map_table", record != 0);
    if (record == 0) return;
    check("check.uefi.memory_map_table_record",
          record + record_header_bytes == info.uefi_memory_map && read_at<u32>(record) == info.uefi_memory_map_size &&
              read_at<u32>(record + 4) == info.uefi_descriptor_size &&
              read_at<u32>(record + 8) == info.uefi_descriptor_version);
}

void check_uefi_info(const boot_params& block) {
    const uefi_info& info = block.uefi;
    char signature[5] = {};
    memcpy(signature, info.uefi_signature, 4);
    put_text("uefi.signature=");
    put_escaped(signature, 4);
    end_line();
    line_hex("uefi.system_table", info.uefi_system_table);
    line_hex("uefi.descriptor_size", info.uefi_descriptor_size);
    line_hex("uefi.descriptor_version", info.uefi_descriptor_version);
    line_hex("uefi.memory_map", info.uefi_memory_map);
    line_hex("uefi.memory_map_size", info.uefi_memory_map_size);
    check("check.uefi.signature", bytes_equal(signature, "EL32", 4));
    check("check.uefi.high_halves", info.uefi_system_table_high == 0 && info.uefi_memory_map_high == 0);
    const bool table = info.uefi_system_table != 0 && read_at<u64>(info.uefi_system_table) == system_table_signature;
    line_text("uefi.system_table_signature", table ? "valid" : "invalid");
    check("check.uefi.system_table", table);
    check_memory_map(block, info);
    if (table) check_memory_map_table(info);
}

void check_output(u32 output, u32 image_bytes) {
    check("check.uefi.output_alignment", output % output_alignment == 0);
    check("check.uefi.output_window", output >= output_lowest && output < output_end_highest &&
                                          image_bytes <= output_end_highest - output);
}

}  // namespace

void report_uefi_handoff(const boot_params& block, const entry_frame& frame, u32 output, u32 image_bytes) {
    line_text("uefi.path", "yes");
    check_header(block);
    check_registers(block, frame);
    check_uefi_info(block);
    check("check.uefi.e801_memory_kib", block.e801_memory_kib == 0x8000);
    check_output(output, image_bytes);
}
