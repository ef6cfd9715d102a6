// Video selection over a faked BIOS: requests, the menu, the drivers and
// the screen copy on the setup heap.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "setup/video_fake_bios.h"
#include "support/fake_machine.h"

static bool operator==(const mode_entry& a, const mode_entry& b) {
    return a.mode_id == b.mode_id && a.columns == b.columns && a.rows == b.rows &&
           a.depth == b.depth;
}

namespace {

class video_test : public ::testing::Test {
protected:
    fake_video_bios bios;
    display_driver initial_drivers[display_driver_count];

    void SetUp() override {
        fake_real_mode::reset();
        bios = fake_video_bios();
        std::memcpy(initial_drivers, display_drivers, sizeof display_drivers);
        saved_screen = {};
        override_columns = override_rows = 0;
        graphics_active = screen_needs_restore = 0;
        text_segment = 0;
        adapter_class = 0;
        drivers_scanned[0] = drivers_scanned[1] = 0;
        std::memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
        use_heap(0x3000);
        bios.install();
    }
    void TearDown() override {
        std::memcpy(display_drivers, initial_drivers, sizeof display_drivers);
        fake_real_mode::reset();
    }

    // The heap from its start, `bytes` long.
    void use_heap(u32 bytes) {
        setup_heap_top = setup_heap_start();
        setup_heap_limit = setup_heap_start() + bytes;
    }
    static const void* heap_start() { return setup_pointer(setup_heap_start()); }

    // select_video_mode with a request; the request written back.
    u16 select(u16 request) {
        setup_params.header.video_mode_request = request;
        select_video_mode();
        return setup_params.header.video_mode_request;
    }
    // Keys typed at the next prompt or input line.
    void type(const std::string& keys) { bios.typed.push_back(keys); }
    const screen_info& screen() const { return setup_params.screen; }

