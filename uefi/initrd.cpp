// The initial RAM disk: Load File 2 on the vendor media path first, the
// "initrd=" files when no handle offers it; then the measurement and the
// configuration table.
#include "uefi/initrd.h"

#include "runtime/memory_access.h"
#include "uefi/firmware_access.h"
#include "uefi/load_files.h"
#include "uefi/measurement.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

const initrd_device_path initrd_media_device_path = {
    {efi_device_path_media, efi_media_vendor, {sizeof(efi_device_path) + sizeof(efi_guid), 0}},
    kirno_efi_initrd_media_guid,
    {efi_device_path_end, efi_device_path_end_entire, {sizeof(efi_device_path), 0}},
};

namespace {

// "initrd=" in UTF-16, without a terminator.
constexpr u16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

// Where the RAM disk lies, how much of it was loaded, and the bytes of the
// pages that hold it (for the files, the loaded bytes, whose page rounding
// is the buffer's).
struct loaded_disk {
    u32 base = 0;
    u32 size = 0;
    u32 held = 0;
};

// The Load File 2 route. EFI_NOT_FOUND from the handle's search or the
// pages sends the caller to the files. A search or HandleProtocol that
// succeeds without a handle or an interface has found nothing to ask: that
// fails like a refused call, with EFI_LOAD_ERROR.
efi_status load_from_handle(u32 hard_limit, loaded_disk& disk) {
    efi_device_path* path = const_cast<efi_device_path*>(&initrd_media_device_path.vendor);
    efi_handle handle = nullptr;
    efi_status status =
        handed_back(boot_services()->locate_device_path(&load_file2_protocol_guid, &path, &handle), handle);
    if (status != efi_success) return status;
    void* interface = nullptr;
    status = handed_back(boot_services()->handle_protocol(handle, &load_file2_protocol_guid, &interface), interface);
    if (status != efi_success) return status;
    auto* load_file2 = static_cast<efi_load_file2_protocol*>(interface);

    u32 size = 0;
    if (load_file2->load_file(load_file2, path, 0, &size, nullptr) != efi_buffer_too_small) return efi_load_error;
    // Pages are counted in 32 bits: a size whose rounding would carry is
    // more than can be held.
    if (size > 0xffffffffu - (efi_page_size - 1)) return efi_out_of_resources;
    // An empty disk needs no pages and has nothing to load (the firmware
    // need not grant a run of 0 pages).
    if (size) {
        status = allocate_pages_below(size, &disk.base, hard_limit);
        if (status != efi_success) return status;
        // The pages are released by the size they were taken with, whatever
        // the provider writes back; a provider that claims more than it was
        // given has not loaded what it claims.
        disk.held = size;
        status = load_file2->load_file(load_file2, path, 0, &size, pointer_at(disk.base));
        if (status != efi_success || size > disk.held) {
            release_pages(disk.held, disk.base);
            return efi_load_error;
        }
    }
    disk.size = size;
    uefi_log(UEFI_INFO "Loaded initrd from KIRNO_EFI_INITRD_MEDIA_GUID device path\n");
    return efi_success;
}

efi_status failed(efi_status status) {
    uefi_log(UEFI_ERROR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
    return status;
}

}  // namespace

efi_status obtain_initrd(efi_loaded_image_protocol* loaded_image, u32 soft_limit, u32 hard_limit,
                         initrd_record** record_out) {
    if (noinitrd_flag) return efi_success;

    loaded_disk disk;
    efi_status status = load_from_handle(hard_limit, disk);
    if (status == efi_not_found) {
        if (!loaded_image) return efi_success;
        // EFI_UNSUPPORTED and EFI_NOT_READY mean no RAM disk, unless a named
        // file's own open, information or read failed with them.
        bool file_failed = false;
        status = load_files_from_option(loaded_image, initrd_option, sizeof initrd_option, soft_limit, hard_limit,
                                        &disk.base, &disk.size, &file_failed);
        if ((status == efi_unsupported || status == efi_not_ready) && !file_failed) return efi_success;
        if (status != efi_success) return failed(status);
        disk.held = disk.size;
        uefi_log(UEFI_INFO "Loaded initrd from command line option\n");
    } else if (status != efi_success) {
        return failed(status);
    }

    if (disk.size && record_tagged_measurement(disk.base, disk.size, initrd_event) == efi_success)
        uefi_log(UEFI_INFO "Measured initrd data into PCR 9\n");

    void* pool = nullptr;
    status = handed_back(boot_services()->allocate_pool(efi_loader_data, sizeof(initrd_record), &pool), pool);
    if (status != efi_success) {
        release_pages(disk.held, disk.base);
        return failed(status);
    }
    auto* record = static_cast<initrd_record*>(pool);
    record->initrd_base = disk.base;
    record->initrd_size = disk.size;
    status = boot_services()->install_configuration_table(&kirno_efi_initrd_media_guid, record);
    if (status != efi_success) {
        boot_services()->free_pool(record);
        release_pages(disk.held, disk.base);
        return failed(status);
    }
    if (record_out) *record_out = record;
    return efi_success;
}
