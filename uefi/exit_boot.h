// Leaving the boot services: the memory-map extension, the final map in
// uefi_info and memory_map, the setup_data chain and the jump.
#pragma once
#include "boot_params.h"
#include "uefi/memory.h"

// A setup_data record header; data follow.
struct setup_data {
    u64 next_address;
    u32 data_kind;
    u32 data_length;
    u8 data[];
};
static_assert(sizeof(setup_data) == 16);
static_assert(field_at(setup_data, data_kind, 8));
static_assert(field_at(setup_data, data_length, 12));

inline constexpr u32 setup_data_memory_map_extension = 1;
inline constexpr u32 setup_data_pci_rom = 3;

// Appends a record (below 4 GiB) to the chain that starts at
// setup_data_list: the link of the last record, or setup_data_list itself
// when the chain is empty, gets its address; its own next_address becomes 0.
// The walk follows the low 32 bits of each link.
void append_setup_data(boot_params* params, setup_data* record);

struct exit_boot_context {
    u32 boot_params_address;
    u32 uefi_info_address;
};
static_assert(sizeof(exit_boot_context) == 8);

// Runs between the fetch of the final map and ExitBootServices; it may call
// no firmware service.
using exit_boot_callback = efi_status (*)(memory_map_record* map, exit_boot_context* context);

// Fetches the map into a record registered under boot_memory_map_table_guid,
// runs the callback and calls ExitBootServices; on EFI_INVALID_PARAMETER (a
// stale map key) once more into the same record. EFI_SUCCESS: the boot
// services are gone.
efi_status exit_boot_services_with_map(efi_handle image, exit_boot_context* context, exit_boot_callback callback);
// uefi_info at context->uefi_info_address: "EL32", the system table and the
// record's descriptors. EFI_SUCCESS, always.
efi_status fill_uefi_info(memory_map_record* map, exit_boot_context* context);

// The map that params->uefi describes into memory_map and memory_map_count
// (types mapped, neighbours of one type merged, types above 14 dropped);
// entries beyond 128 go to the extension (extension_bytes in all, header
// included), which is then linked on the setup_data chain.
// EFI_BUFFER_TOO_SMALL when the 129th entry is due and the extension is
// missing or cannot hold the descriptors still to come; nothing is written
// past it.
efi_status convert_final_memory_map(boot_params* params, setup_data* extension, u32 extension_bytes);

// The last step of efi_stub_entry, after the PCI option-ROM records:
//   status = exit_boot(image, params, output, entry_offset);
// sizes the memory-map extension, leaves the boot services, converts the
// final map and jumps to output + entry_offset (ESI = EDI = params,
// EAX = memory_map_count, EDX = the target). It returns only with a failure
// that came before the first ExitBootServices (the fetches, the extension's
// pool, the callback), while the boot services can still report it. A
// failure after that call (an ExitBootServices failure other than a stale
// key, a failed retry, a final map the extension cannot hold) stops the
// processor with interrupts off, with no firmware call.
efi_status exit_boot(efi_handle image, boot_params* params, u32 output, u32 entry_offset);
