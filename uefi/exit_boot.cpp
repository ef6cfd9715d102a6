#include "uefi/exit_boot.h"

#include "runtime/memory_access.h"
#include "uefi/firmware_access.h"
#include "uefi/kernel_handoff.h"
#include "uefi/options.h"
#include "uefi/pci_rom.h"

namespace {

// The 128 entries of boot_params, less the 32 descriptors by which the map
// may still grow before the exit: beyond this many descriptors at sizing
// time the final map may overflow boot_params.
constexpr u32 extension_free_descriptors = memory_map_capacity - 32;

constexpr u32 last_convertible_type = efi_persistent_memory;

// range_type of each UEFI memory type up to EfiPersistentMemory.
constexpr u8 memory_type_map[last_convertible_type + 1] = {
    2,  // EfiReservedMemoryType
    1,  // EfiLoaderCode
    1,  // EfiLoaderData
    1,  // EfiBootServicesCode
    1,  // EfiBootServicesData
    2,  // EfiRuntimeServicesCode
    2,  // EfiRuntimeServicesData
    1,  // EfiConventionalMemory
    5,  // EfiUnusableMemory
    3,  // EfiACPIReclaimMemory
    4,  // EfiACPIMemoryNVS
    2,  // EfiMemoryMappedIO
    2,  // EfiMemoryMappedIOPortSpace
    2,  // EfiPalCode
    7,  // EfiPersistentMemory
};

// Set once the first ExitBootServices has been called: from then on a
// failure can no longer go back to the firmware.
bool exit_attempted;


}  // namespace

void append_setup_data(boot_params* params, setup_data* record) {
    record->next_address = 0;
    u32 last = 0;
    for (u32 next = u32(params->header.setup_data_list); next != 0;
         next = u32(pointer_at<setup_data>(next)->next_address))
        last = next;
    if (last)
        pointer_at<setup_data>(last)->next_address = address_of(record);
    else
        params->header.setup_data_list = address_of(record);
}

efi_status fill_uefi_info(memory_map_record* map, exit_boot_context* context) {
    uefi_info* info = pointer_at<uefi_info>(context->uefi_info_address);
    info->uefi_signature[0] = 'E';
    info->uefi_signature[1] = 'L';
    info->uefi_signature[2] = '3';
    info->uefi_signature[3] = '2';
    info->uefi_system_table = address_of(system_table_ref);
    info->uefi_descriptor_size = map->descriptor_bytes;
    info->uefi_descriptor_version = map->descriptor_version;
    info->uefi_memory_map = address_of(map->descriptors);
    info->uefi_memory_map_size = map->map_bytes;
    info->uefi_system_table_high = 0;
    info->uefi_memory_map_high = 0;
    return efi_success;
}

efi_status exit_boot_services_with_map(efi_handle image, exit_boot_context* context, exit_boot_callback callback) {
    exit_attempted = false;
    // PCI bus masters are quiesced here, before the final map is read.
    if (pci_dma_quiesce_flag) quiesce_pci_bus_masters();

    memory_map_record* map = nullptr;
    efi_status status = fetch_memory_map(&map, true);
    if (status != efi_success) return status;
    status = callback(map, context);
    if (status != efi_success) return status;

    efi_boot_services* services = boot_services();
    exit_attempted = true;
    status = services->exit_boot_services(image, map->map_key);
    if (status != efi_invalid_parameter) return status;

    // The map changed after it was read: once more into the same record,
    // whose spare room covers the allocations made meanwhile.
    status = refresh_memory_map(map);
    if (status != efi_success) return status;
    status = callback(map, context);
    if (status != efi_success) return status;
    return services->exit_boot_services(image, map->map_key);
}

efi_status convert_final_memory_map(boot_params* params, setup_data* extension, u32 extension_bytes) {
    const uefi_info& info = params->uefi;
    const u32 stride = info.uefi_descriptor_size;
    const u32 descriptors = info.uefi_memory_map_size / stride;
    e820_record* entry = params->memory_map;
    e820_record* previous = nullptr;
    u32 count = 0;

    for (u32 i = 0; i < descriptors; ++i) {
        const efi_memory_descriptor* d =
            pointer_at<efi_memory_descriptor>(info.uefi_memory_map + i * stride);
        if (d->type > last_convertible_type) continue;
        const u32 type = memory_type_map[d->type];
        const u64 length = d->number_of_pages << 12;
        if (previous && previous->range_type == type &&
            previous->range_base + previous->range_length == d->physical_start) {
            previous->range_length += length;
            continue;
        }
        if (count == memory_map_capacity) {
            // The rest goes to the extension, which must hold every
            // descriptor still to come even if none of them merges.
            const u64 room_needed = sizeof(setup_data) + u64(sizeof(e820_record)) * (descriptors - i);
            if (!extension || extension_bytes < room_needed) return efi_buffer_too_small;
            entry = reinterpret_cast<e820_record*>(extension->data);
        }
        entry->range_base = d->physical_start;
        entry->range_length = length;
        entry->range_type = type;
        previous = entry;
        ++entry;
        ++count;
    }

    if (count > memory_map_capacity) {
        extension->data_kind = setup_data_memory_map_extension;
        extension->data_length = sizeof(e820_record) * (count - memory_map_capacity);
        append_setup_data(params, extension);
        count = memory_map_capacity;
    }
    params->memory_map_count = u8(count);
    return efi_success;
}

efi_status exit_boot(efi_handle image, boot_params* params, u32 output, u32 entry_offset) {
    efi_boot_services* services = boot_services();

    // Room for the entries beyond boot_params, taken while allocation is
    // still allowed.
    memory_map_record* sizing = nullptr;
    efi_status status = fetch_memory_map(&sizing, false);
    if (status != efi_success) return status;
    const u32 descriptors = sizing->map_bytes / sizing->descriptor_bytes;
    void* extension = nullptr;
    u32 extension_bytes = 0;
    if (descriptors > extension_free_descriptors) {
        extension_bytes = sizeof(setup_data) + sizeof(e820_record) * (descriptors - extension_free_descriptors);
        status = handed_back(services->allocate_pool(efi_loader_data, extension_bytes, &extension), extension);
    }
    services->free_pool(sizing);
    if (status != efi_success) return status;

    exit_boot_context context{address_of(params), address_of(&params->uefi)};
    status = exit_boot_services_with_map(image, &context, fill_uefi_info);
    if (status != efi_success) {
        // Before ExitBootServices the caller can still report it; after it
        // nothing can, and nothing may be asked of the firmware.
        if (!exit_attempted) return status;
        handoff_stop();
    }

    // The boot services are gone: plain memory work from here on.
    params->e801_memory_kib = 0x8000;
    if (convert_final_memory_map(params, static_cast<setup_data*>(extension), extension_bytes) != efi_success)
        handoff_stop();
    handoff_jump_to_kernel(output + entry_offset, address_of(params), params->memory_map_count);
}
