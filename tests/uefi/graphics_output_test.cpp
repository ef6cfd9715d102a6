// The "video=efifb:" request, the choice of graphics output and mode, and
// screen_info as the UEFI path fills it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "device_doubles.h"
#include "uefi/graphics_output.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::firmware;
using fake_uefi::graphics_output;
using fake_uefi::mode_info;

// UEFI callers treat a handle as an opaque token, so invented numbers serve here. Tests that need
// a third output cast one more number of their own.
const efi_handle gop_handle_a = reinterpret_cast<efi_handle>(0x7100);
const efi_handle gop_handle_b = reinterpret_cast<efi_handle>(0x7200);
// Only the presence of the console-out GUID on a handle matters to these tests, so the address of
// this int stands as the interface and its value is not set or read.
int console_marker;  // any interface for the console-out GUID

// graphics_request is the image's global; each test starts from the state
// at load (no request).
class graphics_test : public testing::Test {
protected:
    // The parser writes into the global record and does not clear it first, so a request left by
    // one test would steer the choice in the next. Clearing on both sides also keeps the tests
    // here from leaking a request to others.
    void SetUp() override { graphics_request = {}; }
    void TearDown() override { graphics_request = {}; }

    // Runs the whole path on whatever the test installed in its fake firmware and on the request
    // parsed so far. The record starts zeroed, so a field still zero afterwards was either not
    // written or written as zero. The status is checked here, so a test that passes no argument
    // also asserts success.
    static screen_info configure(efi_status expected = efi_success) {
        screen_info screen{};
        EXPECT_EQ(configure_graphics_output(&screen), expected);
        return screen;
    }

    // screen_info for one output whose current mode is `info`.
    static screen_info describe(const efi_graphics_output_mode_information& info, u64 frame_buffer = 0xc0000000) {
        // The firmware double lives only for this call, so a test using this helper must not build
        // its own and can look at nothing but the returned record.
        firmware fw;
        // The arguments are the mode list, the number of the current mode and the frame buffer
        // address. With one mode, the current number has to be 0.
        graphics_output gop({info}, 0, frame_buffer);
        fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
        return configure();
    }
};

// ---- The request text ----

struct request_case {
    // The text as it stands after "efifb:", with items separated by commas.
    const char* text;
    // Fields in order: kind, mode number or width, height, pixel format, depth. The kinds are 0
    // for none, 1 for a mode number, 2 for a resolution, 3 for auto and 4 for list. Pixel format
    // -1 means that any format will do.
    graphics_request_record expected;
};

class video_request : public graphics_test, public testing::WithParamInterface<request_case> {};

// The fixture has cleared the record, so a field that no accepted item wrote must read 0. The
// checks go field by field, with the text appended, so that a failure names both the request and
// the field.
TEST_P(video_request, is_read_as_the_last_recognised_item) {
    const request_case& c = GetParam();
    parse_video_request(c.text);
    EXPECT_EQ(graphics_request.request_kind, c.expected.request_kind) << c.text;
    EXPECT_EQ(graphics_request.request_mode_or_width, c.expected.request_mode_or_width) << c.text;
    EXPECT_EQ(graphics_request.request_height, c.expected.request_height) << c.text;
    EXPECT_EQ(graphics_request.request_pixel_format, c.expected.request_pixel_format) << c.text;
    EXPECT_EQ(graphics_request.request_depth, c.expected.request_depth) << c.text;
}

// Numbers take C prefixes, so 0x10 is 16 and 010 is 8. Width wraps at 32 bits (4294967297 becomes
// 1) and depth at 8 (300 - 256 = 44). An item writes only its own fields: "1024x768,mode=3"
// replaces the kind and the width but leaves height 768 and format -1, and "auto" changes the kind
// alone. An item with trailing characters is dropped whole, and the scan goes on with the next.
INSTANTIATE_TEST_SUITE_P(
    items, video_request,
    testing::Values(
        request_case{"mode=0x10", {1, 16, 0, 0, 0}}, request_case{"mode=010", {1, 8, 0, 0, 0}},
        request_case{"mode=7", {1, 7, 0, 0, 0}}, request_case{"mode=", {1, 0, 0, 0, 0}},
        request_case{"mode=2x", {0, 0, 0, 0, 0}}, request_case{"1024x768", {2, 1024, 768, -1, 0}},
        request_case{"1024X768", {0, 0, 0, 0, 0}}, request_case{"1024x768-rgb", {2, 1024, 768, 0, 0}},
        request_case{"1024x768-bgr", {2, 1024, 768, 1, 0}}, request_case{"1024x768-24", {2, 1024, 768, -1, 24}},
        request_case{"1024x768-", {0, 0, 0, 0, 0}}, request_case{"1024x768-rgbx", {0, 0, 0, 0, 0}},
        request_case{"1024x768-x", {0, 0, 0, 0, 0}}, request_case{"1024x", {0, 0, 0, 0, 0}},
        request_case{"1024x768x", {0, 0, 0, 0, 0}}, request_case{"800x600-300", {2, 800, 600, -1, 44}},
        request_case{"auto", {3, 0, 0, 0, 0}}, request_case{"autox", {0, 0, 0, 0, 0}},
        request_case{"list", {4, 0, 0, 0, 0}}, request_case{"auto,list", {4, 0, 0, 0, 0}},
        request_case{"list,bogus", {4, 0, 0, 0, 0}}, request_case{"list,", {4, 0, 0, 0, 0}},
        request_case{"1024x768,mode=3", {1, 3, 768, -1, 0}}, request_case{"", {0, 0, 0, 0, 0}},
        request_case{",,auto", {3, 0, 0, 0, 0}}, request_case{"bogus,1024x768-24,auto", {3, 1024, 768, -1, 24}},
        request_case{"mode=1,800x600-bgr", {2, 800, 600, 1, 0}}, request_case{"mode=5,auto,x", {3, 5, 0, 0, 0}},
        request_case{"4294967297x2", {2, 1, 2, -1, 0}}));

