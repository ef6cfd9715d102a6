// The initial RAM disk: the Load File 2 route on the vendor media path, the
// fall-back to the "initrd=" files, "noinitrd", the measurement, the
// configuration table and every failure with its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_volumes.h"
#include "measurement_doubles.h"
#include "uefi/firmware_access.h"
#include "uefi/initrd.h"
#include "uefi/load_files.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

namespace {

using fake_uefi::shows;
using fake_uefi::utf16_bytes;
using fake_uefi::volume;

// Drives obtain_initrd against an in-memory firmware and checks its status, the record it hands
// out, the installed configuration table, the console text and the memory still held. A bench
// wires the doubles together: a Load File 2 provider that a test may offer, and a file volume
// holding "a", which the load options name from the start. Tests script failures with fail_call or
// with the provider's answer, call obtain() and then compare. Several table tests build a new
// bench per row, while a test on the Initrd fixture has one bench for its whole body. The flags
// and the kept protocol pointer are globals, so the bench constructor resets them.
std::vector<u8> pattern(u32 size, u8 seed) {
    std::vector<u8> out(size);
    // Multiplying by 13 alone repeats every 256 bytes; the i >> 8 term makes neighbouring blocks
    // differ, so data shifted by a page shows. With seed 0x5a, byte 0 is 0x5a and byte 4096 is
    // 0x5a ^ 0 ^ 0x10 = 0x4a.
    for (u32 i = 0; i < size; ++i) out[i] = u8(seed ^ (i * 13) ^ (i >> 8));
    return out;
}

// A firmware service failing once, and the line it must bring.
struct failing_service {
    const char* what;
    const char* service;
    efi_status status;
    // The whole console text in one test; the other searches for it with shows, because a "Loaded
    // initrd" line comes first there.
    const char* line;
};

const efi_handle load_file2_handle = reinterpret_cast<efi_handle>(0x6100);
const efi_handle own_device = reinterpret_cast<efi_handle>(0x6200);
// A nonzero marker that is compared but not followed as a pointer: it tells "left alone" from both
// a stored record and a stored null.
initrd_record* const untouched = reinterpret_cast<initrd_record*>(0x1234);

struct load_file_call {
    std::vector<u8> remaining_path;  // the node given, first four bytes
    u8 boot_policy;
    u32 size_in;
    void* buffer;
};

// A Load File 2 provider serving `disk`, or answering through `answer`.
struct load_file2_double {
    efi_load_file2_protocol protocol{};  // first: the firmware hands out its address
    std::vector<u8> disk;
    // When set, it replaces the serving of disk entirely; the call is recorded either way.
    std::function<efi_status(u32* size, void* buffer)> answer;
    std::vector<load_file_call> calls;

    load_file2_double() { protocol.load_file = load_file; }

    static efiapi efi_status load_file(efi_load_file2_protocol* self, efi_device_path* path, u8 policy, u32* size,
                                       void* buffer) {
        fake_uefi::firmware::current().record("load_file");
        // The cast from the protocol's address back to the double holds only while protocol stays
        // at offset 0.
        auto* me = reinterpret_cast<load_file2_double*>(self);
        const u8* node = reinterpret_cast<const u8*>(path);
        // Copies the four bytes of a device path node's header, so the path must point at a
        // readable node. The size is saved before an answer can overwrite it.
        me->calls.push_back({std::vector<u8>(node, node + 4), policy, *size, buffer});
        if (me->answer) return me->answer(size, buffer);
        // The size call lands here: a null buffer gets the needed size and EFI_BUFFER_TOO_SMALL
        // even for an empty disk, which reports 0 bytes.
        if (!buffer || *size < me->disk.size()) {
            *size = me->disk.size();
            return efi_buffer_too_small;
        }
        std::memcpy(buffer, me->disk.data(), me->disk.size());
        *size = me->disk.size();
        return efi_success;
    }
};

// All that one call of obtain_initrd needs, kept apart from gtest's fixture class so that a loop
// can build a new one per row and get the destructor's handle check each time.
struct bench {
    fake_uefi::firmware fw;
    load_file2_double provider;
    fake_uefi::device_paths paths;
    fake_uefi::tcg2_double tcg2;
    volume own;
    efi_loaded_image_protocol image{};
    std::vector<u8> options;
    initrd_record* record = untouched;