    // Some VBE modes: a text mode, two direct-colour modes, a palette mode.
    void add_vbe_modes() {
        bios.vbe_modes[0x108] = fake_video_bios::text_mode_info(80, 60);
        bios.vbe_modes[0x111] = fake_video_bios::graphics_mode_info(640, 480, 16);
        bios.vbe_modes[0x118] = fake_video_bios::graphics_mode_info(1024, 768, 32);
        bios.vbe_modes[0x101] = fake_video_bios::graphics_mode_info(640, 480, 8, 4);
        bios.vbe_list = {0x108, 0x111, 0x118, 0x101};
    }
    std::vector<mode_entry> listed(display_driver_index driver) const {
        const display_driver& d = display_drivers[driver];
        return std::vector<mode_entry>(d.mode_list, d.mode_list + d.mode_count);
    }
    // The port writes of 16 bits to one port: (index, value) pairs.
    std::vector<std::pair<u8, u8>> indexed_writes(u16 port) const {
        std::vector<std::pair<u8, u8>> out;
        for (const auto& a : fake_machine::port_log())
            if (a.kind == port_access::write16 && a.port == port)
                out.push_back({static_cast<u8>(a.value), static_cast<u8>(a.value >> 8)});
        return out;
    }
};

// ---- requests ----

struct request_case {
    const char* name;
    u16 request;
    u8 bios_mode;       // BIOS mode set last
    u8 columns;
    u8 lines;
    bool font_8x8;      // INT 10h AX=1112h seen
};

class video_request_test : public video_test,
                           public ::testing::WithParamInterface<request_case> {};

TEST_P(video_request_test, applies_and_writes_back_the_request) {
    const request_case& c = GetParam();
    add_vbe_modes();
    EXPECT_EQ(select(c.request), c.request);
    EXPECT_EQ(bios.mode, c.bios_mode);
    EXPECT_EQ(screen().text_columns, c.columns);
    EXPECT_EQ(screen().text_lines, c.lines);
    EXPECT_EQ(bios.called(0x10, 0x1112), c.font_8x8);
    EXPECT_EQ(bios.teletype().find("Undefined"), std::string::npos);
    EXPECT_EQ(screen().display_kind, display_kind_vga);
}

INSTANTIATE_TEST_SUITE_P(
    requests, video_request_test,
    ::testing::Values(request_case{"normal", 0xffff, 3, 80, 25, false},
                      request_case{"extended", 0xfffe, 3, 80, 50, true},
                      request_case{"vga_80x25", 0x0f00, 3, 80, 25, false},
                      request_case{"vga_80x43", 0x0f02, 3, 80, 43, true},
                      request_case{"vga_80x28", 0x0f03, 3, 80, 28, false},
                      request_case{"vga_80x60", 0x0f07, 3, 80, 60, true},
                      request_case{"menu_index_1", 0x0001, 3, 80, 50, true},
                      request_case{"rows_columns", 0x2b50, 3, 80, 43, true},
                      request_case{"vesa_text", 0x0308, 3, 80, 60, false},
                      request_case{"bios_range", 0x0107, 7, 80, 25, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(video_test, keep_switches_nothing) {
    bios.mode = 3;
    EXPECT_EQ(select(video_mode_keep), video_mode_keep);
    EXPECT_FALSE(bios.called(0x10, 0x0003));
    EXPECT_EQ(screen().text_columns, 80);
    EXPECT_EQ(screen().text_lines, 25);
}

TEST_F(video_test, unknown_id_reports_and_shows_the_menu) {
    type(" ");
    EXPECT_EQ(select(0x0abc), video_mode_keep);
    EXPECT_NE(bios.teletype().find("Undefined video mode number: abc\r\n"
                                 "Press <ENTER> to see video modes available, <SPACE> to "
                                 "continue, or wait 30 sec\r\n"),
              std::string::npos);
    EXPECT_FALSE(bios.called(0x10, 0x0003));
}

TEST_F(video_test, extended_on_cga_is_undefined) {
    bios.adapter = fake_video_bios::cga;
    type(" ");
    EXPECT_EQ(select(video_request_extended), video_mode_keep);
    EXPECT_NE(bios.teletype().find("Undefined video mode number: fffe\r\n"), std::string::npos);
    EXPECT_EQ(adapter_class, 0u);
    EXPECT_STREQ(display_drivers[driver_vga].driver_name, "CGA/MDA/HGC");
    EXPECT_EQ(screen().display_kind, 0);
}

TEST_F(video_test, bit_15_recomputes_the_display_end) {
    EXPECT_EQ(select(0x8f00), 0x8f00);
    // 16 scan lines x 25 rows - 1 = 399 = 0x18f: bit 8 into bit 1 of 07h.
    std::vector<std::pair<u8, u8>> expected = {{0x11, 0x0e}, {0x12, 0x8f}, {0x07, (0x1f & 0xbd) | 0x02}};
    EXPECT_EQ(indexed_writes(0x3d4), expected);

    fake_machine::port_log().clear();
    EXPECT_EQ(select(video_request_normal), video_request_normal);
    EXPECT_TRUE(indexed_writes(0x3d4).empty());
}

// 0x0F02 selects 350 scan lines before mode 3 is set again, so the 8x8
// font gives 43 rows: the BIOS data area says so after the switch.
TEST_F(video_test, vga_80x43_switches_to_350_scan_lines_first) {
    EXPECT_EQ(select(vga_mode_80x43), vga_mode_80x43);
    EXPECT_EQ(bios.text_scan_lines, 350u);
    EXPECT_EQ(bios.bda[0x84], 42);   // rows - 1
    EXPECT_EQ(bios.bda[0x85], 8);
    EXPECT_EQ(screen().text_lines, 43);
    EXPECT_EQ(screen().font_height, 8);
    // Mode 3 once for the switch itself, once after the scan lines; then
    // the font.
    std::vector<bios_call> order;
    for (const auto& c : bios.calls_of(0x10))
        if ((c.ax == 0x1201 && c.bx == 0x30) || c.ax == 0x0003 || c.ax == 0x1112) order.push_back(c);
    const std::vector<bios_call> expected = {
        {0x10, 0x0003, 0, 0, 0}, {0x10, 0x1201, 0x30, 0, 0}, {0x10, 0x0003, 0, 0, 0}, {0x10, 0x1112, 0, 0, 0}};
    EXPECT_EQ(order, expected);
}

// The display end from a text mode's own rows (override_rows), not the BIOS
// data area's; bit 8 of the end value goes to bit 1 of register 07h, bit 9
// to bit 6.
TEST_F(video_test, display_end_uses_the_switched_rows_and_bit_9) {
    add_vbe_modes();
    // VESA text 80x60: the BIOS data area still says 25 rows of 16 lines.
    EXPECT_EQ(select(0x8308), 0x8308);
    EXPECT_EQ(override_rows, 60);
    // 16 x 60 - 1 = 959 = 0x3bf.
    std::vector<std::pair<u8, u8>> expected = {{0x11, 0x0e}, {0x12, 0xbf}, {0x07, (0x1f & 0xbd) | 0x02 | 0x40}};
    EXPECT_EQ(indexed_writes(0x3d4), expected);
}

// A driver that refuses the mode it is handed: the request is undefined and
// the menu follows; SPACE keeps the current mode.
TEST_F(video_test, a_driver_refusal_is_an_undefined_mode) {
    struct refusal {
        u16 request;
        const char* line;
    };
    const refusal cases[] = {
        {0x0308, "Undefined video mode number: 308\r\n"},   // VESA: 4F02h fails
        {0x0140, "Undefined video mode number: 140\r\n"},   // BIOS: mode 40h is not set
    };
    for (const refusal& c : cases) {
        TearDown();
        SetUp();
        add_vbe_modes();
        bios.vbe_refused.insert(0x108);
        type(" ");
        EXPECT_EQ(select(c.request), video_mode_keep) << std::hex << c.request;
        const std::string& out = bios.teletype();
        EXPECT_NE(out.find(std::string(c.line) + "Press <ENTER>"), std::string::npos) << out;
        EXPECT_EQ(bios.mode, 3);
        EXPECT_EQ(screen().text_lines, 25);
    }
}

TEST_F(video_test, vga_480_line_modes_program_the_crt_controller) {
    std::vector<std::pair<u8, u8>> lines_480 = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e},
                                                {0x10, 0xea}, {0x12, 0xdf}, {0x15, 0xe7},
                                                {0x16, 0x04}};
    auto expect_program = [&](u16 id, u8 display_end, u16 font_call) {
        fake_machine::port_log().clear();
        bios.calls.clear();
        select(id);
        auto expected = lines_480;
        expected.push_back({0x07, 0x3e});
        expected.push_back({0x12, display_end});
        EXPECT_EQ(indexed_writes(0x3d4), expected) << std::hex << id;
        EXPECT_EQ(font_call != 0, font_call && bios.called(0x10, font_call));
        bool misc = false;
        for (const auto& a : fake_machine::port_log())
            if (a.kind == port_access::write8 && a.port == 0x3c2) misc = a.value == ((0x67 & 0x0d) | 0xe2);
        EXPECT_TRUE(misc);
    };
    expect_program(vga_mode_80x30, 0xdf, 0);
    expect_program(vga_mode_80x34, 476 - 1 - 256, 0x1111);
    expect_program(vga_mode_80x60, 0xdf, 0x1112);
}

TEST_F(video_test, monochrome_mode_stays_monochrome) {
    bios.set_bios_mode(7);
    bios.misc_output = 0x66;
    EXPECT_EQ(select(vga_mode_80x30), vga_mode_80x30);
    EXPECT_EQ(bios.mode, 7);
    EXPECT_EQ(text_segment, 0xb000);
    EXPECT_FALSE(indexed_writes(0x3b4).empty());
    EXPECT_TRUE(indexed_writes(0x3d4).empty());
}

TEST_F(video_test, font_routines_call_the_bios_in_order) {
    bios.calls.clear();
    vga_load_8x8_font();
    vga_load_8x14_font();
    std::vector<bios_call> expected = {
        {0x10, 0x1112, 0x00, 0, 0},      {0x10, 0x1200, 0x20, 0, 0},
        {0x10, 0x1201, 0x34, 0, 0},      {0x10, 0x0100, 0x00, 0x0607, 0},
        {0x10, 0x1111, 0x00, 0, 0},      {0x10, 0x1201, 0x34, 0, 0},
        {0x10, 0x0100, 0x00, 0x0b0c, 0},
    };
    EXPECT_EQ(bios.calls, expected);
}

// ---- adapters ----

TEST_F(video_test, adapter_classes) {
    struct {
        fake_video_bios::adapter_kind kind;
        u32 adapter;
        const char* name;
        i32 count;
        u8 display_kind;
    } cases[] = {
        {fake_video_bios::cga, 0, "CGA/MDA/HGC", 1, 0},
        {fake_video_bios::ega, 1, "EGA", 2, 0},
        {fake_video_bios::vga, 2, "VGA", 7, display_kind_vga},
    };
    for (const auto& c : cases) {
        bios.adapter = c.kind;
        setup_params = {};
        EXPECT_EQ(vga_adapter_detect(), c.count);
        EXPECT_EQ(adapter_class, c.adapter);
        EXPECT_STREQ(display_drivers[driver_vga].driver_name, c.name);
        EXPECT_EQ(display_drivers[driver_vga].mode_list[c.count - 1].mode_id,
                  c.count == 1 ? vga_mode_80x25 : c.count == 2 ? vga_mode_8x8 : vga_mode_80x60);
        EXPECT_EQ(screen().display_kind, c.display_kind);
        EXPECT_EQ(screen().ega_info, c.kind == fake_video_bios::cga ? 0x10 : 0x0003);
    }
    // An EGA's second mode is 80x43.
    bios.adapter = fake_video_bios::ega;
    vga_adapter_detect();
    EXPECT_EQ(display_drivers[driver_vga].mode_list[1].rows, 43);
}

// ---- VESA ----

TEST_F(video_test, vbe_list_keeps_text_and_linear_packed_or_direct_modes) {
    add_vbe_modes();
    bios.vbe_modes[0x112] = fake_video_bios::graphics_mode_info(640, 480, 24, 6, 1, 0x1b);  // no LFB
    bios.vbe_modes[0x102] = fake_video_bios::graphics_mode_info(800, 600, 4, 3, 4);      // planar
    bios.vbe_modes[0x200] = fake_video_bios::graphics_mode_info(800, 600, 32);           // > 0x1ff
    bios.vbe_list = {0x108, 0x112, 0x111, 0x102, 0x200, 0x150 /* 4F01h fails */, 0x118, 0x101};
    vga_adapter_detect();
    display_drivers[driver_vesa].mode_count = vbe_list_modes();
    std::vector<mode_entry> expected = {
        {0x308, 80, 60, 0}, {0x311, 640, 480, 16}, {0x318, 1024, 768, 32}, {0x301, 640, 480, 8}};
    EXPECT_EQ(listed(driver_vesa), expected);
    EXPECT_EQ(static_cast<const void*>(display_drivers[driver_vesa].mode_list),
              heap_start());
}

TEST_F(video_test, vbe_list_is_empty_without_a_usable_bios) {
    add_vbe_modes();
    struct {
        bool present;
        u16 version;
    } cases[] = {{false, 0x0300}, {true, 0x0101}, {true, 0x0100}};
    for (const auto& c : cases) {
        bios.vbe_present = c.present;
        bios.vbe_version = c.version;
        std::memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
        EXPECT_EQ(vbe_list_modes(), 0) << c.version;
    }
    // The VESA range still reaches the driver.
    bios.vbe_present = false;
    EXPECT_EQ(select(0x318), 0x318);
    EXPECT_EQ(bios.vbe_mode, 0x4118);
}

TEST_F(video_test, vbe_list_without_an_end_stops_after_one_segment) {
    add_vbe_modes();
    bios.vbe_list.assign(0x8000, 0x0250);   // never listed, no 0xFFFF
    bios.vbe_list[0x7fff] = 0x111;
    bios.calls.clear();
    EXPECT_EQ(vbe_list_modes(), 1);
    EXPECT_EQ(bios.calls.size(), 2u);   // 4F00h, then 4F01h for the one number
}

TEST_F(video_test, vbe_list_at_an_odd_offset_without_an_end_stops_inside_its_segment) {
    add_vbe_modes();
    bios.vbe_list_skew = 1;                    // the list starts at offset 1
    bios.vbe_list.assign(0x7fff, 0x0250);      // never listed, no 0xFFFF
    bios.vbe_list[0x7ffe] = 0x111;             // the last whole word, at 0xfffd
    EXPECT_EQ(vbe_list_modes(), 1);            // and no read at 0xffff
}

TEST_F(video_test, vbe_list_ends_when_the_heap_is_full) {
    add_vbe_modes();
    // Room for the screen copy is not left: 20 bytes hold two entries.
    use_heap(20);
    EXPECT_EQ(vbe_list_modes(), 2);
    use_heap(7);
    EXPECT_EQ(vbe_list_modes(), 0);
}

TEST_F(video_test, vbe_graphics_mode_fills_the_frame_buffer_fields) {
    struct {
        u16 id;
        u16 width, height, bpp, stride;
        u8 colours[8];   // width and shift of red, green, blue, pad
    } cases[] = {
        {0x318, 1024, 768, 32, 4096, {8, 16, 8, 8, 8, 0, 8, 24}},
        {0x311, 640, 480, 16, 1280, {5, 11, 6, 5, 5, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SetUp();
        add_vbe_modes();
        bios.vbe_total_memory = 0x100;
        EXPECT_EQ(select(c.id), c.id);
        EXPECT_EQ(bios.vbe_mode, 0x4000 | (c.id - vesa_mode_base));   // linear frame buffer
        EXPECT_EQ(graphics_active, 1u);
        const screen_info& s = screen();
        EXPECT_EQ(s.display_kind, display_kind_vbe_lfb);
        EXPECT_EQ(s.fb_width, c.width);
        EXPECT_EQ(s.fb_height, c.height);
        EXPECT_EQ(s.fb_bpp, c.bpp);
        EXPECT_EQ(s.fb_stride, c.stride);
        EXPECT_EQ(s.fb_base, 0xfd000000u);
        EXPECT_EQ(s.fb_bytes, 0x100u);   // the controller's memory in 64 KiB units
        EXPECT_EQ(s.fb_page_count, 3);
        EXPECT_EQ(s.vbe_mode_attributes, 0x9b);
        EXPECT_EQ(std::memcmp(&s.red_width, c.colours, 8), 0) << std::hex << c.id;
        EXPECT_EQ(s.vbe_pm_segment, 0xc000);
        EXPECT_EQ(s.vbe_pm_offset, 0x4321);
        // The text fields stay those of the screen before the switch.
        EXPECT_EQ(s.text_columns, 80);
        EXPECT_EQ(s.text_lines, 25);
    }
}

TEST_F(video_test, vbe_palette_mode_reports_the_dac_width) {
    add_vbe_modes();
    struct {
        u32 capabilities;
        bool switch_works;
        u8 width;
    } cases[] = {{0, true, 6}, {1, true, 8}, {1, false, 6}};
    for (const auto& c : cases) {
        bios.vbe_capabilities = c.capabilities;
        bios.vbe_dac_switch = c.switch_works;
        bios.vbe_pm_interface = false;
        setup_params = {};
        vbe_list_modes();
        mode_entry mode = {0x301, 0, 0, 0};
        EXPECT_EQ(vbe_switch_mode(&mode), 0);
        const screen_info& s = screen();
        EXPECT_EQ(s.red_width, c.width);
        EXPECT_EQ(s.green_width, c.width);
        EXPECT_EQ(s.blue_width, c.width);
        EXPECT_EQ(s.pad_width, c.width);
        EXPECT_EQ(s.red_shift + s.green_shift + s.blue_shift + s.pad_shift, 0);
        EXPECT_EQ(s.vbe_pm_segment, 0);
        EXPECT_EQ(s.vbe_pm_offset, 0);
        EXPECT_EQ(bios.called(0x10, 0x4f08), c.capabilities == 1);
        bios.calls.clear();
    }
}

TEST_F(video_test, vbe_switch_refusals) {
    add_vbe_modes();
    bios.vbe_modes[0x112] = fake_video_bios::graphics_mode_info(640, 480, 24, 6, 1, 0x1b);  // no LFB
    bios.vbe_modes[0x102] = fake_video_bios::graphics_mode_info(800, 600, 4, 3, 4);      // planar
    bios.vbe_refused = {0x111};
    struct {
        u16 id;
        i32 result;
    } cases[] = {{0x312, -1}, {0x311, -1}, {0x350, -1}, {0x302, 0}};
    for (const auto& c : cases) {
        mode_entry mode = {c.id, 0, 0, 0};
        EXPECT_EQ(vbe_switch_mode(&mode), c.result) << std::hex << c.id;
    }
    EXPECT_EQ(bios.vbe_mode, 0x4102);
}

TEST_F(video_test, vbe_text_mode_sets_overrides) {
    add_vbe_modes();
    graphics_active = 1;
    mode_entry mode = {0x308, 80, 60, 0};
    EXPECT_EQ(vbe_switch_mode(&mode), 0);
    EXPECT_EQ(bios.vbe_mode, 0x108);
    EXPECT_EQ(graphics_active, 0u);
    EXPECT_EQ(override_columns, 80);
    EXPECT_EQ(override_rows, 60);
    EXPECT_EQ(screen_needs_restore, 1u);
    EXPECT_EQ(screen().display_kind, 0);
}

// ---- BIOS driver ----

TEST_F(video_test, bios_switch_mode_returns_to_the_starting_mode_on_failure) {
    setup_params.screen.video_mode_number = 3;
    bios.set_bios_mode(0x13);
    EXPECT_EQ(bios_switch_mode(0x40), -1);   // unknown: stays in 13h
    EXPECT_EQ(bios.mode, 3);
    EXPECT_EQ(screen_needs_restore, 1u);
    EXPECT_EQ(bios_switch_mode(0x12), 0);
    EXPECT_EQ(bios.mode, 0x12);
}

TEST_F(video_test, bios_scan_lists_text_modes_from_14h) {
    save_video_state();
    vga_adapter_detect();
    display_drivers[driver_vga].mode_count = 7;
    bios.calls.clear();
    display_drivers[driver_bios].mode_count = bios_mode_scan();
    std::vector<mode_entry> expected = {{0x154, 132, 43, 0}, {0x155, 132, 25, 0}};
    EXPECT_EQ(listed(driver_bios), expected);
    std::vector<bios_call> sets;
    for (const auto& c : bios.calls_of(0x10))
        if (c.ax >> 8 == 0) sets.push_back(c);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front().ax, 0x0014);
    EXPECT_EQ(sets.back().ax, 0x0003);
    EXPECT_EQ(bios.mode, 3);
    for (const auto& c : sets) EXPECT_TRUE(c.ax >= 0x14 || c.ax == 3) << c.ax;
}

// Each of the three text-mode tests on its own keeps a mode out of the
// list: attribute controller 10h bit 0, graphics controller 06h bit 0,
// cursor location low 0Fh. Other bits of the first two do not matter.
TEST_F(video_test, bios_scan_applies_each_text_mode_test) {
    struct scan_case {
        const char* name;
        std::array<u8, 3> registers;
        bool listed;
    };
    const scan_case cases[] = {
        {"attribute graphics bit", {0x01, 0x00, 0x00}, false},
        {"graphics controller bit", {0x00, 0x01, 0x00}, false},
        {"cursor location", {0x00, 0x00, 0x10}, false},
        {"other bits", {0xfe, 0xfe, 0x00}, true},
    };
    for (const scan_case& c : cases) {
        TearDown();
        SetUp();
        bios.scan_registers[0x54] = c.registers;
        save_video_state();
        vga_adapter_detect();
        display_drivers[driver_vga].mode_count = 7;
        display_drivers[driver_bios].mode_count = bios_mode_scan();
        std::vector<mode_entry> expected;
        if (c.listed) expected.push_back({0x154, 132, 43, 0});
        expected.push_back({0x155, 132, 25, 0});
        EXPECT_EQ(listed(driver_bios), expected) << c.name;
    }
}

TEST_F(video_test, bios_scan_only_on_ega_or_vga) {
    bios.adapter = fake_video_bios::cga;
    vga_adapter_detect();
    bios.calls.clear();
    EXPECT_EQ(bios_mode_scan(), 0);
    EXPECT_TRUE(bios.calls.empty());
}

// ---- menu ----

TEST_F(video_test, menu_lists_modes_and_takes_a_typed_id) {
    type("\rf00\r");
    EXPECT_EQ(select(video_request_ask), 0x0f00);
    const std::string expected =
        "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
        "Mode: Resolution:  Type: \r\n"
        "0 F00   80x25      VGA   \r\n"
        "1 F01   80x50      VGA   \r\n"
        "2 F02   80x43      VGA   \r\n"
        "3 F03   80x28      VGA   \r\n"
        "4 F05   80x30      VGA   \r\n"
        "5 F06   80x34      VGA   \r\n"
        "6 F07   80x60      VGA   \r\n"
        "Enter a video mode or \"scan\" to scan for additional modes: f00\r\n";
    EXPECT_EQ(bios.teletype(), expected);
}

TEST_F(video_test, menu_prompt_keys) {
    struct {
        std::string keys;
        u16 written_back;
        long bells;
    } cases[] = {
        {" ", video_mode_keep, 0},
        {std::string("x\0", 2), video_mode_keep, 1},   // a key without a code ends the wait
        {"qq\r1\r", 0x0001, 2},   // the request as typed is written back
    };
    for (const auto& c : cases) {
        SetUp();
        type(c.keys);
        EXPECT_EQ(select(video_request_ask), c.written_back) << c.keys;
        const std::string& out = bios.teletype();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), c.bells) << c.keys;
        // The prompt is printed once, whatever was rung.
        EXPECT_EQ(out.find("Press <ENTER>"), out.rfind("Press <ENTER>"));
    }
}

TEST_F(video_test, menu_times_out_after_thirty_clock_changes) {
    bios.reads_per_second = 4;
    EXPECT_EQ(select(video_request_ask), video_mode_keep);
    // One read for the start value, then 30 changes, one every 4 reads.
    EXPECT_EQ(bios.clock_reads, 1u + 4 * 30);
    EXPECT_FALSE(bios.called(0x10, 0x0003));
}

TEST_F(video_test, menu_wait_ends_on_a_clock_that_cannot_be_read) {
    // Every read fails and the value never moves.
    bios.reads_per_second = 0;
    bios.clock_failure_period = 1;
    EXPECT_EQ(read_key_with_timeout(), 0);
    EXPECT_EQ(bios.clock_reads, 1 + clock_failure_limit);

    // A read that fails now and then (an update in progress) does not end
    // the wait: the count starts again after each good read.
    SetUp();
    bios.reads_per_second = 0;
    bios.clock_failure_period = 2;
    bios.keys_from_read = 3 * clock_failure_limit;   // 1.5 x the limit of failed reads before
    type("k");
    EXPECT_EQ(read_key_with_timeout(), 'k');
}

// A failed read whose seconds differ from the last good value is not a
// change: with a clock that stands still and every other read failing, the
// wait goes on until a key comes, however many reads that takes.
TEST_F(video_test, menu_wait_skips_failed_clock_reads) {
    struct clock_case {
        u32 failure_period;
        u32 reads_per_second;
        u32 first_key_read;   // 0: no key; the wait times out
        u32 reads;            // clock reads until the wait ends
    };
    const clock_case cases[] = {
        {2, 0, 400, 401},            // every other read fails, the clock stands still
        {1, 0, 0, 1 + clock_failure_limit},   // every read fails: the failure limit ends it
        {3, 4, 0, 1 + 4 * 30},      // a running clock still gives 30 changes
    };
    for (const clock_case& c : cases) {
        SetUp();
        bios.clock_failure_period = c.failure_period;
        bios.reads_per_second = c.reads_per_second;
        bios.failed_read_seconds = 0x55;
        if (c.first_key_read) {
            bios.keys_from_read = c.first_key_read;
            type("k");
        }
        EXPECT_EQ(read_key_with_timeout(), c.first_key_read ? 'k' : 0) << c.failure_period;
        EXPECT_EQ(bios.clock_reads, c.reads) << c.failure_period;
    }
}

TEST_F(video_test, menu_line_editing) {
    // Backspace on an empty line and keys other than digits and letters are
    // ignored; backspace drops the last character and rubs it out.
    type("\r\b-f01\b0\r");
    EXPECT_EQ(select(video_request_ask), 0x0f00);
    EXPECT_NE(bios.teletype().find("modes: f01\b \b0\r\n"), std::string::npos);
    EXPECT_EQ(screen().text_lines, 25);

    // A fifth character is ignored: f0011 reads as f001, which no driver
    // knows; the prompt comes back.
    SetUp();
    type("\rf0011\r");
    type(" ");
    EXPECT_EQ(select(video_request_ask), video_mode_keep);
    EXPECT_NE(bios.teletype().find("modes: f001\r\nUndefined video mode number: f001\r\nPress"),
              std::string::npos);

    // An empty line keeps the mode.
    SetUp();
    type("\r\r");
    EXPECT_EQ(select(video_request_ask), video_mode_keep);
    EXPECT_FALSE(bios.called(0x10, 0x0003));
}

TEST_F(video_test, menu_scan_adds_bios_modes) {
    // scan, SCAN and scb7 all read as 0x1ccb7.
    type("\rscan\rSCAN\rscb7\r0\r");
    EXPECT_EQ(select(video_request_ask), 0);
    EXPECT_EQ(display_drivers[driver_bios].mode_count, 2);
    EXPECT_NE(bios.teletype().find("7 154  132x43      BIOS  "), std::string::npos);
    // Probed once: a later "scan" lists again without setting modes.
    u32 sets = 0;
    for (const auto& c : bios.calls_of(0x10))
        if (c.ax == 0x0014) sets++;
    EXPECT_EQ(sets, 1u);
    size_t lists = 0;
    for (size_t at = 0; (at = bios.teletype().find("Mode: Resolution:", at)) != std::string::npos; at++)
        lists++;
    EXPECT_EQ(lists, 4u);
}

TEST_F(video_test, menu_uses_three_columns_above_nineteen_modes) {
    for (u16 n = 0; n < 13; n++) {
        bios.vbe_modes[0x110 + n] = fake_video_bios::graphics_mode_info(640 + n, 480, 16);
        bios.vbe_list.push_back(0x110 + n);
    }
    type("\r\r");
    EXPECT_EQ(select(video_request_ask), video_mode_keep);
    EXPECT_NE(bios.teletype().find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: "
                                 "Resolution:  Type: \r\n"
                                 "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43"
                                 "      VGA   \r\n"),
              std::string::npos);
    EXPECT_NE(bios.teletype().find("j 31C  652x480x16  VESA  \r\n"), std::string::npos);