// Each item of the second text begins like a valid one and fails late: a stray x after the 9, an x
// after rgb, a missing height. An item must therefore be read to its end before anything is
// stored, or 640 would replace 1280 here. The second call also shows that parsing does not reset
// the record.
TEST_F(graphics_test, a_rejected_item_changes_nothing_of_an_earlier_one) {
    parse_video_request("1280x1024-bgr");
    parse_video_request("mode=9x,640x480-rgbx,2x");
    EXPECT_EQ(graphics_request.request_kind, 2u);
    EXPECT_EQ(graphics_request.request_mode_or_width, 1280u);
    EXPECT_EQ(graphics_request.request_height, 1024u);
    EXPECT_EQ(graphics_request.request_pixel_format, 1);
}

TEST_F(graphics_test, the_option_parser_hands_over_the_text_after_efifb) {
    firmware fw;
    ASSERT_EQ(read_command_options("video=efifb:1024x768-rgb,bogus quiet=0"), 0u);
    // The log limit is a global that outlives this test, and later tests compare console text, so
    // it is put to a fixed value after the options have been read.
    uefi_log_level_limit = 7;
    EXPECT_EQ(graphics_request.request_kind, 2u);
    EXPECT_EQ(graphics_request.request_mode_or_width, 1024u);
    EXPECT_EQ(graphics_request.request_pixel_format, 0);
    // The items of the last option are taken in order: "list" sets kind 4, then "mode=0x3" sets
    // kind 1 and number 3. The width of 1024 from the earlier call is overwritten because both
    // share one field.
    ASSERT_EQ(read_command_options("video=vesafb:auto video=efifb video=efifb:list,mode=0x3"), 0u);
    EXPECT_EQ(graphics_request.request_kind, 1u);
    EXPECT_EQ(graphics_request.request_mode_or_width, 3u);
    // Reading the options may take pool memory for the text, but none of it may still be held on
    // return.
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// The prefix must be matched to its end: "mod" runs out before "mode=" does and fails, while an
// empty prefix matches any text. Case counts, so "Mode=3" is no mode item.
TEST(has_prefix, compares_over_the_prefix_only) {
    EXPECT_TRUE(has_prefix("mode=3", "mode="));
    EXPECT_TRUE(has_prefix("rgb", "rgb"));
    EXPECT_TRUE(has_prefix("anything", ""));
    EXPECT_FALSE(has_prefix("mod", "mode="));
    EXPECT_FALSE(has_prefix("Mode=3", "mode="));
}

// ---- Masks and depths ----

TEST(mask_to_field, gives_lowest_bit_and_span) {
    struct {
        u32 mask;
        u8 shift, width;
    } const cases[] = {{0, 0, 0},           {0x00ff0000, 16, 8}, {0x0000f00f, 0, 16}, {0xf800, 11, 5},
                       {0x07e0, 5, 6},      {0x001f, 0, 5},      {0x80000000, 31, 1}, {0xffffffff, 0, 32},
                       {0x80000001, 0, 32}};
    for (const auto& c : cases) {
        // Both outputs start at a value that no case expects, so a path that returns without
        // writing them, most likely the one for mask 0, fails the test.
        u8 shift = 0xee, width = 0xee;
        mask_to_field(c.mask, &shift, &width);
        EXPECT_EQ(shift, c.shift) << std::hex << c.mask;
        EXPECT_EQ(width, c.width) << std::hex << c.mask;
    }
}

// The arguments are the pixel format and the red, green, blue and reserved masks. Only format 2
// looks at the masks: 0xf800, 0x07e0 and 0x001f together reach up to bit 15, giving 16, and a
// reserved mask of 0xff000000 lifts 24 to 32. Format 2 with no masks has depth 0, a value that
// callers must expect.
TEST(mode_pixel_depth, is_32_except_for_bit_masks) {
    EXPECT_EQ(mode_pixel_depth(0, 0, 0, 0, 0), 32);
    EXPECT_EQ(mode_pixel_depth(1, 0xff, 0, 0, 0), 32);
    EXPECT_EQ(mode_pixel_depth(3, 0, 0, 0, 0), 32);
    EXPECT_EQ(mode_pixel_depth(-1, 0, 0, 0, 0), 32);
    EXPECT_EQ(mode_pixel_depth(2, 0xf800, 0x07e0, 0x001f, 0), 16);
    EXPECT_EQ(mode_pixel_depth(2, 0xff0000, 0xff00, 0xff, 0), 24);
    EXPECT_EQ(mode_pixel_depth(2, 0xff0000, 0xff00, 0xff, 0xff000000), 32);
    EXPECT_EQ(mode_pixel_depth(2, 0, 0, 0, 0), 0);
}

// ---- The choice of protocol ----

TEST_F(graphics_test, no_graphics_handles_leave_screen_info_zero) {
    firmware fw;
    const screen_info screen = configure(efi_not_found);
    const screen_info zero{};
    // The comparison covers the whole record, so a stray write to any field shows, not just one to
    // the display kind.
    EXPECT_EQ(std::memcmp(&screen, &zero, sizeof screen), 0);
    EXPECT_TRUE(fw.pool_in_use().empty());
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(graphics_test, a_failing_handle_search_returns_its_status) {
    firmware fw;
    graphics_output gop({mode_info(800, 600)});
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    // The first handle search fails although a usable output is installed. The status must come
    // back as it is, not be turned into "not found".
    fw.fail_call("locate_handle_buffer", 1, efi_out_of_resources);
    const screen_info screen = configure(efi_out_of_resources);
    EXPECT_EQ(screen.display_kind, 0);
}

TEST_F(graphics_test, outputs_without_a_usable_current_mode_are_passed_over) {
    firmware fw;
    graphics_output blt_only({mode_info(800, 600, pixel_blt_only)});
    graphics_output odd_format({mode_info(800, 600, 7)});
    // Formats that read as negative numbers are no more defined than 7.
    graphics_output all_ones({mode_info(800, 600, 0xffffffff)});
    graphics_output top_bit({mode_info(800, 600, 0x80000000)});
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &blt_only);
    fw.install_protocol(gop_handle_b, graphics_output_protocol_guid, &odd_format);
    fw.install_protocol(gop_handle_b, console_out_device_guid, &console_marker);
    fw.install_protocol(reinterpret_cast<efi_handle>(0x7100), graphics_output_protocol_guid, &all_ones);
    fw.install_protocol(reinterpret_cast<efi_handle>(0x7200), graphics_output_protocol_guid, &top_bit);
    const screen_info screen = configure(efi_not_found);
    EXPECT_EQ(screen.display_kind, 0);
    EXPECT_TRUE(fw.pool_in_use().empty()) << "the handle buffer is given back";
}

// Three ways in which the current mode cannot be read: no information record, a record too short,
// and no mode structure at all. Each pointer and the size must be checked before use, and none of
// these outputs may end the search with anything but "not found".
TEST_F(graphics_test, an_output_without_mode_record_or_with_a_short_one_is_passed_over) {
    firmware fw;
    graphics_output no_info({mode_info(640, 480)});
    no_info.mode.info = nullptr;
    graphics_output short_info({mode_info(800, 600)});
    // Sixteen bytes reach only to the end of the pixel format. The masks and the pixels per scan
    // line lie beyond, and the stride is computed from those.
    short_info.mode.size_of_info = 16;
    graphics_output no_mode({mode_info(1024, 768)});
    no_mode.protocol.mode = nullptr;
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &no_info);
    fw.install_protocol(gop_handle_b, graphics_output_protocol_guid, &short_info);
    fw.install_protocol(reinterpret_cast<efi_handle>(0x7300), graphics_output_protocol_guid, &no_mode);
    configure(efi_not_found);
}