    bench() {
        uefi_log_level_limit = 7;
        noinitrd_flag = 0;
        nochunk_flag = 0;
        // This global keeps a protocol pointer found by an earlier load, and the double behind it
        // may be gone by now.
        path_from_text_ref = nullptr;
        fw.on_locate_device_path = paths.locator();
        fw.install_protocol(own_device, simple_file_system_protocol_guid, &own.protocol);
        image.device_handle = own_device;
        // The file route is ready by default, so a test of the other route can prove through
        // own.volume_opens that no fall-back took place.
        own.files[u"a"].data = pattern(3000, 0x5a);
        set_options(u"initrd=a");
    }
    ~bench() {
        noinitrd_flag = 0;
        // A handle left open on any way through obtain_initrd shows up here, failed loads
        // included.
        EXPECT_EQ(own.open_handles(), 0);
    }
    // The firmware holds the addresses of this bench's protocols and image.load_options points
    // into options, so a copy would still refer to the original.
    bench(const bench&) = delete;
    bench& operator=(const bench&) = delete;

    // Two registrations are needed: the handle carries the protocol, and the path entry leads
    // LocateDevicePath to the handle. Without them the route ends in EFI_NOT_FOUND and the files
    // are tried.
    void offer_load_file2(u32 disk_bytes) {
        provider.disk = pattern(disk_bytes, 0xc3);
        fw.install_protocol(load_file2_handle, load_file2_protocol_guid, &provider.protocol);
        const u8* vendor = reinterpret_cast<const u8*>(&initrd_media_device_path);
        // Takes 20 of the structure's 24 bytes, the vendor node without the end node, so that what
        // remains of the path after the match is the end node the provider must be given.
        paths.add(load_file2_protocol_guid, std::vector<u8>(vendor, vendor + 20), load_file2_handle);
    }
    void offer_tcg2() { fw.install_protocol(fake_uefi::tcg2_handle, tcg2_protocol_guid, &tcg2.protocol); }
    void set_options(const std::u16string& text) {
        // The bytes stay in a member because the image only points at them. The assignment may
        // move them, so the pointer is set again, and the size counts bytes, not UTF-16 units.
        options = utf16_bytes(text);
        image.load_options = options.data();
        image.load_options_size = options.size();
    }
    efi_status obtain(u32 hard_limit = 0xffffffff) { return obtain_initrd(&image, 0x7fffffff, hard_limit, &record); }

    // Null as long as nothing is installed under this GUID, which is how the tests see that
    // nothing was published.
    const initrd_record* published() const {
        return static_cast<const initrd_record*>(fw.table(kirno_efi_initrd_media_guid));
    }
    std::vector<u8> disk_bytes() const {
        // The base is a real address in this process, so record must be a stored one whose pages
        // are still held, not the untouched marker.
        const u8* p = reinterpret_cast<const u8*>(uptr(record->initrd_base));
        return std::vector<u8>(p, p + record->initrd_size);
    }
    int position(const std::string& call) const {
        // A call that never happened gets the position after the last one. In a "less than" check
        // a missing first call therefore fails instead of passing by accident.
        return int(std::find(fw.calls.begin(), fw.calls.end(), call) - fw.calls.begin());
    }
};

class Initrd : public ::testing::Test, public bench {};

TEST(InitrdMediaPath, IsTheVendorNodeAndTheEnd) {
    const u8 expected[24] = {0x04, 0x03, 20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
    // Comparing all 24 bytes at once also rules out padding between the two nodes, which a check
    // field by field would miss.
    EXPECT_EQ(std::memcmp(&initrd_media_device_path, expected, sizeof expected), 0);
}

TEST_F(Initrd, LoadFile2RamDiskIsMeasuredThenPublished) {
    offer_load_file2(10000);
    offer_tcg2();
    ASSERT_EQ(obtain(), efi_success);
    ASSERT_NE(record, untouched);
    EXPECT_EQ(record, published()) << "the caller gets the installed record itself";
    EXPECT_EQ(record->initrd_size, 10000u);
    EXPECT_EQ(disk_bytes(), provider.disk);
    // The record is looked up in the pool by its address, so this also shows that it was allocated
    // there.
    EXPECT_EQ(fw.pool_in_use().at(record).pool_type, u32(efi_loader_data));
    EXPECT_EQ(fw.pool_in_use().at(record).size, 8u);
    ASSERT_EQ(fw.pages_in_use().size(), 1u);
    EXPECT_EQ(fw.pages_in_use()[0].address, record->initrd_base);
    // 10000 bytes need 3 pages of 4096: two hold 8192, three hold 12288.
    EXPECT_EQ(fw.pages_in_use()[0].pages, 3u);
    EXPECT_EQ(fw.pages_in_use()[0].memory_type, u32(efi_loader_data));

    // The size call without a buffer, then the load; both on the end node
    // that LocateDevicePath left, without boot policy.
    ASSERT_EQ(provider.calls.size(), 2u);
    for (const auto& c : provider.calls) {
        EXPECT_EQ(c.remaining_path, (std::vector<u8>{0x7f, 0xff, 4, 0}));
        EXPECT_EQ(c.boot_policy, 0);
    }
    EXPECT_EQ(provider.calls[0].size_in, 0u);
    EXPECT_EQ(provider.calls[0].buffer, nullptr);
    EXPECT_EQ(provider.calls[1].size_in, 10000u);

    ASSERT_EQ(tcg2.calls.size(), 1u);
    EXPECT_EQ(tcg2.calls[0].address, record->initrd_base);
    EXPECT_EQ(tcg2.calls[0].length, 10000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tcg2.calls[0].record.data()) + 26), "Kirno initrd");
    EXPECT_LT(position("hash_log_extend_event"), position("install_configuration_table"));
    EXPECT_EQ(fw.console_text(),
              "EFI stub: Loaded initrd from KIRNO_EFI_INITRD_MEDIA_GUID device path\r\n"
              "EFI stub: Measured initrd data into PCR 9\r\n");
    // The "initrd=" option was not looked at.
    EXPECT_EQ(own.volume_opens, 0);
}