    // Nineteen: one column.
    SetUp();
    for (u16 n = 0; n < 12; n++) {
        bios.vbe_modes[0x110 + n] = fake_video_bios::graphics_mode_info(640 + n, 480, 16);
        bios.vbe_list.push_back(0x110 + n);
    }
    type("\r\r");
    select(video_request_ask);
    EXPECT_NE(bios.teletype().find("Mode: Resolution:  Type: \r\n0 F00"), std::string::npos);
}

TEST_F(video_test, menu_selectors_skip_hidden_entries_and_run_out) {
    // 0x100 of 40 VESA entries, one with no rows.
    for (u16 n = 0; n < 40; n++) {
        bios.vbe_modes[0x120 + n] = fake_video_bios::graphics_mode_info(100 + n, n == 0 ? 0 : 50, 8, 4);
        bios.vbe_list.push_back(0x120 + n);
    }
    type("\r7\r");
    EXPECT_EQ(select(video_request_ask), 7);
    // Selector 7 is the first shown VESA entry (VGA 0-6): 0x321, not the hidden 0x320.
    EXPECT_EQ(bios.vbe_mode, 0x4121);
    EXPECT_EQ(bios.teletype().find(" 320 "), std::string::npos);
    EXPECT_NE(bios.teletype().find("z 33D  129x50x8"), std::string::npos);
    EXPECT_NE(bios.teletype().find("  33E  130x50x8"), std::string::npos);
    EXPECT_NE(bios.teletype().find("  347  139x50x8"), std::string::npos);
}

