// Protocol doubles for the device tests of the UEFI path: PCI functions
// behind the PCI I/O protocol and graphics outputs with a mode table. Each
// double starts with the firmware's record, so the protocol pointer the image
// receives is the double itself.
#pragma once
#include <set>
#include <vector>

#include "fake_firmware.h"
#include "uefi/graphics_output.h"
#include "uefi/pci_rom.h"

namespace fake_uefi {

struct config_write {
    u32 offset;
    u16 value;
};

struct pci_function {
    efi_pci_io_protocol protocol{};  // first: the interface handed out
    u8 config[256]{};
    u32 segment = 0, bus = 0, device = 0, function = 0;
    std::vector<u8> rom;             // what rom_image points at, when set
    std::set<u32> failing_reads;     // configuration offsets whose read fails
    bool fail_location = false;
    bool fail_writes = false;
    std::vector<config_write> writes;

    pci_function(u16 vendor, u16 device_id, u16 class_word, u32 bus_number, u32 device_number,
                 u32 function_number = 0, u16 command = 0x0007);
    pci_function(const pci_function&) = delete;
    pci_function& operator=(const pci_function&) = delete;

    u16 word(u32 offset) const { return u16(config[offset] | config[offset + 1] << 8); }
    void set_word(u32 offset, u16 value);
    // A ROM of `bytes` bytes (a 0x55 0xAA signature and a counting pattern)
    // whose RomSize says `rom_size`.
    void give_rom(u32 bytes, u64 rom_size);
    void give_rom(u32 bytes) { give_rom(bytes, bytes); }
};

// Installs each function's PCI I/O protocol on handle 0x5000 + index.
efi_handle pci_handle(u32 index);
void install_pci_functions(firmware& fw, const std::vector<pci_function*>& functions);

struct graphics_output {
    efi_graphics_output_protocol protocol{};  // first: the interface handed out
    efi_graphics_output_protocol_mode mode{};
    efi_graphics_output_mode_information current{};  // what mode.info points at
    std::vector<efi_graphics_output_mode_information> modes;
    std::set<u32> failing_queries;      // QueryMode fails, no record
    std::set<u32> failing_with_record;  // QueryMode fails, and still hands out a record
    std::set<u32> short_records;        // QueryMode succeeds with SizeOfInfo 20
    bool fail_set_mode = false;
    std::vector<u32> queries;
    std::vector<u32> set_modes;

    explicit graphics_output(std::vector<efi_graphics_output_mode_information> mode_table, u32 current_mode = 0,
                             u64 frame_buffer = 0xc0000000);
    graphics_output(const graphics_output&) = delete;
    graphics_output& operator=(const graphics_output&) = delete;
    void select(u32 number);
};

efi_graphics_output_mode_information mode_info(u32 width, u32 height, u32 pixel_format = 1,
                                               u32 pixels_per_line = 0, efi_pixel_bitmask masks = {});

}  // namespace fake_uefi
