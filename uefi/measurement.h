// Measurement of a memory range into PCR 9 as a tagged event, through TCG2
// or the confidential-computing measurement protocol.
#pragma once
#include "uefi/efi_records.h"

inline constexpr u32 initrd_event = 0;        // the initial RAM disk
inline constexpr u32 load_options_event = 1;  // LOADED_IMAGE::LoadOptions

// Has the firmware hash [address, address + size) into the PCR of the
// event and log it as a tagged event. EFI_UNSUPPORTED, silently, when the
// firmware offers neither protocol; any other failure is the failing call's
// status, after a warning.
efi_status record_tagged_measurement(u32 address, u32 size, u32 event);

// ------------------------------------------------------------ the protocols

inline constexpr efi_guid tcg2_protocol_guid = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid cc_measurement_protocol_guid = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};

// Event-log formats of GetEventLog.
inline constexpr u32 tcg2_event_log_format_tcg_1_2 = 0x1;
inline constexpr u32 tcg2_event_log_format_tcg_2 = 0x2;
inline constexpr u32 cc_event_log_format_tcg_2 = 0x2;

inline constexpr u32 ev_event_tag = 6;  // EV_EVENT_TAG

// The event header of HashLogExtendEvent (EFI_TCG2_EVENT_HEADER; the same
// bytes are the EFI_CC_EVENT_HEADER, whose index field is the measurement
// register's). Packed: the firmware reads it at byte offsets.
struct __attribute__((packed)) tcg2_event_header {
    u32 header_size;     // 14
    u16 header_version;  // 1
    u32 pcr_index;       // PCRIndex, or MrIndex for confidential computing
    u32 event_type;
};
static_assert(sizeof(tcg2_event_header) == 14);
static_assert(field_at(tcg2_event_header, header_version, 4));
static_assert(field_at(tcg2_event_header, pcr_index, 6));
static_assert(field_at(tcg2_event_header, event_type, 10));

inline constexpr u16 tcg2_event_header_version = 1;

// EFI_TCG2_EVENT (and EFI_CC_EVENT) whose event data are a TCG PC-client
// tagged event; the tagged data follow at tagged_event_record_size.
struct __attribute__((packed)) tagged_event_record {
    u32 size;  // of the whole record, data included
    tcg2_event_header header;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
};
static_assert(sizeof(tagged_event_record) == 26);
static_assert(field_at(tagged_event_record, header, 4));
static_assert(field_at(tagged_event_record, tagged_event_id, 18));
static_assert(field_at(tagged_event_record, tagged_event_data_size, 22));
inline constexpr u32 tagged_event_record_size = sizeof(tagged_event_record);

struct efi_tcg2_protocol {
    efiapi efi_status (*get_capability)(efi_tcg2_protocol* self, void* capability);
    efiapi efi_status (*get_event_log)(efi_tcg2_protocol* self, u32 event_log_format,
                                       efi_physical_address* event_log_location,
                                       efi_physical_address* event_log_last_entry, u8* event_log_truncated);
    efiapi efi_status (*hash_log_extend_event)(efi_tcg2_protocol* self, u64 flags, efi_physical_address data_to_hash,
                                               u64 data_to_hash_length, void* event);
    void* submit_command;
    void* get_active_pcr_banks;
    void* set_active_pcr_banks;
    void* get_result_of_set_active_pcr_banks;
};
static_assert(sizeof(efi_tcg2_protocol) == 28);
static_assert(field_at(efi_tcg2_protocol, get_event_log, 4));
static_assert(field_at(efi_tcg2_protocol, hash_log_extend_event, 8));

struct efi_cc_measurement_protocol {
    efiapi efi_status (*get_capability)(efi_cc_measurement_protocol* self, void* capability);
    efiapi efi_status (*get_event_log)(efi_cc_measurement_protocol* self, u32 event_log_format,
                                       efi_physical_address* event_log_location,
                                       efi_physical_address* event_log_last_entry, u8* event_log_truncated);
    efiapi efi_status (*hash_log_extend_event)(efi_cc_measurement_protocol* self, u64 flags,
                                               efi_physical_address data_to_hash, u64 data_to_hash_length,
                                               void* event);
    efiapi efi_status (*map_pcr_to_mr_index)(efi_cc_measurement_protocol* self, u32 pcr_index, u32* mr_index);
};
static_assert(sizeof(efi_cc_measurement_protocol) == 16);
static_assert(field_at(efi_cc_measurement_protocol, get_event_log, 4));
static_assert(field_at(efi_cc_measurement_protocol, hash_log_extend_event, 8));
static_assert(field_at(efi_cc_measurement_protocol, map_pcr_to_mr_index, 12));

// -------------------------------------------------------------- the events

// What each event number measures: its PCR, tag and logged text.
struct tagged_event_descriptor {
    u32 pcr_index;
    u32 tagged_event_id;
    u32 event_data_size;  // bytes of event_data logged, the NUL included
    char event_data[52];
};
static_assert(sizeof(tagged_event_descriptor) == 64);
static_assert(field_at(tagged_event_descriptor, tagged_event_id, 4));
static_assert(field_at(tagged_event_descriptor, event_data_size, 8));
static_assert(field_at(tagged_event_descriptor, event_data, 12));

extern const tagged_event_descriptor tagged_event_table[2];
