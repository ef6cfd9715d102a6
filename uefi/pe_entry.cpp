// The PE entry of the image (AddressOfEntryPoint). The UEFI start-up is not
// offered yet: the image gives control straight back to the firmware.
#include "uefi/pe_entry.h"

extern "C" efi_status efi_pe_entry(void* image_handle, efi_system_table* table) {
    return table->boot_services->exit(image_handle, efi_unsupported, 0, nullptr);
}