TEST_F(Initrd, LoadFile2PagesEndAtTheHardLimit) {
    offer_load_file2(0x3000);
    // The limit is the last usable address, not the one after it, hence the - 1. The disk's 0x3000
    // bytes may therefore start at arena_base + 0xd000 at the latest.
    const u32 hard = fw.arena_base() + 0x10000 - 1;
    ASSERT_EQ(obtain(hard), efi_success);
    // The sums are made in 64 bits because both could wrap in 32 when the limit is near 4 GiB.
    EXPECT_LE(u64(record->initrd_base) + 0x3000, u64(hard) + 1);
}

TEST_F(Initrd, NoinitrdAsksNothing) {
    offer_load_file2(100);
    noinitrd_flag = 1;
    EXPECT_EQ(obtain(), efi_success);
    // An empty call list means the flag is obeyed before the first firmware lookup, although a
    // provider is on offer.
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(record, untouched);
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(fw.console_text(), "");
}

// Whatever status the provider gives, the caller sees EFI_LOAD_ERROR: even its EFI_DEVICE_ERROR
// does not pass through. A size call that succeeds without a buffer is a failure as well, since
// EFI_BUFFER_TOO_SMALL is the expected answer.
TEST_F(Initrd, LoadFile2AnswersThatFailTheBoot) {
    struct row {
        const char* what;
        std::function<efi_status(load_file2_double&, u32*, void*)> answer;
    };
    const row rows[] = {
        {"the size call succeeds", [](load_file2_double&, u32* size, void*) {
             *size = 100;
             return efi_success;
         }},
        {"the size call fails", [](load_file2_double&, u32*, void*) { return efi_device_error; }},
        {"the load fails", [](load_file2_double& p, u32* size, void* buffer) {
             *size = 9000;
             return buffer ? efi_device_error : efi_buffer_too_small;
         }},
        {"the load fails and claims a larger size", [](load_file2_double&, u32* size, void* buffer) {
             // 9000 bytes take 3 pages, while the failed load claims 0x100000 bytes, which is 256
             // pages. A release counted from the later size would give back the wrong number.
             const bool loading = buffer != nullptr;
             *size = loading ? 0x100000 : 9000;
             return loading ? efi_device_error : efi_buffer_too_small;
         }},
        {"the load succeeds beyond its pages", [](load_file2_double&, u32* size, void* buffer) {
             // 9001 would still fit the 3 pages taken for 9000, so the refusal has to come from
             // comparing byte sizes, not page counts.
             const bool loading = buffer != nullptr;
             *size = loading ? 9001 : 9000;
             return loading ? efi_success : efi_buffer_too_small;
         }},
    };
    // The disk's content does not matter, because answer takes over; the call is here for the
    // handle and the path entry.
    offer_load_file2(0);
    offer_tcg2();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fw.console.clear();
        provider.answer = [&](u32* size, void* buffer) { return r.answer(provider, size, buffer); };
        record = untouched;
        EXPECT_EQ(obtain(), efi_load_error);
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\r\n");
        // Released by the pages taken (the fake fails a free of any other
        // count), and nothing measured or published.
        EXPECT_TRUE(fw.pages_in_use().empty());
        EXPECT_TRUE(tcg2.calls.empty());
        EXPECT_EQ(published(), nullptr);
        EXPECT_EQ(record, untouched);
    }
}

