// The one failure the image builder knows: a message for the user, printed
// as a single line, after which no image file is left behind.
#pragma once
#include <cstdio>
#include <stdexcept>
#include <string>

struct build_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "0x1234abcd"
inline std::string hex(unsigned long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", value);
    return text;
}