TEST_F(video_test, typed_value_above_16_bits_is_cut) {
    // "gf00" = 16 * 0x1000 + 0xf00 = 0x10f00, cut to 0x0f00.
    type("\rgf00\r");
    EXPECT_EQ(select(video_request_ask), 0x0f00);
    EXPECT_EQ(screen().text_lines, 25);
}

// ---- heap and screen copy ----

TEST_F(video_test, screen_is_saved_and_restored_into_a_larger_mode) {
    for (u32 i = 0; i < 80 * 25; i++) bios.colour_text[i] = 0x1700 | ('A' + i / 80 % 26);
    bios.cursor_row = 24;
    bios.cursor_column = 79;
    EXPECT_EQ(select(vga_mode_8x8), vga_mode_8x8);
    EXPECT_EQ(bios.screen_row(0, 80), std::string(80, 'A'));
    EXPECT_EQ(bios.screen_row(24, 80), std::string(80, 'Y'));
    EXPECT_EQ(bios.screen_row(25, 80), std::string(80, ' '));
    EXPECT_EQ(bios.colour_text[25 * 80], 0x0720);
    EXPECT_EQ(bios.colour_text[49 * 80 + 79], 0x0720);
    EXPECT_EQ(bios.cursor_row, 24);
    EXPECT_EQ(bios.cursor_column, 79);
    EXPECT_EQ(screen().cursor_row, 24);
    EXPECT_EQ(static_cast<void*>(saved_screen.saved_cells), heap_start());
}

