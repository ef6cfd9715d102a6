// The command line from the load options: UTF-16 to UTF-8, the cut beyond
// 2047 bytes, boot entries handed over whole, and the measurement of the
// raw options. The options lie at the very end of a readable page, so a
// read past LoadOptionsSize faults.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "measurement_doubles.h"
#include "uefi/command_line.h"
#include "uefi/firmware_access.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::tcg2_double;

// Bytes whose last one is the last readable byte before an inaccessible page.
class guarded_bytes {
public:
    // Maps the size rounded up to whole pages plus one page that becomes inaccessible, and places
    // the bytes right below that page. For 10 bytes this is 2 pages with the data at offset 4086.
    // For no bytes it is the inaccessible page alone, so get() is not null but reading even one
    // byte there faults.
    explicit guarded_bytes(const std::vector<u8>& bytes) {
        pages_ = (bytes.size() + page - 1) / page + 1;
        void* area = mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<u8*>(area);
        mprotect(base_ + (pages_ - 1) * page, page, PROT_NONE);
        // The end is fixed to a page boundary, so the start moves with the size: an odd number of
        // bytes gives an odd start address.
        data_ = base_ + (pages_ - 1) * page - bytes.size();
        // An empty vector may return a null data(), which memcpy must not be given even for a
        // length of 0.
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~guarded_bytes() { munmap(base_, pages_ * page); }
    // A copy would unmap the same pages a second time in its destructor.
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;
    u8* get() const { return data_; }

private:
    static constexpr size_t page = 4096;
    size_t pages_ = 0;
    u8* base_ = nullptr;
    u8* data_ = nullptr;
};

// Writes each unit low byte first, so U+20AC becomes ac 20. No terminating 0 unit is added; a test
// that wants one appends it to the text.
std::vector<u8> utf16_bytes(const std::u16string& text) {
    std::vector<u8> out;
    for (char16_t unit : text) {
        out.push_back(static_cast<u8>(unit));
        out.push_back(static_cast<u8>(unit >> 8));
    }
    return out;
}

std::u16string repeat(char16_t unit, size_t n) { return std::u16string(n, unit); }

const char too_long[] = "EFI stub: ERROR: Command line is too long: truncated to ";
// The number is the length of the line that is kept, without its NUL: a line cut to "a" is
// reported as 1 byte.
std::string cut_message(int bytes) { return too_long + std::to_string(bytes) + " bytes\r\n"; }

const char load_option_warning[] = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n";
const char optional_data_warning[] = "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

// One run of the image: the fake firmware with TCG2, the loaded image whose
// options are the given bytes (or none at all).
struct run {
    fake_uefi::firmware fw;
    tcg2_double tcg2;
    // Held by pointer because the buffer exists only when options are given and cannot be copied.
    // It has to live as long as the image record that points into it.
    std::unique_ptr<guarded_bytes> options;
    efi_loaded_image_protocol image{};

