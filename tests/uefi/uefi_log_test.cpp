// The levelled log and the UTF-8 console of the UEFI path, on the fake
// firmware's console.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "guarded_text.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::wide;

class UefiLog : public ::testing::Test {
protected:
    void SetUp() override { uefi_log_level_limit = 7; }
    void TearDown() override { uefi_log_level_limit = 7; }
    fake_uefi::firmware fw;
};

std::vector<size_t> call_sizes(const fake_uefi::firmware& fw) {
    std::vector<size_t> sizes;
    for (const auto& call : fw.output_calls) sizes.push_back(call.size());
    return sizes;
}

// Which levels a command line lets through.
struct level_row {
    const char* command_line;
    int highest_printed;  // levels 0 to this one are printed, the rest dropped
};

TEST_F(UefiLog, LevelsFollowTheOptions) {
    const level_row rows[] = {
        {"", 6},
        {"quiet", 3},
        {"efi=debug", 7},
        {"quiet efi=debug", 7},
        {"efi=debug quiet", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command_line);
        uefi_log_level_limit = 7;
        ASSERT_EQ(read_command_options(row.command_line), efi_success);
        for (int level = 0; level <= 7; ++level) {
            SCOPED_TRACE(level);
            fw.output_calls.clear();
            fw.console.clear();
            const char format[] = {'\x01', char('0' + level), 'l', 'v', '%', 'd', '\n', 0};
            i32 result = uefi_log(format, level);
            if (level <= row.highest_printed) {
                EXPECT_EQ(result, 4);
                // The prefix goes out as a write of its own.
                ASSERT_EQ(fw.output_calls.size(), 2u);
                EXPECT_EQ(fw.output_calls[0], wide("EFI stub: "));
                EXPECT_EQ(fw.output_calls[1], wide("lv") + char16_t('0' + level) + u"\r\n");
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(fw.output_calls.empty());
            }
        }
    }
}

// Unlevelled text: never filtered, never prefixed.
struct unlevelled_row {
    const char* format;
    const char16_t* printed;
    i32 result;
};

TEST_F(UefiLog, UnlevelledMessagesPassEveryLimitWithoutPrefix) {
    const unlevelled_row rows[] = {
        {"plain %s", u"plain x", 7},
        {UEFI_CONTINUATION "more %s", u"more x", 6},
        // 0x01 with another head byte: printed whole, 0x01 included.
        {"\x01" "8eight %s", u"\x01" "8eight x", 9},
        {"\x01" "zed", u"\x01" "zed", 4},
        {"\x01", u"\x01", 1},
    };
    for (i32 limit : {7, 4, 0}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.format);
            SCOPED_TRACE(limit);
            uefi_log_level_limit = limit;
            fw.console.clear();
            fw.output_calls.clear();
            EXPECT_EQ(uefi_log(row.format, "x"), row.result);
            EXPECT_EQ(fw.console, std::u16string(row.printed));
            EXPECT_EQ(fw.output_calls.size(), 1u);
        }
    }
}

TEST_F(UefiLog, MessageKindsAsTheyReachTheConsole) {
    uefi_log(UEFI_ERROR "ERROR: %s failed!\n", "thing");
    uefi_log(UEFI_WARNING "WARNING: careful\n");
    uefi_log(UEFI_INFO "note %u\n", 12u);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: thing failed!\r\n"
              "EFI stub: WARNING: careful\r\n"
              "EFI stub: note 12\r\n");
}

