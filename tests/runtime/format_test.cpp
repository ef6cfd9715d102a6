// The formatted-output engine.
#include "tests/runtime/case_print.h"
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/format.h"
#include "tests/runtime/console_fixture.h"

namespace {
// The formatted text and the returned length, formatted into a roomy buffer.
struct result {
    std::string text;
    i32 length;
};

result format_wide(const char* format, ...) {
    char buffer[512];
    // A non-zero fill makes the terminator check below meaningful: a zero at buffer[length] must
    // have been stored by the formatter.
    std::memset(buffer, 0x7e, sizeof buffer);
    va_list arguments;
    va_start(arguments, format);
    i32 length = format_to_buffer_va(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    EXPECT_LT(length, 512);
    EXPECT_EQ(buffer[length], 0) << "terminator of " << format;
    // Built from the returned length, not up to the first zero, so a wrong length or a stray zero
    // byte shows up in the text.
    return {std::string(buffer, static_cast<size_t>(length)), length};
}

struct format_row {
    const char* label;
    // Already formatted when the table is built; check_rows just compares.
    result got;
    std::string expected;
};

void check_rows(const std::vector<format_row>& rows) {
    for (const auto& r : rows) {
        EXPECT_EQ(r.got.text, r.expected) << r.label;
        // The length is checked apart from the text, because callers get it as the return value
        // even when the text is cut.
        EXPECT_EQ(r.got.length, static_cast<i32>(r.expected.size())) << r.label;
    }
}

const u16* utf16(const char16_t* s) { return reinterpret_cast<const u16*>(s); }
}  // namespace

// Width counts the sign and the prefix: "%#06x" of 31 spends two columns on 0x and four on 001f. A
// precision of zero prints no digits for the value 0, yet "%#o" still shows its single 0. A
// negative '*' width means left-justified, which also switches off zero fill, while a negative '*'
// precision counts as none given, so "%0*.*d" with 6, -1, 42 keeps the zero fill and yields
// 000042.
TEST(format, numbers) {
    // The short sizes cut the argument to its low bits before printing: 98304 is 0x18000, whose
    // low 16 bits 0x8000 read as -32768, and 0x12345 becomes 0x2345, which is 9029. A pointer
    // prints as eight hex digits unless a precision is given. Rows with a second conversion after
    // a 64-bit value or "%llp" prove that the right number of argument bytes was taken, since the
    // next value would otherwise come out wrong.
    check_rows({
        {"%d 0", format_wide("%d", 0), "0"},
        {"%.0d 0", format_wide("%.0d", 0), ""},
        {"%5.0d 0", format_wide("%5.0d", 0), "     "},
        {"%#x 0", format_wide("%#x", 0), "0x0"},
        {"%#.0x 0", format_wide("%#.0x", 0), ""},
        {"%#o 0", format_wide("%#o", 0), "0"},
        {"%#o 8", format_wide("%#o", 8), "010"},
        {"%#.3o 8", format_wide("%#.3o", 8), "010"},
        {"%#u 8", format_wide("%#u", 8), "8"},
        {"%#d 8", format_wide("%#d", 8), "8"},
        {"%#06x 31", format_wide("%#06x", 31), "0x001f"},
        {"%#X 2748", format_wide("%#X", 2748), "0XABC"},
        {"%x %X", format_wide("%x %X", 0xabcdef12u, 0xabcdef12u), "abcdef12 ABCDEF12"},
        {"%05d -42", format_wide("%05d", -42), "-0042"},
        {"%-05d -42", format_wide("%-05d", -42), "-42  "},
        {"%5.3d 7", format_wide("%5.3d", 7), "  007"},
        {"%-6.3d -7", format_wide("%-6.3d|", -7), "-007  |"},
        {"%+d 5", format_wide("%+d", 5), "+5"},
        {"% d 5", format_wide("% d", 5), " 5"},
        {"%+ d 5", format_wide("%+ d", 5), "+5"},
        {"% +d 5", format_wide("% +d", 5), "+5"},
        {"%+d -5", format_wide("%+d", -5), "-5"},
        {"%+u 5", format_wide("%+u", 5), "5"},
        {"% x 5", format_wide("% x", 5), "5"},
        {"%i", format_wide("%i", -2147483647 - 1), "-2147483648"},
        {"%u -1", format_wide("%u", -1), "4294967295"},
        {"%10u", format_wide("%10u|%-10u|", 1234u, 1234u), "      1234|1234      |"},
        {"%o", format_wide("%o", 0xffffffffu), "37777777777"},
        {"%*d -6", format_wide("%*d|", -6, 42), "42    |"},
        {"%*d 6", format_wide("%*d|", 6, 42), "    42|"},
        {"%0*d -6", format_wide("%0*d|", -6, 42), "42    |"},
        {"%0*.*d prec -1", format_wide("%0*.*d", 6, -1, 42), "000042"},
        {"%.*d prec 4", format_wide("%.*d", 4, 42), "0042"},
        {"%.d", format_wide("%.d|%.x", 0, 0), "|"},
        {"%+05d", format_wide("%+05d", 42), "+0042"},
        {"%llu max", format_wide("%llu", 0xffffffffffffffffull), "18446744073709551615"},
        {"%lld min", format_wide("%lld", static_cast<long long>(-9223372036854775807ll - 1)),
         "-9223372036854775808"},
        {"%lld max", format_wide("%lld", 9223372036854775807ll), "9223372036854775807"},
        {"%llo max", format_wide("%llo", 0xffffffffffffffffull), "1777777777777777777777"},
        {"%llx", format_wide("%llx", 0x0123456789abcdefull), "123456789abcdef"},
        {"%llu then %d", format_wide("%llu %d", 10000000000000000000ull, 7), "10000000000000000000 7"},
        {"%llu 10^k", format_wide("%llu %llu %llu", 9999ull, 10000ull, 100000000ull), "9999 10000 100000000"},
        {"%llu 2^48", format_wide("%llu", 281474976710656ull), "281474976710656"},
        {"%lu", format_wide("%lu %08lx", 4000000000u, 0xbeefu), "4000000000 0000beef"},
        {"%hhu 511", format_wide("%hhu", 511), "255"},
        {"%hd 98304", format_wide("%hd", 98304), "-32768"},
        {"%hhd 128", format_wide("%hhd", 128), "-128"},
        {"%hu", format_wide("%hu %hx", 0x12345, 0xfffff), "9029 ffff"},
        {"%p", format_wide("%p", reinterpret_cast<void*>(4660)), "00001234"},
        {"%#p", format_wide("%#p", reinterpret_cast<void*>(4660)), "0x00001234"},
        {"%+p", format_wide("%+p", reinterpret_cast<void*>(4660)), "00001234"},
        {"%.2p", format_wide("%.2p", reinterpret_cast<void*>(0x1f)), "1f"},
        {"%llp reads 32 bits", format_wide("%llp %d", reinterpret_cast<void*>(1), 2), "00000001 2"},
        {"%12p", format_wide("%12p", reinterpret_cast<void*>(0xabc)), "    00000abc"},
    });
}

// Wide text is UTF-16 and comes out as UTF-8. The pair 0xd83d, 0xde00 joins into U+1F600, four
// bytes; a surrogate without its partner becomes U+FFFD, three bytes. Width and precision count
// output bytes, and a character that does not fit whole ends the text: "%.5ls" of the mixed string
// stores 1 + 2 bytes and stops, as the euro sign would end at byte 6.
TEST(format, text) {
    const char16_t e_acute[] = u"\u00e9";
    const char16_t euro[] = u"\u20ac";
    const char16_t pair[] = {0xd83d, 0xde00, 0};
    const char16_t lone_low[] = {0xdc00, u'a', 0};
    const char16_t high_then_plain[] = {0xd800, u'b', 0};
    const char16_t lone_high[] = {0xd800, 0};
    const char16_t mixed[] = u"a\u00e9\u20ac";
    // A null string prints (null) when the precision leaves room for its six bytes, and nothing at
    // all when it does not, so no partial "(null" appears. A high surrogate needs room for four
    // bytes even if it turns out to be alone: with precision 3 nothing is stored, though its
    // replacement takes three, and with 4 the replacement appears. "%c" keeps the low byte, so
    // 0x142 prints B. "%lc" of 0 adds no byte, unlike "%c" of 0.
    check_rows({
        {"%s", format_wide("<%s>", "text"), "<text>"},
        {"%s NULL", format_wide("%s", static_cast<char*>(nullptr)), "(null)"},
        {"%.5s NULL", format_wide("%.5s", static_cast<char*>(nullptr)), ""},
        {"%.6s NULL", format_wide("%.6s", static_cast<char*>(nullptr)), "(null)"},
        {"%ls NULL", format_wide("%ls", static_cast<u16*>(nullptr)), "(null)"},
        {"%.*s -1", format_wide("%.*s", -1, "whole"), "whole"},
        {"%.3s", format_wide("%.3s", "abcdef"), "abc"},
        {"%.s", format_wide("%.s|", "abcdef"), "|"},
        {"%-6s", format_wide("%-6s|%6s|", "ab", "cd"), "ab    |    cd|"},
        {"%06s", format_wide("%06s", "ab"), "    ab"},
        {"%+#s", format_wide("%+#s", "ab"), "ab"},
        {"%c", format_wide("%c%c", 'A', 0x142), "AB"},
        {"%3c", format_wide("%3c|%-3c|", 'x', 'y'), "  x|y  |"},
        {"%.0c", format_wide("%.0c", 'z'), "z"},
        {"%lc 0", format_wide("%lc|", 0), "|"},
        {"%lc euro", format_wide("%lc", 0x20ac), "\xe2\x82\xac"},
        {"%.1lc euro", format_wide("%.1lc", 0x20ac), "\xe2\x82\xac"},
        {"%ls e-acute", format_wide("%ls", utf16(e_acute)), "\xc3\xa9"},
        {"%ls euro", format_wide("%ls", utf16(euro)), "\xe2\x82\xac"},
        {"%ls pair", format_wide("%ls", utf16(pair)), "\xf0\x9f\x98\x80"},
        {"%ls lone low", format_wide("%ls", utf16(lone_low)), "\xef\xbf\xbd" "a"},
        {"%ls high then plain", format_wide("%ls", utf16(high_then_plain)), "\xef\xbf\xbd" "b"},
        {"%.3ls pair", format_wide("%.3ls", utf16(pair)), ""},
        {"%.3ls lone high", format_wide("%.3ls", utf16(lone_high)), ""},
        {"%.4ls lone high", format_wide("%.4ls", utf16(lone_high)), "\xef\xbf\xbd"},
        {"%.3ls euro", format_wide("%.3ls", utf16(euro)), "\xe2\x82\xac"},
        {"%.2ls euro", format_wide("%.2ls", utf16(euro)), ""},
        {"%.3ls mixed", format_wide("%.3ls", utf16(mixed)), "a\xc3\xa9"},
        {"%.5ls mixed", format_wide("%.5ls", utf16(mixed)), "a\xc3\xa9"},
        {"%.*ls mixed", format_wide("%.*ls", 6, utf16(mixed)), "a\xc3\xa9\xe2\x82\xac"},
        {"%8ls width in bytes", format_wide("%8ls|", utf16(euro)), "     \xe2\x82\xac|"},
        {"%-5lc", format_wide("%-5lc|", 0xe9), "\xc3\xa9   |"},
    });
}

// A conversion the engine does not know ends the output there; the text before it is kept and
// counted, and the rest of the format is not read. In "%d%e%d" the last "%d" therefore prints
// nothing rather than a wrong argument. A percent sign is printed for "%%" alone: with a width in
// between, as in "%5%", it stops the output too.
TEST(format, escapes_and_stops) {
    check_rows({
        {"%%", format_wide("100%% sure"), "100% sure"},
        {"trailing %", format_wide("abc%"), "abc"},
        {"%5%", format_wide("ab%5%cd"), "ab"},
        {"%n", format_wide("ab%ncd"), "ab"},
        {"%f", format_wide("x%fy", 1.0), "x"},
        {"%-", format_wide("x%-"), "x"},
        {"%hhh", format_wide("x%hhhd", 1), "x"},
        {"%lh", format_wide("x%lhd", 1), "x"},
        {"%z", format_wide("x%zu", 1), "x"},
        {"%j", format_wide("x%jd", 1), "x"},
        {"%L", format_wide("x%Ld", 1), "x"},
        {"after a good one", format_wide("%d%e%d", 1, 2, 3), "1"},
    });
}

TEST(format, zero_byte_of_c_is_stored_and_counted) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(format_to_buffer(buffer, sizeof buffer, "a%cb", 0), 3);
    // Compared over four bytes by explicit length, since the stored zero would end an ordinary
    // string comparison after the a.
    EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
}

