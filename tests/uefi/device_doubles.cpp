/*
 * Implements the PCI and graphics protocol calls on top of plain fields: a test fills in a double,
 * the code under test calls through the protocol's function pointers, and the test then reads back
 * what was written or asked. The calls cast the protocol pointer to the double, which depends on
 * protocol being its first member. They also log their names with firmware::current(), so the
 * tests need a current firmware while they run. Sets of offsets or mode numbers and a few flags
 * decide which calls fail.
 */
#include "device_doubles.h"

namespace fake_uefi {
namespace {

pci_function& function_of(efi_pci_io_protocol* self) { return *reinterpret_cast<pci_function*>(self); }

efiapi efi_status pci_config_read(efi_pci_io_protocol* self, u32 width, u32 offset, u32 count, void* buffer) {
    pci_function& f = function_of(self);
    firmware::current().record("pci_read");
    // A 16-bit access at 254 covers the last two of the 256 bytes. Anything else is a mistake of
    // the caller and fails the test, unlike the scripted errors, which return quietly.
    if (width != efi_pci_io_width_uint16 || count != 1 || offset > 254) {
        ADD_FAILURE() << "configuration read of width " << width << ", count " << count << " at " << offset;
        return efi_invalid_parameter;
    }
    if (f.failing_reads.count(offset)) return efi_device_error;
    const u16 value = f.word(offset);
    std::memcpy(buffer, &value, 2);
    return efi_success;
}

efiapi efi_status pci_config_write(efi_pci_io_protocol* self, u32 width, u32 offset, u32 count, void* buffer) {
    pci_function& f = function_of(self);
    firmware::current().record("pci_write");
    if (width != efi_pci_io_width_uint16 || count != 1 || offset > 254) {
        ADD_FAILURE() << "configuration write of width " << width << ", count " << count << " at " << offset;
        return efi_invalid_parameter;
    }
    u16 value;
    std::memcpy(&value, buffer, 2);
    // Noted before the failure check, so a test also sees refused writes; config changes only when
    // the write succeeds.
    f.writes.push_back({offset, value});
    if (f.fail_writes) return efi_device_error;
    f.set_word(offset, value);
    return efi_success;
}

efiapi efi_status pci_get_location(efi_pci_io_protocol* self, u32* segment, u32* bus, u32* device, u32* function) {
    pci_function& f = function_of(self);
    firmware::current().record("pci_get_location");
    if (f.fail_location) return efi_device_error;
    *segment = f.segment;
    *bus = f.bus;
    *device = f.device;
    *function = f.function;
    return efi_success;
}

graphics_output& output_of(efi_graphics_output_protocol* self) { return *reinterpret_cast<graphics_output*>(self); }

efiapi efi_status gop_query_mode(efi_graphics_output_protocol* self, u32 number, u32* size_of_info,
                                 efi_graphics_output_mode_information** info) {
    graphics_output& g = output_of(self);
    firmware::current().record("query_mode");
    g.queries.push_back(number);
    if (number >= g.modes.size() || g.failing_queries.count(number)) return efi_device_error;
    void* record = nullptr;
    // The caller receives a pool buffer that it has to free. If the pool refuses, its status is
    // passed on and *info stays untouched.
    if (efi_status s = firmware::current().allocate_pool(efi_boot_services_data, sizeof **info, &record)) return s;
    std::memcpy(record, &g.modes[number], sizeof **info);
    *info = static_cast<efi_graphics_output_mode_information*>(record);
    *size_of_info = g.short_records.count(number) ? 20 : sizeof **info;
    // By now the record has been handed out, so the caller gets an error together with a buffer.
    if (g.failing_with_record.count(number)) return efi_device_error;
    return efi_success;
}

efiapi efi_status gop_set_mode(efi_graphics_output_protocol* self, u32 number) {
    graphics_output& g = output_of(self);
    firmware::current().record("set_mode");
    g.set_modes.push_back(number);
    if (g.fail_set_mode) return efi_device_error;
    if (number >= g.modes.size()) return efi_unsupported;
    g.select(number);
    return efi_success;
}

}  // namespace

pci_function::pci_function(u16 vendor, u16 device_id, u16 class_word, u32 bus_number, u32 device_number,
                           u32 function_number, u16 command) {
    protocol.pci.read = pci_config_read;
    protocol.pci.write = pci_config_write;
    protocol.get_location = pci_get_location;
    set_word(0x00, vendor);
    set_word(0x02, device_id);
    set_word(0x04, command);
    // Stored low byte first, a class word of 0x0300 puts 0x00 at offset 0x0a and 0x03 at 0x0b.
    set_word(0x0a, class_word);
    bus = bus_number;
    device = device_number;
    function = function_number;
}

void pci_function::set_word(u32 offset, u16 value) {
    config[offset] = u8(value);
    config[offset + 1] = u8(value >> 8);
}

void pci_function::give_rom(u32 bytes, u64 rom_size) {
    // Even a ROM of 0 bytes gets one byte of storage, so rom_image is not null and rom[0] can be
    // written. rom_size is independent of the real length.
    rom.assign(bytes ? bytes : 1, 0);
    for (u32 i = 0; i < bytes; ++i) rom[i] = u8(i * 7 + 3);
    rom[0] = 0x55;
    if (bytes > 1) rom[1] = 0xaa;
    protocol.rom_image = rom.data();
    protocol.rom_size = rom_size;
}

efi_handle pci_handle(u32 index) { return reinterpret_cast<efi_handle>(uptr(0x5000 + index)); }

void install_pci_functions(firmware& fw, const std::vector<pci_function*>& functions) {
    for (u32 i = 0; i < functions.size(); ++i) fw.install_protocol(pci_handle(i), pci_io_protocol_guid, functions[i]);
}

graphics_output::graphics_output(std::vector<efi_graphics_output_mode_information> mode_table, u32 current_mode,
                                 u64 frame_buffer)
    : modes(std::move(mode_table)) {
    protocol.query_mode = gop_query_mode;
    protocol.set_mode = gop_set_mode;
    protocol.mode = &mode;
    mode.max_mode = modes.size();
    mode.frame_buffer_base = frame_buffer;
    mode.size_of_info = sizeof current;
    mode.info = &current;
    // Runs last because it fills current and the frame buffer size, which mode then reports.
    select(current_mode);
}

void graphics_output::select(u32 number) {
    mode.mode = number;
    // A number outside the table is still reported as the current mode, but current keeps its
    // former contents.
    if (number < modes.size()) current = modes[number];
    // Counts 4 bytes per pixel whatever the format: 1024 pixels per line and 768 lines give
    // 3145728.
    mode.frame_buffer_size = current.pixels_per_scan_line * 4 * current.vertical_resolution;
}

efi_graphics_output_mode_information mode_info(u32 width, u32 height, u32 pixel_format, u32 pixels_per_line,
                                               efi_pixel_bitmask masks) {
    efi_graphics_output_mode_information info{};
    info.horizontal_resolution = width;
    info.vertical_resolution = height;
    info.pixel_format = pixel_format;
    info.pixel_information = masks;
    info.pixels_per_scan_line = pixels_per_line ? pixels_per_line : width;
    return info;
}

}  // namespace fake_uefi
