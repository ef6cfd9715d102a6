// The setup formatter, its number conversion, and the string and number
// routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/setup/setup.h"

namespace {

// Formats into a fixed buffer, so results must stay under 256 bytes. The extra slot makes a
// directive that takes one argument too many show up as a wrong value in the output. The returned
// count must equal the text length without the NUL.
std::string format(const char* text, std::vector<u32> arguments = {}) {
    char buffer[256];
    arguments.push_back(0xdeadbeef);   // a slot that must not be taken
    int count = format_into(buffer, text, arguments.data());
    EXPECT_EQ(count, static_cast<int>(std::string(buffer).size())) << text;
    return buffer;
}

struct format_case {
    const char* directive;
    std::vector<u32> arguments;
    const char* output;
};

TEST(setup_format, directives) {
    static const char* abc = "abc";
    // Arguments are 32-bit slots, so a string is passed as its address, which must fit in 32 bits.
    const u32 text = static_cast<u32>(reinterpret_cast<uptr>(abc));
    // The less obvious results: the sign counts towards the width, so "%05d" of -42 is "-0042".
    // "%hd" keeps 16 bits, so 0x1ffff is -1. A negative "*" width means left-justify, and a
    // negative "*" precision counts as none. "%#o" of 0 still gets its prefix, giving "00". "%p"
    // pads to eight digits unless a width is given. An unknown directive prints as "%" and its
    // letter, dropping flags and width, and takes no argument; "%lld" accepts one "l" and then
    // treats the second as unknown.
    const format_case cases[] = {
        {"%5d", {static_cast<u32>(-42)}, "  -42"},
        {"%05d", {static_cast<u32>(-42)}, "-0042"},
        {"%-5d", {static_cast<u32>(-42)}, "-42  "},
        {"%#x", {255}, "0xff"},
        {"%#X", {255}, "0XFF"},
        {"%#o", {8}, "010"},
        {"%#o", {0}, "00"},
        {"%.3u", {7}, "007"},
        {"%x", {0xabc}, "abc"},
        {"%X", {0xabc}, "ABC"},
        {"%+d", {5}, "+5"},
        {"% d", {5}, " 5"},
        {"%+u", {5}, "5"},
        {"%hd", {0x1ffff}, "-1"},
        {"%hu", {0x1ffff}, "65535"},
        {"%hx", {0x12345}, "2345"},
        {"%ld", {static_cast<u32>(-7)}, "-7"},
        {"%Lu", {7}, "7"},
        {"%u", {0xffffffff}, "4294967295"},
        {"%d", {0x80000000}, "-2147483648"},
        {"%i", {12}, "12"},
        {"%o", {8}, "10"},
        {"%p", {0x1234}, "00001234"},
        {"%4p", {0x1234}, "1234"},
        {"%#5x", {0}, "  0x0"},
        {"%#05x", {1}, "0x001"},
        {"%-05d", {3}, "3    "},
        {"%.0d", {0}, "0"},
        {"%6.3d", {5}, "   005"},
        {"%*d", {static_cast<u32>(-6), 1}, "1     "},
        {"%*d", {4, 1}, "   1"},
        {"%.*d", {static_cast<u32>(-3), 5}, "5"},
        {"%.*d", {3, 5}, "005"},
        {"%.d", {5}, "5"},
        {"%c", {'x'}, "x"},
        {"%3c", {'x'}, "  x"},
        {"%-3c", {'x'}, "x  "},
        {"%03c", {'x'}, "  x"},
        {"%s", {text}, "abc"},
        {"%.2s", {text}, "ab"},
        {"%5s", {text}, "  abc"},
        {"%-5s|", {text}, "abc  |"},
        {"%05s", {text}, "  abc"},
        {"%%", {}, "%"},
        {"a%kb", {}, "a%kb"},
        {"%5k", {}, "%k"},
        {"%lld", {}, "%ld"},
        {"%", {}, "%"},
        {"x%-5", {}, "x%"},
        {"%hd and %d", {0xffff, 3}, "-1 and 3"},
        {"Mode: %c %03X %4dx%-7s", {'0', 0xf00, 80, text}, "Mode: 0 F00   80xabc    "},
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.directive, c.arguments), c.output) << c.directive;
}

