#include "uefi/memory.h"

#include "uefi/firmware_access.h"

namespace {

// Runs larger than this would wrap the page count (and the rounded size) to 0.
constexpr u32 largest_run_bytes = 0xfffff000;
constexpr u32 spare_descriptors = 32;

constexpr u32 pages_of(u32 size) { return (size + efi_page_size - 1) / efi_page_size; }

efi_memory_descriptor* descriptor_at(memory_map_record* map, u32 offset) {
    return reinterpret_cast<efi_memory_descriptor*>(map->descriptors + offset);
}

// The window and rounding of one slot search.
struct slot_rules {
    u64 size;   // multiple of a page
    u64 align;  // power of two, at least a page
    u32 shift;  // log2 of align
    u64 min;
    u64 limit;
};

bool offers_slots(const efi_memory_descriptor& d) {
    return d.type == efi_conventional_memory && !(d.attribute & efi_memory_hot_pluggable);
}

// The lowest slot of a descriptor, through first; the number of slots is
// returned. A descriptor without pages, or whose end lies beyond 64 bits,
// describes no memory that exists and offers none.
u64 count_slots(const efi_memory_descriptor& d, const slot_rules& r, u64* first_out) {
    if (!offers_slots(d) || d.number_of_pages == 0 || d.number_of_pages > (u64(1) << 52)) return 0;
    u64 end = d.physical_start + ((d.number_of_pages << 12) - 1);
    if (end > r.limit) end = r.limit;
    // An end past 2^64 wraps below the start, and a range may start above
    // the window: neither offers anything (rounding such a start up could
    // wrap to 0).
    if (d.physical_start > end || end < r.size) return 0;
    u64 first = d.physical_start > r.min ? d.physical_start : r.min;
    first = (first + r.align - 1) & ~(r.align - 1);
    const u64 last = (end + 1 - r.size) & ~(r.align - 1);
    if (last < first) return 0;
    *first_out = first;
    return ((last - first) >> r.shift) + 1;
}

u32 add_capped(u32 total, u64 count) {
    const u64 sum = u64(total) + count;
    return sum > 0xffffffffu ? 0xffffffffu : u32(sum);
}

}  // namespace

efi_status refresh_memory_map(memory_map_record* map) {
    map->map_bytes = map->buffer_bytes;
    const efi_status status = boot_services()->get_memory_map(
        &map->map_bytes, map->descriptors, &map->map_key, &map->descriptor_bytes, &map->descriptor_version);
    if (status != efi_success) return status;
    // Every walk of the map reads whole descriptors of the standard layout
    // inside the buffer; a map that does not allow it is not used.
    if (map->descriptor_bytes < memory_descriptor_min_bytes || map->map_bytes > map->buffer_bytes)
        return efi_load_error;
    return efi_success;
}

efi_status fetch_memory_map(memory_map_record** out, bool install) {
    efi_boot_services* services = boot_services();
    u32 map_bytes = 0;
    u32 map_key = 0;
    u32 descriptor_bytes = 0;
    u32 descriptor_version = 0;
    if (services->get_memory_map(&map_bytes, nullptr, &map_key, &descriptor_bytes, &descriptor_version) !=
        efi_buffer_too_small)
        return efi_load_error;

    // The spare room holds 32 descriptors even when the stride reported
    // with the size is shorter than a descriptor.
    const u64 stride = descriptor_bytes > memory_descriptor_min_bytes ? descriptor_bytes : memory_descriptor_min_bytes;
    const u64 capacity = u64(map_bytes) + spare_descriptors * stride;
    if (capacity + sizeof(memory_map_record) > 0xffffffffu) return efi_load_error;

    void* buffer = nullptr;
    efi_status status = handed_back(services->allocate_pool(install ? efi_acpi_reclaim_memory : efi_loader_data,
                                                            u32(sizeof(memory_map_record) + capacity), &buffer),
                                    buffer);
    if (status != efi_success) return status;
    memory_map_record* map = static_cast<memory_map_record*>(buffer);
    map->buffer_bytes = u32(capacity);

    if (install) {
        status = services->install_configuration_table(&boot_memory_map_table_guid, map);
        if (status != efi_success) {
            services->free_pool(map);
            return status;
        }
    }
    status = refresh_memory_map(map);
    if (status != efi_success) {
        if (install) services->install_configuration_table(&boot_memory_map_table_guid, nullptr);
        services->free_pool(map);
        return status;
    }
    *out = map;
    return efi_success;
}

