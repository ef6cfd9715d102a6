// PCI work done through the firmware's PCI I/O protocol while the boot
// services run: the option ROMs the firmware holds in memory are copied into
// setup_data records for the kernel, and on request the bus masters are
// stopped before the exit.
#pragma once
#include "boot_params.h"
#include "uefi/efi_records.h"

inline constexpr efi_guid pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// Widths of the protocol's accesses.
enum efi_pci_io_width : u32 {
    efi_pci_io_width_uint8 = 0,
    efi_pci_io_width_uint16 = 1,
    efi_pci_io_width_uint32 = 2,
    efi_pci_io_width_uint64 = 3,
};

struct efi_pci_io_protocol;

using efi_pci_io_config_access = efiapi efi_status (*)(efi_pci_io_protocol* self, u32 width, u32 offset, u32 count,
                                                      void* buffer);
using efi_pci_io_memory_access = efiapi efi_status (*)(efi_pci_io_protocol* self, u32 width, u8 bar_index,
                                                      u64 offset, u32 count, void* buffer);

struct efi_pci_io_access {
    efi_pci_io_memory_access read;
    efi_pci_io_memory_access write;
};
static_assert(sizeof(efi_pci_io_access) == 8);
static_assert(field_at(efi_pci_io_access, read, 0));
static_assert(field_at(efi_pci_io_access, write, 4));

struct efi_pci_io_config_accessors {
    efi_pci_io_config_access read;
    efi_pci_io_config_access write;
};
static_assert(sizeof(efi_pci_io_config_accessors) == 8);
static_assert(field_at(efi_pci_io_config_accessors, read, 0));
static_assert(field_at(efi_pci_io_config_accessors, write, 4));

// The PCI I/O protocol in its 32-bit layout.
struct efi_pci_io_protocol {
    void* poll_mem;
    void* poll_io;
    efi_pci_io_access mem;
    efi_pci_io_access io;
    efi_pci_io_config_accessors pci;
    void* copy_mem;
    void* map;
    void* unmap;
    void* allocate_buffer;
    void* free_buffer;
    void* flush;
    efiapi efi_status (*get_location)(efi_pci_io_protocol* self, u32* segment, u32* bus, u32* device,
                                      u32* function);
    void* attributes;
    void* get_bar_attributes;
    void* set_bar_attributes;
    u64 rom_size;
    void* rom_image;
    u32 pad_end;
};
static_assert(sizeof(efi_pci_io_protocol) == 88);
static_assert(field_at(efi_pci_io_protocol, poll_mem, 0));
static_assert(field_at(efi_pci_io_protocol, poll_io, 4));
static_assert(field_at(efi_pci_io_protocol, mem, 8));
static_assert(field_at(efi_pci_io_protocol, io, 16));
static_assert(field_at(efi_pci_io_protocol, pci, 24));
static_assert(field_at(efi_pci_io_protocol, copy_mem, 32));
static_assert(field_at(efi_pci_io_protocol, map, 36));
static_assert(field_at(efi_pci_io_protocol, unmap, 40));
static_assert(field_at(efi_pci_io_protocol, allocate_buffer, 44));
static_assert(field_at(efi_pci_io_protocol, free_buffer, 48));
static_assert(field_at(efi_pci_io_protocol, flush, 52));
static_assert(field_at(efi_pci_io_protocol, get_location, 56));
static_assert(field_at(efi_pci_io_protocol, attributes, 60));
static_assert(field_at(efi_pci_io_protocol, get_bar_attributes, 64));
static_assert(field_at(efi_pci_io_protocol, set_bar_attributes, 68));
static_assert(field_at(efi_pci_io_protocol, rom_size, 72));
static_assert(field_at(efi_pci_io_protocol, rom_image, 80));

// Configuration space: the words read and written here.
inline constexpr u32 pci_config_vendor = 0x00;
inline constexpr u32 pci_config_device = 0x02;
inline constexpr u32 pci_config_command = 0x04;
inline constexpr u32 pci_config_class = 0x0a;  // base class (high byte), subclass (low byte)
inline constexpr u16 pci_class_display_vga = 0x0300;
inline constexpr u16 pci_class_bridge_pci = 0x0604;
inline constexpr u16 pci_command_bus_master = 0x0004;

// One option ROM for the kernel: a setup_data record of kind 3, the ROM
// image right behind the 44 bytes of header and identity.
struct [[gnu::packed, gnu::aligned(4)]] pci_rom_record {
    u64 next_address;
    u32 data_kind;
    u32 data_length;  // rom_size + 28
    u16 vendor;
    u16 devid;
    u64 rom_size;
    u32 pci_segment;
    u32 pci_bus;
    u32 pci_device;
    u32 pci_function;
    u8 rom_image[];
};
static_assert(sizeof(pci_rom_record) == 44);
static_assert(field_at(pci_rom_record, next_address, 0));
static_assert(field_at(pci_rom_record, data_kind, 8));
static_assert(field_at(pci_rom_record, data_length, 12));
static_assert(field_at(pci_rom_record, vendor, 16));
static_assert(field_at(pci_rom_record, devid, 18));
static_assert(field_at(pci_rom_record, rom_size, 20));
static_assert(field_at(pci_rom_record, pci_segment, 28));
static_assert(field_at(pci_rom_record, pci_bus, 32));
static_assert(field_at(pci_rom_record, pci_device, 36));
static_assert(field_at(pci_rom_record, pci_function, 40));
static_assert(field_at(pci_rom_record, rom_image, 44));

// The largest ROM copied: 16 MiB.
inline constexpr u64 pci_rom_size_limit = 0x1000000;

// A pci_rom_record on the setup_data chain of `params` for every PCI
// function whose ROM lies in memory, in the firmware's handle order.
// Failures are logged and skip the function; the boot goes on.
void collect_pci_option_roms(boot_params* params);

// Disconnects the drivers of PCI functions off bus 0 (display controllers
// excepted), then clears Bus Master Enable on every PCI-to-PCI bridge.
void quiesce_pci_bus_masters();
