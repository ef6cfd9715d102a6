// The random-seed table: 32 bytes of the firmware's RNG, the variable
// "RandomSeed" (used once: it is deleted as it is read) and the seed of a
// table an earlier boot stage left, in one pool buffer that outlasts the boot
// services. Seed bytes stay out of the stack, and every buffer that held
// them and is given back is cleared first.
#include "uefi/random_seed.h"

#include "runtime/text.h"
#include "uefi/firmware_access.h"
#include "uefi/uefi_log.h"

namespace {

constexpr u16 random_seed_name[] = {'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0};

void retain_earlier_seed_notice(const random_seed_table* earlier) {
    if (earlier) uefi_log(UEFI_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

void* find_configuration_table(efi_guid guid) {
    const efi_configuration_table* entries = system_table_ref->configuration_table;
    const u32 count = system_table_ref->number_of_table_entries;
    for (u32 i = 0; i < count; ++i)
        if (!mem_differs(reinterpret_cast<const u8*>(&entries[i].vendor_guid), reinterpret_cast<const u8*>(&guid),
                         sizeof guid))
            return entries[i].vendor_table;
    return nullptr;
}

efi_status read_rng_bytes(u32 size, u8* buffer) {
    void* interface = nullptr;
    efi_status status = boot_services()->locate_protocol(&rng_protocol_guid, nullptr, &interface);
    if (status != efi_success) return status;
    if (!interface) return efi_not_found;  // found without an interface: none to ask
    auto* rng = static_cast<efi_rng_protocol*>(interface);
    return rng->get_rng(rng, nullptr, size, buffer);
}

efi_status install_random_seed_table() {
    void* interface = nullptr;
    efi_status status = boot_services()->locate_protocol(&rng_protocol_guid, nullptr, &interface);
    auto* rng = status == efi_success ? static_cast<efi_rng_protocol*>(interface) : nullptr;
    if (status == efi_success && !rng) status = efi_not_found;  // found without an interface: no RNG
    const u32 rng_room = rng ? rng_seed_bytes : 0;

    u32 variable_room = 0;
    runtime_services()->get_variable(random_seed_name, &random_seed_guid, nullptr, &variable_room, nullptr);

    auto* earlier = static_cast<random_seed_table*>(find_configuration_table(random_seed_guid));
    const u32 merged = earlier && earlier->seed_length <= merged_seed_limit ? earlier->seed_length : 0;
    // A variable too large for the 32-bit size of the table is not read.
    if (u64(sizeof(random_seed_table)) + rng_room + variable_room + merged > 0xffffffffull) variable_room = 0;
    if (!rng_room && !variable_room) return status;

    const u32 allocation = sizeof(random_seed_table) + rng_room + variable_room + merged;
    void* pool = nullptr;
    status = handed_back(boot_services()->allocate_pool(efi_acpi_reclaim_memory, allocation, &pool), pool);
    if (status != efi_success) {
        uefi_log(UEFI_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        retain_earlier_seed_notice(earlier);
        return status;
    }
    auto* table = static_cast<random_seed_table*>(pool);
    u32 count = 0;

    if (rng) {
        status = rng->get_rng(rng, &rng_algorithm_raw_guid, rng_seed_bytes, table->seed_bytes);
        if (status == efi_unsupported) status = rng->get_rng(rng, nullptr, rng_seed_bytes, table->seed_bytes);
        if (status == efi_success) count = rng_seed_bytes;
    }

    if (variable_room) {
        u8* into = table->seed_bytes + count;
        u32 size = variable_room;
        status = runtime_services()->get_variable(random_seed_name, &random_seed_guid, nullptr, &size, into);
        // A reported size beyond the room given is not believed either.
        if (status == efi_success && size > variable_room) status = efi_buffer_too_small;
        if (status == efi_success)
            status = runtime_services()->set_variable(random_seed_name, &random_seed_guid, 0, 0, nullptr);
        if (status == efi_success)
            count += size;
        else
            mem_fill(into, 0, size < variable_room ? size : variable_room);
    }

    if (count) {
        if (merged) {
            for (u32 i = 0; i < merged; ++i) table->seed_bytes[count + i] = earlier->seed_bytes[i];
            count += merged;
        }
        table->seed_length = count;
        status = boot_services()->install_configuration_table(&random_seed_guid, table);
        if (status == efi_success) {
            if (merged) {
                mem_fill(earlier->seed_bytes, 0, merged);
                boot_services()->free_pool(earlier);
            }
            return efi_success;
        }
    }

    mem_fill(reinterpret_cast<u8*>(table), 0, allocation);
    boot_services()->free_pool(table);
    uefi_log(UEFI_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    retain_earlier_seed_notice(earlier);
    return status;
}