    explicit run(const std::vector<u8>* bytes) {
        // The log limit and the two warning flags are globals that outlast a run, so they are set
        // anew here. A test that wants a flag already set has to do so after constructing the run.
        uefi_log_level_limit = 7;
        load_option_warned = 0;
        optional_data_warned = 0;
        fw.install_protocol(fake_uefi::tcg2_handle, tcg2_protocol_guid, &tcg2);
        if (bytes) {
            options = std::make_unique<guarded_bytes>(*bytes);
            image.load_options = options->get();
            image.load_options_size = bytes->size();
        }
    }
    // The command line, checked to be the only pool buffer left, of the
    // given size, EfiLoaderData.
    std::string build(u32 buffer_size_less = 0) {
        // buffer_size_less is the number of bytes by which the pool buffer exceeds the text and
        // its NUL. It is 0 except where a unit was counted for the size but never written: text
        // "a" with 3 such bytes needs a buffer of 1 + 1 + 3 = 5.
        char* line = build_command_line(&image);
        if (!line) {
            ADD_FAILURE() << "no command line";
            return {};
        }
        // The text is copied out here because the pool buffer is freed before returning.
        const std::string text(line);
        const auto pool = fw.pool_in_use();
        EXPECT_EQ(pool.size(), 1u);
        auto it = pool.find(line);
        if (it == pool.end()) {
            ADD_FAILURE() << "the command line is not a pool buffer";
        } else {
            EXPECT_EQ(it->second.size, text.size() + 1 + buffer_size_less);
            EXPECT_EQ(it->second.pool_type, u32(efi_loader_data));
        }
        // Freeing the line lets build() be called again on the same run and still find one buffer
        // in the pool.
        fw.free_pool(line);
        return text;
    }
};

struct text_case {
    const char* name;
    std::u16string text;
    std::string line;
    std::string console;
    u32 left_out = 0;  // counted bytes the conversion leaves out
};

TEST(CommandLine, ConvertsAndCutsUtf16) {
    const std::u16string x2047 = repeat('x', 2047);
    // This is 1 + 1000 + 1 + 1199 + 1 = 2202 bytes whose only blank lies between the quotes. With
    // "a " in front, the line can be cut only at the blank after the "a", which leaves 1 byte.
    const std::u16string quoted = u"\"" + repeat('q', 1000) + u" " + repeat('q', 1199) + u"\"";
    // Beyond 2047 bytes the line falls back to the last blank outside quotes, or to nothing if
    // there is none. 2043 bytes, a blank and a 4-byte pair make 2048, so 2043 remain; with 2042 in
    // front the sum is 2047 and all of it stays. A lone surrogate becomes the three bytes ef bf
    // bd, but a high surrogate at the very end is dropped.
    const text_case cases[] = {
        {"plain with NUL", u"root=/dev/sda ro" + std::u16string(1, 0) + u"junk", "root=/dev/sda ro", ""},
        {"no NUL inside the size", u"abc", "abc", ""},
        {"line feed ends", u"a b\nc", "a b", ""},
        {"empty", u"", "", ""},
        {"starts with NUL", std::u16string(1, 0) + u"abc", "", ""},
        {"two- and three-byte", u"\u00e9t\u00e9 \u20ac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", ""},
        {"edges of the widths", u"\u007f\u0080\u07ff\u0800\uffff",
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", ""},
        {"surrogate pair", u"a\U0001F600b", "a\xf0\x9f\x98\x80" "b", ""},
        {"lone low surrogate", u"a" + std::u16string(1, 0xdc00) + u"b", "a\xef\xbf\xbd" "b", ""},
        {"lone high surrogate", u"a" + std::u16string(1, 0xd800) + u"bc", "a\xef\xbf\xbd" "bc", ""},
        {"high surrogate as last unit", u"ab" + std::u16string(1, 0xd83d), "ab", ""},
        {"lone high surrogate last counted", u"a" + std::u16string(1, 0xd800) + u"\nb", "a", "", 3},
        {"quotes stay", u"a=\"b c\" d", "a=\"b c\" d", ""},
        {"2047 bytes", x2047, std::string(2047, 'x'), ""},
        {"2047 bytes and NUL", x2047 + std::u16string(1, 0) + u"yy", std::string(2047, 'x'), ""},
        {"2047, blank, one more", x2047 + u" y", std::string(2047, 'x'), cut_message(2047)},
        {"2046, blank, two more", repeat('x', 2046) + u" yz", std::string(2046, 'x'), cut_message(2046)},
        {"2100 without blank", repeat('x', 2100), "", cut_message(0)},
        {"quoted blanks do not cut", u"a " + quoted, "a", cut_message(1)},
        {"CR and tab are blanks", u"a\rb\tc" + repeat('x', 2100), "a\rb", cut_message(3)},
        {"tab and CR are blanks", u"a\tb\rc" + repeat('x', 2100), "a\tb", cut_message(3)},
        {"FF and VT are blanks", u"a\fb\vc" + repeat('x', 2100), "a\fb", cut_message(3)},
        {"three-byte over the edge", repeat('x', 2045) + u" \u20ac", std::string(2045, 'x'), cut_message(2045)},
        {"pair over the edge", repeat('x', 2043) + u" \U0001F600", std::string(2043, 'x'), cut_message(2043)},
        {"pair just fits", repeat('x', 2042) + u" \U0001F600",
         std::string(2042, 'x') + " \xf0\x9f\x98\x80", ""},
        {"two-byte units", u"a " + repeat(0x3b1, 1100), "a", cut_message(1)},
        {"cut after a quoted run", u"\"a b\" c " + repeat('x', 2100), "\"a b\" c", cut_message(7)},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> bytes = utf16_bytes(c.text);
        // A fresh run per case keeps console text, measurements and pool buffers of one case out
        // of the next.
        run r(&bytes);
        EXPECT_EQ(r.build(c.left_out), c.line);
        EXPECT_EQ(r.fw.console_text(), c.console);
        // The raw options are measured whole, whatever the cut.
        ASSERT_EQ(r.tcg2.calls.size(), bytes.empty() ? 0u : 1u);
        if (!bytes.empty()) {
            // The address is that of the options themselves, so a measurement taken from a
            // converted or copied buffer would fail here.
            EXPECT_EQ(r.tcg2.calls[0].address, u64(reinterpret_cast<uptr>(r.options->get())));
            EXPECT_EQ(r.tcg2.calls[0].length, bytes.size());
        }
    }
}

// Five units and a stray byte make 11 bytes. The line uses the 10 that form whole units, while the
// measurement covers all 11. Reading a sixth unit would touch the inaccessible page.
TEST(CommandLine, OddSizeIgnoresTheLastByte) {
    std::vector<u8> bytes = utf16_bytes(u"quiet");
    bytes.push_back('Z');
    {
        run r(&bytes);
        EXPECT_EQ(r.build(), "quiet");
        ASSERT_EQ(r.tcg2.calls.size(), 1u);
        EXPECT_EQ(r.tcg2.calls[0].length, 11u);
    }
    {
        // A single byte holds no unit at all.
        const std::vector<u8> one = {'q'};
        // The result is an empty string, not null: build() still expects a pool buffer of 1 byte
        // for the NUL.
        run r(&one);
        EXPECT_EQ(r.build(), "");
    }
}

TEST(CommandLine, NoOptionsGiveAnEmptyLineUnmeasured) {
    const std::vector<u8> text = utf16_bytes(u"quiet");
    struct row {
        const char* name;
        bool options;
        u32 size;
    };
    const row rows[] = {
        {"no options", false, 0},
        {"options of size 0", true, 0},
        // A size with a null pointer: nothing is read from or measured at 0.
        {"null options with a size", false, 64},
        {"null options with a huge size", false, 0xfffffffe},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        run r(w.options ? &text : nullptr);
        // Replaces the size the constructor stored. In the second row the pointer is valid and
        // only the size says there is nothing; in the last two rows the pointer is null and the
        // size must not be believed.
        r.image.load_options_size = w.size;
        EXPECT_EQ(r.build(), "");
        EXPECT_TRUE(r.tcg2.calls.empty());
        EXPECT_EQ(r.fw.console_text(), "");
    }
}

TEST(CommandLine, NoPoolGivesNullSilently) {
    const std::vector<u8> bytes = utf16_bytes(u"quiet");
    run r(&bytes);
    // Without the protocol no event record is allocated, so the first allocate_pool, which fails
    // below, is the one for the line itself.
    r.fw.remove_protocol(fake_uefi::tcg2_handle, tcg2_protocol_guid);
    r.fw.fail_call("allocate_pool", 1, efi_out_of_resources);
    EXPECT_EQ(build_command_line(&r.image), nullptr);
    EXPECT_EQ(r.fw.console_text(), "");
    EXPECT_TRUE(r.fw.pool_in_use().empty());
}

TEST(CommandLine, RefusedMeasurementStillBuildsTheLine) {
    const std::vector<u8> bytes = utf16_bytes(u"root=/dev/sda quiet");
    {
        run r(&bytes);
        // The refusal appears in the warning as a 32-bit status: the error bit 0x80000000 plus the
        // code 7 for a device error.
        r.tcg2.answer = efi_device_error;
        EXPECT_EQ(r.build(), "root=/dev/sda quiet");
        EXPECT_EQ(r.fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
    }
    {
        run r(&bytes);
        // Just the first allocation fails. The second, for the line, succeeds, so the line is
        // complete although nothing was measured.
        r.fw.fail_call("allocate_pool", 1, efi_out_of_resources);  // the event record's
        EXPECT_EQ(r.build(), "root=/dev/sda quiet");
        EXPECT_EQ(r.fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n");
        EXPECT_TRUE(r.tcg2.calls.empty());
    }
    {
        run r(&bytes);  // without a protocol: silent
        r.fw.remove_protocol(fake_uefi::tcg2_handle, tcg2_protocol_guid);
        EXPECT_EQ(r.build(), "root=/dev/sda quiet");
        EXPECT_EQ(r.fw.console_text(), "");
    }
}

TEST(CommandLine, MeasuresBeforeItAllocatesTheLine) {
    const std::vector<u8> bytes = utf16_bytes(u"quiet");
    run r(&bytes);
    r.build();
    // The first allocate_pool and free_pool belong to the event record around the measurement. The
    // second allocate_pool is the line, and the last free_pool is the one in build(). Tests that
    // fail the first allocate_pool rely on this order.
    EXPECT_EQ(r.fw.calls, (std::vector<std::string>{"locate_protocol", "allocate_pool", "hash_log_extend_event",
                                                    "free_pool", "allocate_pool", "free_pool"}));
    ASSERT_EQ(r.tcg2.calls.size(), 1u);
    EXPECT_EQ(r.tcg2.calls[0].record.size(), 52u);
}

// ----------------------------------------------------------- boot entries

std::vector<u8> node(u8 type, u8 subtype, const std::vector<u8>& data) {
    // Length includes the 4 bytes of the node's own header: one data byte gives 5, and a node
    // without data gives 4.
    const u32 length = 4 + data.size();
    std::vector<u8> out = {type, subtype, static_cast<u8>(length), static_cast<u8>(length >> 8)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
// The name is 14 characters and a NUL, 30 bytes, so this node is 34 bytes long; the offsets in the
// tests below build on that.
std::vector<u8> file_node() { return node(4, 4, utf16_bytes(u"\\EFI\\kirno.efi" + std::u16string(1, 0))); }
std::vector<u8> end_node() { return node(0x7f, 0xff, {}); }

// An EFI_LOAD_OPTION: Attributes, FilePathListLength (the nodes' bytes plus
// length_error), Description and its NUL, the nodes, the optional data.
std::vector<u8> load_option(u32 attributes, const std::vector<std::vector<u8>>& nodes, const std::vector<u8>& optional,
                            int length_error = 0) {
    // The nodes are joined first because their total length is stored ahead of the description
    // that precedes them.
    std::vector<u8> path;
    for (const auto& n : nodes) path.insert(path.end(), n.begin(), n.end());
    // length_error changes just the stored number, never the bytes that follow, so a test can make
    // the two disagree.
    const u32 length = path.size() + length_error;
    std::vector<u8> out = {static_cast<u8>(attributes), static_cast<u8>(attributes >> 8),
                           static_cast<u8>(attributes >> 16), static_cast<u8>(attributes >> 24),
                           static_cast<u8>(length), static_cast<u8>(length >> 8)};
    // Six units make 12 bytes. After the 6 bytes of Attributes and FilePathListLength, the first
    // node therefore starts at offset 18.
    const std::vector<u8> description = utf16_bytes(u"Kirno" + std::u16string(1, 0));
    out.insert(out.end(), description.begin(), description.end());
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), optional.begin(), optional.end());
    return out;
}

TEST(CommandLine, BootEntryHandedOverWhole) {
    // The entry is 6 + 12 + 34 + 4 = 56 bytes up to the optional data, and these add 14 bytes for
    // the 7 units of "quiet x".
    const std::vector<u8> entry = load_option(1, {file_node(), end_node()}, utf16_bytes(u"quiet x"));
    run r(&entry);
    EXPECT_EQ(r.build(), "quiet x");
    EXPECT_EQ(r.fw.console_text(), std::string(load_option_warning) + optional_data_warning);
    // Measured as the firmware passed it, before the unwrapping.
    ASSERT_EQ(r.tcg2.calls.size(), 1u);
    EXPECT_EQ(r.tcg2.calls[0].address, u64(reinterpret_cast<uptr>(r.options->get())));
    EXPECT_EQ(r.tcg2.calls[0].length, entry.size());
    EXPECT_EQ(load_option_warned, 1);
    EXPECT_EQ(optional_data_warned, 1);

    // Again in the same run: the same optional data, no warning.
    const void* options = r.image.load_options;
    u32 size = r.image.load_options_size;
    // Both arguments are changed in place, hence the local copies. The image record still
    // describes the whole entry, so the build() below unwraps it once more.
    unwrap_load_option(options, size);
    EXPECT_EQ(options, r.options->get() + entry.size() - 14);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(r.build(), "quiet x");
    EXPECT_EQ(r.fw.console_text(), std::string(load_option_warning) + optional_data_warning);
}

TEST(CommandLine, EachWarningOncePerRun) {
    const std::vector<u8> entry = load_option(1, {file_node(), end_node()}, utf16_bytes(u"quiet"));
    {
        run r(&entry);
        // Each warning has its own flag, so setting one silences that message alone, and the
        // unwrapping still takes place.
        load_option_warned = 1;
        EXPECT_EQ(r.build(), "quiet");
        EXPECT_EQ(r.fw.console_text(), optional_data_warning);
    }
    {
        run r(&entry);
        optional_data_warned = 1;
        EXPECT_EQ(r.build(), "quiet");
        EXPECT_EQ(r.fw.console_text(), load_option_warning);
    }
}

TEST(CommandLine, ForceReconnectAttributeIsPlainText) {
    // Attributes 2 (force reconnect) may not be set: the buffer is text,
    // which ends at the 0 unit of the Attributes' upper half.
    const std::vector<u8> entry = load_option(2, {file_node(), end_node()}, utf16_bytes(u"quiet x"));
    run r(&entry);
    // The bytes 02 00 00 00 read as the units 0x0002 and 0, so the line is one character long, and
    // neither load-option warning appears.
    EXPECT_EQ(r.build(), "\x02");
    EXPECT_EQ(r.fw.console_text(), "");
}

// Takes the vector by value, so the caller's bytes stay as they were. An offset outside the vector
// throws instead of writing past it.
std::vector<u8> with_byte(std::vector<u8> bytes, size_t at, u8 value) {
    bytes.at(at) = value;
    return bytes;
}

struct unwrap_case {
    const char* name;
    std::vector<u8> buffer;
    int optional_at;  // offset of the optional data, -1 when left alone
    // Set where the entry ends right after its end node: the size becomes 0 and the pointer null,
    // not a pointer to the end of the buffer.
    bool null_result = false;
};

TEST(UnwrapLoadOption, RecognisesOnlyWholeLoadOptions) {
    const std::vector<u8> text = utf16_bytes(u"initrd=\\x.img");
    const std::vector<u8> file = file_node();
    const int head = 6 + 12;  // Attributes, FilePathListLength, "Kirno" and NUL
    // 18 + 34 + 4 = 56, the offset of the optional data behind one file node and a plain end node.
    const int plain = head + int(file.size()) + 4;
    // An entry without nodes is 18 bytes. Cutting it to 14 drops the "o" and the NUL; cutting it
    // to 17 below leaves only the first byte of the NUL.
    std::vector<u8> no_description_end = load_option(1, {}, {});
    no_description_end.resize(6 + 8);  // "Kirn", no NUL
    std::vector<u8> odd_description = load_option(1, {}, {});
    odd_description.resize(6 + 11);  // the NUL's second byte missing
    // Offset head + 2 is the low byte of the first node's Length. The stored path length has to
    // match the end of the end node exactly, one byte less or more is refused. In the two cases of
    // an end node running past the buffer, both lengths agree with each other, so only a check
    // against the buffer's size can catch them.
    const unwrap_case cases[] = {
        {"file path and end", load_option(1, {file, end_node()}, text), plain},
        {"every allowed attribute", load_option(0x1f09, {file, end_node()}, text), plain},
        {"end node with type bit 7", load_option(1, {file, node(0xff, 0xff, {})}, text), plain},
        {"end of an instance goes on", load_option(1, {file, node(0x7f, 0x01, {}), file, end_node()}, text),
         plain + int(file.size()) + 4},
        {"end node with data", load_option(1, {node(0x7f, 0xff, {1, 2, 3})}, text), head + 7},
        {"odd node length", load_option(1, {node(4, 4, {'a'}), end_node()}, text), head + 9},
        {"no optional data", load_option(1, {file, end_node()}, {}), plain, true},
        {"attribute 0x2", load_option(0x2, {file, end_node()}, text), -1},
        {"attribute 0x10", load_option(0x11, {file, end_node()}, text), -1},
        {"attribute 0x10000", load_option(0x10001, {file, end_node()}, text), -1},
        {"path length one short", load_option(1, {file, end_node()}, text, -1), -1},
        {"path length one long", load_option(1, {file, end_node()}, text, 1), -1},
        {"path length covering the data", load_option(1, {file, end_node()}, text, int(text.size())), -1},
        {"no end node", load_option(1, {file}, {}, 0), -1},
        {"node length 0", with_byte(load_option(1, {node(4, 4, {}), end_node()}, text), head + 2, 0), -1},
        {"node length 3", with_byte(load_option(1, {node(4, 4, {}), end_node()}, text), head + 2, 3), -1},
        {"end node length 0", with_byte(load_option(1, {end_node()}, text), head + 2, 0), -1},
        // The buffer ends with the end node, whose Length (and the path
        // length with it) claims a byte or two beyond.
        {"end node running 1 byte past the buffer", with_byte(load_option(1, {end_node()}, {}, 1), head + 2, 5), -1},
        {"end node running 2 bytes past the buffer", with_byte(load_option(1, {end_node()}, {}, 2), head + 2, 6), -1},
        {"shorter than 6", {1, 0, 0, 0, 4}, -1},
        {"description without NUL", no_description_end, -1},
        {"half a NUL", odd_description, -1},
        {"end node cut short", [] {
             std::vector<u8> b = load_option(1, {end_node()}, {});
             // The entry shrinks from 22 to 21 bytes, which removes the high byte of the end
             // node's Length, while the path length still says 4.
             b.pop_back();
             return b;
         }(), -1},
    };
    for (const unwrap_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_uefi::firmware fw;
        uefi_log_level_limit = 7;
        load_option_warned = optional_data_warned = 0;
        // The buffer ends at the inaccessible page, so a check that reads a field before testing
        // that it fits faults instead of passing unnoticed.
        guarded_bytes bytes(c.buffer);
        const void* options = bytes.get();
        u32 size = c.buffer.size();
        unwrap_load_option(options, size);
        // A refused buffer must come back with the same pointer and size and must not use up a
        // warning either.
        if (c.optional_at < 0) {
            EXPECT_EQ(options, bytes.get());
            EXPECT_EQ(size, c.buffer.size());
            EXPECT_EQ(fw.console_text(), "");
            EXPECT_EQ(load_option_warned, 0);
        } else {
            EXPECT_EQ(size, c.buffer.size() - c.optional_at);
            EXPECT_EQ(options, c.null_result ? nullptr : bytes.get() + c.optional_at);
            EXPECT_EQ(fw.console_text(), std::string(load_option_warning) + optional_data_warning);
        }
    }
}

TEST(UnwrapLoadOption, NodeLengthBeyondTheBufferIsLeftAlone) {
    // A node claiming more bytes than remain, and a node of length 4 at the
    // very end (nothing after it to read).
    std::vector<u8> entry = load_option(1, {file_node(), end_node()}, {});
    // Offsets 20 and 21 hold the file node's Length, which becomes 0x7fff, or 32767, in an entry
    // of 56 bytes.
    entry[6 + 12 + 2] = 0xff;
    entry[6 + 12 + 3] = 0x7f;
    fake_uefi::firmware fw;
    load_option_warned = optional_data_warned = 0;
    guarded_bytes bytes(entry);
    const void* options = bytes.get();
    u32 size = entry.size();
    unwrap_load_option(options, size);
    EXPECT_EQ(options, bytes.get());
    EXPECT_EQ(size, entry.size());

    // A null pointer with a size is left alone too.
    const void* none = nullptr;
    u32 some = 100;
    unwrap_load_option(none, some);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(some, 100u);
    EXPECT_EQ(fw.console_text(), "");
}

TEST(CommandLine, OptionalDataAtAnOddAddress) {
    const std::vector<u8> entry =
        load_option(1, {node(4, 4, {'a'}), end_node()}, utf16_bytes(u"quiet \u00e9" + std::u16string(1, 0)));
    run r(&entry);
    // The optional data begin at offset 18 + 5 + 4 = 27 of the entry. Their closing 0 unit ends
    // the line and does not become part of it.
    EXPECT_EQ(r.build(), "quiet \xc3\xa9");
}

}  // namespace
