// Files named by "initrd=" in the load options: the search and the name
// rules, the volumes (the image's own, or one named by a device path in text
// form), the reads, the growing buffer and every failure with its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_volumes.h"
#include "uefi/firmware_access.h"
#include "uefi/load_files.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::fake_file;
using fake_uefi::shows;
using fake_uefi::utf16_bytes;
using fake_uefi::volume;

// Drives load_files_from_option with scripted load options, volumes and device paths, then checks
// the status, the outputs, the console and what is still allocated. The LoadFiles fixture owns the
// firmware double, the volume of the image's own device and a second volume that a device path in
// text form can name. A test fills the files, sets the options and calls load(), which works on
// base and size; pages from a success are freed before the same test loads again. The nochunk flag
// and the kept path protocol are globals, reset before and after each test, and TearDown checks
// both volumes for open handles.
const u16 initrd_text[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

std::vector<u8> pattern(u32 size, u8 seed) {
    std::vector<u8> out(size);
    // The i * 7 term repeats every 256 bytes; i >> 9 adds one per 512 bytes, so contents displaced
    // by a page do not match. Byte 0 equals the seed, and byte 4096 is the seed + 0 + 8. The seed
    // tells the files apart.
    for (u32 i = 0; i < size; ++i) out[i] = u8(seed + i * 7 + (i >> 9));
    return out;
}

const efi_handle own_device = reinterpret_cast<efi_handle>(0x5100);
const efi_handle second_device = reinterpret_cast<efi_handle>(0x5200);
const efi_handle text_handle = reinterpret_cast<efi_handle>(0x5300);
// Nonzero on purpose: "nothing to load" stores 0 in both outputs, while a failure must not store
// at all, and this value keeps the two cases apart.
constexpr u32 unset = 0xdeadbeef;

// A hard-disk node standing for the second volume's own device path.
const std::vector<u8> second_volume_path = fake_uefi::path_node(efi_device_path_media, 1, std::vector<u8>(38, 2));

// The members are public because the rows' arrange functions are lambdas that take a LoadFiles&
// and change the doubles through it.
class LoadFiles : public ::testing::Test {
public:
    fake_uefi::firmware fw;
    volume own;
    volume second;
    fake_uefi::path_texts texts;
    fake_uefi::device_paths paths;
    efi_loaded_image_protocol image{};
    std::vector<u8> options;
    u32 base = unset;
    u32 size = unset;

    void SetUp() override {
        uefi_log_level_limit = 7;
        nochunk_flag = 0;
        // A load keeps the protocol it located in this global. Left over from an earlier test, it
        // would point into a fixture that no longer exists.
        path_from_text_ref = nullptr;
        fw.install_protocol(own_device, simple_file_system_protocol_guid, &own.protocol);
        fw.install_protocol(second_device, simple_file_system_protocol_guid, &second.protocol);
        fw.install_protocol(text_handle, device_path_from_text_protocol_guid, &texts.protocol);
        // Makes LocateDevicePath lead from the second volume's path to its handle. A text reaches
        // that volume only if a test also maps it to this path in texts.
        paths.add(simple_file_system_protocol_guid, second_volume_path, second_device);
        fw.on_locate_device_path = paths.locator();
        image.device_handle = own_device;
    }
    // Besides running after each test, it is called between the rows of the failure table, so it
    // must be able to run more than once.
    void TearDown() override {
        EXPECT_EQ(own.open_handles(), 0) << "handles of the image's volume left open";
        EXPECT_EQ(second.open_handles(), 0) << "handles of the second volume left open";
        nochunk_flag = 0;
        path_from_text_ref = nullptr;
    }

    void set_options(const std::u16string& text) { set_option_bytes(utf16_bytes(text)); }
    // The image points into the options member, so the bytes must stay there during the load and
    // the pointer is refreshed with each change. The size is in bytes, which lets a test pass an
    // odd count. Empty options become a null pointer with size 0.
    void set_option_bytes(std::vector<u8> bytes) {
        options = std::move(bytes);
        image.load_options = options.empty() ? nullptr : options.data();
        image.load_options_size = options.size();
    }
    efi_status load(u32 soft = 0x7fffffff, u32 hard = 0xffffffff) {
        // The option text has no terminating NUL, and its length is given in bytes: 7 units, 14
        // bytes. base and size are not reset here, so a test that checks for unset has to set them
        // first.
        return load_files_from_option(&image, initrd_text, sizeof initrd_text, soft, hard, &base, &size);
    }
    std::vector<u8> loaded() const {
        // The base is used as an address in this process, so call this after a successful load and
        // before its pages are freed.
        const u8* p = reinterpret_cast<const u8*>(uptr(base));
        return std::vector<u8>(p, p + size);
    }
    u32 pages_held() const {
        u32 pages = 0;
        for (const auto& run : fw.pages_in_use()) pages += run.pages;
        return pages;
    }
};

// ------------------------------------------------------------ name scanning

TEST_F(LoadFiles, NamesFoundAndCutByTheRules) {
    struct row {
        const char* what;
        std::u16string options;
        std::vector<std::u16string> opened;
    };
    // A name has room for 255 units. Of the 300, the remaining 45 are searched for another option
    // and hold none, so one file is opened.
    const std::u16string long_name(300, u'n');
    const std::u16string cut_name(255, u'n');
    // The 0 units need strings built with an explicit length, as a plain literal would end at the
    // 0: "ro", the 0 and the 8 units of "initrd=a" make 11. An option with nothing at all behind
    // it opens no file, but one followed by a space names an empty file, which is opened.
    const row rows[] = {
        {"one file", u"initrd=a", {u"a"}},
        {"two files in a row", u"initrd=a initrd=b", {u"a", u"b"}},
        {"inside a longer word", u"xinitrd=a", {u"a"}},
        {"inside a quoted value", u"root=\"initrd=a\"", {u"a\""}},
        {"leading separators skipped, slashes turned", u"initrd=//boot/x", {u"boot\\x"}},
        {"backslashes skipped too", u"initrd=\\/\\boot\\x", {u"boot\\x"}},
        {"a tab is part of the name", u"initrd=a\tb", {u"a\tb"}},
        {"carriage return, quote and comma too", u"initrd=a\r\",b", {u"a\r\",b"}},
        {"a line feed ends the name", u"initrd=a\nb initrd=c", {u"a", u"c"}},
        {std::string("after a 0 unit").c_str(), std::u16string(u"ro\0initrd=a", 11), {u"a"}},
        {"a 0 unit ends the name", std::u16string(u"initrd=a\0b", 10), {u"a"}},
        {"a name of 300 units is cut to 255", u"initrd=" + long_name, {cut_name}},
        {"the rest of a cut name is searched again", u"initrd=" + cut_name + u"xinitrd=b", {cut_name, u"b"}},
        {"the options end with the option", u"root=x initrd=", {}},
        {"no option", u"root=/dev/sda1 quiet", {}},
        {"the option at the end after a name", u"initrd=a initrd=", {u"a"}},
        {"an empty name is opened", u"initrd= initrd=a", {u"", u"a"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row creates just the files it expects to see opened, so a name cut differently
        // fails to open and the load with it.
        own.files.clear();
        own.opened.clear();
        for (const auto& name : r.opened)
            if (!own.files.count(name)) own.files[name].data = pattern(10, u8(name.size()));
        set_options(r.options);
        // The markers are set anew because a previous row has stored its own result in them.
        base = size = unset;
        const efi_status status = load();
        EXPECT_EQ(own.opened, r.opened);
        if (r.opened.empty()) {
            // Finding no file is reported as EFI_NOT_READY with both outputs set to 0, unlike the
            // failures further down, which leave the outputs alone.
            EXPECT_EQ(status, efi_not_ready);
            EXPECT_EQ(base, 0u);
            EXPECT_EQ(size, 0u);
        } else {
            EXPECT_EQ(status, efi_success);
            EXPECT_EQ(size, 10u * r.opened.size());
            // At most two files of 10 bytes are loaded per row, so one page holds the total.
            // Without the release the pages of all rows would add up.
            fw.boot.free_pages(base, 1);
        }
    }
}

TEST_F(LoadFiles, ShortOrMissingOptionsTouchNothing) {
    // "initrd=a" with its last byte cut off: the odd byte is not a unit.
    std::vector<u8> odd = utf16_bytes(u"initrd=a");
    // 16 bytes become 15, which is 7 whole units: just "initrd=" with nothing behind it, the same
    // as the second case.
    odd.pop_back();
    const std::vector<std::vector<u8>> cases = {{}, utf16_bytes(u"initrd="), utf16_bytes(u"initrd"), odd};
    for (const auto& bytes : cases) {
        set_option_bytes(bytes);
        base = size = unset;
        fw.calls.clear();
        EXPECT_EQ(load(), efi_not_ready);
        EXPECT_EQ(base, 0u);
        EXPECT_EQ(size, 0u);
        // gtest evaluates the streamed message only when the check fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(fw.calls.empty()) << fw.calls.front();
        EXPECT_EQ(own.volume_opens, 0);
        EXPECT_EQ(texts.converted.size(), 0u);
    }
    // Options given without a pointer count as none.
    image.load_options = nullptr;
    // The size alone must not be believed: reading 64 bytes from a null pointer would crash the
    // test.
    image.load_options_size = 64;
    EXPECT_EQ(load(), efi_not_ready);
    EXPECT_TRUE(fw.calls.empty());
}

TEST_F(LoadFiles, MissingOutputsAreRefusedBeforeAnything) {
    set_options(u"initrd=a");
    own.files[u"a"].data = pattern(10, 1);
    // Each output is left out in turn while the other is valid. The valid one must stay unset, so
    // the check has to come before any store.
    EXPECT_EQ(load_files_from_option(&image, initrd_text, sizeof initrd_text, 0x7fffffff, 0xffffffff, nullptr, &size),
              efi_invalid_parameter);
    EXPECT_EQ(load_files_from_option(&image, initrd_text, sizeof initrd_text, 0x7fffffff, 0xffffffff, &base, nullptr),
              efi_invalid_parameter);
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(base, unset);
    EXPECT_EQ(size, unset);
}

// ------------------------------------------------------------ contents

TEST_F(LoadFiles, FilesFollowEachOtherInOrder) {
    // The sizes are chosen around the page count: 5000 bytes take 2 pages (8192), 8000 still fit,
    // and 17000 need 5 (20480). That gives one growth and two allocations in all.
    own.files[u"a"].data = pattern(5000, 1);
    own.files[u"b"].data = pattern(3000, 2);
    own.files[u"c"].data = pattern(9000, 3);
    set_options(u"initrd=a initrd=b initrd=c");
    ASSERT_EQ(load(), efi_success);
    std::vector<u8> expected = own.files[u"a"].data;
    for (const char16_t* name : {u"b", u"c"})
        expected.insert(expected.end(), own.files[name].data.begin(), own.files[name].data.end());
    EXPECT_EQ(size, 17000u);
    EXPECT_EQ(loaded(), expected);
    EXPECT_EQ(base % efi_page_size, 0u);
    // b fits into a's last page; c needs a bigger buffer, taken before the
    // old one is given back: exactly the pages of the total remain.
    EXPECT_EQ(fw.call_count("allocate_pages"), 2);
    EXPECT_EQ(fw.call_count("free_pages"), 1);
    ASSERT_EQ(fw.pages_in_use().size(), 1u);
    EXPECT_EQ(fw.pages_in_use()[0].pages, 5u);
    EXPECT_EQ(fw.pages_in_use()[0].memory_type, u32(efi_loader_data));
    // Reads land right behind the bytes before them.
    ASSERT_EQ(own.reads.size(), 3u);
    // The third read is not compared this way because c lands in the new buffer, at an address
    // unrelated to the first read.
    EXPECT_EQ(own.reads[1].address, own.reads[0].address + 5000);
}

TEST_F(LoadFiles, EmptyFilesLoadNothing) {
    // Indexing the map is enough to create the entry, with default contents of 0 bytes.
    own.files[u"a"];
    own.files[u"b"];
    set_options(u"initrd=a initrd=b");
    // Files that exist but are empty end like options without any file: EFI_NOT_READY, zero
    // outputs and no allocation.
    EXPECT_EQ(load(), efi_not_ready);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fw.call_count("allocate_pages"), 0);
    EXPECT_TRUE(own.reads.empty());

    // An empty file between two others adds nothing.
    own.files[u"c"].data = pattern(100, 5);
    set_options(u"initrd=a initrd=c initrd=b");
    ASSERT_EQ(load(), efi_success);
    EXPECT_EQ(loaded(), own.files[u"c"].data);
}

TEST_F(LoadFiles, ReadsInPiecesOfOneMebibyteUnlessNochunk) {
    own.files[u"big"].data = pattern(0x280000, 9);
    set_options(u"initrd=big");
    ASSERT_EQ(load(), efi_success);
    std::vector<u32> asked;
    for (const auto& r : own.reads) asked.push_back(r.asked);
    // 0x280000 bytes are 2.5 MiB: two full pieces of 0x100000 and the remaining 0x80000.
    EXPECT_EQ(asked, (std::vector<u32>{0x100000, 0x100000, 0x80000}));
    EXPECT_EQ(loaded(), own.files[u"big"].data);
    // 0x280000 bytes divided by the page size of 0x1000 are 0x280 pages; the release has to name
    // exactly that count.
    fw.boot.free_pages(base, 0x280);

    own.reads.clear();
    nochunk_flag = 1;
    ASSERT_EQ(load(), efi_success);
    ASSERT_EQ(own.reads.size(), 1u);
    EXPECT_EQ(own.reads[0].asked, 0x280000u);
    EXPECT_EQ(loaded(), own.files[u"big"].data);
}

TEST_F(LoadFiles, ShortReadsAreContinuedWhereTheyStopped) {
    own.files[u"a"].data = pattern(3000, 4);
    // Gives at most 700 bytes per call and moves the position on, as a real file would. The loader
    // has to advance its buffer by what was read, not by what it asked for.
    own.on_read = [&](fake_uefi::file_handle& h, u32* n, void* buffer) {
        const auto& data = own.files.at(h.name).data;
        *n = std::min<u32>({*n, 700u, u32(data.size() - h.position)});
        std::memcpy(buffer, data.data() + h.position, *n);
        h.position += *n;
        return efi_success;
    };
    set_options(u"initrd=a");
    ASSERT_EQ(load(), efi_success);
    // 3000 bytes arrive as four reads of 700 and a last one of 200.
    EXPECT_EQ(own.reads.size(), 5u);
    EXPECT_EQ(loaded(), own.files[u"a"].data);
}

// ------------------------------------------------------------ the buffer's limits

TEST_F(LoadFiles, SoftLimitFirstThenHardOnlyAfterOutOfResources) {
    own.files[u"a"].data = pattern(100, 1);
    set_options(u"initrd=a");
    // Below the arena nothing fits: the soft limit answers
    // EFI_OUT_OF_RESOURCES and the hard limit serves.
    const u32 below_arena = fw.arena_base() - 1;
    // The two limits differ, so a second attempt is allowed. Both allocations are counted below:
    // the refused one and the one that serves.
    ASSERT_EQ(load(below_arena, 0xffffffff), efi_success);
    EXPECT_EQ(fw.call_count("allocate_pages"), 2);
    EXPECT_EQ(loaded(), own.files[u"a"].data);
    fw.boot.free_pages(base, 1);

    // EFI_NOT_FOUND below the soft limit is final.
    fw.calls.clear();
    // Fails the next allocation, the one below the soft limit. Were the hard limit tried after it,
    // the load would succeed and the count would be 2.
    fw.fail_call("allocate_pages", 1, efi_not_found);
    base = size = unset;
    EXPECT_EQ(load(), efi_not_found);
    EXPECT_EQ(fw.call_count("allocate_pages"), 1);
    EXPECT_TRUE(shows(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n"));
    EXPECT_EQ(base, unset);

    // A soft limit not below the hard one: the hard limit alone.
    fw.calls.clear();
    // With equal limits a second attempt could bring nothing new, so one allocation is made and
    // its status returned.
    ASSERT_EQ(load(below_arena, below_arena), efi_out_of_resources);
    EXPECT_EQ(fw.call_count("allocate_pages"), 1);
    EXPECT_TRUE(fw.pages_in_use().empty());
}

TEST_F(LoadFiles, TotalsThatCarryPastFourGibibytesFailBeforeReading) {
    struct row {
        const char* what;
        std::vector<std::pair<std::u16string, u64>> files;  // name, reported size
    };
    // In 32 bits the sums would look harmless: 0x100000010 becomes 16, 0xfffff001 + 0xfff becomes
    // 0, and 16 + 0xfffffff8 becomes 8. In the last row the total 0xfffff001 itself still fits,
    // and only rounding it up to whole pages carries.
    const row rows[] = {
        {"a file of 4 GiB", {{u"a", 0x100000000ull}}},
        {"a file of 4 GiB and 16 bytes", {{u"a", 0x100000010ull}}},
        {"a size whose page rounding carries", {{u"a", 0xfffff001ull}}},
        {"a second file whose size carries the total", {{u"a", 16}, {u"b", 0xfffffff8ull}}},
        {"a second file whose total's rounding carries", {{u"a", 0x1000}, {u"b", 0xffffe001ull}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        own.files.clear();
        own.reads.clear();
        fw.console.clear();
        std::u16string text;
        for (const auto& [name, reported] : r.files) {
            fake_file& f = own.files[name];
            // The reported size is separate from the contents, so no gigabytes are needed: large
            // files hold 0x100 bytes, small ones hold what they report and can really be read.
            f.data = pattern(reported > 0x100000 ? 0x100 : u32(reported), 3);
            f.reported_size = reported;
            text += u"initrd=" + name + u" ";
        }
        set_options(text);
        base = size = unset;
        EXPECT_EQ(load(), efi_out_of_resources);
        EXPECT_TRUE(shows(fw.console_text(), "ERROR: Failed to allocate memory for files"));
        // Only the first of two files was read; its pages are released.
        EXPECT_EQ(own.reads.size(), r.files.size() - 1);
        EXPECT_TRUE(fw.pages_in_use().empty());
        EXPECT_EQ(base, unset);
        EXPECT_EQ(size, unset);
    }
}

// ------------------------------------------------------------ failures

TEST_F(LoadFiles, FailuresReportReleaseAndStoreNothing) {
    struct row {
        const char* what;
        std::function<void(LoadFiles&)> arrange;
        efi_status status;
        const char* message;
    };
    const row rows[] = {
        {"the image's device without a file system",
         [](LoadFiles& t) { t.fw.remove_protocol(own_device, simple_file_system_protocol_guid); }, efi_unsupported,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"the image's volume cannot be opened",
         [](LoadFiles& t) { t.own.open_volume_status = efi_device_error; }, efi_device_error,
         "EFI stub: ERROR: Failed to open volume\r\n"},
        {"the second file is missing", [](LoadFiles& t) { t.own.files.erase(u"dir\\b"); }, efi_not_found,
         "EFI stub: ERROR: Failed to open file: dir\\b\r\n"},
        {"the second file cannot be opened",
         [](LoadFiles& t) { t.own.files[u"dir\\b"].open_status = efi_access_denied; }, efi_access_denied,
         "EFI stub: ERROR: Failed to open file: dir\\b\r\n"},
        {"no file information",
         [](LoadFiles& t) { t.own.files[u"dir\\b"].info_status = efi_device_error; }, efi_device_error,
         "EFI stub: ERROR: Failed to get file info\r\n"},
        {"file information said to be longer than its room",
         [](LoadFiles& t) { t.own.files[u"dir\\b"].info_bytes = sizeof(efi_file_info) + 1; }, efi_load_error,
         "EFI stub: ERROR: Failed to get file info\r\n"},
        {"file information said to be shorter than its fixed part",
         [](LoadFiles& t) { t.own.files[u"dir\\b"].info_bytes = 79; }, efi_load_error,
         "EFI stub: ERROR: Failed to get file info\r\n"},
        {"no pages for the grown buffer",
         [](LoadFiles& t) {
             // Below the soft limit, then below the hard one.
             t.fw.fail_call("allocate_pages", 2, efi_out_of_resources);
             // Call 1 served the 6000 bytes of the first file with 2 pages. The total of 13000
             // needs 4, so calls 2 and 3 belong to the growth, and both have to fail for the load
             // to give up.
             t.fw.fail_call("allocate_pages", 3, efi_out_of_resources);
         },
         efi_out_of_resources,
         "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
        {"a read failure in the second file",
         [](LoadFiles& t) {
             t.own.on_read = [&t](fake_uefi::file_handle& h, u32* n, void* buffer) -> efi_status {
                 if (h.name == u"dir\\b") return efi_device_error;
                 // Copying from the start of the data without keeping a position works because
                 // 6000 bytes are asked for in a single read.
                 std::memcpy(buffer, t.own.files.at(h.name).data.data(), *n);
                 return efi_success;
             };
         },
         efi_device_error, "EFI stub: ERROR: Failed to read file\r\n"},
        {"a read of 0 bytes before the end",
         [](LoadFiles& t) {
             t.own.on_read = [&t](fake_uefi::file_handle& h, u32* n, void* buffer) -> efi_status {
                 // The call succeeds but brings no progress. A loader that simply asked again
                 // would never finish, so this has to count as an error.
                 if (h.name == u"dir\\b") *n = 0;
                 return efi_success;
             };
         },
         efi_load_error, "EFI stub: ERROR: Failed to read file\r\n"},
        {"a read that brings more than asked",
         [](LoadFiles& t) {
             t.own.on_read = [&t](fake_uefi::file_handle& h, u32* n, void* buffer) -> efi_status {
                 // A count above the request would push the write position past the bytes the file
                 // was given, so it is refused although the status is a success.
                 if (h.name == u"dir\\b") *n += 1;
                 return efi_success;
             };
         },
         efi_load_error, "EFI stub: ERROR: Failed to read file\r\n"},
        {"a directory", [](LoadFiles& t) { t.own.files[u"dir\\b"].directory = true; }, efi_load_error,
         "EFI stub: ERROR: Failed to open file: b\r\n"},
        // Calls that succeed without handing back what they were asked for.
        {"the image's device answers without a file system",
         [](LoadFiles& t) { t.fw.fail_call("handle_protocol", 2, efi_success); }, efi_load_error,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"the image's volume opens without a root", [](LoadFiles& t) { t.own.open_volume_status = efi_success; },
         efi_load_error, "EFI stub: ERROR: Failed to open volume\r\n"},
        {"the second file opens without a handle",
         [](LoadFiles& t) { t.own.files[u"dir\\b"].open_status = efi_success; }, efi_load_error,
         "EFI stub: ERROR: Failed to open file: dir\\b\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Checks that the previous row closed all its handles, so a leak is noticed in the row
        // after it; the last row is covered by the regular TearDown.
        LoadFiles::TearDown();
        fw.console.clear();
        // The first row removes this protocol, and the rows after it need it again.
        fw.install_protocol(own_device, simple_file_system_protocol_guid, &own.protocol);
        own.files.clear();
        own.opened.clear();
        own.on_read = nullptr;
        // An empty status lets the volume open normally. A stored EFI_SUCCESS is something else:
        // the call then succeeds without handing out a root.
        own.open_volume_status.reset();
        own.files[u"a"].data = pattern(6000, 1);
        own.files[u"dir\\b"].data = pattern(7000, 2);
        own.files[u"c"].data = pattern(10, 3);
        set_options(u"initrd=a initrd=dir/b initrd=c");
        r.arrange(*this);
        base = size = unset;
        // The list of reads is not cleared between rows, so only the difference belongs to this
        // one.
        const int reads_before = own.reads.size();
        // The status of the failing call comes through unchanged. Answers that succeed but cannot
        // be used have no status to pass on and become EFI_LOAD_ERROR.
        EXPECT_EQ(load(), r.status);
        EXPECT_TRUE(shows(fw.console_text(), r.message));
        EXPECT_TRUE(fw.pages_in_use().empty()) << "the buffer was not released";
        EXPECT_EQ(base, unset);
        EXPECT_EQ(size, unset);
        // No file after the failing one is looked at.
        EXPECT_EQ(std::count(own.opened.begin(), own.opened.end(), u"c"), 0);
        EXPECT_LT(own.reads.size() - reads_before, 30u);
    }
}

// ------------------------------------------------------------ volumes by device path

TEST_F(LoadFiles, DevicePathTextSelectsAnotherVolume) {
    const std::u16string text = u"HD(2)/\\boot/initrd.img";
    // The converted path has three parts: the volume's node, which LocateDevicePath consumes, the
    // file node with the name to open, and the end node.
    texts.paths[text] =
        fake_uefi::join({second_volume_path, fake_uefi::file_path_node(u"\\boot/initrd.img"), fake_uefi::end_node()});
    // The leading backslash stays, since this name comes from the path's file node. Names taken
    // straight from the options lose their leading separators.
    second.files[u"\\boot\\initrd.img"].data = pattern(4000, 6);
    own.files[u"a"].data = pattern(50, 7);
    set_options(u"initrd=" + text + u" initrd=a");
    ASSERT_EQ(load(), efi_success);
    // The name is converted as written; the file path node's name is opened
    // with its slashes turned.
    ASSERT_EQ(texts.converted.size(), 2u);
    EXPECT_EQ(texts.converted[0], text);
    EXPECT_EQ(second.opened, (std::vector<std::u16string>{u"\\boot\\initrd.img"}));
    EXPECT_EQ(own.opened, (std::vector<std::u16string>{u"a"}));
    std::vector<u8> expected = second.files[u"\\boot\\initrd.img"].data;
    expected.insert(expected.end(), own.files[u"a"].data.begin(), own.files[u"a"].data.end());
    EXPECT_EQ(loaded(), expected);
    // The protocol was looked up once and kept.
    EXPECT_EQ(fw.call_count("locate_protocol"), 1);
    EXPECT_EQ(path_from_text_ref, &texts.protocol);
}

TEST_F(LoadFiles, DevicePathWithoutFileNodeAfterTheVolumeFails) {
    struct row {
        const char* what;
        std::vector<u8> rest;
        const char* warning;
    };
    // What follows the volume has to be a media node with the file subtype. The last two rows each
    // get one half right, so checking only the type or only the subtype would let one of them
    // through.
    const row rows[] = {
        {"ending at the partition", fake_uefi::end_node(),
         "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"},
        {"another media node", fake_uefi::join({fake_uefi::path_node(efi_device_path_media, 1, {1, 2}),
                                                fake_uefi::end_node()}),
         "EFI stub: WARNING: Unexpected device path node type: (4, 1)\r\n"},
        {"a node of another type with the file subtype",
         fake_uefi::join({fake_uefi::path_node(3, efi_media_file_path, {1, 2}), fake_uefi::end_node()}),
         "EFI stub: WARNING: Unexpected device path node type: (3, 4)\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.console.clear();
        const std::u16string text = u"HD(2)";
        texts.paths[text] = second_volume_path;
        texts.paths[text].insert(texts.paths[text].end(), r.rest.begin(), r.rest.end());
        set_options(u"initrd=" + text);
        EXPECT_EQ(load(), efi_load_error);
        // The whole console is compared: the warning stands alone, without a further error line
        // for the load.
        EXPECT_EQ(fw.console_text(), r.warning);
        EXPECT_EQ(second.volume_opens, 0);
        // The path did name a volume, so this is an error in the option and not a reason to try
        // the image's own volume.
        EXPECT_EQ(own.volume_opens, 0);
        EXPECT_EQ(base, unset);
    }
}

TEST_F(LoadFiles, NamedVolumeThatCannotOpenFallsBackOnlyForTwoStatuses) {
    const std::u16string text = u"HD(2)/\\f";
    texts.paths[text] = fake_uefi::join({second_volume_path, fake_uefi::file_path_node(u"\\f"), fake_uefi::end_node()});
    own.files[u"\\f"].data = pattern(30, 8);
    set_options(u"initrd=" + text);
    // With these two statuses the load goes on with the image's volume, but the error line of the
    // failed attempt stays on the console.
    for (efi_status status : {efi_unsupported, efi_not_found}) {
        SCOPED_TRACE(status);
        fw.console.clear();
        own.opened.clear();
        second.open_volume_status = status;
        ASSERT_EQ(load(), efi_success);
        EXPECT_TRUE(shows(fw.console_text(), "EFI stub: ERROR: Failed to open volume\r\n"));
        // The image's own volume, with the name of the path's file node.
        EXPECT_EQ(own.opened, (std::vector<std::u16string>{u"\\f"}));
        EXPECT_EQ(loaded(), own.files[u"\\f"].data);
        fw.boot.free_pages(base, 1);
    }
    second.open_volume_status = efi_device_error;
    base = unset;
    // Any fall-back would succeed here, as the file is still on the image's own volume; the
    // returned status proves that none was made.
    EXPECT_EQ(load(), efi_device_error);
    EXPECT_EQ(base, unset);
    // A volume that opens without a root fails the load as a refusal would.
    second.open_volume_status = efi_success;
    fw.console.clear();
    own.opened.clear();
    EXPECT_EQ(load(), efi_load_error);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open volume\r\n");
    EXPECT_TRUE(own.opened.empty());
    EXPECT_EQ(base, unset);
}

TEST_F(LoadFiles, NamesThatNameNoVolumeUseTheImagesOwn) {
    own.files[u"boot\\x"].data = pattern(20, 1);
    set_options(u"initrd=boot/x");
    struct row {
        const char* what;
        std::function<void(LoadFiles&)> arrange;
        // One call for the image's own device is the normal count. Rows that get as far as asking
        // the path's handle for a file system expect 2.
        int handle_protocols = 1;  // HandleProtocol calls, the image's device included
    };
    // Gives the plain name a path to the second volume, for rows that have to fail later than the
    // conversion or the path lookup.
    const auto name_second_volume = [](LoadFiles& t) {
        t.texts.paths[u"boot/x"] =
            fake_uefi::join({second_volume_path, fake_uefi::file_path_node(u"boot/x"), fake_uefi::end_node()});
    };
    const row rows[] = {
        {"no device-path-from-text protocol",
         [](LoadFiles& t) { t.fw.remove_protocol(text_handle, device_path_from_text_protocol_guid); }},
        {"the text converts to nothing", [](LoadFiles& t) { t.texts.answer_null = true; }},
        {"no volume on the path", [](LoadFiles&) {}},
        {"the path's handle without a file system",
         [&](LoadFiles& t) {
             name_second_volume(t);
             t.fw.remove_protocol(second_device, simple_file_system_protocol_guid);
         },
         2},
        // Calls that succeed without handing back what they were asked for.
        {"the text protocol located without an interface",
         [](LoadFiles& t) { t.fw.install_protocol(text_handle, device_path_from_text_protocol_guid, nullptr); }},
        {"the path's volume found without a handle",
         [&](LoadFiles& t) {
             name_second_volume(t);
             // The lookup succeeds but leaves no handle. The expected count of 1 shows that
             // HandleProtocol is not called with the missing handle.
             t.fw.fail_call("locate_device_path", 1, efi_success);
         }},
        {"the path's handle answers without a file system",
         [&](LoadFiles& t) {
             name_second_volume(t);
             t.fw.fail_call("handle_protocol", 1, efi_success);
         },
         2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Undoes what an earlier row removed or replaced; arrange then changes just its own part.
        fw.install_protocol(text_handle, device_path_from_text_protocol_guid, &texts.protocol);
        fw.install_protocol(second_device, simple_file_system_protocol_guid, &second.protocol);
        texts.answer_null = false;
        texts.paths.clear();
        r.arrange(*this);
        own.opened.clear();
        fw.console.clear();
        // Without this, a row that takes the protocol away would still use the pointer kept by the
        // row before.
        path_from_text_ref = nullptr;
        // The firmware's calls add up over the rows, so the count is taken as a difference.
        const int handle_protocols_before = fw.call_count("handle_protocol");
        ASSERT_EQ(load(), efi_success);
        EXPECT_EQ(own.opened, (std::vector<std::u16string>{u"boot\\x"}));
        // None of these cases is worth a message: a plain file name that is not a device path is
        // ordinary use.
        EXPECT_EQ(fw.console_text(), "");
        EXPECT_EQ(fw.call_count("handle_protocol") - handle_protocols_before, r.handle_protocols);
        EXPECT_EQ(second.volume_opens, 0);
        fw.boot.free_pages(base, 1);
    }
}

TEST_F(LoadFiles, MissingPathProtocolIsLookedUpForEveryFile) {
    fw.remove_protocol(text_handle, device_path_from_text_protocol_guid);
    own.files[u"a"].data = pattern(20, 1);
    own.files[u"b"].data = pattern(20, 2);
    set_options(u"initrd=a initrd=b");
    ASSERT_EQ(load(), efi_success);
    // A failed lookup is not remembered, so two files cause two lookups, while a protocol once
    // found is kept and asked for once.
    EXPECT_EQ(fw.call_count("locate_protocol"), 2);
    EXPECT_EQ(path_from_text_ref, nullptr);
}

TEST_F(LoadFiles, FileNodeNameStaysInsideTheNameRoom) {
    struct row {
        const char* what;
        std::vector<u8> node;
        std::u16string opened;
    };
    // A node that claims 0xffff bytes and holds 300 units of 'q', no NUL.
    std::vector<u8> long_node = {efi_device_path_media, efi_media_file_path, 0xff, 0xff};
    // Units are stored as two bytes, low byte first, so 'q', 0 is one unit and the node holds 600
    // bytes of name.
    for (int i = 0; i < 300; ++i) long_node.insert(long_node.end(), {'q', 0});
    // A node shorter than its own header.
    const std::vector<u8> short_node = {efi_device_path_media, efi_media_file_path, 2, 0};
    // An odd length: the last byte is not a unit.
    std::vector<u8> odd_node = {efi_device_path_media, efi_media_file_path, 4 + 5, 0, 'a', 0, 'b', 0, 'c', 0, 0};
    // A length of 2 is less than the header itself; subtracting the header from it without a check
    // would wrap to a huge name length. The name is taken as empty instead.
    const row rows[] = {
        {"a node longer than the name room", long_node, std::u16string(255, u'q')},
        {"a node shorter than its header", short_node, u""},
        {"a node of odd length", odd_node, u"ab"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<u8> path = second_volume_path;
        path.insert(path.end(), r.node.begin(), r.node.end());
        // Units after the node that a name must not take in.
        for (int i = 0; i < 600; ++i) path.insert(path.end(), {'z', 0});
        // Zero bytes close the path, so a search that ran through the 'z' units would still stop
        // inside the vector.
        path.insert(path.end(), 8, 0);
        texts.paths[u"HD(2)/x"] = path;
        second.opened.clear();
        second.files.clear();
        // Only the expected name exists on the volume, so a name with one unit too many or too few
        // does not open.
        second.files[r.opened].data = pattern(10, 1);
        set_options(u"initrd=HD(2)/x");
        ASSERT_EQ(load(), efi_success);
        EXPECT_EQ(second.opened, (std::vector<std::u16string>{r.opened}));
        fw.boot.free_pages(base, 1);
    }
}

}  // namespace