TEST(setup_format, count_conversion_and_unterminated_directive) {
    int written = -1;
    // The first slot is the address that %n writes through, the second the value for %d. Two
    // characters precede %n, so 2 is stored and nothing is printed for it.
    std::vector<u32> slots = {static_cast<u32>(reinterpret_cast<uptr>(&written)), 9};
    EXPECT_EQ(format("ab%ncd%d", slots), "abcd9");
    EXPECT_EQ(written, 2);
    // The walk ends at a '%' with only flags, width and precision after it.
    char buffer[16];
    // A null argument list works because no directive here gets as far as taking a slot.
    EXPECT_EQ(format_into(buffer, "ok%-08.3l", nullptr), 3);
    EXPECT_STREQ(buffer, "ok%");
}

TEST(setup_format, format_string_passes_its_arguments) {
    char buffer[64];
    // The 13 characters are counted without the NUL, which is written all the same, as the string
    // comparison shows.
    EXPECT_EQ(format_string(buffer, "i%d86 %s %x", 6, "cpu", 0xbeefu), 13);
    EXPECT_STREQ(buffer, "i686 cpu beef");
}

TEST(setup_format, format_number_returns_the_end_without_nul) {
    char buffer[16];
    // The filler shows where writing stopped: a NUL after the digits would replace the "#" checked
    // below.
    std::memset(buffer, '#', sizeof buffer);
    // Base 16, width 4, and -1 for no precision; 0x2a gives two digits, which zero fill pads to
    // "002a".
    char* end = format_number(buffer, 0x2a, 16, 4, -1, format_zero_fill | format_lower);
    EXPECT_EQ(end - buffer, 4);
    EXPECT_EQ(std::string(buffer, 5), "002a#");
}

struct parse_case {
    const char* text;
    u32 base;
    u64 value;
    int end;   // bytes taken
};

