// Shared ground for the entry's tests: a boot_params block, the two text
// screens and the BIOS areas mapped at their physical addresses, and loader
// globals put back after every test.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_params.h"
#include "runtime/services.h"
#include "support/fake_image.h"
#include "support/fake_machine.h"
#include "support/screen_text.h"

class entry_test : public ::testing::Test {
protected:
    static constexpr u32 columns = 80, rows = 25;
    static constexpr u32 colour_screen_address = 0xb8000, mono_screen_address = 0xb0000;
    static constexpr u32 ebda_segment_cell = 0x40e;
    static constexpr u32 bios_area_address = 0xe0000, bios_area_size = 0x20000;
    // A candidate at the last 16-byte step reads up to 36 bytes: room for it.
    static constexpr u32 tail_room = 64;

    boot_params block{};
    std::vector<u8> colour_screen = std::vector<u8>(2 * columns * rows), mono_screen = colour_screen;
    u16 ebda_segment = 0;
    std::vector<u8> bios_area = std::vector<u8>(bios_area_size + tail_room, 0);
    std::vector<u8> ebda = std::vector<u8>(0x400 + tail_room, 0);

    void SetUp() override {
        blank_screens();
        fake_machine::reset();
        fake_image::reset();
        fake_machine::map_physical(colour_screen_address, colour_screen.data(), colour_screen.size());
        fake_machine::map_physical(mono_screen_address, mono_screen.data(), mono_screen.size());
        fake_machine::map_physical(ebda_segment_cell, &ebda_segment, sizeof ebda_segment);
        fake_machine::map_physical(bios_area_address, bios_area.data(), bios_area.size());
        boot_params_ref = &block;
    }
    void TearDown() override {
        screen_columns = screen_rows = 0;
        crtc_index_port = 0;
        video_memory = nullptr;
        boot_params_ref = nullptr;
        port_ops = {};
        heap_base = heap_limit = heap_next = nullptr;
        heap_live_count = 0;
        fake_machine::reset();
        fake_image::reset();
    }

    // An extended BIOS data area at segment x 16.
    void place_ebda(u16 segment) {
        ebda_segment = segment;
        fake_machine::map_physical(u32{segment} * 16, ebda.data(), ebda.size());
    }

    // Blank screens (in place: they stay mapped) and the cursor back at
    // the top left corner.
    void blank_screens() {
        for (std::vector<u8>* screen : {&colour_screen, &mono_screen}) {
            for (u32 i = 0; i < columns * rows; ++i) {
                (*screen)[2 * i] = ' ';
                (*screen)[2 * i + 1] = 0x07;
            }
        }
        block.screen.cursor_column = block.screen.cursor_row = 0;
    }
    // The console as the loader driver sets it up for an 80 x 25 colour
    // screen, for tests that call a step on its own.
    void console_on() {
        screen_columns = columns;
        screen_rows = rows;
        crtc_index_port = 0x3d4;
        video_memory = colour_screen.data();
        port_ops = {port_read8, port_write8, port_write16};
    }
    // The characters of a screen, rows without trailing blanks, joined by
    // line feeds, trailing empty rows dropped.
    static std::string text_of(const std::vector<u8>& screen) { return screen_testing::screen_text(screen, columns, rows); }
    static std::string halted_screen(const std::string& message) { return screen_testing::halted_screen(message); }
};