TEST_F(video_test, screen_restore_clamps_the_cursor) {
    bios.set_bios_mode(0);   // 40x25
    for (u32 i = 0; i < 40 * 25; i++) bios.colour_text[i] = 0x0700 | 'x';
    bios.cursor_row = 20;
    bios.cursor_column = 39;
    override_rows = 0;
    EXPECT_EQ(select(video_request_normal), video_request_normal);
    // 40 columns come back, the other 40 of each row are blank.
    EXPECT_EQ(bios.screen_row(3, 80), std::string(40, 'x') + std::string(40, ' '));
    EXPECT_EQ(bios.cursor_column, 39);

    // Into fewer columns: a wide saved screen is cut, the cursor clamped.
    SetUp();
    bios.bios_modes[0x55] = {132, 25, false};
    bios.set_bios_mode(0x55);
    bios.cursor_column = 120;
    bios.cursor_row = 24;
    for (u32 i = 0; i < 132 * 25; i++) bios.colour_text[i] = 0x0700 | (i % 132 < 80 ? 'l' : 'r');
    EXPECT_EQ(select(vga_mode_80x25), vga_mode_80x25);
    EXPECT_EQ(bios.screen_row(0, 80), std::string(80, 'l'));
    EXPECT_EQ(bios.cursor_column, 79);
    EXPECT_EQ(bios.cursor_row, 24);

    // From 80x50 to 80x25: the copy holds the 25 rows that were recorded
    // (the adapter is not probed yet), the cursor row is clamped.
    SetUp();
    bios.load_font(8);
    for (u32 i = 0; i < 80 * 50; i++) bios.colour_text[i] = 0x0700 | ('a' + i / 80 % 26);
    bios.cursor_row = 40;
    bios.cursor_column = 5;
    EXPECT_EQ(select(vga_mode_80x25), vga_mode_80x25);
    EXPECT_EQ(saved_screen.saved_rows, 25);
    EXPECT_EQ(bios.screen_row(24, 80), std::string(80, 'y'));
    EXPECT_EQ(bios.cursor_row, 24);
    EXPECT_EQ(bios.cursor_column, 5);
    EXPECT_EQ(screen().cursor_row, 24);
}

