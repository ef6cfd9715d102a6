// The firmware's memory: a copy of the memory map, pages at or below an
// address, their release, and an aligned run of pages picked from the map.
#pragma once
#include "uefi/efi_records.h"

// One pool buffer: this header, then buffer_bytes of descriptors.
struct memory_map_record {
    u32 map_bytes;           // in: capacity; out: bytes the firmware wrote
    u32 descriptor_bytes;    // stride of the descriptors, as reported
    u32 descriptor_version;
    u32 map_key;
    u32 buffer_bytes;        // capacity: the size first reported + 32 descriptors
    u8 descriptors[];
};
static_assert(sizeof(memory_map_record) == 20);
static_assert(field_at(memory_map_record, map_key, 12));
static_assert(field_at(memory_map_record, buffer_bytes, 16));

// {800F683F-D08B-423A-A293-965C3C6FE2B4}: the final memory map, as a
// configuration table for the kernel proper.
inline constexpr efi_guid boot_memory_map_table_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// A copy of the current map in a pool buffer with room for 32 descriptors
// more; with install, registered under boot_memory_map_table_guid (in
// EfiACPIReclaimMemory) before the map is read into it. A firmware whose
// sizing call does not answer EFI_BUFFER_TOO_SMALL, or whose map cannot be
// walked (descriptors shorter than their layout, more bytes than the
// buffer holds), gets EFI_LOAD_ERROR.
efi_status fetch_memory_map(memory_map_record** out, bool install);
// GetMemoryMap again into the same record, filling it up to buffer_bytes.
// EFI_LOAD_ERROR when the answer cannot be walked, as above.
efi_status refresh_memory_map(memory_map_record* map);

// The smallest stride a map may have: the descriptor layout itself.
inline constexpr u32 memory_descriptor_min_bytes = sizeof(efi_memory_descriptor);

// Whole pages (EfiLoaderData) whose run ends at or below highest. Sizes
// above 0xfffff000 are refused with EFI_OUT_OF_RESOURCES.
efi_status allocate_pages_below(u32 size, u32* address_out, u32 highest);
// FreePages of the run; size 0 does nothing (EFI_SUCCESS), a size above
// 0xfffff000 does nothing either (EFI_INVALID_PARAMETER).
efi_status release_pages(u32 size, u32 address);
// An aligned run of size bytes inside [min, limit] of conventional memory
// that is not hot-pluggable (only reliable memory when the map offers a
// slot there), the slot picked by random as a fraction of 2^32.
efi_status allocate_in_random_slot(u32 size, u32 align, u32* address_out, u32 random, u32 memory_type, u32 min,
                                   u32 limit);
