// Test doubles of the TCG2 and confidential-computing measurement
// protocols: each HashLogExtendEvent is recorded with a copy of the event
// record as the firmware saw it (and the size of the pool block it lies in),
// and answers with a scripted status. Calls also go into the fake
// firmware's call list, so tests can check the order of services.
#pragma once
#include <vector>

#include "fake_firmware.h"
#include "uefi/measurement.h"

namespace fake_uefi {

struct hash_log_call {
    u64 flags;
    u64 address;
    u64 length;
    std::vector<u8> record;  // the record's bytes, by its own Size field
    u32 pool_size;           // of the pool block holding it (0: not pool)
    u32 pool_type;
};

inline hash_log_call record_hash_call(u64 flags, u64 address, u64 length, void* event) {
    hash_log_call call{flags, address, length, {}, 0, 0};
    const u8* bytes = static_cast<const u8*>(event);
    u32 size = 0;
    std::memcpy(&size, bytes, 4);
    call.record.assign(bytes, bytes + size);
    const auto pool = firmware::current().pool_in_use();
    auto it = pool.find(event);
    if (it != pool.end()) {
        call.pool_size = it->second.size;
        call.pool_type = it->second.pool_type;
    }
    return call;
}

struct tcg2_double {
    efi_tcg2_protocol protocol{};  // first: the firmware hands out its address
    efi_status answer = efi_success;
    std::vector<hash_log_call> calls;

    tcg2_double() { protocol.hash_log_extend_event = hash_log_extend_event; }

    static efiapi efi_status hash_log_extend_event(efi_tcg2_protocol* self, u64 flags, u64 address, u64 length,
                                                   void* event) {
        firmware::current().record("hash_log_extend_event");
        auto* me = reinterpret_cast<tcg2_double*>(self);
        me->calls.push_back(record_hash_call(flags, address, length, event));
        return me->answer;
    }
};

struct cc_double {
    efi_cc_measurement_protocol protocol{};
    efi_status answer = efi_success;
    efi_status map_answer = efi_success;
    u32 mr_index = 2;  // what MapPcrToMrIndex gives
    std::vector<u32> mapped_pcrs;
    std::vector<hash_log_call> calls;

    cc_double() {
        protocol.hash_log_extend_event = hash_log_extend_event;
        protocol.map_pcr_to_mr_index = map_pcr_to_mr_index;
    }

    static efiapi efi_status hash_log_extend_event(efi_cc_measurement_protocol* self, u64 flags, u64 address,
                                                   u64 length, void* event) {
        firmware::current().record("cc_hash_log_extend_event");
        auto* me = reinterpret_cast<cc_double*>(self);
        me->calls.push_back(record_hash_call(flags, address, length, event));
        return me->answer;
    }
    static efiapi efi_status map_pcr_to_mr_index(efi_cc_measurement_protocol* self, u32 pcr, u32* index) {
        firmware::current().record("map_pcr_to_mr_index");
        auto* me = reinterpret_cast<cc_double*>(self);
        me->mapped_pcrs.push_back(pcr);
        if (me->map_answer != efi_success) return me->map_answer;
        *index = me->mr_index;
        return efi_success;
    }
};

// Handles on which the doubles are installed.
inline const efi_handle tcg2_handle = reinterpret_cast<efi_handle>(0x7c62);
inline const efi_handle cc_handle = reinterpret_cast<efi_handle>(0x7cc0);

}  // namespace fake_uefi
