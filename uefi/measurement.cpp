#include "uefi/measurement.h"

#include "uefi/firmware_access.h"
#include "uefi/uefi_log.h"

const tagged_event_descriptor tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Kirno initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// Only the pointer counts: some firmware answers with a status and no
// protocol, or the other way round.
void* locate(const efi_guid& guid) {
    void* protocol = nullptr;
    boot_services()->locate_protocol(&guid, nullptr, &protocol);
    return protocol;
}

u32 saturated_sum(u32 a, u32 b) { return a > 0xffffffffu - b ? 0xffffffffu : a + b; }

// Builds the event record in a new pool buffer (left in `record` for the
// caller to give back) and has the protocol found hash, extend and log.
efi_status log_event(efi_tcg2_protocol* tcg2, efi_cc_measurement_protocol* cc, const tagged_event_descriptor& d,
                     u32 address, u32 size, tagged_event_record*& record) {
    const u32 total = saturated_sum(d.event_data_size, tagged_event_record_size);
    tcg2_event_header header = {sizeof(tcg2_event_header), tcg2_event_header_version, d.pcr_index, ev_event_tag};
    if (!tcg2) {
        u32 mr_index = 0;
        const efi_status status = cc->map_pcr_to_mr_index(cc, d.pcr_index, &mr_index);
        if (status != efi_success) return status;
        header.pcr_index = mr_index;
    }

    void* buffer = nullptr;
    const efi_status status = handed_back(boot_services()->allocate_pool(efi_loader_data, total, &buffer), buffer);
    if (status != efi_success) return status;
    record = static_cast<tagged_event_record*>(buffer);
    record->size = total;
    record->header = header;
    record->tagged_event_id = d.tagged_event_id;
    record->tagged_event_data_size = d.event_data_size;
    u8* data = static_cast<u8*>(buffer) + tagged_event_record_size;
    for (u32 i = 0; i < d.event_data_size; ++i) data[i] = static_cast<u8>(d.event_data[i]);

    if (tcg2) return tcg2->hash_log_extend_event(tcg2, 0, address, size, record);
    return cc->hash_log_extend_event(cc, 0, address, size, record);
}

}  // namespace

efi_status record_tagged_measurement(u32 address, u32 size, u32 event) {
    const tagged_event_descriptor& d = tagged_event_table[event];
    auto* tcg2 = static_cast<efi_tcg2_protocol*>(locate(tcg2_protocol_guid));
    efi_cc_measurement_protocol* cc = nullptr;
    if (!tcg2) {
        cc = static_cast<efi_cc_measurement_protocol*>(locate(cc_measurement_protocol_guid));
        if (!cc) return efi_unsupported;
    }

    tagged_event_record* record = nullptr;
    const efi_status status = log_event(tcg2, cc, d, address, size, record);
    if (status != efi_success)
        uefi_log(UEFI_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event),
                 static_cast<unsigned long>(status));
    free_pool_slot(&record);
    return status;
}
