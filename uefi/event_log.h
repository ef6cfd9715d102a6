// A copy of the firmware's TPM (or confidential-computing) event log as a
// configuration table for the kernel proper.
#pragma once
#include "uefi/efi_records.h"

// {B7799CB0-ECA2-4943-9667-1FAE07B747FA}
inline constexpr efi_guid event_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
inline constexpr efi_guid tcg2_final_events_table_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid cc_final_events_table_guid = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

// log_bytes + 12 bytes of pool: this header, the copy, 3 spare bytes.
struct __attribute__((packed)) event_log_table {
    u32 log_bytes;
    u32 final_events_bytes;
    u8 log_format;  // 1: TCG 1.2 entries; 2: crypto-agile
    u8 log_copy[];
};
static_assert(sizeof(event_log_table) == 9);
static_assert(field_at(event_log_table, log_bytes, 0));
static_assert(field_at(event_log_table, final_events_bytes, 4));
static_assert(field_at(event_log_table, log_format, 8));
static_assert(field_at(event_log_table, log_copy, 9));
inline constexpr u32 event_log_table_extra_bytes = 12;

// Offsets inside a TCG_PCR_EVENT (a 1.2 entry, and the first entry of a
// crypto-agile log, whose data are the TCG_EfiSpecIDEvent).
inline constexpr u32 pcr_event_pcr_index = 0;
inline constexpr u32 pcr_event_event_type = 4;
inline constexpr u32 pcr_event_digest = 8;
inline constexpr u32 pcr_event_digest_bytes = 20;
inline constexpr u32 pcr_event_event_size = 28;
inline constexpr u32 pcr_event_data = 32;
inline constexpr u32 spec_id_signature_bytes = 16;
inline constexpr u32 spec_id_number_of_algorithms = 56;
inline constexpr u32 spec_id_digest_sizes = 60;
// Offsets inside a TCG_PCR_EVENT2.
inline constexpr u32 pcr_event2_digest_count = 8;
inline constexpr u32 pcr_event2_digests = 12;
// EFI_TCG2_FINAL_EVENTS_TABLE: Version, NumberOfEvents, then the entries.
inline constexpr u32 final_events_number_of_events = 8;
inline constexpr u32 final_events_entries = 16;

inline constexpr u32 ev_no_action = 3;

// The size of the crypto-agile entry at `entry`, with the digests described
// by the TCG_EfiSpecIDEvent of the log's first entry `first`; 0 when it cannot be
// sized.
u32 pcr_event2_size(const u8* entry, const u8* first);

void install_tpm_event_log_table();