// The marked handle is installed second, so a search that stops at the first usable output would
// give 640 here.
TEST_F(graphics_test, the_console_out_device_is_preferred) {
    firmware fw;
    graphics_output first({mode_info(640, 480)});
    graphics_output second({mode_info(1280, 800)});
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &first);
    fw.install_protocol(gop_handle_b, graphics_output_protocol_guid, &second);
    fw.install_protocol(gop_handle_b, console_out_device_guid, &console_marker);
    EXPECT_EQ(configure().fb_width, 1280);
}

TEST_F(graphics_test, without_a_console_out_device_the_first_usable_output_is_taken) {
    firmware fw;
    graphics_output unusable({mode_info(320, 200, pixel_blt_only)});
    graphics_output first({mode_info(640, 480)});
    graphics_output second({mode_info(1280, 800)});
    fw.install_protocol(reinterpret_cast<efi_handle>(0x7000), graphics_output_protocol_guid, &unusable);
    // The console-out mark sits on an output that is Blt-only. The mark must not win over
    // usability, nor stop the search: the result is the first usable output, 640 wide, and not the
    // later one of 1280.
    fw.install_protocol(reinterpret_cast<efi_handle>(0x7000), console_out_device_guid, &console_marker);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &first);
    fw.install_protocol(gop_handle_b, graphics_output_protocol_guid, &second);
    EXPECT_EQ(configure().fb_width, 640);
}

TEST_F(graphics_test, a_handle_whose_protocol_cannot_be_had_is_skipped) {
    firmware fw;
    graphics_output first({mode_info(640, 480)});
    graphics_output second({mode_info(1280, 800)});
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &first);
    fw.install_protocol(gop_handle_b, graphics_output_protocol_guid, &second);
    // Only the first lookup fails, which is the one for the 640-wide output. The search must go on
    // to the next handle and not return the error.
    fw.fail_call("handle_protocol", 1, efi_unsupported);
    EXPECT_EQ(configure().fb_width, 1280);
}

// ---- screen_info ----

// Width and shift of red, green, blue and pad, in screen_info's order.
using colours = std::array<u8, 8>;
// Gathers the eight colour bytes in one array, so that a single comparison covers them and a
// failure prints them all. Each pair is width, then shift.
colours colour_fields(const screen_info& s) {
    return {s.red_width, s.red_shift, s.green_width, s.green_shift, s.blue_width, s.blue_shift, s.pad_width, s.pad_shift};
}

