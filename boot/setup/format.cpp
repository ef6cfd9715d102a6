// The setup program's formatter: printf-style directives into a buffer
// without a size, 32-bit argument slots read in order.
#include "setup.h"

namespace {

const char digit_table[] = "0123456789ABCDEF";

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

// A run of decimal digits at *p, advancing it.
int read_decimal(const char*& p) {
    int value = 0;
    while (is_decimal_digit(*p)) value = value * 10 + (*p++ - '0');
    return value;
}

char* put_spaces(char* out, int count) {
    while (count-- > 0) *out++ = ' ';
    return out;
}

}  // namespace

char* format_number(char* out, u32 value, int base, int width, int precision, int flags) {
    if (flags & format_left) flags &= ~format_zero_fill;
    char pad = (flags & format_zero_fill) ? '0' : ' ';
    char lower = (flags & format_lower) ? 0x20 : 0;

    char sign = 0;
    if (flags & format_signed) {
        if (static_cast<i32>(value) < 0) {
            sign = '-';
            value = -value;
        } else if (flags & format_plus) {
            sign = '+';
        } else if (flags & format_space) {
            sign = ' ';
        }
        if (sign) width--;
    }
    if (flags & format_alternate) {
        if (base == 16) width -= 2;
        else if (base == 8) width--;
    }

    char digits[32];
    int count = 0;
    if (value == 0) {
        digits[count++] = '0';
    } else {
        while (value) {
            digits[count++] = digit_table[value % static_cast<u32>(base)] | lower;
            value /= static_cast<u32>(base);
        }
    }

    if (precision < count) precision = count;
    width -= precision;
    if (!(flags & (format_zero_fill | format_left))) {
        out = put_spaces(out, width);
        width = 0;
    }
    if (sign) *out++ = sign;
    if (flags & format_alternate) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = 'X' | lower;
        }
    }
    if (!(flags & format_left)) {
        while (width-- > 0) *out++ = pad;
    }
    while (count < precision--) *out++ = '0';
    while (count-- > 0) *out++ = digits[count];
    return put_spaces(out, width);
}

int format_into(char* buffer, const char* format, const u32* arguments) {
    char* out = buffer;
    for (const char* p = format; *p; p++) {
        if (*p != '%') {
            *out++ = *p;
            continue;
        }

        int flags = 0;
        for (;;) {
            char c = *++p;
            if (c == '-') flags |= format_left;
            else if (c == '+') flags |= format_plus;
            else if (c == ' ') flags |= format_space;
            else if (c == '#') flags |= format_alternate;
            else if (c == '0') flags |= format_zero_fill;
            else break;
        }

        int width = -1;
        if (is_decimal_digit(*p)) {
            width = read_decimal(p);
        } else if (*p == '*') {
            p++;
            width = static_cast<i32>(*arguments++);
            if (width < 0) {
                width = -width;
                flags |= format_left;
            }
        }

        int precision = -1;
        if (*p == '.') {
            p++;
            if (is_decimal_digit(*p)) {
                precision = read_decimal(p);
            } else if (*p == '*') {
                p++;
                precision = static_cast<i32>(*arguments++);
            }
            if (precision < 0) precision = 0;
        }

        char qualifier = 0;
        if (*p == 'h' || *p == 'l' || *p == 'L') qualifier = *p++;

        int base = 10;
        switch (*p) {
        case 'c':
            if (!(flags & format_left)) out = put_spaces(out, width - 1);
            *out++ = static_cast<char>(*arguments++);
            if (flags & format_left) out = put_spaces(out, width - 1);
            continue;
        case 's': {
            const char* text = reinterpret_cast<const char*>(*arguments++);
            int length = static_cast<int>(bounded_length(text, static_cast<u32>(precision)));
            if (!(flags & format_left)) out = put_spaces(out, width - length);
            for (int i = 0; i < length; i++) *out++ = text[i];
            if (flags & format_left) out = put_spaces(out, width - length);
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= format_zero_fill;
            }
            out = format_number(out, *arguments++, 16, width, precision, flags);
            continue;
        case 'n':
            *reinterpret_cast<int*>(*arguments++) = static_cast<int>(out - buffer);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= format_lower;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= format_signed;
            break;
        case 'u':
            break;
        default:
            *out++ = '%';
            if (!*p) goto done;
            *out++ = *p;
            continue;
        }

        u32 value = *arguments++;
        if (qualifier == 'h')
            value = (flags & format_signed) ? static_cast<u32>(static_cast<i16>(value))
                                            : static_cast<u16>(value);
        out = format_number(out, value, base, width, precision, flags);
    }
done:
    *out = 0;
    return static_cast<int>(out - buffer);
}

int format_string(char* buffer, const char* format, ...) {
    __builtin_va_list arguments;
    __builtin_va_start(arguments, format);
    int count = format_into(buffer, format, reinterpret_cast<const u32*>(arguments));
    __builtin_va_end(arguments);
    return count;
}
