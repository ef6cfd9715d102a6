#include "uefi/pci_rom.h"

#include "runtime/services.h"
#include "runtime/text.h"
#include "uefi/exit_boot.h"
#include "uefi/firmware_access.h"
#include "uefi/uefi_log.h"

namespace {

// The PCI I/O handles, or none. A firmware that reports success without a
// buffer is taken to have no handles, so no one reads through a null list.
efi_status locate_pci_io_handles(u32* count, efi_handle** handles) {
    *count = 0;
    *handles = nullptr;
    const efi_status status =
        boot_services()->locate_handle_buffer(efi_by_protocol, &pci_io_protocol_guid, nullptr, count, handles);
    if (status == efi_success && !*handles) *count = 0;
    return status;
}

efi_pci_io_protocol* pci_io_of(efi_handle handle) {
    void* interface = nullptr;
    if (boot_services()->handle_protocol(handle, &pci_io_protocol_guid, &interface) != efi_success) return nullptr;
    return static_cast<efi_pci_io_protocol*>(interface);
}

efi_status read_config_word(efi_pci_io_protocol* pci, u32 offset, u16* value) {
    return pci->pci.read(pci, efi_pci_io_width_uint16, offset, 1, value);
}

// The record of one function, or null when it has no ROM in memory or a
// read failed (the record is then freed again).
pci_rom_record* copy_option_rom(efi_pci_io_protocol* pci) {
    const u64 rom_size = pci->rom_size;
    if (rom_size < 1 || rom_size > pci_rom_size_limit || !pci->rom_image) return nullptr;
    const u32 size = static_cast<u32>(rom_size);

    pci_rom_record* rom = nullptr;
    if (handed_back(boot_services()->allocate_pool(efi_loader_data, size + sizeof(pci_rom_record),
                                                   reinterpret_cast<void**>(&rom)),
                    rom) != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    mem_fill(reinterpret_cast<u8*>(rom), 0, sizeof(pci_rom_record));
    rom->next_address = 0;
    rom->data_kind = setup_data_pci_rom;
    rom->data_length = size + (sizeof(pci_rom_record) - sizeof(setup_data));
    rom->rom_size = rom_size;

    u16 vendor, devid;
    if (read_config_word(pci, pci_config_vendor, &vendor) != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to read rom->vendor\n");
        free_pool_slot(&rom);
        return nullptr;
    }
    rom->vendor = vendor;
    if (read_config_word(pci, pci_config_device, &devid) != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to read rom->devid\n");
        free_pool_slot(&rom);
        return nullptr;
    }
    rom->devid = devid;
    u32 segment, bus, device, function;
    if (pci->get_location(pci, &segment, &bus, &device, &function) != efi_success) {
        free_pool_slot(&rom);
        return nullptr;
    }
    rom->pci_segment = segment;
    rom->pci_bus = bus;
    rom->pci_device = device;
    rom->pci_function = function;
    mem_move(rom->rom_image, pci->rom_image, size);
    return rom;
}

}  // namespace

void collect_pci_option_roms(boot_params* params) {
    u32 count;
    efi_handle* handles;
    if (locate_pci_io_handles(&count, &handles) != efi_success) return;

    for (u32 i = 0; i < count; ++i) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (!pci) continue;
        if (pci_rom_record* rom = copy_option_rom(pci))
            append_setup_data(params, reinterpret_cast<setup_data*>(rom));
    }
    free_pool_slot(&handles);
}

void quiesce_pci_bus_masters() {
    u32 count;
    efi_handle* handles;
    if (locate_pci_io_handles(&count, &handles) != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to locate PCI I/O handles\n");
        free_pool_slot(&handles);
        return;
    }

    // Drivers off bus 0 let go of their devices, display controllers apart.
    for (u32 i = 0; i < count; ++i) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (!pci) continue;
        u32 segment, bus, device, function;
        if (pci->get_location(pci, &segment, &bus, &device, &function) != efi_success) continue;
        if (bus == 0) continue;
        u16 class_word;
        if (read_config_word(pci, pci_config_class, &class_word) != efi_success) continue;
        if (class_word == pci_class_display_vga) continue;
        boot_services()->disconnect_controller(handles[i], nullptr, nullptr);
    }

    // Bridges stop forwarding bus-master cycles, wherever they sit.
    for (u32 i = 0; i < count; ++i) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (!pci) continue;
        u16 class_word;
        if (read_config_word(pci, pci_config_class, &class_word) != efi_success) continue;
        if (class_word != pci_class_bridge_pci) continue;
        u16 command;
        if (read_config_word(pci, pci_config_command, &command) != efi_success) continue;
        if (!(command & pci_command_bus_master)) continue;
        command &= ~pci_command_bus_master;
        if (pci->pci.write(pci, efi_pci_io_width_uint16, pci_config_command, 1, &command) != efi_success)
            uefi_log(UEFI_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
    free_pool_slot(&handles);
}