// With no request, the current mode is read through the protocol's own mode pointer, so no query
// and no mode change may reach the firmware. The stride is 1280 pixels * 32 bits / 8 = 5120 bytes,
// and the size is 5120 * 800 = 4096000.
TEST_F(graphics_test, current_mode_without_a_request_is_described_unchanged) {
    firmware fw;
    graphics_output gop({mode_info(640, 480, 0), mode_info(1280, 800, 1, 1280)}, 1, 0xc0000000);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    const screen_info s = configure();
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_TRUE(gop.queries.empty());
    EXPECT_EQ(s.display_kind, 0x70);
    EXPECT_EQ(s.fb_width, 1280);
    EXPECT_EQ(s.fb_height, 800);
    EXPECT_EQ(s.fb_bpp, 32);
    EXPECT_EQ(s.fb_base, 0xc0000000u);
    EXPECT_EQ(s.fb_base_high, 0u);
    EXPECT_EQ(s.fb_stride, 5120);
    EXPECT_EQ(s.fb_bytes, 5120u * 800);
    EXPECT_EQ(s.fb_page_count, 1);
    EXPECT_EQ(s.display_flags, 1u);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// Format 1 has blue in the lowest byte, so red is shifted by 16 and blue by 0. The stride is 1920
// * 4 = 7680 and the size 7680 * 1080 = 8294400.
TEST_F(graphics_test, pixel_format_1_at_1920x1080) {
    const screen_info s = describe(mode_info(1920, 1080, 1, 1920));
    EXPECT_EQ(s.fb_stride, 7680);
    EXPECT_EQ(s.fb_bytes, 8294400u);
    EXPECT_EQ(s.fb_bpp, 32);
    EXPECT_EQ(colour_fields(s), (colours{8, 16, 8, 8, 8, 0, 8, 24}));
}

TEST_F(graphics_test, pixel_format_0_puts_red_low) {
    // A scan line holds 832 pixels of which 800 are visible. Stride and size must follow the 832:
    // 3328 bytes a line and 1996800 in all. Using the width would skew each line.
    const screen_info s = describe(mode_info(800, 600, 0, 832));
    EXPECT_EQ(colour_fields(s), (colours{8, 0, 8, 8, 8, 16, 8, 24}));
    EXPECT_EQ(s.fb_stride, 832 * 4);
    EXPECT_EQ(s.fb_bytes, 832u * 4 * 600);
}

TEST_F(graphics_test, bit_mask_colours_come_from_the_masks) {
    // Red 0xf800 gives width 5 at shift 11, green 0x07e0 width 6 at shift 5, and blue 0x001f width
    // 5 at shift 0. The empty pad mask gives 0 and 0. At 16 bits a pixel, a scan line of 1040
    // pixels takes 2080 bytes.
    const screen_info s = describe(mode_info(1024, 768, pixel_bit_mask, 1040, {0xf800, 0x07e0, 0x001f, 0}));
    EXPECT_EQ(colour_fields(s), (colours{5, 11, 6, 5, 5, 0, 0, 0}));
    EXPECT_EQ(s.fb_bpp, 16);
    EXPECT_EQ(s.fb_stride, 2 * 1040);
    EXPECT_EQ(s.fb_bytes, 2u * 1040 * 768);
}

TEST_F(graphics_test, a_24_bit_mask_mode_truncates_the_stride) {
    const screen_info s = describe(mode_info(1023, 768, pixel_bit_mask, 1023, {0xff0000, 0xff00, 0xff, 0}));
    EXPECT_EQ(s.fb_bpp, 24);
    // Three bytes a pixel, with no rounding up to a 32-bit pixel: 24 * 1023 / 8 = 3069.
    EXPECT_EQ(s.fb_stride, 24 * 1023 / 8);
}

TEST_F(graphics_test, a_frame_buffer_at_4_gib_keeps_its_high_half) {
    // The address is 2^32, so its low half is 0 and only the high half tells it from no address.
    // Display flags go from 1 to 3: bit 1 is added when the high half is in use.
    const screen_info s = describe(mode_info(800, 600), 0x100000000ull);
    EXPECT_EQ(s.fb_base, 0u);
    EXPECT_EQ(s.fb_base_high, 1u);
    EXPECT_EQ(s.display_flags, 3u);
}

TEST_F(graphics_test, only_the_named_fields_are_written) {
    const screen_info s = describe(mode_info(800, 600), 0x123456789ull);
    u8 bytes[64];
    std::memcpy(bytes, &s, 64);
    // Each pair is a byte offset and a length: {0x24, 10} covers 0x24 to 0x2d. When a field is
    // added to what the UEFI path fills, its bytes must be added here, or the loop reports them.
    const u32 written[][2] = {{0x0f, 1}, {0x12, 14}, {0x24, 10}, {0x32, 2}, {0x36, 8}};
    for (u32 i = 0; i < 64; ++i) {
        bool named = false;
        for (const auto& w : written) named |= i >= w[0] && i < w[0] + w[1];
        if (!named) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
        }
    }
    EXPECT_EQ(s.fb_base, 0x23456789u);
    EXPECT_EQ(s.fb_base_high, 1u);
}