TEST(setup_strings, parse_number_u64) {
    // Base 0 picks the base from the prefix: "0x1f" is hexadecimal, "017" octal (15), "19"
    // decimal. The prefix counts only with a hex digit behind it, so "0xg" is an octal 0 that
    // takes one byte. With base 16 given, "0x" is skipped even when no digit follows, so two bytes
    // are taken for a value of 0. Signs and leading spaces are not accepted, and parsing takes
    // zero bytes there.
    const parse_case cases[] = {
        {"0x1f", 0, 31, 4},      {"0xg", 0, 0, 1},         {"017", 0, 15, 3},
        {"19", 0, 19, 2},        {"0", 0, 0, 1},           {"0x", 16, 0, 2},
        {"0X1F", 16, 31, 4},     {"1f", 16, 31, 2},        {"789", 8, 7, 1},
        {"12ab", 10, 12, 2},     {"", 10, 0, 0},           {"-5", 10, 0, 0},
        {" 5", 10, 0, 0},        {"115200,", 0, 115200, 6},
        {"18446744073709551615", 10, ~0ull, 20},
        {"18446744073709551616", 10, 0, 20},   // wraps silently
        {"ffffffffffffffff1", 16, 0xfffffffffffffff1ull, 17},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_number_u64(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
    EXPECT_EQ(parse_number_u64("42", nullptr, 0), 42u);
}

struct checked_case {
    const char* text;
    u32 base;
    int result;
    u64 value;
};

TEST(setup_strings, checked_parsers) {
    // -34 means the number is too large and -22 that the text is malformed. One trailing newline
    // is allowed, but not two, nor a space. When both faults are present, as in the twenty nines
    // followed by "x", the overflow is what gets reported.
    const checked_case cases[] = {
        {"18446744073709551616", 10, -34, 0}, {"18446744073709551615", 10, 0, ~0ull},
        {"12\n", 10, 0, 12},                 {"12 ", 10, -22, 0},
        {"12\n\n", 10, -22, 0},              {"", 10, -22, 0},
        {"+0x10", 0, 0, 16},                 {"+", 0, -22, 0},
        {"0x", 0, -22, 0},                   {"0x", 16, -22, 0},
        {"077", 0, 0, 63},                   {"99999999999999999999x", 10, -34, 0},
    };
    for (const auto& c : cases) {
        // A marker value: on failure the output must be left as it was.
        u64 value = 0xabab;
        EXPECT_EQ(parse_unsigned64_checked(c.text, c.base, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result ? 0xabab : c.value) << c.text;
    }
    u32 small = 7;
    EXPECT_EQ(parse_unsigned32_checked("4294967295", 10, &small), 0);
    EXPECT_EQ(small, 0xffffffffu);
    // The value fits in 64 bits but not in 32, so the narrower parser reports overflow and keeps
    // the earlier result.
    EXPECT_EQ(parse_unsigned32_checked("4294967296", 10, &small), -34);
    EXPECT_EQ(parse_unsigned32_checked("x", 10, &small), -22);
    EXPECT_EQ(small, 0xffffffffu);
}

TEST(setup_strings, comparisons_and_searches) {
    EXPECT_EQ(compare_prefix("serial", "serialX", 6), 0);
    // The seventh byte compares the terminator with "X", and just the sign of the difference is
    // returned. Reaching a terminator in both strings ends the comparison early, as the count of
    // 10 below shows.
    EXPECT_EQ(compare_prefix("serial", "serialX", 7), -1);
    EXPECT_EQ(compare_prefix("b", "a", 1), 1);
    EXPECT_EQ(compare_prefix("\x80", "a", 1), 1);   // unsigned bytes
    EXPECT_EQ(compare_prefix("ab", "ab", 10), 0);
    EXPECT_EQ(compare_prefix("x", "y", 0), 0);

    EXPECT_EQ(bounded_length("abc", 2), 2u);
    EXPECT_EQ(bounded_length("abc", 0xffffffff), 3u);
    EXPECT_EQ(bounded_length("abc", 0), 0u);
    EXPECT_EQ(string_length(""), 0u);
    EXPECT_EQ(string_length("console"), 7u);

    EXPECT_EQ(compare_bytes("abcd", "abce", 3), 0);
    // Tells equal from different, not which is smaller: "abcd" sorts first and still gives 1.
    // compare_strings below returns the difference of the first unequal bytes, taken as unsigned.
    EXPECT_EQ(compare_bytes("abcd", "abce", 4), 1);
    EXPECT_EQ(compare_bytes_2("abcd", "abce", 4), 1);
    EXPECT_EQ(compare_strings("abc", "abc"), 0);
    EXPECT_EQ(compare_strings("abc", "abd"), 'c' - 'd');
    EXPECT_EQ(compare_strings("ab", "abc"), -'c');
    EXPECT_EQ(compare_strings("\xff", "a"), 0xff - 'a');

    const char* hay = "console=ttyS0";
    EXPECT_EQ(find_substring(hay, "tty"), hay + 8);
    EXPECT_EQ(find_substring(hay, ""), hay);
    EXPECT_EQ(find_substring(hay, "ttyS1"), nullptr);
    EXPECT_EQ(find_char(hay, '='), hay + 7);
    // The terminator can be searched for too, and is found at index 13, the length of the string.
    EXPECT_EQ(find_char(hay, 0), hay + 13);
    EXPECT_EQ(find_char(hay, 'z'), nullptr);

    EXPECT_EQ(parse_signed32("-0x10", nullptr, 0), -16);
    // The 32-bit result wraps: 4294967295 is all ones, which reads as -1.
    EXPECT_EQ(parse_signed32("4294967295", nullptr, 10), -1);
    const char* end;
    EXPECT_EQ(parse_signed32("-12,", &end, 10), -12);
    EXPECT_EQ(*end, ',');

    for (int c = 0; c < 256; c++) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(is_hex_digit(c), hex ? 1 : 0) << c;
    }
}

TEST(setup_strings, fill_and_copy_bytes) {
    alignas(4) u8 area[12];
    std::memset(area, 0xee, sizeof area);
    // Starts one byte past an aligned address and ends one byte short of the array, so both edges
    // are uneven and bytes 0 and 11 guard against overrun. Only the low byte of 0x1ab is stored.
    fill_bytes(area + 1, 0x1ab, 10);
    for (int i = 0; i < 12; i++) EXPECT_EQ(area[i], (i >= 1 && i <= 10) ? 0xab : 0xee) << i;
    u8 copy[12] = {};
    // Seven bytes is not a multiple of four, so the tail must be copied without touching byte 7.
    copy_bytes(copy, area, 7);
    EXPECT_EQ(std::memcmp(copy, area, 7), 0);
    EXPECT_EQ(copy[7], 0);
}

}  // namespace
