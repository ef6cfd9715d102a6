// Byte-range, string and number routines.
#include "tests/runtime/case_print.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/text.h"

namespace {
// Checks the runtime's byte, string and number routines against fixed expected results. Simple
// routines get one test with literal calls. The rest are table-driven: a case struct holds the
// input and expected output, a stream operator lets gtest print the case, and one parameterized
// body runs over the list given at instantiation. The parser tables check where parsing stops as
// well as the value, and the strict ones also check that a failed call leaves the output alone.
// The tests share no state, so cases can be added or reordered freely.
const u8* bytes(const char* s) { return reinterpret_cast<const u8*>(s); }
}  // namespace

TEST(mem_differs, says_only_equal_or_not) {
    // With a count of 0 no byte is compared, so even different texts are equal.
    EXPECT_EQ(mem_differs(bytes("abc"), bytes("xyz"), 0), 0);
    EXPECT_EQ(mem_differs(bytes("abcd"), bytes("abcd"), 4), 0);
    EXPECT_EQ(mem_differs(bytes("abcd"), bytes("abce"), 4), 1);
    // The result is 1 whichever side is larger, so it cannot be used for ordering.
    EXPECT_EQ(mem_differs(bytes("abce"), bytes("abcd"), 4), 1);
    EXPECT_EQ(mem_differs(bytes("\x80"), bytes("\x7f"), 1), 1);
    // The texts differ only at index 3, just outside the three bytes compared.
    EXPECT_EQ(mem_differs(bytes("abcd"), bytes("abce"), 3), 0);
}

struct compare_case {
    const char* a;
    const char* b;
    u32 n;
    // Difference of the first unequal bytes, taken as unsigned: "a" against "ab" is 0 - 98 = -98.
    int full;     // text_compare
    // Only the sign, as -1, 0 or 1, unlike the full difference above.
    int bounded;  // text_compare_n with n
};
// Without this operator gtest would print a failing parameter as the raw bytes of the struct,
// pointers included.
std::ostream& operator<<(std::ostream& os, const compare_case& c) { return os << shown(c.a) << " " << shown(c.b) << " n " << c.n; }

class compare_test : public ::testing::TestWithParam<compare_case> {};

TEST_P(compare_test, results) {
    auto c = GetParam();
    EXPECT_EQ(text_compare(c.a, c.b), c.full) << c.a << " / " << c.b;
    EXPECT_EQ(text_compare_n(c.a, c.b, c.n), c.bounded) << c.a << " / " << c.b << " n=" << c.n;
}

// The 0xff rows expect 255 and -255, which signed chars would turn into -1 and 1. Likewise 'z' -
// 0x80 is 122 - 128 = -6. The "ab\0x" row has a count of 4 but still gives 0, because both
// comparisons stop at the shared NUL before reaching x and y.
INSTANTIATE_TEST_SUITE_P(cases, compare_test,
                         ::testing::Values(compare_case{"a", "ab", 5, -98, -1}, compare_case{"\xff", "", 1, 255, 1},
                                           compare_case{"", "\xff", 1, -255, -1},
                                           compare_case{"abc", "abd", 2, -1, 0}, compare_case{"abc", "abd", 3, -1, -1},
                                           compare_case{"abd", "abc", 3, 1, 1}, compare_case{"x", "y", 0, -1, 0},
                                           compare_case{"same", "same", 100, 0, 0},
                                           compare_case{"az", "a\x80", 2, 'z' - 0x80, -1},
                                           compare_case{"ab\0x", "ab\0y", 4, 0, 0}));

TEST(text_length, counts_and_bounds) {
    EXPECT_EQ(text_length(""), 0u);
    EXPECT_EQ(text_length("hello"), 5u);
    // Bytes above 0x7f count as one each; nothing is decoded.
    EXPECT_EQ(text_length("\xff\x01"), 2u);
    EXPECT_EQ(text_length_max("", 10), 0u);
    EXPECT_EQ(text_length_max("hello", 0), 0u);
    EXPECT_EQ(text_length_max("hello", 3), 3u);
    EXPECT_EQ(text_length_max("hello", 5), 5u);
    // The largest u32 bound must still stop at the NUL.
    EXPECT_EQ(text_length_max("hello", 0xffffffffu), 5u);
}

struct find_case {
    const char* haystack;
    const char* needle;
    int at;  // -1: not found
};
std::ostream& operator<<(std::ostream& os, const find_case& c) { return os << shown(c.haystack) << " " << shown(c.needle); }

class find_test : public ::testing::TestWithParam<find_case> {};

TEST_P(find_test, position) {
    auto c = GetParam();
    char* found = text_find(c.haystack, c.needle);
    if (c.at < 0) {
        EXPECT_EQ(found, nullptr);
    } else {
        // Both sides are char pointers, so this compares addresses: the result has to point into
        // the haystack itself.
        EXPECT_EQ(found, c.haystack + c.at);
    }
}

