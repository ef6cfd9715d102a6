// The one failure the image builder knows: a message for the user, printed
// as a single line, after which no image file is left behind.
#pragma once
#include <cstdio>
#include <stdexcept>
#include <string>

struct build_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// value rounded up to a multiple of alignment (a power of two); build_error
// "<what> too large for a 32-bit address space" when the result passes 4 GiB.
inline unsigned round_up_32(unsigned long long value, unsigned alignment, const std::string& what) {
    const unsigned long long rounded = (value + alignment - 1) & ~(alignment - 1ull);
    if (rounded > 0xffffffffull) throw build_error(what + " too large for a 32-bit address space");
    return unsigned(rounded);
}

// "0x1234abcd"
inline std::string hex(unsigned long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", value);
    return text;
}
