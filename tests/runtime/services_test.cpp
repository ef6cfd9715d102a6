// The loader's low-level services: ports, heap, memory move, text console,
// warnings and the fatal error.
#include "tests/runtime/case_print.h"
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/services.h"
#include "tests/runtime/console_fixture.h"

using kind = port_access::kind_t;

// ------------------------------------------------------------------ ports

TEST(ports, go_through_the_machine_layer) {
    // Drops accesses and port values left by earlier tests, as the whole log is compared below.
    fake_machine::reset();
    fake_machine::set_port_value(0x61, 0x3c);
    // The value comes first and the port second, the reverse of the log entries, which hold the
    // port before the value.
    port_write8(0x12, 0x80);
    EXPECT_EQ(port_read8(0x61), 0x3c);
    port_write16(0xbeef, 0x1ce);
    // A read is logged with the value it returned, and the entries stand in the order of the
    // calls.
    std::vector<port_access> expected{
        {kind::write8, 0x80, 0x12}, {kind::read8, 0x61, 0x3c}, {kind::write16, 0x1ce, 0xbeef}};
    EXPECT_EQ(fake_machine::port_log(), expected);
    fake_machine::reset();
}

// ------------------------------------------------------------------- heap

class heap_test : public ::testing::Test {
protected:
    void SetUp() override { use_heap(loader_heap); }
    void TearDown() override { use_heap(nullptr); }
    void use_heap(u8* base) {
        heap_base = base;
        heap_limit = base ? base + loader_heap_size : nullptr;
        // With no next address set, the first allocation starts at heap_base. That is why a test
        // may change heap_base after SetUp, as long as nothing has been allocated.
        heap_next = nullptr;
        heap_live_count = 0;
    }
};

TEST_F(heap_test, blocks_are_aligned_and_counted) {
    // A base off the 8-byte grid: the first block moves up from 3 to 8 and ends at 13, and the
    // next one moves up to 16.
    use_heap(loader_heap + 3);
    u8* first = static_cast<u8*>(heap_alloc(5));
    EXPECT_EQ(first, loader_heap + 8);
    u8* second = static_cast<u8*>(heap_alloc(0));
    EXPECT_EQ(second, loader_heap + 16);
    u8* third = static_cast<u8*>(heap_alloc(1));
    EXPECT_EQ(third, loader_heap + 16);  // a block of 0 bytes takes no room
    // The block of 0 bytes counts as live, so it needs its own release like the others.
    EXPECT_EQ(heap_live_count, 3);
    // The end of the last block is stored unrounded; rounding is left to the next allocation.
    EXPECT_EQ(heap_next, loader_heap + 17);
}

TEST_F(heap_test, block_must_end_below_the_limit) {
    EXPECT_EQ(heap_alloc(0xffff), loader_heap);
    use_heap(loader_heap);
    EXPECT_EQ(heap_alloc(0x10000), nullptr);
    // A refused request is not counted, so releases must match the successful allocations alone.
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(heap_test, failure_sticks_until_the_heap_is_empty) {
    ASSERT_NE(heap_alloc(0x8000), nullptr);
    ASSERT_NE(heap_alloc(0x100), nullptr);
    // 0x8100 bytes are taken, so this block would end at 0x10100, past the limit. heap_next moves
    // there although the call fails, and from then on even 8 bytes are refused.
    EXPECT_EQ(heap_alloc(0x8000), nullptr);
    EXPECT_EQ(heap_alloc(8), nullptr);  // heap_next stayed advanced
    // The release goes by the count and does not need the address, hence the null here. Space
    // comes back just when the count reaches zero: heap_next then returns to heap_base.
    heap_release(nullptr);
    EXPECT_EQ(heap_alloc(8), nullptr);  // one block is still live
    heap_release(nullptr);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_next, heap_base);
    EXPECT_EQ(heap_alloc(8), loader_heap);
}

TEST_F(heap_test, negative_size_fails_without_moving) {
    ASSERT_NE(heap_alloc(16), nullptr);
    // Sizes are signed. A negative one is turned away before heap_next changes, so unlike a
    // request that is too large it does not block later ones.
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_next, loader_heap + 16);
    EXPECT_EQ(heap_live_count, 1);
}