// An empty needle matches at 0, even in an empty haystack. "aab" with "ab" needs a restart after a
// partial match: the a at 0 is followed by another a, so the match begins at 1.
INSTANTIATE_TEST_SUITE_P(cases, find_test,
                         ::testing::Values(find_case{"abc", "", 0}, find_case{"", "", 0}, find_case{"", "a", -1},
                                           find_case{"ab", "abc", -1}, find_case{"aab", "ab", 1},
                                           find_case{"abcabd", "abd", 3}, find_case{"abcab", "abd", -1},
                                           find_case{"xyz", "xyz", 0}, find_case{"xyz", "z", 2},
                                           find_case{"a\xe9z", "\xe9", 1}));

TEST(text_find_char, finds_byte_or_terminator) {
    const char* s = "abc\xe9";
    EXPECT_EQ(text_find_char(s, 'b'), s + 1);
    // Searching for 0 yields the address of the terminator, not null.
    EXPECT_EQ(text_find_char(s, 0), s + 4);
    EXPECT_EQ(text_find_char(s, 'z'), nullptr);
    // Matches only if both sides are compared as bytes; a signed char holding 0xe9 would be
    // negative.
    EXPECT_EQ(text_find_char(s, 0xe9), s + 3);
    EXPECT_EQ(text_find_char(s, 0x100 + 'c'), s + 2);  // only the low 8 bits count
    EXPECT_EQ(text_find_char("", 'a'), nullptr);
}

