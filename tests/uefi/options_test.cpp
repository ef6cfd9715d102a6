// Option parsing of the UEFI path: the option variables a command line
// sets, argument splitting, word lists, blanks, and the integer and
// memory-size readers.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "guarded_text.h"
#include "uefi/graphics_output.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

namespace {

// The option variables as the image loads them.
void reset_options() {
    uefi_log_level_limit = 7;
    noinitrd_flag = 0;
    mem_encrypt_choice = 0;
    nochunk_flag = 0;
    pci_dma_quiesce_flag = 0;
    efi_value_flag = 0;
}

class Options : public ::testing::Test {
protected:
    void SetUp() override { reset_options(); }
    void TearDown() override { reset_options(); }
    fake_uefi::firmware fw;
};

struct option_state {
    i32 limit = 7;
    u8 noinitrd = 0;
    i32 mem_encrypt = 0;
    u8 nochunk = 0;
    u8 pci_dma = 0;
    u8 efi_value = 0;
    bool operator==(const option_state&) const = default;
};

option_state current_state() {
    return {uefi_log_level_limit, noinitrd_flag, mem_encrypt_choice, nochunk_flag, pci_dma_quiesce_flag,
            efi_value_flag};
}

std::ostream& operator<<(std::ostream& out, const option_state& s) {
    return out << "{limit " << s.limit << ", noinitrd " << int(s.noinitrd) << ", mem_encrypt " << s.mem_encrypt
               << ", nochunk " << int(s.nochunk) << ", pci_dma " << int(s.pci_dma) << ", efi_value "
               << int(s.efi_value) << "}";
}

option_state with_limit(i32 limit) {
    option_state s;
    s.limit = limit;
    return s;
}

struct command_line_row {
    std::string command_line;
    option_state expected;
};

std::vector<command_line_row> command_line_rows() {
    auto limit = with_limit;
    option_state noinitrd;
    noinitrd.noinitrd = 1;
    option_state encrypt_on;
    encrypt_on.mem_encrypt = 1;
    option_state encrypt_off;
    encrypt_off.mem_encrypt = -1;
    option_state nochunk;
    nochunk.nochunk = 1;
    option_state debug_nochunk = limit(10);
    debug_nochunk.nochunk = 1;
    option_state pci_dma;
    pci_dma.pci_dma = 1;
    option_state everything = limit(4);
    everything.noinitrd = 1;
    everything.mem_encrypt = -1;
    everything.nochunk = 1;
    everything.pci_dma = 1;
    return {
        {"", {}},
        {"   \t ", {}},
        {"quiet", limit(4)},
        {"quiet efi=debug", limit(10)},
        {"efi=debug quiet", limit(4)},
        {"quiet=1", limit(4)},
        {"QUIET", {}},
        {"quiets", {}},
        {"\"quiet\"", limit(4)},
        {"efi=\"debug,nochunk\"", debug_nochunk},
        {"\"efi=debug,nochunk\"", debug_nochunk},
        {"mem_encrypt=on,off", encrypt_on},
        {"mem_encrypt=off,on", encrypt_on},
        {"mem_encrypt=off", encrypt_off},
        {"mem_encrypt=foo", {}},
        {"mem_encrypt", {}},
        {"mem_encrypt=", {}},
        {"mem_encrypt=on mem_encrypt=off", encrypt_off},
        {"mem_encrypt=on mem_encrypt=foo", encrypt_on},
        {"efi=nochunk", nochunk},
        {"efi=nochunk efi=debug", limit(10)},
        {"efi=debug,nochunk efi=", limit(10)},
        {"efi", {}},
        {"efi=disable_early_pci_dma", pci_dma},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=nochunk", [] {
             option_state s;
             s.pci_dma = 1;
             s.nochunk = 1;
             return s;
         }()},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        {"efi=\"a, debug\"", {}},
        {"efi=a, debug", {}},
        {"efi=DEBUG", {}},
        {"noinitrd", noinitrd},
        {"noinitrd=0", noinitrd},
        {"video=efifb:", {}},
        {"video=efifb:mode=2 quiet", limit(4)},
        {"video=vesafb:x", {}},
        {"-- quiet", {}},
        {"quiet -- efi=debug", limit(4)},
        {"--=1 quiet", limit(4)},
        {"\"--\" quiet", {}},
        {" \t quiet\t\tnoinitrd \xa0 mem_encrypt=off\n efi=nochunk,disable_early_pci_dma\r", everything},
        {"quiet\xa0noinitrd", [] {
             option_state s = with_limit(4);
             s.noinitrd = 1;
             return s;
         }()},
        {"root=/dev/sda1 console=ttyS0 quiet", limit(4)},
        {"\"unterminated quiet", {}},
        {"a=\"b quiet\" c", {}},
    };
}

