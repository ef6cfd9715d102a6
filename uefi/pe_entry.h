// The PE entry: called by the firmware's image loader with the C calling
// convention of i386.
#pragma once
#include "uefi/efi_records.h"

extern "C" efi_status efi_pe_entry(void* image_handle, efi_system_table* table);