TEST(mem_fill, stores_low_byte) {
    u8 area[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only the low byte of 0x1ab, 0xab, is stored. Starting at index 1 leaves untouched neighbours
    // on both sides, so a write out of range would show.
    EXPECT_EQ(mem_fill(area + 1, 0x1ab, 5), area + 1);
    EXPECT_EQ(std::vector<u8>(area, area + 8), (std::vector<u8>{1, 0xab, 0xab, 0xab, 0xab, 0xab, 7, 8}));
    mem_fill(area, 0, 0);
    EXPECT_EQ(area[0], 1);
    EXPECT_EQ(loader_memset(area, 0x33, 2), area);
    EXPECT_EQ(area[1], 0x33);
    // Still holds the earlier fill, which shows that the count of 2 was kept.
    EXPECT_EQ(area[2], 0xab);
}

// ---------------------------------------------------------------- parsers

struct parse_case {
    const char* text;
    // 0 picks the base from the text: 0x or 0X gives 16, another leading 0 gives 8, anything else
    // 10.
    u32 base;
    u64 value;
    int end;  // offset of the byte that ended the number
};
std::ostream& operator<<(std::ostream& os, const parse_case& c) { return os << shown(c.text) << " base " << c.base; }

class parse_unsigned64_test : public ::testing::TestWithParam<parse_case> {};

TEST_P(parse_unsigned64_test, value_and_end) {
    auto c = GetParam();
    char* end = nullptr;
    EXPECT_EQ(parse_unsigned64(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
    // The end pointer is optional; null must not change the value.
    EXPECT_EQ(parse_unsigned64(c.text, nullptr, c.base), c.value);
}

// Overflow wraps modulo 2^64 while every digit is consumed: 18446744073709551617 is 2^64 + 1,
// giving 1 and end 20. "0xg" ends at 1 in base 0, where no hex digit follows the prefix, but at 2
// in base 16, where the prefix is skipped regardless. Leading blanks and signs are not accepted,
// so those rows end at 0.
INSTANTIATE_TEST_SUITE_P(
    cases, parse_unsigned64_test,
    ::testing::Values(parse_case{"0x1F", 0, 31, 4}, parse_case{"0Xff", 0, 255, 4}, parse_case{"0xg", 0, 0, 1},
                      parse_case{"017", 0, 15, 3}, parse_case{"09", 0, 0, 1}, parse_case{"0", 0, 0, 1},
                      parse_case{"123 ", 0, 123, 3}, parse_case{"18446744073709551617", 0, 1, 20},
                      parse_case{"18446744073709551615", 10, 0xffffffffffffffffull, 20},
                      parse_case{"0xg", 16, 0, 2}, parse_case{"ff", 16, 255, 2}, parse_case{"0x", 16, 0, 2},
                      parse_case{"DeadBeefCafe", 16, 0xdeadbeefcafeull, 12}, parse_case{"12ab", 10, 12, 2},
                      parse_case{" 12", 10, 0, 0}, parse_case{"+12", 10, 0, 0}, parse_case{"-12", 0, 0, 0},
                      parse_case{"1012", 2, 5, 3}, parse_case{"0x12", 10, 0, 1}, parse_case{"778", 8, 63, 2},
                      parse_case{"", 0, 0, 0}));

struct signed_case {
    const char* text;
    u32 base;
    i32 value;
    int end;
};
std::ostream& operator<<(std::ostream& os, const signed_case& c) { return os << shown(c.text) << " base " << c.base; }

class parse_signed_test : public ::testing::TestWithParam<signed_case> {};

TEST_P(parse_signed_test, value_and_end) {
    auto c = GetParam();
    char* end = nullptr;
    EXPECT_EQ(parse_signed(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
}

// Values keep their low 32 bits: 4294967297 gives 1 and 4294967295 gives -1. One minus is consumed
// even when no digit follows, but a plus is not. The smallest i32 is written as -2147483647 - 1
// because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(cases, parse_signed_test,
                         ::testing::Values(signed_case{"-5", 10, -5, 2}, signed_case{"-", 10, 0, 1},
                                           signed_case{"4294967297", 10, 1, 10}, signed_case{"+5", 10, 0, 0},
                                           signed_case{"--5", 10, 0, 1}, signed_case{"-0x10", 0, -16, 5},
                                           signed_case{"2147483648", 10, -2147483647 - 1, 10},
                                           signed_case{"-2147483648", 10, -2147483647 - 1, 11},
                                           signed_case{"4294967295", 10, -1, 10}));

struct strict_case {
    const char* text;
    u32 base;
    // 0 on success, -22 for malformed text, -34 for a value that does not fit.
    int result;
    u64 value;  // when result is 0
};
std::ostream& operator<<(std::ostream& os, const strict_case& c) { return os << shown(c.text) << " base " << c.base; }

class parse_strict_test : public ::testing::TestWithParam<strict_case> {};

TEST_P(parse_strict_test, whole_text_or_nothing) {
    auto c = GetParam();
    // A recognizable pattern, so that any store made by a failing call shows up below.
    u64 out = 0x5a5a5a5a5a5a5a5aull;
    EXPECT_EQ(parse_unsigned64_strict(c.text, c.base, &out), c.result) << c.text;
    EXPECT_EQ(out, c.result == 0 ? c.value : 0x5a5a5a5a5a5a5a5aull) << c.text;
}

// One leading plus and one trailing newline are allowed, nothing more. Overflow is reported ahead
// of trailing junk, so "18446744073709551616junk" gives -34, not -22. The last row guards the
// overflow check: 1844674407370955160 * 10 + 9 still fits, although its final digit is larger than
// the 5 that ends the maximum.
INSTANTIATE_TEST_SUITE_P(
    cases, parse_strict_test,
    ::testing::Values(strict_case{"+7", 0, 0, 7}, strict_case{"7\n", 0, 0, 7}, strict_case{"7\n\n", 0, -22, 0},
                      strict_case{"7 ", 0, -22, 0}, strict_case{"", 0, -22, 0}, strict_case{"+", 0, -22, 0},
                      strict_case{"-7", 0, -22, 0}, strict_case{"++7", 0, -22, 0},
                      strict_case{"18446744073709551615", 0, 0, 0xffffffffffffffffull},
                      strict_case{"18446744073709551616", 0, -34, 0},
                      strict_case{"18446744073709551616junk", 0, -34, 0},
                      strict_case{"99999999999999999999999", 10, -34, 0},
                      strict_case{"0xffffffffffffffff", 0, 0, 0xffffffffffffffffull},
                      strict_case{"0x10000000000000000", 0, -34, 0},
                      strict_case{"01777777777777777777777", 0, 0, 0xffffffffffffffffull},
                      strict_case{"02000000000000000000000", 0, -34, 0}, strict_case{"0x", 16, -22, 0},
                      strict_case{"0x", 0, -22, 0}, strict_case{"0x1f\n", 16, 0, 31},
                      strict_case{"+0x1f", 0, 0, 31}, strict_case{"0", 0, 0, 0},
                      strict_case{"1844674407370955161", 10, 0, 1844674407370955161ull},
                      strict_case{"18446744073709551609", 10, 0, 18446744073709551609ull}));

TEST(parse_unsigned32_strict, range) {
    u32 out = 77;
    EXPECT_EQ(parse_unsigned32_strict("4294967295", 10, &out), 0);
    EXPECT_EQ(out, 4294967295u);
    out = 77;
    // Fits 64 bits but not 32, so it is a range error, and the 77 must survive.
    EXPECT_EQ(parse_unsigned32_strict("4294967296", 10, &out), -34);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(parse_unsigned32_strict("12x", 10, &out), -22);
    EXPECT_EQ(parse_unsigned32_strict("18446744073709551616", 10, &out), -34);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(parse_unsigned32_strict("+0x10\n", 0, &out), 0);
    EXPECT_EQ(out, 16u);
}