TEST_F(Options, CommandLinesSetTheOptionVariables) {
    // The walk's copy, too, ends at an inaccessible page.
    fw.guard_pool = true;
    for (const auto& row : command_line_rows()) {
        SCOPED_TRACE(::testing::PrintToString(row.command_line));
        reset_options();
        // At a page end: reading past the NUL faults.
        fake_uefi::guarded_text text(row.command_line);
        ASSERT_EQ(read_command_options(text.get()), efi_success);
        EXPECT_EQ(current_state(), row.expected);
        // The command line itself stays as it was.
        EXPECT_EQ(std::string(text.get()), row.command_line);
    }
    EXPECT_TRUE(fw.pool_in_use().empty());
}

TEST_F(Options, VideoRequestsGoToTheGraphicsParserOnlyAfterEfifbAndItsColon) {
    struct row {
        const char* command_line;
        u32 kind;
        u32 mode;
    };
    const row rows[] = {
        {"video=efifb:mode=2", graphics_request_mode, 2},
        {"video=efifb;mode=2", graphics_request_none, 0},
        {"video=efifbxmode=2", graphics_request_none, 0},
        {"video=EFIFB:mode=2", graphics_request_none, 0},
        {"video=efifb:", graphics_request_none, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command_line);
        graphics_request = {};
        ASSERT_EQ(read_command_options(r.command_line), efi_success);
        EXPECT_EQ(graphics_request.request_kind, r.kind);
        EXPECT_EQ(graphics_request.request_mode_or_width, r.mode);
    }
    graphics_request = {};
}

TEST_F(Options, EveryEfiValueClearsTheValueFlag) {
    for (const char* line : {"efi=x", "efi=debug", "efi="}) {
        SCOPED_TRACE(line);
        efi_value_flag = 1;
        EXPECT_EQ(efi_flag_inverse(), 0);
        ASSERT_EQ(read_command_options(line), efi_success);
        EXPECT_EQ(efi_value_flag, 0);
        EXPECT_EQ(efi_flag_inverse(), 1);
    }
    efi_value_flag = 1;
    ASSERT_EQ(read_command_options("efi quiet"), efi_success);
    EXPECT_EQ(efi_value_flag, 1);
}

TEST_F(Options, NullCommandLineSetsNothingAndCallsNothing) {
    EXPECT_EQ(read_command_options(nullptr), efi_success);
    EXPECT_EQ(current_state(), option_state{});
    EXPECT_TRUE(fw.calls.empty());
}

TEST_F(Options, WorksOnAPoolCopyGivenBack) {
    ASSERT_EQ(read_command_options("quiet"), efi_success);
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"allocate_pool", "free_pool"}));
    EXPECT_TRUE(fw.pool_in_use().empty());
}

TEST_F(Options, FailedAllocationIsReturnedWithNothingSet) {
    fw.fail_call("allocate_pool", 1, efi_out_of_resources);
    EXPECT_EQ(read_command_options("quiet noinitrd"), efi_out_of_resources);
    EXPECT_EQ(current_state(), option_state{});
    EXPECT_EQ(fw.call_count("free_pool"), 0);
}