TEST_F(video_test, no_heap_means_no_copy_and_no_vesa_list) {
    add_vbe_modes();
    use_heap(0);
    for (u32 i = 0; i < 80 * 25; i++) bios.colour_text[i] = 0x0700 | 'q';
    type("\r\r");
    EXPECT_EQ(select(video_request_ask), video_mode_keep);
    EXPECT_EQ(saved_screen.saved_cells, nullptr);
    EXPECT_EQ(display_drivers[driver_vesa].mode_count, 0);
    EXPECT_EQ(bios.teletype().find("VESA"), std::string::npos);

    // Too little for the copy: 2 x 80 x 25 + 512 is needed.
    SetUp();
    use_heap(2 * 80 * 25 + 511);
    select(vga_mode_80x25);
    EXPECT_EQ(saved_screen.saved_cells, nullptr);
    EXPECT_EQ(bios.screen_row(0, 80), std::string(80, ' '));
    SetUp();
    use_heap(2 * 80 * 25 + 512);
    for (u32 i = 0; i < 80 * 25; i++) bios.colour_text[i] = 0x0700 | 'q';
    select(vga_mode_80x25);
    EXPECT_NE(saved_screen.saved_cells, nullptr);
    EXPECT_EQ(bios.screen_row(0, 80), std::string(80, 'q'));
}

