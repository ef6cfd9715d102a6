// How the loader reaches memory by address: its addresses are 32-bit
// physical ones, which equal pointers on both paths (paging off, or the
// firmware's identity map), and firmware or file bytes hold little-endian
// values at any alignment.
#pragma once
#include "types.h"

inline u32 address_of(const void* object) { return static_cast<u32>(reinterpret_cast<uptr>(object)); }

template <typename T = void>
inline T* pointer_at(u32 address) {
    return reinterpret_cast<T*>(static_cast<uptr>(address));
}

// Little-endian values read byte by byte, so any alignment will do.
inline u16 read_le16(const u8* at) { return static_cast<u16>(at[0] | (at[1] << 8)); }
inline u32 read_le32(const u8* at) { return read_le16(at) | (u32(read_le16(at + 2)) << 16); }
