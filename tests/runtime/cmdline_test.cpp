// Command-line lookups: the whole-word test and the name=value lookup.
#include "tests/runtime/case_print.h"
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "runtime/cmdline.h"
#include "runtime/services.h"

namespace {
u32 address_of(const char* text) { return static_cast<u32>(reinterpret_cast<uptr>(text)); }
}  // namespace

struct flag_case {
    const char* text;
    const char* name;
    int expected;
};
std::ostream& operator<<(std::ostream& os, const flag_case& c) { return os << shown(c.text) << " " << shown(c.name); }

class option_flag_test : public ::testing::TestWithParam<flag_case> {};

TEST_P(option_flag_test, position_of_first_whole_word) {
    auto c = GetParam();
    EXPECT_EQ(option_flag_at(address_of(c.text), c.name), c.expected) << '"' << c.text << "\" / " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    cases, option_flag_test,
    ::testing::Values(flag_case{"mem_encrypt mem_encrypt=on", "mem_encrypt=on", 13},
                      flag_case{"mem mem_encrypt=on", "mem_encrypt=on", 5},
                      flag_case{"xmem_encrypt=on", "mem_encrypt=on", 0},
                      flag_case{"mem_encrypt=onx", "mem_encrypt=on", 0},
                      flag_case{"mem_encrypt=on!", "mem_encrypt=on", 0},
                      flag_case{"mem_encrypt=onmem_encrypt=on", "mem_encrypt=on", 0},
                      flag_case{"quiet mem_encrypt=on", "mem_encrypt=on", 7},
                      flag_case{"mem_encrypt=on", "mem_encrypt=on", 1},
                      flag_case{"  mem_encrypt=on", "mem_encrypt=on", 3},
                      flag_case{"a=1 mem_encrypt=on b mem_encrypt=on", "mem_encrypt=on", 5},
                      flag_case{"quiet\tmem_encrypt=on", "mem_encrypt=on", 7},
                      flag_case{"quiet\nmem_encrypt=on\n", "mem_encrypt=on", 7},
                      flag_case{"q\x01x", "x", 3}, flag_case{"q\x1fx\x1f", "x", 3}, flag_case{"q\x20x", "x", 3},
                      flag_case{"q!x", "x", 0}, flag_case{"\xe9x x", "x", 4}, flag_case{"\xe9x x", "\xe9x", 1},
                      flag_case{"debug", "", 0}, flag_case{"", "debug", 0}, flag_case{"debu", "debug", 0},
                      flag_case{"debug", "debu", 0}));

TEST(option_flag, no_command_line) {
    EXPECT_EQ(option_flag_at(0, "quiet"), -1);
    EXPECT_EQ(option_flag_at(0, ""), -1);
}

struct value_case {
    const char* text;
    const char* name;
    int size;
    int expected;
    const char* stored;  // nullptr: buffer untouched
};
std::ostream& operator<<(std::ostream& os, const value_case& c) { return os << shown(c.text) << " " << shown(c.name) << " size " << c.size; }

class option_value_test : public ::testing::TestWithParam<value_case> {};

