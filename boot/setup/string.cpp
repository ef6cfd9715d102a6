// String, number and block routines of the setup program.
#include "setup.h"

#include "real_mode.h"

namespace {

// The value of a digit that is_hex_digit accepts.
u32 digit_value(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Base 0 picks 16 for "0x" + hex digit, 8 for a leading '0', else 10;
// base 16 skips a "0x" prefix whatever follows. Advances *p past the prefix.
u32 number_base(const char*& p, u32 base) {
    bool prefix = p[0] == '0' && (p[1] | 0x20) == 'x';
    if (base == 0) {
        if (prefix && is_hex_digit(p[2])) base = 16;
        else base = p[0] == '0' ? 8 : 10;
    }
    if (base == 16 && prefix) p += 2;
    return base;
}

bool is_digit_of(char c, u32 base) {
    return is_hex_digit(c) && digit_value(c) < base;
}

}  // namespace

int is_hex_digit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int compare_prefix(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; i++) {
        u8 x = static_cast<u8>(a[i]);
        u8 y = static_cast<u8>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (!x) break;
    }
    return 0;
}

u32 bounded_length(const char* text, u32 max) {
    u32 length = 0;   // a max of 0xffffffff is in effect no limit
    while (length != max && text[length]) length++;
    return length;
}

u64 parse_number_u64(const char* text, const char** end, u32 base) {
    const char* p = text;
    base = number_base(p, base);
    u64 value = 0;
    while (is_digit_of(*p, base)) value = value * base + digit_value(*p++);
    if (end) *end = p;
    return value;
}

u32 string_length(const char* text) {
    const char* p = text;
    while (*p) p++;
    return static_cast<u32>(p - text);
}

#ifndef LOADER_HOST_TEST

// count bytes from DS:source to ES:destination, 32 bits at a time, then
// the rest; `enter` and `leave` change and restore a segment register.
#define SEGMENT_BLOCK_COPY(enter, leave)                                              \
    do {                                                                              \
        u32 d0, d1, d2;                                                               \
        asm volatile(enter "rep movsl\n\tmovl %4, %%ecx\n\trep movsb\n\t" leave      \
                     : "=&c"(d0), "=&D"(d1), "=&S"(d2)                                \
                     : "0"(static_cast<u32>(count >> 2)), "r"(static_cast<u32>(count & 3)), \
                       "1"(destination), "2"(source)                                  \
                     : "memory");                                                     \
    } while (0)

void copy_bytes(void* destination, const void* source, u16 count) {
    SEGMENT_BLOCK_COPY("", "");
}

// The source lies in the segment held in FS.
void copy_from_segment(u32 destination, u32 source, u16 count) {
    SEGMENT_BLOCK_COPY("pushw %%ds\n\tpushw %%fs\n\tpopw %%ds\n\t", "popw %%ds");
}

// The destination lies in the segment held in FS.
void copy_to_segment(u32 destination, u32 source, u16 count) {
    SEGMENT_BLOCK_COPY("pushw %%es\n\tpushw %%fs\n\tpopw %%es\n\t", "popw %%es");
}

#else

void copy_bytes(void* destination, const void* source, u16 count) {
    u8* d = static_cast<u8*>(destination);
    const u8* s = static_cast<const u8*>(source);
    for (u16 i = 0; i < count; i++) d[i] = s[i];
}

#endif

SETUP_EARLY_CODE void fill_bytes(void* destination, int value, u16 count) {
    u32 byte = static_cast<u8>(value);
    u32 word = byte * 0x01010101u;
    u32* cell = static_cast<u32*>(destination);
    for (u16 i = count >> 2; i; i--) *cell++ = word;
    u8* rest = reinterpret_cast<u8*>(cell);
    for (u16 i = count & 3; i; i--) *rest++ = static_cast<u8>(byte);
}

int compare_bytes(const void* a, const void* b, u32 n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (u32 i = 0; i < n; i++)
        if (x[i] != y[i]) return 1;
    return 0;
}

int compare_bytes_2(const void* a, const void* b, u32 n) {
    return compare_bytes(a, b, n);
}

int compare_strings(const char* a, const char* b) {
    for (;; a++, b++) {
        u8 x = static_cast<u8>(*a);
        u8 y = static_cast<u8>(*b);
        if (x != y || !x) return x - y;
    }
}

i32 parse_signed32(const char* text, const char** end, u32 base) {
    if (*text == '-') return -static_cast<i32>(parse_number_u64(text + 1, end, base));
    return static_cast<i32>(parse_number_u64(text, end, base));
}

const char* find_substring(const char* haystack, const char* needle) {
    u32 length = string_length(needle);
    if (!length) return haystack;
    for (; *haystack; haystack++)
        if (!compare_bytes(haystack, needle, length)) return haystack;
    return nullptr;
}

const char* find_char(const char* text, int c) {
    for (;; text++) {
        if (*text == static_cast<char>(c)) return text;
        if (!*text) return nullptr;
    }
}

int parse_unsigned64_checked(const char* text, u32 base, u64* out) {
    const char* p = text;
    if (*p == '+') p++;
    base = number_base(p, base);
    u64 value = 0;
    bool digits = false;
    bool overflow = false;
    for (; is_digit_of(*p, base); p++) {
        // value * base + digit above 2^64 - 1, in 32-bit halves.
        u32 digit = digit_value(*p);
        u64 low = static_cast<u64>(static_cast<u32>(value)) * base + digit;
        u64 high = static_cast<u64>(static_cast<u32>(value >> 32)) * base + (low >> 32);
        if (high >> 32) overflow = true;
        value = high << 32 | static_cast<u32>(low);
        digits = true;
    }
    if (overflow) return -34;
    if (!digits) return -22;
    if (*p == '\n') p++;
    if (*p) return -22;
    *out = value;
    return 0;
}

int parse_unsigned32_checked(const char* text, u32 base, u32* out) {
    u64 value;
    int error = parse_unsigned64_checked(text, base, &value);
    if (error) return error;
    if (value >> 32) return -34;
    *out = static_cast<u32>(value);
    return 0;
}