struct truncation_case {
    // The size passed to the formatter, terminator included.
    u32 size;
    const char* stored;
};
std::ostream& operator<<(std::ostream& os, const truncation_case& c) { return os << "size " << c.size; }

class format_truncation_test : public ::testing::TestWithParam<truncation_case> {};

// "hello world" is 11 bytes.
TEST_P(format_truncation_test, keeps_what_fits_and_counts_all) {
    auto c = GetParam();
    // Four spare bytes behind the given size stay '#' unless the formatter writes too far.
    std::vector<char> buffer(c.size + 4, '#');
    // The length of the whole text comes back whatever the size, so a caller can tell a cut text
    // by a result not below the size it passed.
    EXPECT_EQ(format_to_buffer(buffer.data(), c.size, "hello %s", "world"), 11);
    // The added zero makes the comparison cover the terminator. With size 5 that is "hell" and a
    // zero, exactly five bytes.
    std::string expected = std::string(c.stored) + '\0';
    EXPECT_EQ(std::string(buffer.data(), expected.size()), expected);
    for (size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(cases, format_truncation_test,
                         ::testing::Values(truncation_case{12, "hello world"}, truncation_case{11, "hello worl"},
                                           truncation_case{5, "hell"}, truncation_case{1, ""}));

TEST(format, size_zero_stores_nothing) {
    // With size 0 there is no room even for a terminator, so the buffer is not touched and may be
    // null. The count still runs: "abc=12345" is 9.
    EXPECT_EQ(format_to_buffer(nullptr, 0, "%s=%d", "abc", 12345), 9);
    char byte = '#';
    EXPECT_EQ(format_to_buffer(&byte, 0, "%5d", 1), 5);
    EXPECT_EQ(byte, '#');
    EXPECT_EQ(format_to_buffer(nullptr, 0, "%ls", reinterpret_cast<const u16*>(u"\u20ac")), 3);
}

struct sequence_case {
    u32 size;
    std::vector<u8> stored;  // bytes before and including the NUL
};
std::ostream& operator<<(std::ostream& os, const sequence_case& c) { return os << "size " << c.size; }

class format_sequence_test : public ::testing::TestWithParam<sequence_case> {};

// "ab" then the euro sign (3 bytes) then "c": 6 bytes in all.
TEST_P(format_sequence_test, multi_byte_sequence_is_whole_or_absent) {
    auto c = GetParam();
    std::vector<u8> buffer(16, '#');
    // The result is 6 for each size, so bytes that were left out still count.
    EXPECT_EQ(format_to_buffer(reinterpret_cast<char*>(buffer.data()), c.size, "ab%lsc",
                               reinterpret_cast<const u16*>(u"\u20ac")),
              6);
    EXPECT_EQ(std::vector<u8>(buffer.begin(), buffer.begin() + static_cast<long>(c.stored.size())), c.stored);
    for (size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
}

// At size 5 the letters take bytes 0 and 1 and the euro sign would need 2 to 4, but byte 4 is kept
// for the terminator, so the sign is dropped whole. The c after it would fit at byte 2 and is
// still not stored: once something has been left out, nothing later fills the gap.
INSTANTIATE_TEST_SUITE_P(cases, format_sequence_test,
                         ::testing::Values(sequence_case{7, {'a', 'b', 0xe2, 0x82, 0xac, 'c', 0}},
                                           sequence_case{6, {'a', 'b', 0xe2, 0x82, 0xac, 0}},
                                           sequence_case{5, {'a', 'b', 0}},  // last byte would be at 4
                                           sequence_case{4, {'a', 'b', 0}},
                                           sequence_case{3, {'a', 'b', 0}},
                                           sequence_case{2, {'a', 0}}));

// The reader takes decimal digits, moves the cursor past them and leaves it on the first other
// character. Without digits the value is 0 and the cursor stays. A number too large for i32 wraps:
// 4294967295 reads as -1.
TEST(format, read_format_number) {
    struct {
        const char* text;
        i32 value;
        int consumed;
    } rows[] = {{"123x", 123, 3}, {"0", 0, 1}, {"x", 0, 0}, {".5", 0, 0}, {"4294967295", -1, 10}};
    for (auto& r : rows) {
        const char* cursor = r.text;
        // The argument list is needed for '*' alone, which none of these texts contains.
        format_arguments* no_arguments = nullptr;
        EXPECT_EQ(read_format_number(&cursor, no_arguments), r.value) << r.text;
        EXPECT_EQ(cursor - r.text, r.consumed) << r.text;
    }
}

namespace {
i32 read_star(const char** cursor, ...) {
    format_arguments arguments;
    va_start(arguments, cursor);
    i32 first = read_format_number(cursor, &arguments);
    // Goes on in the same argument list, so it must get the argument after the one the first call
    // took.
    i32 second = read_format_number(cursor, &arguments);
    va_end(arguments);
    // Packs both numbers into one result that also shows their order: 12 and -3 give 12000 - 3 =
    // 11997, while the reverse order would give -2988.
    return first * 1000 + second;
}
}  // namespace

TEST(format, read_format_number_star_takes_arguments_in_order) {
    const char* text = "**d";
    EXPECT_EQ(read_star(&text, 12, -3), 11997);
    // Each '*' is one character, so after two calls the cursor rests on the conversion letter.
    EXPECT_EQ(*text, 'd');
}

// A '*' width of the most negative int left-justifies in the widest field
// there is, 2147483647 columns: the text is cut to the buffer and the whole
// length comes back.
TEST(format, star_width_of_the_most_negative_int_is_the_widest) {
    struct star_case {
        const char* format;
        int value;
        const char* stored;
    };
    const star_case cases[] = {
        {"%*d", 5, "5      "},
        {"%*d", -5, "-5     "},   // the sign takes a column of the field
        {"%*c", 'q', "q      "},
        {"%0*x", 0xab, "ab     "},   // left-justified: no zero fill
    };
    for (const star_case& c : cases) {
        // Room for seven characters and the terminator: for 5 that is the digit and six of the
        // padding blanks.
        char buffer[8];
        // INT32_MIN has no positive counterpart in 32 bits, so negating it the plain way could not
        // give a usable width.
        i32 length = format_to_buffer(buffer, sizeof buffer, c.format, INT32_MIN, c.value);
        EXPECT_EQ(length, 2147483647) << c.format;
        EXPECT_EQ(std::string(buffer), c.stored) << c.format;
    }
}

TEST(format, four_digit_helpers) {
    char digits[5] = {};
    char expected[8];
    for (u32 v = 0; v < 10000; ++v) {
        // The pointer passed is the end of the group: the four digits go into the bytes before it,
        // with leading zeros. digits[4] stays zero and terminates the string for the comparison.
        put_four_digits(digits + 4, v);
        std::snprintf(expected, sizeof expected, "%04u", v);
        ASSERT_STREQ(digits, expected);
    }
    // Every group value the decimal conversion passes stays below 1,125,600,000.
    for (u32 v : {0u, 9999u, 10000u, 12345678u, 99999999u, 884001615u, 1125520955u, 1125599999u}) {
        // Splits off the lowest group: 12345678 stores 5678 and returns 1234, ready to be passed
        // on for the next group.
        EXPECT_EQ(put_four_digits_div(digits + 4, v), v / 10000) << v;
        std::snprintf(expected, sizeof expected, "%04u", v % 10000);
        EXPECT_STREQ(digits, expected) << v;
    }
    // Walks the permitted range in about 1,100 steps. The step is not a multiple of 10000, so the
    // remainders vary along with the quotients.
    for (u32 v = 0; v < 1125600000u; v += 999983u) ASSERT_EQ(put_four_digits_div(digits + 4, v), v / 10000) << v;
}

TEST(format, decimal_matches_reference) {
    // Values on both sides of the 16, 32 and 48 bit boundaries, where a conversion that works on
    // 16-bit pieces has to carry, and at both ends of the 64-bit range.
    u64 values[] = {1, 9, 10, 65535, 65536, 4294967295ull, 4294967296ull, 281474976710655ull,
                    281474976710656ull, 999999999999999999ull, 1000000000000000000ull,
                    0xfffeffffffffffffull, 0x8000000000000000ull, 0xffffffffffffffffull};
    // A fixed start gives the same numbers on each run. It must not be zero, because the shifts
    // and xors below would then yield zero for ever.
    u64 x = 0x9e3779b97f4a7c15ull;
    std::vector<u64> all(values, values + std::size(values));
    for (int i = 0; i < 200; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Shifting by 0 to 63 spreads the values over all magnitudes; unshifted ones would nearly
        // all have 19 or 20 digits.
        all.push_back(x >> (i % 64));
    }
    for (u64 v : all) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
        EXPECT_EQ(format_wide("%llu", v).text, expected);
    }
}

// ------------------------------------------------------ fatal_error_format

class fatal_format_test : public console_test {
protected:
    // Wide and high enough that the message and the halt line fit without wrapping or scrolling,
    // so their row numbers are fixed.
    void SetUp() override { use_screen(80, 8); }
    std::string message() const { return fatal_message_buffer; }
};

TEST_F(fatal_format_test, drops_one_trailing_newline) {
    // The halt reaches the test as an exception, which lets it inspect the buffer afterwards. Of
    // the two newlines just the last one goes.
    EXPECT_THROW(fatal_error_format("bad value %d\n\n", 7), machine_halted);
    EXPECT_EQ(message(), "bad value 7\n");
    // Also resets the fake machine, which is why the halt count at the end is 1 and not 2.
    use_screen(80, 8);
    EXPECT_THROW(fatal_error_format("code 0x%x\n", 0x2a), machine_halted);
    EXPECT_EQ(message(), "code 0x2a");
    // The dot is an untouched cell, proof that nothing was printed after the message on its row.
    EXPECT_EQ(row(2).substr(0, 10), "code 0x2a.");
    EXPECT_EQ(row(4).substr(0, 17), " -- System halted");
    EXPECT_EQ(fake_machine::halt_count(), 1);
}

// 1023 formatted bytes fit the buffer whole: a newline at their end is
// dropped. At 1024 the text is cut to 1023 bytes, which are kept as they are
// (the newline that ended the text did not fit), and nothing past the
// buffer is read or written.
TEST_F(fatal_format_test, messages_of_1023_and_1024_bytes) {
    struct length_case {
        size_t letters;   // then one newline
        std::string kept;
    };
    // With the newline the formatted lengths are 1023, 1024 and 1022. The first and last lose
    // their newline after formatting; the middle one loses it to the cut, and must not lose a
    // letter as well.
    const length_case cases[] = {
        {1022, std::string(1022, 'q')},
        {1023, std::string(1023, 'q')},
        {1021, std::string(1021, 'q')},
    };
    for (const length_case& c : cases) {
        // These texts are longer than the 640 cells of the screen, and just the buffer matters
        // here.
        console_off();
        // Wipes what the previous case left, so an old terminator cannot make this one pass.
        std::memset(fatal_message_buffer, '#', 1024);
        std::string text(c.letters, 'q');
        EXPECT_THROW(fatal_error_format("%s\n", text.c_str()), machine_halted);
        EXPECT_EQ(std::string(fatal_message_buffer), c.kept) << c.letters;
    }
    // 1023 letters and a newline that is the 1024th byte, once more with a
    // newline at 1022 inside the kept text: the kept text ends in it and
    // keeps it.
    std::string text(1022, 'q');
    text += '\n';
    // The z is byte 1024 and falls to the cut, leaving the newline as the last stored byte.
    EXPECT_THROW(fatal_error_format("%sz", text.c_str()), machine_halted);
    EXPECT_EQ(std::string(fatal_message_buffer), text);
}

TEST_F(fatal_format_test, empty_and_long_messages_stay_inside_the_buffer) {
    // An empty message has no last byte to test for a newline, so the length must be checked
    // first.
    EXPECT_THROW(fatal_error_format(""), machine_halted);
    EXPECT_EQ(message(), "");
    std::string long_text(1500, 'q');
    // Puts a newline at the last place that is kept, as the text is cut to bytes 0 to 1022.
    long_text[1022] = '\n';
    console_off();
    EXPECT_THROW(fatal_error_format("%s\n", long_text.c_str()), machine_halted);
    // Compares the full 1024 bytes, so the terminator must sit in the last one.
    EXPECT_EQ(std::string(fatal_message_buffer, 1024), long_text.substr(0, 1023) + '\0');
}