TEST_F(UefiLog, MessageOf255BytesFitsAnd256IsCut) {
    for (bool levelled : {false, true}) {
        SCOPED_TRACE(levelled);
        const char* format = levelled ? UEFI_INFO "%s" : "%s";
        const std::u16string prefix = levelled ? wide("EFI stub: ") : u"";
        const std::string whole(255, 'w');
        fw.console.clear();
        EXPECT_EQ(uefi_log(format, whole.c_str()), 255);
        EXPECT_EQ(fw.console, prefix + wide(whole.c_str()));

        const std::string longer = std::string(255, 'a') + "b";
        fw.console.clear();
        EXPECT_EQ(uefi_log(format, longer.c_str()), -1);
        EXPECT_EQ(fw.console, prefix + wide(std::string(255, 'a').c_str()) + u"[Message truncated]\r\n");

        const std::string far_longer(1000, 'c');
        fw.console.clear();
        EXPECT_EQ(uefi_log(format, far_longer.c_str()), -1);
        EXPECT_EQ(fw.console, prefix + wide(std::string(255, 'c').c_str()) + u"[Message truncated]\r\n");
    }
}

TEST_F(UefiLog, CutInsideACharacterShowsItsBytes) {
    // 254 bytes, then a 2-byte character whose second byte falls off.
    const std::string text = std::string(254, 'a') + "\xc3\xa9";
    EXPECT_EQ(uefi_log("%s", text.c_str()), -1);
    EXPECT_EQ(fw.console, wide(std::string(254, 'a').c_str()) + u"\u00c3[Message truncated]\r\n");
}

TEST_F(UefiLog, OutputStringCarriesAtMost127Units) {
    console_write_utf8(std::string(300, 'a').c_str());
    EXPECT_EQ(call_sizes(fw), (std::vector<size_t>{126, 126, 48}));
    EXPECT_EQ(fw.console_text(), std::string(300, 'a'));

    // A line feed or a surrogate pair that lands on the limit fills a write
    // to exactly 127 units.
    const std::string with_feed = std::string(125, 'b') + "\n" + "c";
    fw.output_calls.clear();
    console_write_utf8(with_feed.c_str());
    EXPECT_EQ(call_sizes(fw), (std::vector<size_t>{127, 1}));
    EXPECT_EQ(fw.output_calls[0].substr(125), u"\r\n");

    const std::string with_pair = std::string(125, 'd') + "\xf0\x9f\x98\x80" + "e";
    fw.output_calls.clear();
    console_write_utf8(with_pair.c_str());
    EXPECT_EQ(call_sizes(fw), (std::vector<size_t>{127, 1}));
    EXPECT_EQ(fw.output_calls[0].substr(125), u"\U0001F600");

    // Line feeds only: 63 of them (126 units) fill each write.
    fw.output_calls.clear();
    fw.console.clear();
    console_write_utf8(std::string(200, '\n').c_str());
    EXPECT_EQ(call_sizes(fw), (std::vector<size_t>{126, 126, 126, 22}));
    std::u16string feeds;
    for (int i = 0; i < 200; ++i) feeds += u"\r\n";
    EXPECT_EQ(fw.console, feeds);
}

TEST_F(UefiLog, EmptyTextWritesNothing) {
    console_write_utf8("");
    EXPECT_TRUE(fw.output_calls.empty());
    uefi_log(UEFI_INFO "");
    EXPECT_EQ(fw.output_calls, std::vector<std::u16string>{wide("EFI stub: ")});
}

struct utf8_row {
    const char* bytes;
    std::u16string units;
};