TEST_F(graphics_test, a_mode_change_that_leaves_no_mode_record_describes_nothing) {
    firmware fw;
    graphics_output gop({mode_info(640, 480), mode_info(800, 600)});
    // The replacement reports success but takes the information record away. The mode pointer must
    // therefore be read and checked again after a switch, since what was seen before no longer
    // holds. The lambda captures nothing and so can stand in for the firmware's function pointer.
    gop.protocol.set_mode = [](efi_graphics_output_protocol* self, u32) efiapi {
        self->mode->info = nullptr;
        return efi_success;
    };
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("mode=1");
    // The call still returns success; only the record tells that nothing was described.
    const screen_info s = configure();
    const screen_info zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// ---- Mode number ----

std::vector<efi_graphics_output_mode_information> four_modes() {
    return {mode_info(640, 480), mode_info(800, 600), mode_info(1024, 768, pixel_blt_only), mode_info(1280, 800)};
}

TEST_F(graphics_test, a_mode_number_switches_to_that_mode) {
    firmware fw;
    // Starting from mode 3, the width of 800 can only come from the switch. The mode is read again
    // after it, and not from the state before.
    graphics_output gop(four_modes(), 3);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("mode=1");
    const screen_info s = configure();
    EXPECT_EQ(gop.set_modes, std::vector<u32>{1});
    EXPECT_EQ(s.fb_width, 800);
    EXPECT_EQ(s.fb_height, 600);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.pool_in_use().empty()) << "the query's record is given back";
}

// A request for the mode already in use ends before the query. Setting it again would gain nothing
// and, under UEFI, would clear the screen.
TEST_F(graphics_test, the_current_mode_number_is_neither_queried_nor_set) {
    firmware fw;
    graphics_output gop(four_modes(), 1);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("mode=1");
    configure();
    EXPECT_TRUE(gop.queries.empty());
    EXPECT_TRUE(gop.set_modes.empty());
}

struct mode_number_failure {
    const char* name;
    const char* request;
    // A plain function pointer, so the lambdas in the table cannot capture; they change only the
    // output passed to them.
    void (*arrange)(graphics_output&);
    // The text without the "EFI stub: ERROR: " prefix and the line ending, which the test adds.
    const char* message;
};

class mode_number_refused : public graphics_test, public testing::WithParamInterface<mode_number_failure> {};

TEST_P(mode_number_refused, keeps_the_current_mode_and_frees_only_a_given_record) {
    const mode_number_failure& c = GetParam();
    firmware fw;
    graphics_output gop(four_modes(), 0);
    c.arrange(gop);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request(c.request);
    // Taken after parsing and before the configuration, so that the final comparison pairs each
    // FreePool call with an allocation made by the configuration itself.
    const int allocations_before = fw.call_count("allocate_pool");
    const screen_info s = configure();
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(s.fb_width, 640);
    EXPECT_EQ(fw.console_text(), std::string("EFI stub: ERROR: ") + c.message + "\r\n");
    EXPECT_TRUE(fw.pool_in_use().empty());
    // Every FreePool matches a buffer the firmware handed out (the fake
    // fails the test on any other).
    EXPECT_EQ(fw.call_count("free_pool"), fw.call_count("allocate_pool") - allocations_before);
}

// Four modes exist, so 4 is the first number out of range. A query can fail with or without
// handing out a record, and a successful one can hand out a record too short to use. Those three
// share a message but differ in what must be freed. Mode 2 answers its query properly and is
// refused for its pixel format.
INSTANTIATE_TEST_SUITE_P(
    failures, mode_number_refused,
    testing::Values(
        mode_number_failure{"out_of_range", "mode=4", [](graphics_output&) {}, "Requested mode is invalid"},
        mode_number_failure{"far_out_of_range", "mode=0xffffffff", [](graphics_output&) {},
                            "Requested mode is invalid"},
        mode_number_failure{"query_fails_without_record", "mode=1",
                            [](graphics_output& g) { g.failing_queries.insert(1); },
                            "Couldn't get mode information"},
        mode_number_failure{"query_fails_with_a_record", "mode=1",
                            [](graphics_output& g) { g.failing_with_record.insert(1); },
                            "Couldn't get mode information"},
        mode_number_failure{"record_shorter_than_the_mode_information", "mode=1",
                            [](graphics_output& g) { g.short_records.insert(1); }, "Couldn't get mode information"},
        mode_number_failure{"unusable_mode", "mode=2", [](graphics_output&) {}, "Invalid PixelFormat"}),
    [](const testing::TestParamInfo<mode_number_failure>& info) { return std::string(info.param.name); });

// States the count outright: a call to free a record that was not given would make it two.
TEST_F(graphics_test, a_failing_query_without_record_makes_no_free_pool_call) {
    firmware fw;
    graphics_output gop(four_modes(), 0);
    gop.failing_queries.insert(1);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("mode=1");
    configure();
    // One FreePool only: the handle buffer.
    EXPECT_EQ(fw.call_count("free_pool"), 1);
}

// The double notes the attempt before refusing it, so 3 appears in the list although mode 0 stays
// current. A failed switch is reported but is no reason to give up the display.
TEST_F(graphics_test, a_failed_set_mode_describes_the_mode_still_current) {
    firmware fw;
    graphics_output gop(four_modes(), 0);
    gop.fail_set_mode = true;
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("mode=3");
    const screen_info s = configure();
    EXPECT_EQ(gop.set_modes, std::vector<u32>{3});
    EXPECT_EQ(s.fb_width, 640);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
}

// ---- Resolution ----

std::vector<efi_graphics_output_mode_information> resolution_modes() {
    return {
        mode_info(640, 480, 1),
        mode_info(1024, 768, pixel_blt_only),
        mode_info(1024, 768, pixel_bit_mask, 1024, {0xff0000, 0xff00, 0xff, 0}),
        mode_info(1024, 768, 1),
        mode_info(1024, 768, 0),
        mode_info(800, 600, 0),
    };
}

