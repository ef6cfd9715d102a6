// Reading a fake text screen back as text.
#pragma once
#include <string>
#include <vector>

#include "types.h"

namespace screen_testing {
// The screen's rows without trailing blanks, joined by line feeds, with
// trailing empty rows dropped. `cells` holds character and attribute bytes.
inline std::string screen_text(const std::vector<u8>& cells, u32 columns, u32 rows) {
    std::string text;
    for (u32 y = 0; y < rows; ++y) {
        std::string row;
        for (u32 x = 0; x < columns; ++x) row += static_cast<char>(cells[2 * (y * columns + x)]);
        row.erase(row.find_last_not_of(' ') + 1);
        text += row + "\n";
    }
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
}

// What fatal_error leaves on a fresh screen for `message`.
inline std::string halted_screen(const std::string& message) { return "\n\n" + message + "\n\n -- System halted"; }
}  // namespace screen_testing
