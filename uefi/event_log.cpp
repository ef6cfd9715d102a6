// The TPM event log as the firmware holds it now, copied into a table of
// EfiACPIReclaimMemory, with how far the final-events table has grown.
#include "uefi/event_log.h"

#include "runtime/memory_access.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "uefi/firmware_access.h"
#include "uefi/measurement.h"
#include "uefi/random_seed.h"
#include "uefi/uefi_log.h"

namespace {

constexpr char spec_id_signature[spec_id_signature_bytes] = "Spec ID Event03";
constexpr u8 zero_digest[pcr_event_digest_bytes] = {};


// The digestSizes pairs of a TCG_EfiSpecIDEvent, or 0 when `first` is none. The
// list must lie inside the event's own data.
u32 spec_id_algorithms(const u8* first) {
    if (read_le32(first + pcr_event_pcr_index) != 0 || read_le32(first + pcr_event_event_type) != ev_no_action)
        return 0;
    if (mem_differs(first + pcr_event_digest, zero_digest, pcr_event_digest_bytes)) return 0;
    if (mem_differs(first + pcr_event_data, reinterpret_cast<const u8*>(spec_id_signature), spec_id_signature_bytes))
        return 0;
    const u32 count = read_le32(first + spec_id_number_of_algorithms);
    const u32 data_bytes = read_le32(first + pcr_event_event_size);
    const u32 list_start = spec_id_digest_sizes - pcr_event_data;
    if (data_bytes < list_start || count > (data_bytes - list_start) / 4) return 0;
    return count;
}

struct found_log {
    u32 first = 0;
    u32 last = 0;  // 0: no last entry
    u8 format = 0;
    const u8* final_events = nullptr;
};

// The log of the TCG2 protocol, else of the confidential-computing one.
bool locate_log(found_log& log) {
    efi_physical_address first = 0;
    efi_physical_address last = 0;
    u8 truncated = 0;
    void* interface = nullptr;
    if (handed_back(boot_services()->locate_protocol(&tcg2_protocol_guid, nullptr, &interface), interface) ==
        efi_success) {
        auto* tcg2 = static_cast<efi_tcg2_protocol*>(interface);
        if (tcg2->get_event_log(tcg2, tcg2_event_log_format_tcg_2, &first, &last, &truncated) == efi_success &&
            first) {
            log.format = 2;
            log.final_events = static_cast<const u8*>(find_configuration_table(tcg2_final_events_table_guid));
        } else if (tcg2->get_event_log(tcg2, tcg2_event_log_format_tcg_1_2, &first, &last, &truncated) ==
                   efi_success) {
            log.format = 1;
        } else {
            return false;
        }
    } else {
        interface = nullptr;
        if (handed_back(boot_services()->locate_protocol(&cc_measurement_protocol_guid, nullptr, &interface),
                        interface) != efi_success)
            return false;
        auto* cc = static_cast<efi_cc_measurement_protocol*>(interface);
        if (cc->get_event_log(cc, cc_event_log_format_tcg_2, &first, &last, &truncated) != efi_success) return false;
        log.format = 2;
        log.final_events = static_cast<const u8*>(find_configuration_table(cc_final_events_table_guid));
    }
    // The image runs without paging and reaches the first 4 GiB alone: a log
    // whose first or last entry lies above them is out of its reach, and one
    // that starts at 0 is none.
    if (!first || (first >> 32) || (last >> 32)) return false;
    log.first = u32(first);
    log.last = u32(last);
    return true;
}

// Bytes of the final-events entries that can be sized, in order.
u32 final_events_size(const u8* table, const u8* first) {
    const u64 number = u64(read_le32(table + final_events_number_of_events)) |
                       (u64(read_le32(table + final_events_number_of_events + 4)) << 32);
    if (!number) return 0;
    const i32 count = i32(u32(number));
    u32 total = 0;
    const u8* entry = table + final_events_entries;
    for (i32 i = 0; i < count; ++i) {
        const u32 size = pcr_event2_size(entry, first);
        if (!size || size > 0xffffffffu - total) break;
        total += size;
        entry += size;
    }
    return total;
}

}  // namespace

u32 pcr_event2_size(const u8* entry, const u8* first) {
    const u32 algorithms = spec_id_algorithms(first);
    if (!algorithms || read_le32(entry + pcr_event2_digest_count) != algorithms) return 0;
    const u8* pairs = first + spec_id_digest_sizes;
    u64 position = pcr_event2_digests;
    for (u32 d = 0; d < algorithms; ++d) {
        const u16 id = read_le16(entry + position);
        position += 2;
        u32 k = 0;
        while (k < algorithms && read_le16(pairs + 4 * k) != id) ++k;
        if (k == algorithms) return 0;
        position += read_le16(pairs + 4 * k + 2);
    }
    const u32 event_size = read_le32(entry + position);
    if (!event_size && !read_le32(entry + pcr_event_event_type)) return 0;
    const u64 size = position + 4 + event_size;
    return size > 0xffffffffu ? 0 : u32(size);
}

void install_tpm_event_log_table() {
    found_log log;
    if (!locate_log(log)) return;
    const u8* first = pointer_at<const u8>(log.first);

    // The firmware's addresses and sizes decide how much is read: a last
    // entry before the log's start, or a size that leaves no room for the
    // table's header in 32 bits, is no log to copy.
    u64 log_bytes = 0;
    if (log.last) {
        if (log.last < log.first) return;
        const u8* last = pointer_at<const u8>(log.last);
        const u64 last_bytes = log.format == 1 ? u64(pcr_event_data) + read_le32(last + pcr_event_event_size)
                                               : pcr_event2_size(last, first);
        log_bytes = u64(log.last - log.first) + last_bytes;
        if (log_bytes + event_log_table_extra_bytes > 0xffffffffull) return;
    }

    void* pool = nullptr;
    const u32 allocation = u32(log_bytes) + event_log_table_extra_bytes;
    if (handed_back(boot_services()->allocate_pool(efi_acpi_reclaim_memory, allocation, &pool), pool) != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    const u32 final_bytes = log.final_events ? final_events_size(log.final_events, first) : 0;
    auto* table = static_cast<event_log_table*>(pool);
    mem_fill(static_cast<u8*>(pool), 0, allocation);
    table->log_bytes = u32(log_bytes);
    table->final_events_bytes = final_bytes;
    table->log_format = log.format;
    mem_move(table->log_copy, first, u32(log_bytes));
    if (boot_services()->install_configuration_table(&event_log_table_guid, table) != efi_success)
        boot_services()->free_pool(table);
}
