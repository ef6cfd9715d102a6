// How every routine of the UEFI path reaches the firmware: the system table
// the firmware handed to the entry point, the two protocols found at
// start-up, and the two small routines that give a pool buffer back and end
// the image.
#pragma once
#include "uefi/efi_records.h"

// Written once, at the start of efi_stub_entry; zero until then (the
// firmware's image loader hands the zero-initialised area over cleared).
extern efi_system_table* system_table_ref;
extern efi_loaded_image_protocol* loaded_image_ref;
extern efi_memory_attribute_protocol* memory_attribute_ref;

inline efi_boot_services* boot_services() { return system_table_ref->boot_services; }
inline efi_runtime_services* runtime_services() { return system_table_ref->runtime_services; }

// The status of a firmware call that hands back a pointer or a handle into
// `result` (preset to null by the caller): a success that hands back nothing
// has given nothing to use, and counts as the call failing with
// EFI_LOAD_ERROR. `result` is taken by reference and read here, after the
// call, whatever order the arguments were evaluated in.
template <typename T>
inline efi_status handed_back(efi_status status, T* const& result) {
    return status == efi_success && !result ? efi_load_error : status;
}

// FreePool on the buffer held in *slot when it is not null. The slot keeps
// the old pointer, so the caller must not free through it twice. Takes the
// address of any pointer variable.
void free_pool_slot(void* slot);

// Exit(image, status, 0, NULL): the image ends here.
[[noreturn]] void firmware_exit(efi_handle image, efi_status status);
