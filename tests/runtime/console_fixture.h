// A text screen in host memory for the loader's console: a guard area on
// both sides catches any byte written outside the screen.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/services.h"
#include "support/fake_machine.h"

// Runs the console code on a byte vector in place of video memory. use_screen lays out guard,
// cells and guard again, points the console's globals at the cells and at params, and resets the
// fake machine, so it also serves to start afresh in the middle of a test. The text readers and
// checks decode that same vector through the current screen size. The globals outlive a test, so
// TearDown clears the pointers before the vector goes away.
class console_test : public ::testing::Test {
protected:
    static constexpr u32 guard = 64;
    static constexpr u8 attribute = 0x1e;
    static constexpr u8 guard_byte = 0xa5;

    boot_params params{};
    std::vector<u8> memory;

    void SetUp() override { use_screen(8, 3); }
    void TearDown() override {
        screen_columns = 0;
        screen_rows = 0;
        video_memory = nullptr;
        boot_params_ref = nullptr;
        port_ops = {};
        fake_machine::reset();
    }

    // Cells hold '.' with a fixed attribute; the console is on.
    void use_screen(u32 columns, u32 rows, u32 port = 0x3d4) {
        // A cell takes two bytes, character then attribute: 8 by 3 gives 48 bytes of cells and 128
        // of guard, 176 in all. The vector may move here, so video_memory is set afterwards.
        memory.assign(2 * columns * rows + 2 * guard, guard_byte);
        for (u32 i = 0; i < columns * rows; ++i) {
            memory[guard + 2 * i] = '.';
            memory[guard + 2 * i + 1] = attribute;
        }
        screen_columns = columns;
        screen_rows = rows;
        crtc_index_port = port;
        video_memory = memory.data() + guard;
        params = {};
        boot_params_ref = &params;
        port_ops = {port_read8, port_write8, port_write16};
        fake_machine::reset();
    }
    void console_off() { screen_rows = 0; }

    std::string row(u32 y) const {
        std::string text;
        for (u32 x = 0; x < screen_columns; ++x) text += static_cast<char>(memory[guard + 2 * (y * screen_columns + x)]);
        return text;
    }
    std::string screen() const {
        std::string text;
        for (u32 y = 0; y < screen_rows; ++y) text += row(y) + "|";
        return text;
    }
    bool attributes_kept() const {
        // Cells blanked by a scroll are checked too, so they must carry the same attribute.
        for (u32 i = 0; i < screen_columns * screen_rows; ++i) {
            if (memory[guard + 2 * i + 1] != attribute) return false;
        }
        return true;
    }
    bool guards_intact() const {
        for (u32 i = 0; i < guard; ++i) {
            if (memory[i] != guard_byte || memory[memory.size() - 1 - i] != guard_byte) return false;
        }
        return true;
    }
    void put_cursor(u8 x, u8 y) {
        params.screen.cursor_column = x;
        params.screen.cursor_row = y;
    }
    std::pair<int, int> cursor() const { return {params.screen.cursor_column, params.screen.cursor_row}; }
};