TEST_F(Initrd, ShorterLoadThanSizedIsTheRamDisk) {
    offer_load_file2(0);
    provider.answer = [](u32* size, void* buffer) {
        if (!buffer) {
            *size = 9000;
            return efi_buffer_too_small;
        }
        std::memset(buffer, 0x77, 5000);
        *size = 5000;
        return efi_success;
    };
    ASSERT_EQ(obtain(), efi_success);
    // The record carries the size of the load, not the 9000 of the size call, so the unused tail
    // of the pages is not passed on as data.
    EXPECT_EQ(record->initrd_size, 5000u);
    EXPECT_EQ(disk_bytes(), std::vector<u8>(5000, 0x77));
}

TEST_F(Initrd, EmptyLoadFile2RamDiskTakesNoPagesAndIsPublished) {
    // A size of 0 is a valid answer and not a missing RAM disk: the route succeeds, a record is
    // published and the files are not tried.
    offer_load_file2(0);
    offer_tcg2();
    ASSERT_EQ(obtain(), efi_success);
    ASSERT_NE(record, untouched);
    EXPECT_EQ(record, published());
    EXPECT_EQ(record->initrd_base, 0u);
    EXPECT_EQ(record->initrd_size, 0u);
    // No run of 0 pages asked for, nothing to load into, nothing measured.
    EXPECT_EQ(fw.call_count("allocate_pages"), 0);
    EXPECT_TRUE(fw.pages_in_use().empty());
    EXPECT_EQ(provider.calls.size(), 1u);
    EXPECT_TRUE(tcg2.calls.empty());
    EXPECT_EQ(fw.console_text(), "EFI stub: Loaded initrd from KIRNO_EFI_INITRD_MEDIA_GUID device path\r\n");
    EXPECT_EQ(own.volume_opens, 0);
}

