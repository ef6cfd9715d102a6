#include "uefi/firmware_access.h"

#include "runtime/machine.h"

efi_system_table* system_table_ref;
efi_loaded_image_protocol* loaded_image_ref;
efi_memory_attribute_protocol* memory_attribute_ref;

void free_pool_slot(void* slot) {
    void* buffer = *static_cast<void**>(slot);
    if (buffer) boot_services()->free_pool(buffer);
}

void firmware_exit(efi_handle image, efi_status status) {
    boot_services()->exit(image, status, 0, nullptr);
    // Exit does not come back for a running image; should a firmware return
    // anyway, nothing is left to do.
    machine_halt_forever();
}
