// Fixed-width integer names used by every part of the image. The image is
// built freestanding, so these come from the compiler's own type macros.
#pragma once

using u8 = __UINT8_TYPE__;
using u16 = __UINT16_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;
using i8 = __INT8_TYPE__;
using i16 = __INT16_TYPE__;
using i32 = __INT32_TYPE__;
using i64 = __INT64_TYPE__;
using uptr = __UINTPTR_TYPE__;
using usize = __SIZE_TYPE__;

static_assert(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8);

// Offset check for packed records: `static_assert(field_at(rec, field, 0x1f1))`.
#define field_at(record, field, offset) (__builtin_offsetof(record, field) == (offset))
