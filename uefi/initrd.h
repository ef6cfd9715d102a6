// The initial RAM disk of the UEFI path: from a Load File 2 handle on the
// vendor media path below, else from the files named by "initrd=", measured
// into PCR 9 and published as a configuration table.
#pragma once
#include "uefi/efi_records.h"

// {5568E427-68FC-4F3D-AC74-CA555231CC68}: the vendor node of the media path
// and the key of the published record.
inline constexpr efi_guid kirno_efi_initrd_media_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

inline constexpr efi_guid load_file2_protocol_guid = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct efi_load_file2_protocol {
    efiapi efi_status (*load_file)(efi_load_file2_protocol* self, efi_device_path* file_path, u8 boot_policy,
                                   u32* buffer_size, void* buffer);
};
static_assert(sizeof(efi_load_file2_protocol) == 4);
static_assert(field_at(efi_load_file2_protocol, load_file, 0));

// The vendor media node and the end node.
struct initrd_device_path {
    efi_device_path vendor;
    efi_guid vendor_guid;
    efi_device_path end;
};
static_assert(sizeof(initrd_device_path) == 24);
static_assert(field_at(initrd_device_path, vendor, 0));
static_assert(field_at(initrd_device_path, vendor_guid, 4));
static_assert(field_at(initrd_device_path, end, 20));

extern const initrd_device_path initrd_media_device_path;

// What the kernel proper finds under kirno_efi_initrd_media_guid.
struct initrd_record {
    u32 initrd_base;
    u32 initrd_size;
};
static_assert(sizeof(initrd_record) == 8);
static_assert(field_at(initrd_record, initrd_base, 0));
static_assert(field_at(initrd_record, initrd_size, 4));

// EFI_SUCCESS when a RAM disk was published (*record_out then points at the
// installed record) or when there is none; any other status after the
// error line.
efi_status obtain_initrd(efi_loaded_image_protocol* loaded_image, u32 soft_limit, u32 hard_limit,
                         initrd_record** record_out);