TEST_F(heap_test, no_limit_when_limit_is_zero) {
    // A null limit switches the upper check off, so the second block may start beyond the array.
    // The test compares addresses and does not write to them.
    heap_limit = nullptr;
    EXPECT_EQ(heap_alloc(0x10000), loader_heap);
    EXPECT_EQ(heap_alloc(0x10000), loader_heap + 0x10000);
}

// Addresses are only computed here, never touched.
TEST_F(heap_test, block_past_the_top_of_the_address_space_fails) {
    heap_base = reinterpret_cast<u8*>(0xfffff000u);
    heap_limit = nullptr;
    // 0xfffff000 + 0x2000 passes the top of 32 bits and would wrap to 0x1000, which looks like a
    // low, valid address. No limit is set here that could catch it.
    EXPECT_EQ(heap_alloc(0x2000), nullptr);
    EXPECT_EQ(heap_alloc(0), nullptr);
    EXPECT_EQ(heap_live_count, 0);
}

// A block that would pass the top of the address space fills the heap;
// once every live block is given back, the heap serves from its base again.
TEST_F(heap_test, a_wrapped_heap_emptied_serves_again) {
    heap_base = reinterpret_cast<u8*>(0xfffff000u);
    heap_limit = nullptr;
    EXPECT_EQ(heap_alloc(0x800), reinterpret_cast<u8*>(0xfffff000u));
    // The first block ended at 0xfffff800, so 0x1000 more passes the top. The heap must remember
    // this as full and not go on from the wrapped address.
    EXPECT_EQ(heap_alloc(0x1000), nullptr);
    EXPECT_EQ(heap_alloc(0), nullptr) << "the heap stays full while a block is live";
    EXPECT_EQ(heap_live_count, 1);
    heap_release(nullptr);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_next, heap_base);
    EXPECT_EQ(heap_alloc(0x800), reinterpret_cast<u8*>(0xfffff000u));
    // Ends at 0xfffffff8, still below the top, so a request this close to it succeeds.
    EXPECT_EQ(heap_alloc(0x7f8), reinterpret_cast<u8*>(0xfffff800u));
    EXPECT_EQ(heap_live_count, 2);
}

// ------------------------------------------------------------ memory move

struct move_case {
    // Byte offsets into the 64-byte buffer, and the number of bytes to move.
    u32 to, from, length;
};
std::ostream& operator<<(std::ostream& os, const move_case& c) { return os << "to " << c.to << " from " << c.from << " length " << c.length; }

class move_test : public console_test, public ::testing::WithParamInterface<move_case> {
protected:
    std::vector<u8> buffer = std::vector<u8>(64);
    std::vector<u8> expected;
    void SetUp() override {
        // Wide enough to show the 49 characters of the overlap warning on one row.
        use_screen(60, 8);
        // The bytes run from 1 to 64 with no value twice, so a byte moved to the wrong place is
        // noticed.
        std::iota(buffer.begin(), buffer.end(), 1);
        expected = buffer;
        auto c = GetParam();
        std::memmove(expected.data() + c.to, expected.data() + c.from, c.length);
    }
    bool destination_above_overlapping_source() const {
        auto c = GetParam();
        // True where a plain forward copy would overwrite source bytes before reading them. From 0
        // to 1 with length 17 qualifies; from 0 to 10 with length 10 just touches and does not.
        // The first condition also rules out equal places, where the distance 0 would be below the
        // length.
        return c.from < c.to && c.to - c.from < c.length;
    }
};

TEST_P(move_test, mem_move_handles_overlap) {
    auto c = GetParam();
    EXPECT_EQ(mem_move(buffer.data() + c.to, buffer.data() + c.from, c.length), buffer.data() + c.to);
    EXPECT_EQ(buffer, expected);
}

