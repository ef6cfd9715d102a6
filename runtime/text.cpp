// Byte-range, string and number routines of the 32-bit loader. Every byte is
// compared and converted as an unsigned value.
#include "runtime/text.h"

namespace {
u8 byte_at(const char* s, u32 i) { return static_cast<u8>(s[i]); }

// Value of a digit byte (0-9, a-f, A-F), or 16 for any other byte.
u32 digit_value(u8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

// Picks the base from the text when it is 0 and skips a hexadecimal prefix.
u32 choose_base(const char*& s, u32 base) {
    bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0) {
        if (hex_prefix && digit_value(static_cast<u8>(s[2])) < 16) {
            s += 2;
            return 16;
        }
        return s[0] == '0' ? 8 : 10;
    }
    if (base == 16 && hex_prefix) s += 2;
    return base;
}
}  // namespace

int mem_differs(const u8* a, const u8* b, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        if (a[i] != b[i]) return 1;
    }
    return 0;
}

int text_compare(const char* a, const char* b) {
    for (u32 i = 0;; ++i) {
        int difference = byte_at(a, i) - byte_at(b, i);
        if (difference != 0 || byte_at(a, i) == 0) return difference;
    }
}

int text_compare_n(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        u8 x = byte_at(a, i);
        u8 y = byte_at(b, i);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) break;
    }
    return 0;
}

u32 text_length(const char* s) {
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}

u32 text_length_max(const char* s, u32 max) {
    u32 n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

char* text_find(const char* haystack, const char* needle) {
    u32 needle_length = text_length(needle);
    if (needle_length == 0) return const_cast<char*>(haystack);
    u32 haystack_length = text_length(haystack);
    const u8* h = reinterpret_cast<const u8*>(haystack);
    const u8* n = reinterpret_cast<const u8*>(needle);
    for (u32 at = 0; at + needle_length <= haystack_length; ++at) {
        if (!mem_differs(h + at, n, needle_length)) return const_cast<char*>(haystack + at);
    }
    return nullptr;
}

char* text_find_char(const char* s, int c) {
    u8 wanted = static_cast<u8>(c);
    for (;; ++s) {
        if (static_cast<u8>(*s) == wanted) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

u8* mem_fill(u8* destination, int value, u32 n) {
    u8 byte = static_cast<u8>(value);
    for (u32 i = 0; i < n; ++i) destination[i] = byte;
    return destination;
}

extern "C" void* LOADER_LIBC_NAME(memset)(void* destination, int value, usize n) {
    return mem_fill(static_cast<u8*>(destination), value, n);
}

// ------------------------------------------------------------- numbers

u64 parse_unsigned64(const char* s, char** end, u32 base) {
    base = choose_base(s, base);
    u64 value = 0;
    for (u32 digit; (digit = digit_value(static_cast<u8>(*s))) < base; ++s) value = value * base + digit;
    if (end) *end = const_cast<char*>(s);
    return value;
}

i32 parse_signed(const char* s, char** end, u32 base) {
    if (*s == '-') return static_cast<i32>(0u - static_cast<u32>(parse_unsigned64(s + 1, end, base)));
    return static_cast<i32>(static_cast<u32>(parse_unsigned64(s, end, base)));
}

int parse_unsigned64_strict(const char* s, u32 base, u64* out) {
    if (*s == '+') ++s;
    base = choose_base(s, base);
    u64 value = 0;
    u32 digits = 0;
    bool overflow = false;
    for (u32 digit; (digit = digit_value(static_cast<u8>(*s))) < base; ++s, ++digits) {
        // value x base + digit in two 32-bit halves: it fits exactly when
        // the upper half's product with its carry stays below 2^32.
        u64 low = static_cast<u64>(static_cast<u32>(value)) * base + digit;
        u64 high = static_cast<u64>(static_cast<u32>(value >> 32)) * base + static_cast<u32>(low >> 32);
        if (high > 0xffffffffu) overflow = true;
        value = (high << 32) | static_cast<u32>(low);
    }
    if (overflow) return error_range;
    if (digits == 0) return error_invalid;
    if (*s == '\n') ++s;
    if (*s != 0) return error_invalid;
    *out = value;
    return 0;
}

int parse_unsigned32_strict(const char* s, u32 base, u32* out) {
    u64 value;
    int result = parse_unsigned64_strict(s, base, &value);
    if (result != 0) return result;
    if (value > 0xffffffffu) return error_range;
    *out = static_cast<u32>(value);
    return 0;
}