TEST_P(option_value_test, last_match_wins) {
    auto c = GetParam();
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(option_value_at(address_of(c.text), c.name, buffer, c.size), c.expected) << c.text;
    size_t stored = 0;
    if (c.stored) {
        stored = std::strlen(c.stored) + 1;
        EXPECT_EQ(std::string(buffer, stored - 1), c.stored) << c.text;
        EXPECT_EQ(buffer[stored - 1], 0) << c.text;
    }
    for (size_t i = stored; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << c.text << " byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    cases, option_value_test,
    ::testing::Values(value_case{"name=1 name=22", "name", 8, 2, "22"}, value_case{"name=1 name=22", "name", 2, 2, "2"},
                      value_case{"name=1 name=22", "name", 1, 2, ""},
                      value_case{"name=1 name=22", "name", 0, 2, nullptr}, value_case{"name", "name", 8, -1, ""},
                      value_case{"name= other", "name", 8, 0, ""}, value_case{"name=1 name", "name", 8, 1, "1"},
                      value_case{"name=1 name=", "name", 8, 0, ""}, value_case{"names=1", "name", 8, -1, ""},
                      value_case{"xname=1", "name", 8, -1, ""}, value_case{"a=1\tb=2\n", "b", 8, 1, "2"},
                      value_case{"name=abc=def", "name", 16, 7, "abc=def"},
                      value_case{"name=long other", "name", 4, 4, "lon"}, value_case{"=v a", "", 8, 1, "v"},
                      value_case{"a=x", "", 8, -1, ""}, value_case{"", "name", 8, -1, ""},
                      value_case{"name=\xe9\x01rest", "name", 8, 1, "\xe9"},
                      // A negative size stores nothing, not even the NUL.
                      value_case{"name=1 name=22", "name", -1, 2, nullptr},
                      value_case{"name=abc", "name", -2147483647 - 1, 3, nullptr}));

TEST(option_value, no_command_line_leaves_buffer_alone) {
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(option_value_at(0, "name", buffer, 4), -1);
    EXPECT_EQ(std::string(buffer, 4), "####");
}

// The lookups read no further than 64 KiB from the 16-byte boundary at or
// below the text's start: the page after that is made inaccessible.
class command_window_test : public ::testing::Test {
protected:
    static constexpr u32 window = 0x10000;
    u8* area = nullptr;
    void SetUp() override {
        void* p = mmap(nullptr, window + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        area = static_cast<u8*>(p);
        std::memset(area, ' ', window);
        ASSERT_EQ(mprotect(area + window, 4096, PROT_NONE), 0);
    }
    void TearDown() override { munmap(area, window + 4096); }
    void put(u32 at, const char* text) { std::memcpy(area + at, text, std::strlen(text)); }
    u32 start(u32 offset) { return static_cast<u32>(reinterpret_cast<uptr>(area + offset)); }
};

// The window's length: 64 KiB from the 16-byte boundary at or below the
// text, cut at the top of the address space.
TEST(command_window, length_is_cut_at_4_gib) {
    struct window_case {
        u32 address, length;
    };
    const window_case cases[] = {
        {0x00001000, 0x10000}, {0x00001003, 0xfffd}, {0x0000100f, 0xfff1},
        {0xffff0000, 0x10000}, {0xffff0001, 0xffff}, {0xfffe800f, 0xfff1},
        {0xfffffff0, 0x10},    {0xfffffff5, 0xb},    {0xffffffff, 0x1},
        {0xffff8000, 0x8000},
    };
    for (const window_case& c : cases) {
        EXPECT_EQ(command_window_length(c.address), c.length) << std::hex << c.address;
    }
}

TEST_F(command_window_test, word_at_the_window_end_has_no_terminator) {
    put(window - 4, "flag");
    EXPECT_EQ(option_flag_at(start(9), "flag"), 0);
    EXPECT_EQ(option_flag_at(start(15), "flagged"), 0);
    put(window - 6, "f");  // "f flag": a candidate before, then the cut one
    EXPECT_EQ(option_flag_at(start(0), "flag"), 0);
}

TEST_F(command_window_test, word_inside_the_window_is_found) {
    put(window - 5, "flag");
    EXPECT_EQ(option_flag_at(start(8), "flag"), static_cast<int>(window - 5 - 8 + 1));
}

TEST_F(command_window_test, value_is_cut_at_the_window_end) {
    put(window - 9, "key=value");
    char buffer[16];
    EXPECT_EQ(option_value_at(start(3), "key", buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "value");
    put(window - 9, "      key");  // the name itself runs into the window end
    EXPECT_EQ(option_value_at(start(3), "key", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "");
}

// ---------------------------------------------------- through boot_params

class boot_command_line_test : public ::testing::Test {
protected:
    boot_params params{};
    void SetUp() override { boot_params_ref = &params; }
    void TearDown() override { boot_params_ref = nullptr; }
};

TEST_F(boot_command_line_test, lookups_read_the_address_from_boot_params) {
    const char* text = "root=/dev/sda1 quiet mem_encrypt=on";
    params.header.command_line_address = address_of(text);
    EXPECT_EQ(read_command_line_address(), address_of(text));
    EXPECT_EQ(option_flag("mem_encrypt=on"), 22);
    EXPECT_EQ(option_flag("mem_encrypt=off"), 0);
    char buffer[16];
    EXPECT_EQ(option_value("root", buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "/dev/sda1");
}

TEST_F(boot_command_line_test, no_command_line_address) {
    params.header.command_line_address = 0;
    EXPECT_EQ(read_command_line_address(), 0u);
    EXPECT_EQ(option_flag("mem_encrypt=on"), -1);
    EXPECT_EQ(option_flag("quiet"), -1);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(option_value("root", buffer, 4), -1);
    EXPECT_EQ(buffer[0], '#');
}