TEST_F(video_test, heap_limit_below_the_start_is_no_room) {
    setup_heap_limit = setup_heap_start() - 16;
    EXPECT_LT(setup_heap_free(), 0);
    add_vbe_modes();
    EXPECT_EQ(select(vga_mode_80x25), vga_mode_80x25);
    EXPECT_EQ(saved_screen.saved_cells, nullptr);
    EXPECT_EQ(display_drivers[driver_vesa].mode_count, 0);
}

// ---- text state ----

TEST_F(video_test, save_video_state_reads_bios_and_overrides) {
    bios.cursor_start = 0x20;
    bios.cursor_end = 0x07;
    bios.cursor_row = 3;
    bios.cursor_column = 9;
    bios.bda[0x84] = 42;
    adapter_class = 2;
    save_video_state();
    EXPECT_EQ(screen().cursor_row, 3);
    EXPECT_EQ(screen().cursor_column, 9);
    EXPECT_EQ(screen().text_flags & 1, 1);
    EXPECT_EQ(screen().text_lines, 43);
    EXPECT_EQ(screen().video_mode_number, 3);
    EXPECT_EQ(screen().font_height, 16);
    EXPECT_EQ(text_segment, 0xb800);
    // Adapter class 0 always gives 25 rows; overrides win.
    adapter_class = 0;
    bios.cursor_start = 6;
    save_video_state();
    EXPECT_EQ(screen().text_lines, 25);
    EXPECT_EQ(screen().text_flags & 1, 1);   // never cleared
    override_columns = 132;
    override_rows = 60;
    save_video_state();
    EXPECT_EQ(screen().text_columns, 132);
    EXPECT_EQ(screen().text_lines, 60);
    // A start line below the end line hides the cursor too.
    setup_params = {};
    override_columns = override_rows = 0;
    bios.cursor_start = 0x0e;
    bios.cursor_end = 0x0d;
    save_cursor_state();
    EXPECT_EQ(screen().text_flags & 1, 1);
}

}  // namespace