TEST_F(Options, OnlyThe2047FirstBytesAreRead) {
    // "quiet" ending at byte 2047 counts; one byte later it is cut to "quie".
    const std::string fits = std::string(2041, 'x') + " quiet";
    ASSERT_EQ(fits.size(), 2047u);
    ASSERT_EQ(read_command_options(fits.c_str()), efi_success);
    EXPECT_EQ(uefi_log_level_limit, 4);

    reset_options();
    const std::string cut = std::string(2042, 'x') + " quiet";
    ASSERT_EQ(read_command_options(cut.c_str()), efi_success);
    EXPECT_EQ(uefi_log_level_limit, 7);

    reset_options();
    fw.guard_pool = true;
    const std::string far = std::string(5000, 'y') + " quiet";
    fake_uefi::guarded_text text(far);
    ASSERT_EQ(read_command_options(text.get()), efi_success);
    EXPECT_EQ(uefi_log_level_limit, 7);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

struct split_row {
    std::string text;
    std::string name;
    std::optional<std::string> value;
    std::string rest;
};

TEST(SplitNextArgument, CutsNameValueAndRest) {
    const split_row rows[] = {
        {"a=b c", "a", "b", "c"},
        {"a", "a", std::nullopt, ""},
        {"\"a b\" c", "a b", std::nullopt, "c"},
        {"a=\"b c\"", "a", "b c", ""},
        {"\"a=b c\"", "a", "b c", ""},
        {"\"a=b c\" d", "a", "b c", "d"},
        {"=x=y z", "=x", "y", "z"},
        {"=", "=", std::nullopt, ""},
        {"a=", "a", "", ""},
        {"a=b=c", "a", "b=c", ""},
        {"a=b\"c d\"e", "a", "b\"c d\"e", ""},
        {"a\"b c\"d e", "a\"b c\"d", std::nullopt, "e"},
        {"a\tb", "a", std::nullopt, "b"},
        {"a\xa0" "b", "a", std::nullopt, "b"},
        {"a \t\n\xa0 b c", "a", std::nullopt, "b c"},
        {"a   ", "a", std::nullopt, ""},
        {"\"", "", std::nullopt, ""},
        {"\"\"", "", std::nullopt, ""},
        {"\"\" x", "", std::nullopt, "x"},
        {"a=\"", "a", "", ""},
        {"a=\"\"", "a", "", ""},
        {"\"a=\"", "a", "", ""},
        {"\"abc", "abc", std::nullopt, ""},
        {"\"a b c", "a b c", std::nullopt, ""},
        {"a=\"b c", "a", "b c", ""},
        {"--", "--", std::nullopt, ""},
        {"--=1 q", "--", "1", "q"},
        {"x=\"a, debug\"", "x", "a, debug", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.text));
        fake_uefi::guarded_text text(row.text);
        char* name = nullptr;
        char* value = reinterpret_cast<char*>(1);
        char* rest = split_next_argument(text.get(), name, value);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), row.name);
        if (row.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value), *row.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        EXPECT_EQ(std::string(rest), row.rest);
        // Everything handed back lies inside the text.
        EXPECT_GE(rest, text.get());
        EXPECT_LE(rest, text.get() + row.text.size());
    }
}

// Texts of the bytes the splitter cares about, at random: the walk ends
// within one step per byte, and every name, value and rest lies inside
// the text (which ends at an inaccessible page).
TEST(SplitNextArgument, RandomTextsStayInside) {
    std::mt19937 random(24680);
    const char alphabet[] = {'"', '=', ' ', '\t', '\xa0', 'a', ',', '-', 'q', '\n'};
    for (int round = 0; round < 5000; ++round) {
        std::string line;
        const int length = random() % 40;
        for (int i = 0; i < length; ++i) line += alphabet[random() % sizeof alphabet];
        SCOPED_TRACE(::testing::PrintToString(line));
        fake_uefi::guarded_text text(line);
        char* const begin = text.get();
        char* const end = begin + line.size();
        char* cursor = const_cast<char*>(skip_blanks(begin));
        int steps = 0;
        while (*cursor) {
            ASSERT_LE(++steps, length);
            char* name;
            char* value;
            char* next = split_next_argument(cursor, name, value);
            ASSERT_TRUE(name >= begin && name <= end);
            if (value) {
                ASSERT_TRUE(value >= begin && value <= end);
            }
            ASSERT_TRUE(next > cursor && next <= end);
            cursor = next;
        }
    }
}

