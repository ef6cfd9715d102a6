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

// Appends a record to the chain that starts at setup_data_list.
void append_setup_data(boot_params* params, setup_data* record);

struct exit_boot_context {
    u32 boot_params_address;
    u32 uefi_info_address;
};
static_assert(sizeof(exit_boot_context) == 8);

using exit_boot_callback = efi_status (*)(memory_map_record* map, exit_boot_context* context);

efi_status exit_boot_services_with_map(efi_handle image, exit_boot_context* context, exit_boot_callback callback);
efi_status fill_uefi_info(memory_map_record* map, exit_boot_context* context);

// Sizes the extension, leaves the boot services, converts the final map and
// jumps to output + entry_offset. Returns only with a failure that came
// while the boot services were still there.
efi_status exit_boot(efi_handle image, boot_params* params, u32 output, u32 entry_offset);