efi_status allocate_pages_below(u32 size, u32* address_out, u32 highest) {
    if (size > largest_run_bytes) return efi_out_of_resources;
    const u32 pages = pages_of(size);
    // The last byte of the last page that ends at or below highest. Below
    // the first page's end there is none (the rounding would wrap to 4 GiB).
    const u32 page_end = (highest + 1) & ~(efi_page_size - 1);
    if (page_end == 0 && highest != 0xffffffffu) return efi_out_of_resources;
    efi_physical_address address = page_end - 1;
    const efi_status status = boot_services()->allocate_pages(efi_allocate_max_address, efi_loader_data, pages, &address);
    if (status != efi_success) return status;
    // Pages above 4 GiB cannot be reached through 32-bit addresses: cut to
    // 32 bits they would name memory the image does not own.
    if (address >> 32) {
        boot_services()->free_pages(address, pages);
        return efi_out_of_resources;
    }
    *address_out = u32(address);
    return efi_success;
}

efi_status release_pages(u32 size, u32 address) {
    if (size == 0) return efi_success;
    if (size > largest_run_bytes) return efi_invalid_parameter;
    return boot_services()->free_pages(address, pages_of(size));
}

efi_status allocate_in_random_slot(u32 size, u32 align, u32* address_out, u32 random, u32 memory_type, u32 min,
                                   u32 limit) {
    memory_map_record* map = nullptr;
    efi_status status = fetch_memory_map(&map, false);
    if (status != efi_success) return status;

    if (align < efi_page_size) align = efi_page_size;
    if (min == 0) min = align;
    slot_rules rules{};
    rules.align = align;
    rules.shift = u32(__builtin_ctz(align));
    rules.min = min;
    rules.limit = limit;
    // A size above the last page would round to 0 and offer slots of no pages.
    status = efi_out_of_resources;
    if (size <= largest_run_bytes) {
        rules.size = pages_of(size) * u64(efi_page_size);

        // Each descriptor's count is parked in the copy's VirtualStart.
        const u32 stride = map->descriptor_bytes;
        u32 total = 0;
        u32 reliable_total = 0;
        for (u32 offset = 0; map->map_bytes - offset >= stride; offset += stride) {
            efi_memory_descriptor* d = descriptor_at(map, offset);
            u64 first = 0;
            d->virtual_start = count_slots(*d, rules, &first);
            total = add_capped(total, d->virtual_start);
            if (d->attribute & efi_memory_more_reliable) reliable_total = add_capped(reliable_total, d->virtual_start);
        }
        const bool reliable_only = reliable_total != 0;
        if (reliable_only) total = reliable_total;

        u32 target = u32((u64(total) * random) >> 32);
        for (u32 offset = 0; map->map_bytes - offset >= stride; offset += stride) {
            const efi_memory_descriptor* d = descriptor_at(map, offset);
            if (reliable_only && !(d->attribute & efi_memory_more_reliable)) continue;
            if (target >= d->virtual_start) {
                target -= u32(d->virtual_start);
                continue;
            }
            u64 first = 0;
            count_slots(*d, rules, &first);
            efi_physical_address address = first + (u64(target) << rules.shift);
            status = boot_services()->allocate_pages(efi_allocate_address, memory_type, u32(rules.size >> 12),
                                                     &address);
            if (status == efi_success) *address_out = u32(address);
            break;
        }
    }
    boot_services()->free_pool(map);
    return status;
}