TEST(WordInList, MatchesWholeItemsOnly) {
    struct row {
        const char* list;
        const char* word;
        bool found;
    };
    const row rows[] = {
        {"on", "on", true},
        {"on,off", "off", true},
        {"off,on", "on", true},
        {"a,,debug", "debug", true},
        {"debug,", "debug", true},
        {"onx", "on", false},
        {"o", "on", false},
        {"", "on", false},
        {",", "on", false},
        {" debug", "debug", false},
        {"debug ", "debug", false},
        {"xdebug,debugx", "debug", false},
        {"DEBUG", "debug", false},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.list) + " / " + r.word);
        fake_uefi::guarded_text list(r.list);
        EXPECT_EQ(word_in_list(list.get(), r.word), r.found);
    }
}

TEST(CharClassTable, BlanksAndOtherClasses) {
    std::vector<int> blanks;
    for (int c = 0; c < 256; ++c) {
        if (char_class_table[c] & 0x20) blanks.push_back(c);
    }
    EXPECT_EQ(blanks, (std::vector<int>{0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0}));
    struct row {
        int c;
        u8 classes;
    };
    const row rows[] = {
        {0x00, 0x08}, {0x09, 0x28}, {0x1f, 0x08}, {0x20, 0xa0}, {'!', 0x10}, {'/', 0x10},  {'0', 0x04},
        {'9', 0x04},  {':', 0x10},  {'@', 0x10},  {'A', 0x41}, {'F', 0x41}, {'G', 0x01},  {'Z', 0x01},
        {'[', 0x10},  {'`', 0x10},  {'a', 0x42},  {'f', 0x42}, {'g', 0x02}, {'z', 0x02},  {'{', 0x10},
        {'~', 0x10},  {0x7f, 0x08}, {0x80, 0x00}, {0x9f, 0x00}, {0xa0, 0xa0}, {0xa1, 0x10}, {0xbf, 0x10},
        {0xc0, 0x01}, {0xd6, 0x01}, {0xd7, 0x10}, {0xd8, 0x01}, {0xde, 0x01}, {0xdf, 0x02}, {0xf6, 0x02},
        {0xf7, 0x10}, {0xf8, 0x02}, {0xff, 0x02},
    };
    for (const auto& r : rows) EXPECT_EQ(char_class_table[r.c], r.classes) << "byte " << r.c;
}

TEST(SkipBlanks, StopsAtTheFirstOtherByteOrTheNul) {
    const char* text = " \t\n\v\f\r\xa0x y";
    EXPECT_EQ(skip_blanks(text), text + 7);
    fake_uefi::guarded_text only_blanks(" \t \xa0");
    EXPECT_EQ(skip_blanks(only_blanks.get()), only_blanks.get() + 4);
    const char* none = "\x85" "x";
    EXPECT_EQ(skip_blanks(none), none);
}

TEST(TakeIntOption, ReadsOneIntegerAndWhatFollows) {
    struct row {
        const char* text;
        int result;
        int value;
        const char* rest;
    };
    const row rows[] = {
        {"12", 1, 12, ""},
        {"12 x", 1, 12, " x"},
        {"0x1f,3", 2, 31, "3"},
        {"010", 1, 8, ""},
        {"-5", 1, -5, ""},
        {"-0x10,", 2, -16, ""},
        {"7-9", 3, 7, "-9"},
        {"4294967297", 1, 1, ""},
        {"x", 0, 0, "x"},
        {",", 0, 0, ","},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        fake_uefi::guarded_text text(r.text);
        char* cursor = text.get();
        int value = 12345;
        EXPECT_EQ(take_int_option(cursor, &value), r.result);
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(std::string(cursor), r.rest);
        cursor = text.get();
        EXPECT_EQ(take_int_option(cursor, nullptr), r.result);
    }
    char* null_cursor = nullptr;
    int untouched = 99;
    EXPECT_EQ(take_int_option(null_cursor, &untouched), 0);
    char empty[] = "";
    char* at_end = empty;
    EXPECT_EQ(take_int_option(at_end, &untouched), 0);
    EXPECT_EQ(untouched, 99);
    EXPECT_EQ(at_end, empty);
}

