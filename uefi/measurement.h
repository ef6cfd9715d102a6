// Measurement of a memory range into PCR 9 as a tagged event, through TCG2
// or the confidential-computing measurement protocol.
#pragma once
#include "uefi/efi_records.h"

inline constexpr u32 initrd_event = 0;        // the initial RAM disk
inline constexpr u32 load_options_event = 1;  // LOADED_IMAGE::LoadOptions

efi_status record_tagged_measurement(u32 address, u32 size, u32 event);