TEST_F(UefiLog, Utf8ToUtf16) {
    const utf8_row rows[] = {
        {"\n", u"\r\n"},
        {"a\r\nb", u"a\r\r\nb"},
        {"\xe9", u"\u00e9"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xc2\x80", u"\u0080"},
        {"\xdf\xbf", u"\u07ff"},
        {"\xe0\xa0\x80", u"\u0800"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xed\x9f\xbf", u"\ud7ff"},
        {"\xee\x80\x80", u"\ue000"},
        {"\xef\xbf\xbf", u"\uffff"},
        {"\xf0\x90\x80\x80", u"\U00010000"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        // Overlong forms: each byte on its own.
        {"\xc0\x80", u"\u00c0\u0080"},
        {"\xc1\xbf", u"\u00c1\u00bf"},
        {"\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},
        {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},
        // Encoded surrogates, and beyond U+10FFFF.
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        {"\xed\xbf\xbf", u"\u00ed\u00bf\u00bf"},
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        // Lone continuation bytes, five or more leading ones.
        {"\x80", u"\u0080"},
        {"\xbf\xbf", u"\u00bf\u00bf"},
        {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
        {"\xff\xfe", u"\u00ff\u00fe"},
        // Cut sequences: the bytes that remain, then what follows anew.
        {"x\xe2\x82", u"x\u00e2\u0082"},
        {"\xe2\x82" "A", u"\u00e2\u0082A"},
        {"\xf0\x9f\x98", u"\u00f0\u009f\u0098"},
        {"\xf0", u"\u00f0"},
        {"a\xf0\x9f", u"a\u00f0\u009f"},
        {"\xc3\xc3\xa9", u"\u00c3\u00e9"},
        {"\xe2\n", u"\u00e2\r\n"},
        {"\xf0\x9f\x98\n", u"\u00f0\u009f\u0098\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::string(row.bytes)));
        fw.console.clear();
        fw.output_calls.clear();
        // The text ends at a page end: nothing past its NUL may be read.
        fake_uefi::guarded_text text(row.bytes);
        console_write_utf8(text.get());
        EXPECT_EQ(fw.console, row.units);
        EXPECT_EQ(fw.output_calls.size(), 1u);
    }
}

// UTF-8 of a code point, written here independently of the console.
std::string encode_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | c >> 6);
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3f));
        out += char(0x80 | (c >> 6 & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
    return out;
}

TEST_F(UefiLog, RandomWellFormedTextComesOutAsItsCodePoints) {
    std::mt19937 random(12345);
    // Code points around every length boundary, line feeds among them.
    const char32_t edges[] = {0x01, 0x0a, 0x41, 0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfffd, 0xffff, 0x10000, 0x10ffff};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::u16string expected;
        const int count = random() % 200;
        for (int i = 0; i < count; ++i) {
            char32_t c = random() % 3 ? edges[random() % std::size(edges)] : 1 + random() % 0x10ffff;
            if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
            text += encode_utf8(c);
            if (c == '\n') expected += u'\r';
            if (c < 0x10000) {
                expected += char16_t(c);
            } else {
                expected += char16_t(0xd800 + ((c - 0x10000) >> 10));
                expected += char16_t(0xdc00 + ((c - 0x10000) & 0x3ff));
            }
        }
        fw.console.clear();
        fw.output_calls.clear();
        fake_uefi::guarded_text guarded(text);
        console_write_utf8(guarded.get());
        ASSERT_EQ(fw.console, expected) << "round " << round;
        for (const auto& call : fw.output_calls) ASSERT_LE(call.size(), 127u);
    }
}

TEST_F(UefiLog, RandomBytesStayInsideTheText) {
    std::mt19937 random(54321);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = random() % 300;
        for (int i = 0; i < length; ++i) text += char(1 + random() % 255);
        fw.console.clear();
        fw.output_calls.clear();
        fake_uefi::guarded_text guarded(text);
        console_write_utf8(guarded.get());
        // Each byte gives at least one unit, and a line feed two.
        size_t feeds = std::count(text.begin(), text.end(), '\n');
        ASSERT_LE(fw.console.size(), text.size() + feeds);
        for (const auto& call : fw.output_calls) ASSERT_LE(call.size(), 127u);
    }
}

TEST_F(UefiLog, WideTextGoesStraightToOutputString) {
    const u16 text[] = {'h', 0xd83d, 0xde00, '\n', 0};
    console_write_wide(text);
    ASSERT_EQ(fw.output_calls.size(), 1u);
    EXPECT_EQ(fw.output_calls[0], u"h\U0001F600\n");
    // Its status is not looked at.
    fw.fail_call("output_string", 1, efi_unsupported);
    console_write_wide(text);
    EXPECT_EQ(fw.output_calls.size(), 2u);
}

}  // namespace