TEST(TakeIntList, ListsAndRanges) {
    struct row {
        const char* text;
        int n;
        std::vector<int> values;
        const char* rest;
    };
    const row rows[] = {
        {"1,2,3", 10, {1, 2, 3}, ""},
        {"1,2,3 tail", 10, {1, 2, 3}, " tail"},
        {"1-4,7", 10, {1, 2, 3, 4, 7}, ""},
        {"7,-2-1,0x10", 10, {7, -2, -1, 0, 1, 16}, ""},
        {"5-5", 10, {5}, ""},
        {"1-3 x", 10, {1, 2, 3}, " x"},
        // Room for n - 1 values only.
        {"1,2,3,4", 3, {1, 2}, "3,4"},
        {"1-100", 4, {1, 2, 3}, ""},
        {"1-100", 1, {}, "1-100"},
        {"1-100", -1, {}, "1-100"},
        // A range that runs down, or lacks its end, stops the list.
        {"1,5-3,6", 10, {1}, "-3,6"},
        {"1,5-,6", 10, {1}, "-,6"},
        {"-3-,6", 10, {}, "-,6"},
        {"-3-x", 10, {}, "-x"},
        {"", 10, {}, ""},
        {"x", 10, {}, "x"},
        {"1,,2", 10, {1}, ",2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " n=" + std::to_string(r.n));
        std::vector<int> out(12, -777);
        fake_uefi::guarded_text text(r.text);
        char* stop = take_int_list(text.get(), r.n, out.data());
        ASSERT_EQ(out[0], static_cast<int>(r.values.size()));
        EXPECT_EQ(std::vector<int>(out.begin() + 1, out.begin() + 1 + out[0]), r.values);
        // Nothing is written beyond the room the caller gave.
        for (int i = std::max(r.n, 1); i < 12; ++i) EXPECT_EQ(out[i], -777) << "slot " << i;
        EXPECT_EQ(std::string(stop), r.rest);
    }
}

TEST(TakeIntList, CountingAloneStoresOnlyTheCount) {
    struct row {
        const char* text;
        int count;
    };
    const row rows[] = {
        {"1,2,3", 3},
        {"1-4,7", 5},
        {"0-2147483647", INT_MAX},
        {"-2147483648-2147483647", INT_MAX},
        {"1-1000000000,1-1000000000,1-1000000000", INT_MAX},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        int out[3] = {-1, -777, -777};
        take_int_list(r.text, 0, out);
        EXPECT_EQ(out[0], r.count);
        EXPECT_EQ(out[1], -777);
        EXPECT_EQ(out[2], -777);
    }
}

TEST(ParseMemorySize, SuffixesScaleTheNumber) {
    struct row {
        const char* text;
        u64 size;
        const char* rest;
    };
    const row rows[] = {
        {"12", 12, ""},
        {"4K", 4096, ""},
        {"4k,", 4096, ","},
        {"1m", 1u << 20, ""},
        {"2G", 2ull << 30, ""},
        {"3t", 3ull << 40, ""},
        {"1P", 1ull << 50, ""},
        {"1e", 1ull << 60, ""},
        {"0x10M", 16ull << 20, ""},
        {"010K", 8ull << 10, ""},
        {"5X", 5, "X"},
        {"5KB", 5 << 10, "B"},
        {"16E", 0, ""},
        {"K", 0, ""},
        {"", 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        fake_uefi::guarded_text text(r.text);
        char* end = nullptr;
        EXPECT_EQ(parse_memory_size(text.get(), &end), r.size);
        EXPECT_EQ(std::string(end), r.rest);
        EXPECT_EQ(parse_memory_size(text.get(), nullptr), r.size);
    }
}

}  // namespace