// EFI_NOT_FOUND is the one status that hands over to the files, whichever step of the Load File 2
// route it comes from. The error line is absent then, since the boot goes on.
TEST(InitrdRoutes, NotFoundOnTheLoadFile2RouteFallsBackToTheFiles) {
    struct row {
        const char* what;
        std::function<void(bench&)> arrange;
    };
    const row rows[] = {
        {"no handle on the path", [](bench&) {}},
        {"HandleProtocol answers EFI_NOT_FOUND",
         [](bench& t) {
             t.offer_load_file2(100);
             // Only the first HandleProtocol call fails. The next one, for the image's file
             // system, must work or the fall-back could not load anything.
             t.fw.fail_call("handle_protocol", 1, efi_not_found);
         }},
        {"the pages answer EFI_NOT_FOUND",
         [](bench& t) {
             t.offer_load_file2(100);
             t.fw.fail_call("allocate_pages", 1, efi_not_found);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bench t;
        r.arrange(t);
        ASSERT_EQ(t.obtain(), efi_success);
        EXPECT_EQ(t.fw.console_text(), "EFI stub: Loaded initrd from command line option\r\n");
        ASSERT_NE(t.record, untouched);
        EXPECT_EQ(t.record, t.published());
        EXPECT_EQ(t.disk_bytes(), t.own.files[u"a"].data);
        // The single run belongs to the file; the Load File 2 route has left none behind.
        EXPECT_EQ(t.fw.pages_in_use().size(), 1u);
    }
}

// In contrast to EFI_NOT_FOUND, these statuses reach the caller unchanged and stop the search,
// even though "a" could be loaded. One bench serves all rows, as a failed row leaves nothing
// allocated.
TEST_F(Initrd, OtherFailuresOnTheLoadFile2RouteEndTheBoot) {
    const failing_service rows[] = {
        {"LocateDevicePath", "locate_device_path", efi_device_error,
         "EFI stub: ERROR: Failed to load initrd: 0x80000007\r\n"},
        {"HandleProtocol", "handle_protocol", efi_unsupported,
         "EFI stub: ERROR: Failed to load initrd: 0x80000003\r\n"},
        {"the pages", "allocate_pages", efi_out_of_resources,
         "EFI stub: ERROR: Failed to load initrd: 0x80000009\r\n"},
    };
    offer_load_file2(100);
    for (const failing_service& r : rows) {
        SCOPED_TRACE(r.what);
        fw.console.clear();
        fw.fail_call(r.service, 1, r.status);
        EXPECT_EQ(obtain(), r.status);
        EXPECT_EQ(fw.console_text(), r.line);
        EXPECT_TRUE(fw.pages_in_use().empty());
        EXPECT_EQ(own.volume_opens, 0);
        EXPECT_EQ(record, untouched);
    }
}

TEST(InitrdRoutes, SuccessWithoutAnAnswerEndsTheBoot) {
    struct row {
        const char* what;
        const char* service;
        int handle_protocols;  // HandleProtocol calls expected
    };
    // Each service succeeds once without writing what it was asked for.
    const row rows[] = {
        {"LocateDevicePath with no handle", "locate_device_path", 0},
        {"HandleProtocol with no interface", "handle_protocol", 1},
        {"AllocatePool with no record", "allocate_pool", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bench t;
        t.offer_load_file2(5000);
        // An injected EFI_SUCCESS makes the service return at once without filling its output. The
        // caller has to check the output as well as the status, or it would use a null pointer.
        t.fw.fail_call(r.service, 1, efi_success);
        EXPECT_EQ(t.obtain(), efi_load_error);
        // The record is allocated after the load, so the "Loaded" line is already out in that row;
        // the other two stop before it.
        EXPECT_EQ(t.fw.console_text(), std::string(r.service == std::string("allocate_pool")
                                                       ? "EFI stub: Loaded initrd from KIRNO_EFI_INITRD_MEDIA_GUID "
                                                         "device path\r\n"
                                                       : "") +
                                           "EFI stub: ERROR: Failed to load initrd: 0x80000001\r\n");
        EXPECT_EQ(t.fw.call_count("handle_protocol"), r.handle_protocols);
        EXPECT_TRUE(t.fw.pages_in_use().empty());
        EXPECT_TRUE(t.fw.pool_in_use().empty());
        EXPECT_EQ(t.own.volume_opens, 0) << "not a reason to try the files";
        EXPECT_EQ(t.record, untouched);
        EXPECT_EQ(t.published(), nullptr);
    }
}

// A success here can mean "no RAM disk": the first three rows return it with nothing published.
// Once a named file exists as a request, its failure ends the boot with the file's own status.
TEST(InitrdRoutes, FileRouteOutcomes) {
    struct row {
        const char* what;
        std::function<void(bench&)> arrange;
        efi_status status;
        const char* console;
    };
    const row rows[] = {
        {"no option", [](bench& t) { t.set_options(u"root=/dev/sda"); }, efi_success, ""},
        {"only empty files", [](bench& t) { t.own.files[u"a"].data.clear(); }, efi_success, ""},
        {"no file system on the image's device",
         [](bench& t) { t.fw.remove_protocol(own_device, simple_file_system_protocol_guid); }, efi_success,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"a missing file", [](bench& t) { t.set_options(u"initrd=missing"); }, efi_not_found,
         "EFI stub: ERROR: Failed to open file: missing\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x8000000e\r\n"},
        // The two statuses that mean "no RAM disk" from the route itself
        // fail the boot when a named file's own calls answer them.
        {"a file that does not open: EFI_UNSUPPORTED",
         [](bench& t) { t.own.files[u"a"].open_status = efi_unsupported; }, efi_unsupported,
         "EFI stub: ERROR: Failed to open file: a\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x80000003\r\n"},
        {"a file without information: EFI_NOT_READY",
         [](bench& t) { t.own.files[u"a"].info_status = efi_not_ready; }, efi_not_ready,
         "EFI stub: ERROR: Failed to get file info\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x80000006\r\n"},
        {"a file that cannot be read: EFI_NOT_READY",
         [](bench& t) { t.own.on_read = [](fake_uefi::file_handle&, u32*, void*) { return efi_not_ready; }; },
         efi_not_ready,
         "EFI stub: ERROR: Failed to read file\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x80000006\r\n"},
        {"a file that cannot be read: EFI_UNSUPPORTED",
         [](bench& t) { t.own.on_read = [](fake_uefi::file_handle&, u32*, void*) { return efi_unsupported; }; },
         efi_unsupported,
         "EFI stub: ERROR: Failed to read file\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x80000003\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bench t;
        r.arrange(t);
        EXPECT_EQ(t.obtain(), r.status);
        EXPECT_EQ(t.fw.console_text(), r.console);
        // Holds for the successful rows too, so a caller cannot tell a RAM disk from none by the
        // status; it has to look at the record.
        EXPECT_EQ(t.record, untouched);
        EXPECT_EQ(t.published(), nullptr);
        EXPECT_TRUE(t.fw.pages_in_use().empty());
    }
}

TEST_F(Initrd, NoLoadedImageMeansNoFiles) {
    // Without an image there are no load options to search, which counts as "no RAM disk" and not
    // as an error.
    EXPECT_EQ(obtain_initrd(nullptr, 0x7fffffff, 0xffffffff, &record), efi_success);
    EXPECT_EQ(record, untouched);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(own.volume_opens, 0);
}

TEST(InitrdRoutes, MeasurementOutcomesNeverStopThePublication) {
    // No measurement protocol: silent.
    {
        bench t;
        ASSERT_EQ(t.obtain(), efi_success);
        EXPECT_EQ(t.fw.console_text(), "EFI stub: Loaded initrd from command line option\r\n");
        EXPECT_NE(t.published(), nullptr);
    }
    // A refused measurement: its warning, no "Measured" line, published all the same.
    {
        bench t;
        t.offer_tcg2();
        // The refusal is reported as a warning, and obtain() still succeeds with the record in the
        // table. This bench loads from the file, so the measurement is shown to cover that route
        // as well.
        t.tcg2.answer = efi_device_error;
        ASSERT_EQ(t.obtain(), efi_success);
        EXPECT_EQ(t.fw.console_text(),
                  "EFI stub: Loaded initrd from command line option\r\n"
                  "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");
        EXPECT_EQ(t.record, t.published());
    }
}

TEST(InitrdRoutes, PublicationFailuresReleaseThePages) {
    const failing_service rows[] = {
        {"no pool for the record", "allocate_pool", efi_out_of_resources,
         "EFI stub: ERROR: Failed to load initrd: 0x80000009\r\n"},
        {"the table refused", "install_configuration_table", efi_device_error,
         "EFI stub: ERROR: Failed to load initrd: 0x80000007\r\n"},
    };
    // A provider that loads less than it sized: the pages go back by the
    // size they were taken with (the fake refuses a release of fewer).
    const auto shorter_load = [](u32* size, void* buffer) {
        *size = buffer ? 5000 : 9000;
        return buffer ? efi_success : efi_buffer_too_small;
    };
    for (const failing_service& r : rows) {
        for (const bool shorter : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (shorter ? ", loaded shorter than sized" : ""));
            bench t;
            t.offer_load_file2(5000);
            // Sized at 9000 bytes the load takes 3 pages, but 5000 loaded bytes would round to 2,
            // so releasing by the loaded size fails here. Without this answer both sizes are 5000
            // and the mistake would stay hidden.
            if (shorter) t.provider.answer = shorter_load;
            t.fw.fail_call(r.service, 1, r.status);
            EXPECT_EQ(t.obtain(), r.status);
            EXPECT_TRUE(shows(t.fw.console_text(), r.line));
            EXPECT_TRUE(t.fw.pages_in_use().empty());
            // Matters most for the refused table: the record exists by then and has to be freed
            // along with the pages.
            EXPECT_TRUE(t.fw.pool_in_use().empty()) << "the record was not freed";
            EXPECT_EQ(t.record, untouched);
            EXPECT_EQ(t.published(), nullptr);
        }
    }
}

TEST_F(Initrd, RecordOutMayBeNull) {
    offer_load_file2(100);
    // The output is optional; the record still has to reach the configuration table, where
    // published() finds it.
    EXPECT_EQ(obtain_initrd(&image, 0x7fffffff, 0xffffffff, nullptr), efi_success);
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->initrd_size, 100u);
}

}  // namespace