struct resolution_case {
    const char* request;
    u32 current;
    // The calls expected, in order. Empty means that the current mode stays.
    std::vector<u32> set_modes;
};

class resolution_request : public graphics_test, public testing::WithParamInterface<resolution_case> {};

// The console must stay empty in each case, so a resolution that no mode offers is passed over
// silently, unlike a bad mode number.
TEST_P(resolution_request, picks_the_first_matching_mode) {
    const resolution_case& c = GetParam();
    firmware fw;
    graphics_output gop(resolution_modes(), c.current);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request(c.request);
    configure();
    EXPECT_EQ(gop.set_modes, c.set_modes) << c.request;
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// From mode 0, "1024x768" skips the Blt-only mode 1 and takes 2, while "-32" goes on to 3. From
// mode 4, the same plain request changes nothing, because the current mode is tested before the
// walk and already fits. With "-bgr" it does not fit, so 3 is set. "640x480-rgb" finds only a mode
// of the other pixel order and sets nothing.
INSTANTIATE_TEST_SUITE_P(
    requests, resolution_request,
    testing::Values(resolution_case{"1024x768", 0, {2}}, resolution_case{"1024x768-rgb", 0, {4}},
                    resolution_case{"1024x768-bgr", 0, {3}}, resolution_case{"1024x768-24", 0, {2}},
                    resolution_case{"1024x768-32", 0, {3}}, resolution_case{"1024x768-16", 0, {}},
                    resolution_case{"1024x768", 4, {}}, resolution_case{"1024x768-rgb", 4, {}},
                    resolution_case{"1024x768-bgr", 4, {3}}, resolution_case{"1600x1200", 5, {}},
                    resolution_case{"640x480-rgb", 5, {}}));

// Mode 1 is Blt-only and modes 2, 3 and 4 are each spoiled in another way, so no 1024x768 mode is
// left. The query list shows that a failure does not end the walk, and the pool check that records
// from failed or short answers are freed too.
TEST_F(graphics_test, a_resolution_walk_skips_failed_queries_and_short_records) {
    firmware fw;
    graphics_output gop(resolution_modes(), 0);
    gop.failing_queries.insert(2);
    gop.short_records.insert(3);
    gop.failing_with_record.insert(4);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("1024x768");
    configure();
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(gop.queries, (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// ---- Largest mode ----

TEST_F(graphics_test, auto_takes_the_largest_then_deepest_mode) {
    firmware fw;
    graphics_output gop({mode_info(640, 480, 1), mode_info(800, 600, pixel_bit_mask, 800, {0xff0000, 0xff00, 0xff, 0}),
                         mode_info(800, 600, 1)},
                        0);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("auto");
    const screen_info s = configure();
    EXPECT_EQ(gop.set_modes, std::vector<u32>{2});
    EXPECT_EQ(s.fb_bpp, 32);
}

// 480 * 1000 equals 800 * 600, so modes 1, 2 and 4 tie in area and in depth. A later mode must be
// strictly better to replace the best so far, which leaves mode 1. The larger 1920x1080 mode is
// Blt-only and does not count.
TEST_F(graphics_test, auto_keeps_the_lower_of_two_equal_modes_and_ignores_unusable_ones) {
    firmware fw;
    graphics_output gop({mode_info(640, 480, 1), mode_info(800, 600, 0), mode_info(800, 600, 1),
                         mode_info(1920, 1080, pixel_blt_only), mode_info(480, 1000, 1)},
                        0);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    parse_video_request("auto");
    configure();
    EXPECT_EQ(gop.set_modes, std::vector<u32>{1});
}

TEST_F(graphics_test, auto_without_a_usable_queried_mode_keeps_the_current_one) {
    struct row {
        const char* what;
        std::set<u32> failing;
    };
    // Mode 0 is Blt-only: switching to it unseen would describe a frame
    // buffer that is not there.
    for (const row& r : {row{"no query answers", {0, 1, 2}}, row{"only the Blt-only mode answers", {1, 2}}}) {
        SCOPED_TRACE(r.what);
        firmware fw;
        graphics_output gop({mode_info(640, 480, pixel_blt_only), mode_info(1024, 768, 1), mode_info(800, 600, 1)}, 2);
        // With all three failing, or only mode 0 answering, the tracker records nothing. Its
        // initial mode number must then not be taken for a choice of mode 0, so the fallback has
        // to be the current mode, 2.
        gop.failing_queries = r.failing;
        fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
        parse_video_request("auto");
        const screen_info s = configure();
        EXPECT_TRUE(gop.set_modes.empty());
        EXPECT_EQ(s.fb_width, 800);
    }
}

// The callback returns false each time, because a true would end the walk before the later modes
// are seen. The tracker reaches it as an integer, the walk's context. The area of 65536 * 65536
// wraps to 0, so the huge mode is recorded for its depth alone and then loses to a 2x2 mode of
// area 4.
TEST(track_largest_mode, area_wraps_in_32_bits) {
    best_mode_tracker best{};
    const auto huge = mode_info(65536, 65536, 1);  // area 2^32: 0
    const auto small = mode_info(2, 2, 1);
    EXPECT_FALSE(track_largest_mode(&huge, 0, reinterpret_cast<uptr>(&best)));
    EXPECT_EQ(best.best_area, 0u);
    EXPECT_EQ(best.best_depth, 32);  // same area 0, deeper than the zero tracker
    EXPECT_FALSE(track_largest_mode(&small, 1, reinterpret_cast<uptr>(&best)));
    EXPECT_EQ(best.best_mode, 1u);
    EXPECT_EQ(best.best_area, 4u);
}

// ---- The mode list ----

class mode_list : public graphics_test {
protected:
    // A member and not a local, so that the hooks are in place before each test body runs. Tests
    // derived from this fixture must not create another.
    firmware fw;
    std::vector<efi_event> waited;
    efi_event timer = reinterpret_cast<efi_event>(0x4444);
    u64 timer_time = 0;
    // Starts at a value that is no UEFI timer type, so a timer that was not set cannot pass for a
    // relative one.
    u32 timer_type = 99;
    // The event that the wait reports as signalled: 0 for the key, 1 for the timer. The default
    // therefore needs a key in the queue, or the read finds none.
    u32 index = 0;

    void SetUp() override {
        // The base fixture clears the request; this override would otherwise hide that step.
        graphics_test::SetUp();
        // The event must be a bare timer, with no notify function, no context and priority level
        // 0, since it is only waited on.
        fw.on_create_event = [this](u32 type, u32 tpl, void* fn, void* ctx, efi_event* event) {
            EXPECT_EQ(type, efi_event_timer);
            EXPECT_EQ(tpl, 0u);
            EXPECT_EQ(fn, nullptr);
            EXPECT_EQ(ctx, nullptr);
            *event = timer;
            return efi_success;
        };
        fw.on_set_timer = [this](efi_event e, u32 type, u64 time) {
            EXPECT_EQ(e, timer);
            timer_type = type;
            timer_time = time;
            return efi_success;
        };
        // Copies the event array, which belongs to the caller and may be gone by the time the test
        // looks at it.
        fw.on_wait_for_event = [this](u32 n, efi_event* events, u32* out) {
            waited.assign(events, events + n);
            *out = index;
            return efi_success;
        };
        fw.on_close_event = [this](efi_event e) {
            EXPECT_EQ(e, timer);
            return efi_success;
        };
    }
};

// Covers each ending that the list can print. Modes 4 and 7 have undefined formats, the latter
// with the top bit set so that it reads as negative. Mode 5 is a bit-mask mode given no masks
// here.
std::vector<efi_graphics_output_mode_information> listed_modes() {
    return {
        mode_info(640, 480, 0),
        mode_info(800, 600, 1),
        mode_info(1024, 768, pixel_bit_mask, 1024, {0xff0000, 0xff00, 0xff, 0}),
        mode_info(1280, 800, pixel_blt_only),
        mode_info(320, 200, 9),
        mode_info(1600, 1200, pixel_bit_mask),
        mode_info(1920, 1080, 0),
        mode_info(2560, 1600, 0x80000000),
    };
}

// The star marks the current mode and the dash one that cannot be used, each in its own column.
// Mode 5 ends in a bare dash because no depth is printed for it, and it still counts as usable.
constexpr const char* listed_lines =
    "Available graphics modes are 0-7\r\n"
    "  * = current mode\r\n  - = unusable mode\r\n"
    "Mode   0   : Resolution 640x480-rgb\r\n"
    "Mode   1 * : Resolution 800x600-bgr\r\n"
    "Mode   2   : Resolution 1024x768-24\r\n"
    "Mode   3  -: Resolution 1280x800-blt\r\n"
    "Mode   4  -: Resolution 320x200-xxx\r\n"
    "Mode   5   : Resolution 1600x1200-\r\n"
    "Mode   6   : Resolution 1920x1080-rgb\r\n"
    "Mode   7  -: Resolution 2560x1600-xxx\r\n"
    "\r\nPress any key to continue (or wait 10 seconds)\r\n";

// Ten seconds are 100000000 units of 100 ns. The key event has to come first in the array, since
// the index returned by the wait decides between reading a key and timing out. The key must also
// be read, or it would stay queued for whatever reads the console next.
TEST_F(mode_list, prints_every_mode_then_waits_for_a_key) {
    graphics_output gop(listed_modes(), 1);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    fw.keys.push_back({0, 'y'});
    parse_video_request("list");
    const screen_info s = configure();
    EXPECT_EQ(fw.console_text(), listed_lines);
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(s.fb_width, 800);
    EXPECT_EQ(timer_type, u32(efi_timer_relative));
    EXPECT_EQ(timer_time, 100000000u);
    ASSERT_EQ(waited.size(), 2u);
    EXPECT_EQ(waited[0], fw.con_in.wait_for_key);
    EXPECT_EQ(waited[1], timer);
    EXPECT_EQ(fw.call_count("read_key_stroke"), 1);
    EXPECT_TRUE(fw.keys.empty()) << "the key was taken";
    EXPECT_EQ(fw.call_count("close_event"), 1);
    EXPECT_EQ(fw.call_count("stall"), 0);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// The heading gives the range of mode numbers, 0-7, whatever the queries return. Only modes 1, 6
// and 7 answer, and they keep their own numbers.
TEST_F(mode_list, leaves_out_modes_whose_query_fails) {
    graphics_output gop(listed_modes(), 1);
    gop.failing_queries = {0, 2, 3, 4, 5};
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    index = 1;
    parse_video_request("list");
    configure();
    EXPECT_EQ(fw.console_text(),
              "Available graphics modes are 0-7\r\n"
              "  * = current mode\r\n  - = unusable mode\r\n"
              "Mode   1 * : Resolution 800x600-bgr\r\n"
              "Mode   6   : Resolution 1920x1080-rgb\r\n"
              "Mode   7  -: Resolution 2560x1600-xxx\r\n"
              "\r\nPress any key to continue (or wait 10 seconds)\r\n");
}

TEST_F(mode_list, is_printed_even_when_quiet) {
    graphics_output gop(listed_modes(), 1);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    index = 1;
    // The limit is global, so it is put back before the check. The list was asked for by name and
    // must not depend on the log level.
    const i32 saved = uefi_log_level_limit;
    uefi_log_level_limit = 4;
    parse_video_request("list");
    configure();
    uefi_log_level_limit = saved;
    EXPECT_EQ(fw.console_text(), listed_lines);
}

// Index 1 reports the timer. That is a normal end of the wait: no key read, no further pause, and
// the event is still closed.
TEST_F(mode_list, a_time_out_ends_the_wait_without_reading_a_key) {
    graphics_output gop(listed_modes(), 1);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    index = 1;
    parse_video_request("list");
    configure();
    EXPECT_EQ(fw.call_count("read_key_stroke"), 0);
    EXPECT_EQ(fw.call_count("stall"), 0);
    EXPECT_EQ(fw.call_count("close_event"), 1);
}

struct key_wait_failure {
    const char* name;
    const char* failing_call;
    efi_status status;
    // Zero where no event came into being, one where it did. An event that was created must be
    // closed on each later failure.
    int close_events;
};

class failed_key_wait : public mode_list, public testing::WithParamInterface<key_wait_failure> {};

// Without a working wait the list could scroll away at once, so a plain stall of 10000000
// microseconds takes its place, exactly once.
TEST_P(failed_key_wait, pauses_ten_seconds_more) {
    const key_wait_failure& c = GetParam();
    graphics_output gop(listed_modes(), 1);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    fw.fail_call(c.failing_call, 1, c.status);
    std::vector<u32> stalls;
    fw.on_stall = [&](u32 us) {
        stalls.push_back(us);
        return efi_success;
    };
    parse_video_request("list");
    configure();
    EXPECT_EQ(stalls, std::vector<u32>{10000000});
    EXPECT_EQ(fw.call_count("close_event"), c.close_events);
    const std::string text = fw.console_text();
    const std::string message = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(text.size(), message.size());
    EXPECT_EQ(text.substr(text.size() - message.size()), message);
}

// The cases follow the order of the calls, each failing one step later. In the second, the call
// reports success but yields no event, which must count as a failure, with nothing to close.
INSTANTIATE_TEST_SUITE_P(
    calls, failed_key_wait,
    testing::Values(key_wait_failure{"create_event", "create_event", efi_out_of_resources, 0},
                    key_wait_failure{"create_event_without_an_event", "create_event", efi_success, 0},
                    key_wait_failure{"set_timer", "set_timer", efi_invalid_parameter, 1},
                    key_wait_failure{"wait_for_event", "wait_for_event", efi_unsupported, 1},
                    key_wait_failure{"read_key_stroke", "read_key_stroke", efi_device_error, 1}),
    [](const testing::TestParamInfo<key_wait_failure>& info) { return std::string(info.param.name); });

TEST_F(mode_list, a_key_read_that_finds_no_key_counts_as_a_failure) {
    graphics_output gop(listed_modes(), 1);
    fw.install_protocol(gop_handle_a, graphics_output_protocol_guid, &gop);
    int stalls = 0;
    // The comma expression counts the call and then yields the status.
    fw.on_stall = [&](u32) { return ++stalls, efi_success; };
    parse_video_request("list");
    configure();  // index 0 but no key queued: EFI_NOT_READY
    EXPECT_EQ(stalls, 1);
}

// The console input is checked before anything is created, so there is no event to clean up on
// this path.
TEST_F(mode_list, no_console_input_is_unsupported) {
    fw.system.con_in = nullptr;
    efi_input_key key{};
    EXPECT_EQ(await_key_or_timeout(5, &key), efi_unsupported);
    EXPECT_EQ(fw.call_count("create_event"), 0);
}

// 0xffffffff microseconds are 42949672950 units. Multiplied in 32 bits, that would wrap to
// 4294967286 and cut the wait to about a tenth.
TEST_F(mode_list, the_wait_converts_microseconds_to_100_ns_units_in_64_bits) {
    index = 1;
    efi_input_key key{};
    EXPECT_EQ(await_key_or_timeout(0xffffffffu, &key), efi_timeout);
    EXPECT_EQ(timer_time, 0xffffffffull * 10);
}

// ---- The walk ----

TEST_F(graphics_test, the_walk_returns_the_context_when_nothing_matches) {
    firmware fw;
    graphics_output gop({mode_info(640, 480, 1), mode_info(800, 600, 1)});
    graphics_request = {2, 1024, 768, -1, 0};
    EXPECT_EQ(for_each_graphics_mode(&gop.protocol, mode_matches_resolution_request, 77), 77u);
    graphics_request = {2, 800, 600, -1, 0};
    EXPECT_EQ(for_each_graphics_mode(&gop.protocol, mode_matches_resolution_request, 77), 1u);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

TEST_F(graphics_test, a_walk_over_no_modes_queries_nothing) {
    firmware fw;
    graphics_output gop({mode_info(640, 480, 1)});
    gop.mode.max_mode = 0;
    // The 5 would be taken as a tracker address if the callback ran, so the test also relies on
    // its not being called for an empty mode list.
    EXPECT_EQ(for_each_graphics_mode(&gop.protocol, track_largest_mode, 5), 5u);
    EXPECT_TRUE(gop.queries.empty());
}

}  // namespace
