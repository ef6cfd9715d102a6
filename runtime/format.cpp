// The loader's formatted-output engine. It stores into a fixed-size buffer,
// never past its end, always leaves the stored text NUL-terminated (size
// permitting) and returns the length the complete text would have had.
// Decimal digits come from 16-bit limbs and 32-bit arithmetic: the loader
// carries no 64-bit division.
#include "runtime/format.h"

#include "runtime/services.h"
#include "runtime/text.h"

namespace {
// Directive flags. The lower-case flag is the ASCII case bit itself.
enum : u32 {
    flag_left = 0x01,
    flag_plus = 0x02,
    flag_space = 0x04,
    flag_alternate = 0x08,
    flag_zero = 0x10,
    flag_lower = 0x20,
    flag_signed = 0x40,
    flag_utf16 = 0x80,
};

enum class length_modifier { none, h, hh, l, ll };

constexpr i32 unlimited_precision = 2147483647;
constexpr i32 widest_width = 2147483647;
constexpr u32 scratch_size = 24;  // 22 octal digits of a 64-bit value, with room

// Bytes are stored only below size; the count grows regardless.
struct output {
    char* buffer;
    u32 size;
    u32 count;

    void put(u8 byte) {
        if (count < size) buffer[count] = static_cast<char>(byte);
        ++count;
    }
    void repeat(u8 byte, i32 times) {
        for (i32 i = 0; i < times; ++i) put(byte);
    }
    // A multi-byte sequence is stored whole when its last byte lies before
    // the buffer's last byte; otherwise a NUL takes the place of its first.
    void put_sequence(const u8* bytes, u32 length) {
        if (size != 0 && count + length - 1 < size - 1) {
            for (u32 i = 0; i < length; ++i) buffer[count + i] = static_cast<char>(bytes[i]);
        } else if (count < size) {
            buffer[count] = 0;
        }
        count += length;
    }
};

// ---------------------------------------------------------------- UTF-16

bool is_high_surrogate(u16 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(u16 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

struct utf16_span {
    u32 units;  // units to convert
    u32 bytes;  // UTF-8 bytes they become
};

// How much of the text fits in budget bytes of UTF-8.
utf16_span utf16_measure(const u16* text, u32 budget) {
    u32 units = 0;
    u32 bytes = 0;
    while (bytes < budget && text[units] != 0) {
        u16 unit = text[units];
        u32 need = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (bytes + need > budget) break;
        if (is_high_surrogate(unit)) {
            if (budget - bytes < 4) break;
            if (is_low_surrogate(text[units + 1])) {
                bytes += 4;
                units += 2;
                continue;
            }
        }
        bytes += need;
        units += 1;
    }
    return {units, bytes};
}

void utf16_emit(output& out, const u16* text, u32 units) {
    for (u32 i = 0; i < units;) {
        u32 code = text[i++];
        if (code < 0x80) {
            out.put(static_cast<u8>(code));
            continue;
        }
        if (is_high_surrogate(static_cast<u16>(code)) && i < units && is_low_surrogate(text[i])) {
            code = 0x10000 + ((code - 0xd800) << 10) + (text[i++] - 0xdc00u);
        } else if (code >= 0xd800 && code <= 0xdfff) {
            code = 0xfffd;
        }
        u8 bytes[4];
        u32 length = code < 0x800 ? 2 : code <= 0xffff ? 3 : 4;
        static constexpr u8 lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
        for (u32 k = length - 1; k > 0; --k) {
            bytes[k] = static_cast<u8>(0x80 | (code & 0x3f));
            code >>= 6;
        }
        bytes[0] = static_cast<u8>(lead[length] | code);
        out.put_sequence(bytes, length);
    }
}

// --------------------------------------------------------------- digits

// The digits of v (not 0), most significant first, ending at end.
char* decimal_digits(char* end, u64 v) {
    u32 a0 = static_cast<u32>(v) & 0xffff;
    u32 a1 = static_cast<u32>(v) >> 16;
    u32 a2 = static_cast<u32>(v >> 32) & 0xffff;
    u32 a3 = static_cast<u32>(v >> 48);
    // Base-10000 digits of the limb weights: 2^16 = 6|5536,
    // 2^32 = 42|9496|7296, 2^48 = 281|4749|7671|656.
    u32 carry = put_four_digits_div(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    carry = put_four_digits_div(end - 4, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
    carry = put_four_digits_div(end - 8, carry + 42 * a2 + 4749 * a3);
    carry = put_four_digits_div(end - 12, carry + 281 * a3);
    put_four_digits(end - 16, carry);
    char* first = end - 20;
    while (*first == '0') ++first;
    return first;
}

char* number_digits(char* end, u64 v, u32 base, u32 flags) {
    static constexpr char upper_digits[] = "0123456789ABCDEF";
    char* p = end;
    if (v == 0) return p;
    if (base == 10) return decimal_digits(end, v);
    if (base == 16) {
        for (; v; v >>= 4) *--p = static_cast<char>(upper_digits[v & 15] | (flags & flag_lower));
    } else {
        for (; v; v >>= 3) *--p = static_cast<char>('0' + (v & 7));
    }
    return p;
}

// ---------------------------------------------------------------- fields

struct field {
    u32 flags;
    i32 width;
    i32 n;            // bytes or digits to emit, leading zeros included
    i32 digit_count;  // bytes of the converted value
    u8 sign;          // 0 for none
};

void pad_before(output& out, const field& f) {
    if (!(f.flags & flag_left)) out.repeat(' ', f.width - f.n);
    if (f.sign) out.put(f.sign);
    if (f.flags & flag_alternate) {
        out.put('0');
        out.put(static_cast<u8>('X' | (f.flags & flag_lower)));
    }
    out.repeat('0', f.n - f.digit_count);
}

void pad_after(output& out, const field& f) {
    if (f.flags & flag_left) out.repeat(' ', f.width - f.n);
}

void emit_bytes(output& out, const field& f, const char* bytes) {
    pad_before(out, f);
    for (i32 i = 0; i < f.digit_count; ++i) out.put(static_cast<u8>(bytes[i]));
    pad_after(out, f);
}

// c, lc, s and ls. Every flag but left-justify is dropped.
void emit_text(output& out, u32 flags, i32 width, i32 precision, char conversion, format_arguments* arguments) {
    field f{flags & flag_left, width, 0, 0, 0};
    if (conversion == 'c' && !(flags & flag_utf16)) {
        char byte = static_cast<char>(__builtin_va_arg(*arguments, int));
        f.n = f.digit_count = 1;
        emit_bytes(out, f, &byte);
        return;
    }
    u16 one_unit[2] = {0, 0};
    const void* text;
    if (conversion == 'c') {
        one_unit[0] = static_cast<u16>(__builtin_va_arg(*arguments, int));
        text = one_unit;
        precision = unlimited_precision;
    } else {
        text = __builtin_va_arg(*arguments, const void*);
        if (precision < 0) precision = unlimited_precision;
    }
    if (!text) {
        const char* null_text = precision >= 6 ? "(null)" : "";
        f.n = f.digit_count = static_cast<i32>(text_length(null_text));
        emit_bytes(out, f, null_text);
    } else if (flags & flag_utf16) {
        const u16* units = static_cast<const u16*>(text);
        utf16_span span = utf16_measure(units, static_cast<u32>(precision));
        f.n = f.digit_count = static_cast<i32>(span.bytes);
        pad_before(out, f);
        utf16_emit(out, units, span.units);
        pad_after(out, f);
    } else {
        const char* bytes = static_cast<const char*>(text);
        f.n = f.digit_count = static_cast<i32>(text_length_max(bytes, static_cast<u32>(precision)));
        emit_bytes(out, f, bytes);
    }
}

u64 fetch_number(char conversion, length_modifier length, format_arguments* arguments) {
    bool is_signed = conversion == 'd' || conversion == 'i';
    if (conversion == 'p') return reinterpret_cast<uptr>(__builtin_va_arg(*arguments, void*));
    if (length == length_modifier::ll) {
        return is_signed ? static_cast<u64>(__builtin_va_arg(*arguments, long long))
                         : __builtin_va_arg(*arguments, unsigned long long);
    }
    u32 raw = __builtin_va_arg(*arguments, unsigned int);
    if (!is_signed) {
        if (length == length_modifier::h) return static_cast<u16>(raw);
        if (length == length_modifier::hh) return static_cast<u8>(raw);
        return raw;
    }
    if (length == length_modifier::h) return static_cast<u64>(static_cast<i64>(static_cast<i16>(raw)));
    if (length == length_modifier::hh) return static_cast<u64>(static_cast<i64>(static_cast<i8>(raw)));
    return static_cast<u64>(static_cast<i64>(static_cast<i32>(raw)));
}

// d, i, o, u, x, X and p.
void emit_number(output& out, u32 flags, i32 width, i32 precision, char conversion, length_modifier length,
                 format_arguments* arguments) {
    u32 base = 10;
    switch (conversion) {
    case 'd':
    case 'i': flags = (flags | flag_signed) & ~flag_alternate; break;
    case 'u': flags &= ~flag_alternate; break;
    case 'x': flags |= flag_lower; base = 16; break;
    case 'X': base = 16; break;
    case 'o': base = 8; break;
    case 'p':
        flags |= flag_lower;
        base = 16;
        if (precision < 0) precision = 8;
        break;
    }
    u64 value = fetch_number(conversion, length, arguments);

    field f{flags, width, 0, 0, 0};
    if (flags & flag_signed) {
        if (static_cast<i64>(value) < 0) {
            value = 0 - value;
            f.sign = '-';
        } else if (flags & flag_plus) {
            f.sign = '+';
        } else if (flags & flag_space) {
            f.sign = ' ';
        }
        if (f.sign) f.width -= 1;
    }

    char scratch[scratch_size];
    char* end = scratch + scratch_size;
    char* digits = number_digits(end, value, base, flags);
    f.digit_count = static_cast<i32>(end - digits);

    if (precision < 0) precision = 1;
    f.n = precision > f.digit_count ? precision : f.digit_count;
    if (f.flags & flag_alternate) {
        if (base == 8) {
            if (f.n == f.digit_count) f.n += 1;
            f.flags &= ~flag_alternate;
        } else if (f.n > 0) {
            f.width -= 2;
        } else {
            f.flags &= ~flag_alternate;
        }
    }
    if ((f.flags & flag_zero) && f.width > f.n) f.n = f.width;
    emit_bytes(out, f, digits);
}
}  // namespace

// -------------------------------------------------------------- engine

i32 read_format_number(const char** format_cursor, format_arguments* argument_cursor) {
    const char* p = *format_cursor;
    if (*p == '*') {
        *format_cursor = p + 1;
        return __builtin_va_arg(*argument_cursor, int);
    }
    u32 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<u32>(*p - '0');
    *format_cursor = p;
    return static_cast<i32>(value);
}

u32 put_four_digits_div(char* end, u32 value) {
    u32 quotient = static_cast<u32>((static_cast<u64>(value) * 879609303u) >> 32) >> 11;
    put_four_digits(end, value - 10000 * quotient);
    return quotient;
}

void put_four_digits(char* end, u32 value) {
    for (int i = 1; i <= 3; ++i) {
        u32 quotient = (value * 3277) >> 15;
        end[-i] = static_cast<char>('0' + value - 10 * quotient);
        value = quotient;
    }
    end[-4] = static_cast<char>('0' + value);
}

i32 format_to_buffer_va(char* buffer, u32 size, const char* format, format_arguments arguments) {
    output out{buffer, size, 0};
    const char* f = format;
    while (*f) {
        if (*f != '%') {
            out.put(static_cast<u8>(*f++));
            continue;
        }
        if (f[1] == '%') {
            out.put('%');
            f += 2;
            continue;
        }
        ++f;

        u32 flags = 0;
        for (;; ++f) {
            if (*f == '-') flags |= flag_left;
            else if (*f == '+') flags |= flag_plus;
            else if (*f == ' ') flags |= flag_space;
            else if (*f == '#') flags |= flag_alternate;
            else if (*f == '0') flags |= flag_zero;
            else break;
        }

        i32 width = read_format_number(&f, &arguments);
        if (width < 0) {
            flags |= flag_left;
            // The most negative width has no magnitude of its own: it is
            // the widest width there is.
            width = width == -widest_width - 1 ? widest_width : -width;
        }
        if (flags & flag_left) flags &= ~flag_zero;

        i32 precision = -1;
        if (*f == '.') {
            ++f;
            precision = read_format_number(&f, &arguments);
            if (precision >= 0) {
                flags &= ~flag_zero;
            } else {
                precision = -1;
            }
        }

        length_modifier length = length_modifier::none;
        if (*f == 'h' || *f == 'l') {
            bool wide = *f == 'l';
            bool doubled = f[1] == *f;
            f += doubled ? 2 : 1;
            length = wide ? (doubled ? length_modifier::ll : length_modifier::l)
                          : (doubled ? length_modifier::hh : length_modifier::h);
        }

        char conversion = *f;
        switch (conversion) {
        case 'c':
        case 's':
            if (length == length_modifier::l) flags |= flag_utf16;
            emit_text(out, flags, width, precision, conversion, &arguments);
            break;
        case 'd':
        case 'i':
        case 'o':
        case 'p':
        case 'u':
        case 'x':
        case 'X': emit_number(out, flags, width, precision, conversion, length, &arguments); break;
        default: goto done;
        }
        ++f;
    }
done:
    if (size != 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
    return static_cast<i32>(out.count);
}

i32 format_to_buffer(char* buffer, u32 size, const char* format, ...) {
    format_arguments arguments;
    __builtin_va_start(arguments, format);
    i32 length = format_to_buffer_va(buffer, size, format, arguments);
    __builtin_va_end(arguments);
    return length;
}

char fatal_message_buffer[fatal_message_size];

void fatal_error_format(const char* format, ...) {
    format_arguments arguments;
    __builtin_va_start(arguments, format);
    i32 length = format_to_buffer_va(fatal_message_buffer, fatal_message_size, format, arguments);
    __builtin_va_end(arguments);
    // A cut message (1024 bytes or more) keeps its 1023 bytes as they are.
    if (length >= 1 && length < static_cast<i32>(fatal_message_size) && fatal_message_buffer[length - 1] == '\n') {
        fatal_message_buffer[length - 1] = 0;
    }
    fatal_error(fatal_message_buffer);
}