TEST_P(move_test, memcpy_copies_and_warns_on_overlap_above) {
    auto c = GetParam();
    EXPECT_EQ(loader_memcpy(buffer.data() + c.to, buffer.data() + c.from, c.length), buffer.data() + c.to);
    // The copy has to be right even in the overlapping cases; the warning comes on top and does
    // not replace it.
    EXPECT_EQ(buffer, expected);
    std::string warning = "Avoiding potentially unsafe overlapping memcpy()!";
    if (destination_above_overlapping_source()) {
        EXPECT_EQ(row(1), std::string(60, '.'));
        EXPECT_EQ(row(2), warning + std::string(60 - warning.size(), '.'));
        EXPECT_EQ(cursor(), std::make_pair(0, 4));
    } else {
        EXPECT_EQ(row(2), std::string(60, '.'));
        // Writing even an empty text programs the cursor through the ports, so an empty log shows
        // that the console was not called.
        EXPECT_TRUE(fake_machine::port_log().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(cases, move_test,
                         ::testing::Values(move_case{1, 0, 17},     // one byte up, overlapping
                                           move_case{5, 2, 30},     // up, overlapping
                                           move_case{0, 1, 17},     // one byte down, overlapping
                                           move_case{3, 9, 22},     // down, overlapping
                                           move_case{8, 8, 13},     // same place
                                           move_case{40, 0, 11},    // apart, destination above
                                           move_case{0, 40, 7},     // apart, destination below
                                           move_case{10, 0, 10},    // adjacent above
                                           move_case{4, 3, 0},      // nothing to move
                                           move_case{2, 1, 3}));    // shorter than a word

// ---------------------------------------------------------------- console

TEST_F(console_test, text_of_exactly_one_row_wraps_to_the_next) {
    // The eighth letter fills the row and the cursor wraps at once, not when the next character
    // arrives. The newline that follows then leaves row 1 blank.
    screen_write("ABCDEFGH");
    EXPECT_EQ(cursor(), std::make_pair(0, 1));
    screen_write("\nxy");
    EXPECT_EQ(screen(), "ABCDEFGH|........|xy......|");
    EXPECT_EQ(cursor(), std::make_pair(2, 2));
    EXPECT_TRUE(attributes_kept());
}

TEST_F(console_test, control_bytes_other_than_newline_are_glyphs) {
    put_cursor(1, 0);
    // Six bytes from column 1 end at column 7: carriage return and tab each take one cell like a
    // letter and do not move the cursor in their own way.
    screen_write("a\rb\tc\x01");
    EXPECT_EQ(row(0), ".a\rb\tc\x01.");
    EXPECT_EQ(cursor(), std::make_pair(7, 0));
}

struct scroll_case {
    const char* name;
    u8 column;
    const char* text;
    const char* screen;
    int column_after;
};
std::ostream& operator<<(std::ostream& os, const scroll_case& c) { return os << c.name; }

class console_scroll_test : public console_test, public ::testing::WithParamInterface<scroll_case> {};

TEST_P(console_scroll_test, last_row_scrolls_up) {
    auto c = GetParam();
    // Fills rows 0 and 1 and leaves row 2 as dots. Rows blanked by a scroll hold spaces, so the
    // expected screens tell cleared cells from untouched ones.
    screen_write("row0\nrow1\n");
    put_cursor(c.column, 2);
    screen_write(c.text);
    EXPECT_EQ(screen(), c.screen);
    EXPECT_EQ(cursor(), std::make_pair(c.column_after, 2));
    EXPECT_TRUE(attributes_kept());
    EXPECT_TRUE(guards_intact());
}

// In the last case "ab" fills columns 6 and 7 and the wrap scrolls once; the newline then scrolls
// again from the empty last row. So "......ab" ends up on row 0 with a cleared row below it.
INSTANTIATE_TEST_SUITE_P(cases, console_scroll_test,
                         ::testing::Values(scroll_case{"newline", 0, "last\n", "row1....|last....|        |", 0},
                                           scroll_case{"wrap", 4, "WXYZ", "row1....|....WXYZ|        |", 0},
                                           scroll_case{"wrap_then_newline", 6, "ab\ncd",
                                                       "......ab|        |cd      |", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(console_test, hardware_cursor_is_programmed_once_per_text) {
    use_screen(80, 25);
    put_cursor(10, 3);
    screen_write("hello\nthere, world");  // ends at column 12 of row 4: position 332
    // 332 is 0x14c: register 0x0e takes the high byte 0x01 and register 0x0f the low byte 0x4c.
    // Each register number goes to the index port and its value to the port after it. Four writes
    // for the whole text mean the cursor is not moved for each character.
    std::vector<port_access> expected{{kind::write8, 0x3d4, 0x0e}, {kind::write8, 0x3d5, 0x01},
                                      {kind::write8, 0x3d4, 0x0f}, {kind::write8, 0x3d5, 0x4c}};
    EXPECT_EQ(fake_machine::port_log(), expected);
    EXPECT_EQ(cursor(), std::make_pair(12, 4));
}

TEST_F(console_test, empty_text_still_stores_and_programs_the_cursor) {
    use_screen(80, 25, 0x3b4);
    put_cursor(79, 24);
    // Marks the first cell: with the cursor in the last one, a needless scroll would push the mark
    // off the screen.
    memory[guard] = 'Q';
    screen_write("");
    // 24 * 80 + 79 is 1999, or 0x7cf. The data port follows the index port, so 0x3b4 pairs with
    // 0x3b5.
    std::vector<port_access> expected{{kind::write8, 0x3b4, 0x0e}, {kind::write8, 0x3b5, 0x07},
                                      {kind::write8, 0x3b4, 0x0f}, {kind::write8, 0x3b5, 0xcf}};
    EXPECT_EQ(fake_machine::port_log(), expected);
    EXPECT_EQ(cursor(), std::make_pair(79, 24));
    EXPECT_EQ(memory[guard], 'Q');
}

TEST_F(console_test, cursor_off_the_screen_never_writes_outside_it) {
    // The cursor comes from the boot parameters, so its values may not match the screen at hand
    // and must be checked before they address a cell.
    put_cursor(200, 250);
    screen_write("abcdefghijklmnopqrstuvwxyz\n0123");
    EXPECT_TRUE(guards_intact());
    EXPECT_LT(cursor().first, 8);
    EXPECT_LT(cursor().second, 3);
    // Column 8 is one past the row. Taken as it is, it would address the first cell of row 1, but
    // the z is expected at the start of row 0.
    put_cursor(8, 0);
    screen_write("z");
    EXPECT_TRUE(guards_intact());
    EXPECT_EQ(row(0)[0], 'z');
}

TEST_F(console_test, writing_to_a_screen_without_cells_does_nothing) {
    screen_columns = 0;
    screen_write("text\n");
    screen_scroll();
    screen_columns = 8;
    screen_rows = 0;
    screen_write("text\n");
    screen_scroll();
    // The size is put back so that screen() reads the cells again; with zero rows it would return
    // an empty string and show nothing.
    screen_rows = 3;
    EXPECT_EQ(screen(), "........|........|........|");
    EXPECT_TRUE(guards_intact());
    EXPECT_TRUE(fake_machine::port_log().empty());
}

struct number_case {
    // The minimum is the number of digits to pad to with zeros. With 0 the value 0 prints nothing,
    // with 1 it prints a single 0.
    u32 value, base, minimum;
    const char* digits;
};
std::ostream& operator<<(std::ostream& os, const number_case& c) { return os << c.value << " base " << c.base << " minimum " << c.minimum; }

class console_number_test : public console_test, public ::testing::WithParamInterface<number_case> {};

TEST_P(console_number_test, digits) {
    use_screen(60, 2);
    auto c = GetParam();
    screen_put_number(c.value, c.base, c.minimum);
    // Dots are untouched cells and not digits, so the first one marks the end of the number.
    std::string shown = row(0).substr(0, row(0).find('.'));
    EXPECT_EQ(shown, c.digits);
}

INSTANTIATE_TEST_SUITE_P(cases, console_number_test,
                         ::testing::Values(number_case{0x1f, 16, 8, "0000001f"}, number_case{0, 10, 1, "0"},
                                           number_case{0, 10, 0, ""}, number_case{4294967295u, 10, 1, "4294967295"},
                                           number_case{0xdeadbeef, 16, 0, "deadbeef"},
                                           number_case{5, 2, 0, "101"},
                                           number_case{35, 36, 3, "00z"},
                                           // A base below 2 has no digits: nothing, and no endless loop.
                                           number_case{5, 1, 3, ""}, number_case{5, 0, 3, ""},
                                           number_case{0, 1, 0, ""}));

TEST_F(console_test, digit_count_stops_at_47) {
    use_screen(60, 2);
    screen_put_number(1, 2, 47);
    // A minimum of 100 is held to 47 digits, so both calls print the same text. Of the 94
    // characters 47 + 13 fill row 0, and the other 34 go to row 1, followed by an untouched dot.
    screen_put_number(1, 2, 100);
    std::string digits = std::string(46, '0') + "1";
    EXPECT_EQ(row(0).substr(0, 60), digits + digits.substr(0, 13));
    EXPECT_EQ(row(1).substr(0, 35), digits.substr(13) + ".");
}

TEST_F(console_test, hex_and_decimal_helpers) {
    use_screen(40, 2);
    screen_put_hex(0x1f);
    screen_put_decimal(0);
    screen_put_decimal(1234567);
    // Eight hex digits, then 0, then 1234567, with no separator between the calls: 16 characters
    // and an untouched dot.
    EXPECT_EQ(row(0).substr(0, 17), "0000001f01234567.");
}

TEST_F(console_test, numbers_are_silent_with_the_console_off) {
    console_off();
    screen_put_hex(0x1f);
    screen_put_decimal(7);
    screen_rows = 3;
    EXPECT_EQ(screen(), "........|........|........|");
    EXPECT_TRUE(fake_machine::port_log().empty());
}

// ----------------------------------------------------------------- errors

TEST_F(console_test, warning_is_framed_by_blank_lines) {
    use_screen(20, 6);
    warn_message("careful");
    EXPECT_EQ(row(1), std::string(20, '.'));
    EXPECT_EQ(row(2), "careful.............");
    EXPECT_EQ(row(3), std::string(20, '.'));
    // The message stands on row 2 and is followed by two line ends, which leave the cursor at the
    // start of row 4.
    EXPECT_EQ(cursor(), std::make_pair(0, 4));
}

struct fatal_case {
    const char* message;
    // A newline at the end of the message adds to the line breaks printed after it, so the halt
    // line moves from row 4 to row 5.
    u32 halted_row;
};
std::ostream& operator<<(std::ostream& os, const fatal_case& c) { return os << shown(c.message); }

class fatal_test : public console_test, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(fatal_test, message_is_framed_then_the_processor_halts) {
    use_screen(40, 8);
    auto c = GetParam();
    EXPECT_THROW(fatal_error(c.message), machine_halted);
    EXPECT_EQ(fake_machine::halt_count(), 1);
    std::string message = c.message;
    // A newline takes no cell, so it is removed before the row is compared.
    if (message.back() == '\n') message.pop_back();
    EXPECT_EQ(row(2), message + std::string(40 - message.size(), '.'));
    for (u32 y : {0u, 1u, 3u}) EXPECT_EQ(row(y), std::string(40, '.')) << "row " << y;
    EXPECT_EQ(row(c.halted_row), " -- System halted" + std::string(23, '.'));
    // No newline follows the 17 characters of the halt line, so the cursor stays right behind
    // them.
    EXPECT_EQ(cursor(), std::make_pair(17, static_cast<int>(c.halted_row)));
}

INSTANTIATE_TEST_SUITE_P(cases, fatal_test,
                         ::testing::Values(fatal_case{"Out of memory while allocating", 4},
                                           fatal_case{"32-bit relocation outside of kernel!\n", 5}));

TEST_F(console_test, fatal_error_with_the_console_off_halts_silently) {
    // The first pass has no rows and the second no columns; either one alone turns the console
    // off.
    for (int off = 0; off < 2; ++off) {
        // Resets the halt count and the port log, so both passes can expect exactly one halt.
        use_screen(8, 3);
        if (off) screen_columns = 0; else screen_rows = 0;
        EXPECT_THROW(fatal_error("lost"), machine_halted);
        EXPECT_EQ(fake_machine::halt_count(), 1);
        // Gives the screen its size back so that its cells can be read and shown to be unchanged.
        screen_columns = 8;
        screen_rows = 3;
        EXPECT_EQ(screen(), "........|........|........|");
        EXPECT_TRUE(fake_machine::port_log().empty());
        EXPECT_EQ(cursor(), std::make_pair(0, 0));
    }
}
