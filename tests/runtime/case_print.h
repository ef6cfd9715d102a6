// Short, printable descriptions of table rows for test names and messages.
#pragma once
#include <ostream>
#include <string>

#include "types.h"

// Bytes outside printable ASCII as \xNN, so names stay on one line.
inline std::string shown(const char* text) {
    if (!text) return "null";
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char* p = text; *p; ++p) {
        u8 c = static_cast<u8>(*p);
        if (c > 0x20 && c < 0x7f && c != '\'' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "'";
}
