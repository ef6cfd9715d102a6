// The memory map copy, pages below an address, their release and the
// random slot, over the fake firmware.
#include <gtest/gtest.h>

#include <vector>

#include "fake_firmware.h"
#include "uefi/firmware_access.h"
#include "uefi/memory.h"

namespace {

using fake_uefi::descriptor;

// The arguments of every AllocatePages, before the fake answers it.
struct page_request {
    u32 allocate_type;
    u32 memory_type;
    u32 pages;
    // The service uses this argument both ways: for a maximum-address request it holds the limit
    // on entry, for an exact-address request the wanted start.
    u64 address;
};
// Shared by the tests of this file because the replaced service is a plain function pointer;
// record_page_requests empties it before each use.
std::vector<page_request> page_requests;

efiapi efi_status recording_allocate_pages(u32 type, u32 memory_type, u32 pages, efi_physical_address* memory) {
    // The value of *memory has to be copied before the fake runs, since a successful allocation
    // overwrites it with the chosen address.
    page_requests.push_back({type, memory_type, pages, *memory});
    return fake_uefi::firmware::current().allocate_pages(type, memory_type, pages, memory);
}

// Replaces the service in this firmware's table only, so it must be called again for each new
// firmware object.
void record_page_requests(fake_uefi::firmware& fw) {
    page_requests.clear();
    fw.boot.allocate_pages = recording_allocate_pages;
}

bool same_descriptor(const efi_memory_descriptor& a, const efi_memory_descriptor& b) {
    return a.type == b.type && a.physical_start == b.physical_start && a.number_of_pages == b.number_of_pages &&
           a.attribute == b.attribute;
}

// ---------------------------------------------------------------------------
// fetch_memory_map

TEST(FetchMemoryMap, CopiesTheMapWithRoomForThirtyTwoMoreDescriptors) {
    // 40 is the length of the descriptor layout itself; 48 and 64 stand for firmware whose
    // descriptors are longer, where stepping by the size of the struct would read the wrong bytes.
    for (u32 stride : {40u, 48u, 64u}) {
        fake_uefi::firmware fw;
        fw.descriptor_size = stride;
        fw.descriptor_version = 7;
        fw.map_script = std::vector<efi_memory_descriptor>{descriptor(efi_conventional_memory, 0x100000, 0x100),
                                                           descriptor(efi_loader_code, 0x200000, 3, 0xf),
                                                           descriptor(efi_acpi_memory_nvs, 0x300000, 1)};
        memory_map_record* map = nullptr;
        ASSERT_EQ(fetch_memory_map(&map, false), efi_success);
        ASSERT_NE(map, nullptr);
        // The room is counted in the firmware's own stride: at 48 bytes the map takes 144 and the
        // spare room 1536, together 1680.
        EXPECT_EQ(map->buffer_bytes, 3 * stride + 32 * stride);
        EXPECT_EQ(map->map_bytes, 3 * stride);
        EXPECT_EQ(map->descriptor_bytes, stride);
        EXPECT_EQ(map->descriptor_version, 7u);
        EXPECT_EQ(map->map_key, fw.map_key);
        for (u32 i = 0; i < 3; ++i)
            EXPECT_TRUE(same_descriptor(*reinterpret_cast<efi_memory_descriptor*>(map->descriptors + i * stride),
                                        (*fw.map_script)[i]));
        const auto pool = fw.pool_in_use();
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool.begin()->first, map);
        // The record and its descriptors share one block: 20 bytes of leading fields, then the
        // buffer. At stride 48 that makes 1700 bytes.
        EXPECT_EQ(pool.begin()->second.size, 20 + map->buffer_bytes);
        EXPECT_EQ(pool.begin()->second.pool_type, u32(efi_loader_data));
        EXPECT_EQ(fw.table(boot_memory_map_table_guid), nullptr);
        EXPECT_EQ(fw.calls, (std::vector<std::string>{"get_memory_map", "allocate_pool", "get_memory_map"}));
        // On success the record belongs to the caller, who frees it through the pool service.
        fw.boot.free_pool(map);
    }
}

// Installing a configuration table may itself allocate memory and so change the map. Done after
// the read, it could leave the copied map and its key out of date.
TEST(FetchMemoryMap, InstallRegistersTheRecordBeforeReadingTheMap) {
    fake_uefi::firmware fw;
    bool registered_when_read = false;
    int reads = 0;
    fw.after_get_memory_map = [&] {
        // Only the first run counts. It has to be the filling read, because at the sizing call
        // there is no record yet that could be registered.
        if (++reads == 1) registered_when_read = fw.table(boot_memory_map_table_guid) != nullptr;
    };
    memory_map_record* map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, true), efi_success);
    EXPECT_TRUE(registered_when_read);
    EXPECT_EQ(fw.table(boot_memory_map_table_guid), map);
    // A registered record is meant to be found by the system started later, so it lies in ACPI
    // reclaim memory, which isn't treated as free at once the way loader data is.
    EXPECT_EQ(fw.pool_in_use().at(map).pool_type, u32(efi_acpi_reclaim_memory));
    EXPECT_EQ(fw.calls, (std::vector<std::string>{"get_memory_map", "allocate_pool", "install_configuration_table",
                                                  "get_memory_map"}));
}

// Makes the very first GetMemoryMap give the answer, then checks that nothing was allocated or
// stored. The status is returned so that the caller can compare it.
efi_status refuse_sizing_with(efi_status answer) {
    fake_uefi::firmware fw;
    fw.fail_call("get_memory_map", 1, answer);
    memory_map_record* map = nullptr;
    const efi_status status = fetch_memory_map(&map, true);
    EXPECT_EQ(map, nullptr);
    EXPECT_TRUE(fw.pool_in_use().empty());
    EXPECT_EQ(fw.call_count("allocate_pool"), 0);
    return status;
}

// Even success is an error here: a call made only to learn the size has to say that the buffer is
// too small, otherwise there is no size to work with. The firmware's own error is replaced, unlike
// a failure of the filling call, which is passed on.
TEST(FetchMemoryMap, ASizingAnswerOtherThanBufferTooSmallIsALoadError) {
    EXPECT_EQ(refuse_sizing_with(efi_success), efi_load_error);
    EXPECT_EQ(refuse_sizing_with(efi_invalid_parameter), efi_load_error);
    EXPECT_EQ(refuse_sizing_with(efi_device_error), efi_load_error);
}

TEST(FetchMemoryMap, FailuresReleaseTheRecordAndTheTable) {
    struct row {
        const char* service;
        // Counted from 1 within that service: for get_memory_map, 1 is the sizing call and 2 the
        // one that fills the record.
        int nth;
        bool install;
        std::vector<std::string> calls;
    };
    // In the third row the second install_configuration_table is the removal. It comes before
    // free_pool, so the table never points at a freed block. Without install, the same failure
    // needs only the free.
    const row rows[] = {
        {"allocate_pool", 1, true, {"get_memory_map", "allocate_pool"}},
        {"install_configuration_table", 1, true,
         {"get_memory_map", "allocate_pool", "install_configuration_table", "free_pool"}},
        {"get_memory_map", 2, true,
         {"get_memory_map", "allocate_pool", "install_configuration_table", "get_memory_map",
          "install_configuration_table", "free_pool"}},
        {"get_memory_map", 2, false, {"get_memory_map", "allocate_pool", "get_memory_map", "free_pool"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.service) + (r.install ? " with install" : ""));
        fake_uefi::firmware fw;
        fw.fail_call(r.service, r.nth, efi_device_error);
        memory_map_record* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, r.install), efi_device_error);
        EXPECT_EQ(map, nullptr);
        EXPECT_TRUE(fw.pool_in_use().empty());
        EXPECT_EQ(fw.table(boot_memory_map_table_guid), nullptr);
        // Stronger than the lookup above: no entry may stay behind, not even one with a null
        // pointer.
        EXPECT_TRUE(fw.tables.empty());
        EXPECT_EQ(fw.calls, r.calls);
    }
}

TEST(FetchMemoryMap, DescriptorsShorterThanTheirLayoutAreALoadError) {
    // 39 is one byte short of the layout, and with 0 a walk over the map would never move on. The
    // stride is judged after the map was read, so the record and its table entry exist by then and
    // have to be undone.
    for (u32 stride : {0u, 8u, 32u, 39u}) {
        SCOPED_TRACE(stride);
        fake_uefi::firmware fw;
        fw.descriptor_size = stride;
        fw.map_script = std::vector<efi_memory_descriptor>{descriptor(efi_conventional_memory, 0x100000, 0x100),
                                                           descriptor(efi_conventional_memory, 0x300000, 0x100)};
        memory_map_record* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, true), efi_load_error);
        EXPECT_EQ(map, nullptr);
        EXPECT_TRUE(fw.pool_in_use().empty());
        EXPECT_TRUE(fw.tables.empty());
        // The spare room was reckoned with 40 bytes a descriptor.
        EXPECT_EQ(fw.call_count("allocate_pool"), 1);
    }
}

// A firmware of scripted GetMemoryMap answers: the sizing call reports
// sizing_bytes and sizing_stride; the filling call reports filled_bytes.
u32 sizing_bytes;
u32 sizing_stride;
u32 filled_bytes;
// Set by the filling call to the capacity the caller offered, so a test can check the size of the
// buffer without seeing its allocation.
u32 offered_capacity;
// Writes sizes and a key but no descriptors, so tests that use it may look only at the record's
// numbers.
efiapi efi_status scripted_get_memory_map(u32* size, void* map, u32* key, u32* stride, u32* version) {
    fake_uefi::firmware::current().record("get_memory_map");
    *stride = sizing_stride;
    *version = 1;
    // A null buffer marks the sizing call, as the code under test passes none before it has
    // allocated.
    if (!map) {
        *size = sizing_bytes;
        return efi_buffer_too_small;
    }
    // The size is an in-out argument: it has to be read here, before the filled size replaces it.
    offered_capacity = *size;
    *size = filled_bytes;
    *key = 1;
    return efi_success;
}

TEST(FetchMemoryMap, SpareRoomIsReckonedWithAtLeastFortyBytesADescriptor) {
    fake_uefi::firmware fw;
    fw.boot.get_memory_map = scripted_get_memory_map;
    // With an empty map the offered capacity is the spare room alone, and a stride of 0 would make
    // that 0 bytes if it weren't raised to 40: 32 x 40 = 1280.
    sizing_bytes = 0;
    sizing_stride = 0;
    filled_bytes = 0;
    memory_map_record* map = nullptr;
    EXPECT_EQ(fetch_memory_map(&map, false), efi_load_error);  // the stride is still 0 when filled
    EXPECT_EQ(offered_capacity, 32u * 40);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

// The scripted call claims success in both halves, so the size has to be compared with the buffer
// independently of the status. The capacity is 160 + 1280 = 1440 bytes: 1480 is refused and 1440
// still accepted.
TEST(FetchMemoryMap, AMapLargerThanTheBufferIsALoadError) {
    fake_uefi::firmware fw;
    fw.boot.get_memory_map = scripted_get_memory_map;
    sizing_bytes = 40 * 4;
    sizing_stride = 40;
    filled_bytes = 40 * 4 + 32 * 40 + 40;  // one descriptor beyond the buffer
    memory_map_record* map = nullptr;
    EXPECT_EQ(fetch_memory_map(&map, true), efi_load_error);
    EXPECT_TRUE(fw.pool_in_use().empty());
    EXPECT_TRUE(fw.tables.empty());

    filled_bytes = 40 * 4 + 32 * 40;  // exactly full
    ASSERT_EQ(fetch_memory_map(&map, false), efi_success);
    EXPECT_EQ(map->map_bytes, map->buffer_bytes);
    fw.boot.free_pool(map);
}

TEST(FetchMemoryMap, ASizeThatCannotBeAllocatedIsALoadError) {
    fake_uefi::firmware fw;
    fw.boot.get_memory_map = scripted_get_memory_map;
    sizing_stride = 48;
    // The first size wraps as soon as the 1536 spare bytes are added. The second is the smallest
    // that doesn't fit: with the spare room and the 20 leading bytes it comes to exactly 2^32,
    // which would wrap to an allocation of 0 bytes.
    for (u32 bytes : {0xfffffff0u, 0xffffffffu - 20 - 32 * 48 + 1}) {
        sizing_bytes = bytes;
        memory_map_record* map = nullptr;
        EXPECT_EQ(fetch_memory_map(&map, false), efi_load_error);
    }
    EXPECT_EQ(fw.call_count("allocate_pool"), 0);
}

// ---------------------------------------------------------------------------
// allocate_pages_below and release_pages

TEST(AllocatePagesBelow, AsksForARunEndingAtOrBelowHighest) {
    struct row {
        u32 size;
        u32 highest;
        u32 pages;
        // The last byte of the last page lying wholly at or below highest. For 0x12345678 the page
        // at 0x12345000 is cut off, so the limit is 0x12344fff; 0x12345fff already ends a page and
        // stays.
        u64 max_address;
    };
    const row rows[] = {
        {4096, 0xffffffff, 1, 0xffffffff},  {1, 0x7fffffff, 1, 0x7fffffff},
        {4097, 0x7fffffff, 2, 0x7fffffff},  {0x10000, 0x12345678, 16, 0x12344fff},
        {0x2000, 0x12345fff, 2, 0x12345fff}, {0xfffff000, 0xffffffff, 0xfffff, 0xffffffff},
        {0x1000, 0xfff, 1, 0xfff},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.highest);
        fake_uefi::firmware fw(0);
        record_page_requests(fw);
        // Every request is refused, so sizes up to nearly 4 GiB can be checked without memory
        // behind them. The arguments are recorded before the refusal.
        fw.fail_call("allocate_pages", 1, efi_not_found);
        u32 address = 0x5a5a5a5a;
        EXPECT_EQ(allocate_pages_below(r.size, &address, r.highest), efi_not_found);
        EXPECT_EQ(address, 0x5a5a5a5au);  // nothing stored on failure
        ASSERT_EQ(page_requests.size(), 1u);
        EXPECT_EQ(page_requests[0].allocate_type, u32(efi_allocate_max_address));
        EXPECT_EQ(page_requests[0].memory_type, u32(efi_loader_data));
        EXPECT_EQ(page_requests[0].pages, r.pages);
        EXPECT_EQ(page_requests[0].address, r.max_address);
    }
}

TEST(AllocatePagesBelow, StoresTheAddressTheFirmwareChose) {
    fake_uefi::firmware fw;
    u32 address = 0;
    // This limit lies inside a page, so the page holding it can't be part of the run.
    const u32 highest = fw.arena_base() + 0x123456;
    ASSERT_EQ(allocate_pages_below(0x3000, &address, highest), efi_success);
    EXPECT_EQ(address % 4096, 0u);
    // highest is inclusive, so it is the last byte of the run that is compared, not the address
    // after it.
    EXPECT_LE(address + 0x3000 - 1, highest);
    ASSERT_EQ(fw.pages_in_use().size(), 1u);
    EXPECT_EQ(fw.pages_in_use()[0].address, address);
    EXPECT_EQ(fw.pages_in_use()[0].pages, 3u);
    EXPECT_EQ(fw.pages_in_use()[0].memory_type, u32(efi_loader_data));
    EXPECT_EQ(release_pages(0x3000, address), efi_success);
    EXPECT_TRUE(fw.pages_in_use().empty());
}

// The edge is exact: 0xffe + 1 rounds down to 0, and one less wraps to 0xffffffff, while 0xfff,
// accepted in the table above, still leaves the first page. Likewise 0xfffff000 bytes is the
// largest size that can be asked for.
TEST(AllocatePagesBelow, RefusesWhatNoPageCanHoldWithoutAskingTheFirmware) {
    struct row {
        u32 size;
        u32 highest;
    };
    // Above 0xfffff000 the page count would wrap to 0; below the end of the
    // first page the highest address would wrap to 4 GiB.
    const row rows[] = {{0xfffff001, 0xffffffff}, {0xffffffff, 0xffffffff}, {0x1000, 0}, {0x1000, 0xffe}};
    for (const row& r : rows) {
        fake_uefi::firmware fw;
        u32 address = 0x5a5a5a5a;
        EXPECT_EQ(allocate_pages_below(r.size, &address, r.highest), efi_out_of_resources);
        EXPECT_EQ(address, 0x5a5a5a5au);
        // An empty call list proves that the refusal comes from the function's own checks and not
        // from the firmware.
        EXPECT_TRUE(fw.calls.empty());
    }
}

// Ignores the limit it was given and answers with an address that doesn't fit in the caller's 32
// bits.
efiapi efi_status allocate_above_4g(u32, u32, u32 pages, efi_physical_address* memory) {
    auto& fw = fake_uefi::firmware::current();
    fw.record("allocate_pages");
    *memory = 0x100000000ull + fw.arena_base();
    return efi_success;
}
u64 freed_address;
u32 freed_pages;
// Only notes its arguments. The pages of allocate_above_4g never came from the fake's arena, so
// there is nothing there to release.
efiapi efi_status record_free_pages(efi_physical_address memory, u32 pages) {
    fake_uefi::firmware::current().record("free_pages");
    freed_address = memory;
    freed_pages = pages;
    return efi_success;
}

// Cut to 32 bits, the address would be the arena's base and look usable. The function has to
// notice the high half and free the pages itself, since its caller never learns where they are.
TEST(AllocatePagesBelow, PagesAbove4GiBAreGivenBack) {
    fake_uefi::firmware fw;
    fw.boot.allocate_pages = allocate_above_4g;
    fw.boot.free_pages = record_free_pages;
    u32 address = 0x5a5a5a5a;
    EXPECT_EQ(allocate_pages_below(0x2000, &address, 0xffffffff), efi_out_of_resources);
    EXPECT_EQ(address, 0x5a5a5a5au);
    EXPECT_EQ(freed_address, 0x100000000ull + fw.arena_base());
    EXPECT_EQ(freed_pages, 2u);
}

TEST(ReleasePages, FreesWholePagesAndNothingForSizeZeroOrTooLarge) {
    fake_uefi::firmware fw;
    u32 address = 0;
    // 0x1801 bytes take two pages. The release below passes the same byte count and has to round
    // it up in the same way.
    ASSERT_EQ(allocate_pages_below(0x1801, &address, 0xffffffff), efi_success);
    fw.calls.clear();
    // Size 0 is a success without a service call, so a caller may release an area it never got.
    // For 0xfffff001 rounding up would wrap to 0 pages, so it is refused instead.
    EXPECT_EQ(release_pages(0, address), efi_success);
    EXPECT_EQ(release_pages(0xfffff001, address), efi_invalid_parameter);
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(fw.pages_in_use().size(), 1u);
    // The fake fails the test unless the page count matches the allocation.
    EXPECT_EQ(release_pages(0x1801, address), efi_success);
    EXPECT_TRUE(fw.pages_in_use().empty());
    EXPECT_EQ(fw.calls, std::vector<std::string>{"free_pages"});
}

TEST(ReleasePages, ReturnsTheFirmwareStatus) {
    fake_uefi::firmware fw;
    fw.fail_call("free_pages", 1, efi_invalid_parameter);
    EXPECT_EQ(release_pages(0x1000, 0x10000000), efi_invalid_parameter);
}

// ---------------------------------------------------------------------------
// allocate_in_random_slot

// A scripted map with every address accepted; the slot chosen is the
// address of the one AllocateAddress.
struct slot_case {
    std::vector<efi_memory_descriptor> map;
    u32 size;
    u32 align;
    // A fraction of 2^32: the slot taken is number (slots x random) / 2^32, rounded down, counted
    // from 0.
    u32 random;
    // The lowest address the area may start at. 0 is replaced by the alignment, so address 0 is
    // never handed out.
    u32 min;
    // The last byte the area may cover, inclusive; it bounds the end of the area, not its start.
    u32 limit;
};

// Can't be mistaken for a slot, since every slot starts on a page boundary.
constexpr u32 no_slot = 0xffffffff;

// The address chosen, or no_slot when AllocatePages was not called.
u32 chosen_slot(const slot_case& c, u32 stride = 48) {
    fake_uefi::firmware fw(0);
    fw.map_script = c.map;
    fw.descriptor_size = stride;
    // The scripted maps describe memory the fake doesn't have, so it is told to grant exact
    // addresses without any pages behind them.
    fw.accept_unbacked_addresses = true;
    record_page_requests(fw);
    u32 address = 0x5a5a5a5a;
    const efi_status status = allocate_in_random_slot(c.size, c.align, &address, c.random, efi_loader_code, c.min,
                                                      c.limit);
    EXPECT_TRUE(fw.pool_in_use().empty()) << "the map copy is freed";
    // No request means that no slot was found, and then the status and the untouched address are
    // checked here. Sizes above 0xfffff000 also leave at this point, before the rounding below
    // could wrap.
    if (page_requests.empty()) {
        EXPECT_EQ(status, efi_out_of_resources);
        EXPECT_EQ(address, 0x5a5a5a5au);
        return no_slot;
    }
    EXPECT_EQ(status, efi_success);
    EXPECT_EQ(page_requests.size(), 1u);
    EXPECT_EQ(page_requests[0].allocate_type, u32(efi_allocate_address));
    EXPECT_EQ(page_requests[0].memory_type, u32(efi_loader_code));
    EXPECT_EQ(page_requests[0].pages, (c.size + 4095) / 4096);
    EXPECT_EQ(page_requests[0].address, address);
    return address;
}

constexpr u32 mib = 0x100000;
// 9.45 MiB, or 2420 pages. It is no multiple of 2 MiB, so at that alignment one area reaches into
// a fifth step.
constexpr u32 kernel_area = 0x974000;

// Takes the first address after the range. A remainder below one page is dropped, so an end of
// 0x1fffffff gives a range that ends at 0x1ffff000.
efi_memory_descriptor conventional(u64 start, u64 end_exclusive, u64 attribute = 0) {
    return descriptor(efi_conventional_memory, start, (end_exclusive - start) / 4096, attribute);
}

TEST(AllocateInRandomSlot, PicksTheSlotThatTheFractionNames) {
    // The start rounds up to 0x1200000. The last start is 0x20000000 - 0x974000 = 0x1f68c000,
    // rounded down to 0x1f600000.
    const std::vector<efi_memory_descriptor> map = {conventional(0x1100000, 0x40000000)};
    struct row {
        u32 random;
        u32 address;
    };
    // 0x1200000 to 0x1f600000 in 2 MiB steps: 243 slots.
    const row rows[] = {{0, 0x1200000},
                        {0x80000000, 0x1200000 + 121 * 2 * mib},
                        {0xffffffff, 0x1f600000},
                        {u32((u64(1) << 32) / 243 + 1), 0x1400000}};
    // Half of 243 is 121.5, which gives slot 121; the largest random gives 242, the last slot, and
    // never 243. The fourth row is the smallest random that reaches slot 1.
    for (const row& r : rows) {
        SCOPED_TRACE(r.random);
        EXPECT_EQ(chosen_slot({map, kernel_area, 2 * mib, r.random, 0x1000000, 0x1fffffff}), r.address);
    }
}

TEST(AllocateInRandomSlot, WalksDescriptorsInMapOrderWithTheirStride) {
    // Two slots in the first range, three in the second.
    const std::vector<efi_memory_descriptor> map = {
        conventional(0x2000000, 0x2400000),
        descriptor(efi_loader_data, 0x3000000, 0x1000),
        conventional(0x1000000, 0x1600000),
    };
    for (u32 stride : {40u, 48u, 80u}) {
        SCOPED_TRACE(stride);
        // The map isn't sorted by address: random 0 must give 0x2000000, from the first
        // descriptor, although 0x1000000 is lower. The loader data between the two ranges adds no
        // slots.
        const slot_case base{map, 2 * mib, 2 * mib, 0, 0x1000000, 0x1fffffff};
        EXPECT_EQ(chosen_slot(base, stride), 0x2000000u);
        slot_case c = base;
        c.random = 0x66666667;  // 5 x random / 2^32 = 2: the first slot of the second range
        EXPECT_EQ(chosen_slot(c, stride), 0x1000000u);
        // 5 x random / 2^32 is 4 here, the third slot of the second range: 0x1000000 + 2 x 2 MiB.
        c.random = 0xffffffff;
        EXPECT_EQ(chosen_slot(c, stride), 0x1400000u);
    }
}

TEST(AllocateInRandomSlot, OnlyConventionalMemoryThatIsNotHotPluggable) {
    const u32 window_limit = 0x1fffffff;
    struct row {
        const char* name;
        std::vector<efi_memory_descriptor> map;
        u32 address;
    };
    // The refused ranges are at least 48 MiB long and start inside the window, so only their type
    // or attribute can rule them out. Hot-pluggable memory may be removed while the system runs,
    // which a loaded kernel wouldn't survive.
    const row rows[] = {
        {"hot-pluggable only", {conventional(0x1000000, 0x4000000, efi_memory_hot_pluggable)}, no_slot},
        {"other types",
         {descriptor(efi_loader_data, 0x1000000, 0x4000), descriptor(efi_boot_services_data, 0x5000000, 0x4000),
          descriptor(efi_persistent_memory, 0x9000000, 0x4000)},
         no_slot},
        {"hot-pluggable skipped",
         {conventional(0x1000000, 0x4000000, efi_memory_hot_pluggable), conventional(0x6000000, 0x8000000)},
         0x6000000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(chosen_slot({r.map, kernel_area, 2 * mib, 0, 0x1000000, window_limit}), r.address);
    }
}

TEST(AllocateInRandomSlot, ReliableMemoryWinsWhenItOffersASlot) {
    const std::vector<efi_memory_descriptor> map = {
        conventional(0x1000000, 0x1fffffff),
        conventional(0x14000000, 0x14a00000, efi_memory_more_reliable),  // one slot
        conventional(0x16000000, 0x1e000000),
    };
    // The reliable range holds 10 MiB, and one step further only 8 MiB would be left, too little
    // for the area. With a single slot to choose from, random has no effect.
    for (u32 random : {0u, 0x80000000u, 0xffffffffu})
        EXPECT_EQ(chosen_slot({map, kernel_area, 2 * mib, random, 0x1000000, 0x1fffffff}), 0x14000000u);

    // Reliable memory without a slot leaves the others to the choice.
    const std::vector<efi_memory_descriptor> small_reliable = {
        conventional(0x2000000, 0x2100000, efi_memory_more_reliable),
        conventional(0x4000000, 0x8000000),
    };
    // The reliable range is 1 MiB long and can't hold the area, so the choice falls back to
    // ordinary memory instead of failing.
    EXPECT_EQ(chosen_slot({small_reliable, kernel_area, 2 * mib, 0, 0x1000000, 0x1fffffff}), 0x4000000u);
}

TEST(AllocateInRandomSlot, TheWindowAndTheRunsEdges) {
    struct row {
        const char* name;
        slot_case c;
        u32 address;
    };
    // For the limit rows, 0x1000000 bytes from 0x1e000000 end at 0x1effffff, which just fits; a
    // limit of 0x1effefff takes away the one page needed. In the last row 0x1001 bytes become two
    // pages, filling the range, so even the largest random finds only its start.
    const row rows[] = {
        {"exact size at an aligned start", {{conventional(0x2000000, 0x2000000 + kernel_area)}, kernel_area, 2 * mib, 0,
                                            0x1000000, 0x1fffffff}, 0x2000000},
        {"one page shorter", {{conventional(0x2000000, 0x2000000 + kernel_area - 4096)}, kernel_area, 2 * mib, 0,
                              0x1000000, 0x1fffffff}, no_slot},
        {"start below min", {{conventional(0x100000, 0x3000000)}, kernel_area, 2 * mib, 0, 0x1000000, 0x1fffffff},
         0x1000000},
        {"last slot under the limit", {{conventional(0x1e000000, 0x40000000)}, kernel_area, 2 * mib, 0xffffffff,
                                       0x1000000, 0x1fffffff}, 0x1f600000},
        {"range wholly above the limit", {{conventional(0x20000000, 0x40000000)}, kernel_area, 2 * mib, 0, 0x1000000,
                                          0x1fffffff}, no_slot},
        {"run one page past the limit", {{conventional(0x1e000000, 0x1f000000)}, 0x1000000, 2 * mib, 0, 0x1000000,
                                         0x1effefff}, no_slot},
        {"run ending at the limit", {{conventional(0x1e000000, 0x1f000000)}, 0x1000000, 2 * mib, 0, 0x1000000,
                                     0x1effffff}, 0x1e000000},
        {"align below a page becomes a page, min 0 becomes align",
         {{conventional(0, 0x10000)}, 0x1000, 16, 0, 0, 0xffffffff}, 0x1000},
        {"min 0 becomes align", {{conventional(0, 0x800000)}, 0x1000, 2 * mib, 0, 0, 0xffffffff}, 0x200000},
        {"size rounded up to pages", {{conventional(0x2000000, 0x2002000)}, 0x1001, 0x1000, 0xffffffff, 0x1000,
                                      0xffffffff}, 0x2000000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(chosen_slot(r.c), r.address);
    }
}

TEST(AllocateInRandomSlot, DescriptorsOfNoMemoryOfferNoSlot) {
    struct row {
        const char* name;
        efi_memory_descriptor d;
    };
    // In the fourth row (2^52 + 0x4000) pages times 4096 wraps to 0x4000000, so the descriptor
    // would pass for an ordinary 64 MiB range at 0x1000000.
    const row rows[] = {
        // Its end would be start - 1: from address 0, the whole window.
        {"no pages at 0", descriptor(efi_conventional_memory, 0, 0)},
        {"no pages", descriptor(efi_conventional_memory, 0x8000000, 0)},
        // Its end wraps past 2^64 to below the window's limit.
        {"end past 2^64", descriptor(efi_conventional_memory, 0xfffffffffff00000ull, 0x100000)},
        {"page count past 2^52", descriptor(efi_conventional_memory, 0x1000000, (u64(1) << 52) + 0x4000)},
        // Rounding its start up wraps to 0.
        {"start near 2^64", descriptor(efi_conventional_memory, 0xfffffffffff00000ull, 0x100)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(chosen_slot({{r.d}, kernel_area, 2 * mib, 0, 0, 0x1fffffff}), no_slot);
        // The bad descriptor comes first here. It must neither end the walk nor count as slots, or
        // random 0 would not give the start of the good range.
        EXPECT_EQ(chosen_slot({{r.d, conventional(0x3000000, 0x4000000)}, kernel_area, 2 * mib, 0, 0, 0x1fffffff}),
                  0x3000000u);
    }
}

TEST(AllocateInRandomSlot, ASizeAboveTheLastPageHasNoSlot) {
    // Rounded up to pages, the size is 2^32 and wraps to 0 in 32 bits; an area of 0 bytes would
    // fit anywhere. The two maps differ in whether page 0 belongs to the range.
    EXPECT_EQ(chosen_slot({{conventional(0, 0xfffff000)}, 0xfffff001, 0x1000, 0, 0, 0xffffffff}), no_slot);
    EXPECT_EQ(chosen_slot({{conventional(0x1000, 0xfffff000)}, 0xfffff001, 0x1000, 0, 0, 0xffffffff}), no_slot);
}

TEST(AllocateInRandomSlot, ARefusedSlotIsTheAnswer) {
    fake_uefi::firmware fw(0);
    fw.map_script = std::vector<efi_memory_descriptor>{conventional(0x1000000, 0x8000000)};
    fw.accept_unbacked_addresses = true;
    fw.fail_call("allocate_pages", 1, efi_not_found);
    u32 address = 0x5a5a5a5a;
    EXPECT_EQ(allocate_in_random_slot(kernel_area, 2 * mib, &address, 0, efi_loader_code, 0x1000000, 0x1fffffff),
              efi_not_found);
    EXPECT_EQ(address, 0x5a5a5a5au);
    // A single request: after a refusal no other slot is tried, and the firmware's status goes to
    // the caller unchanged.
    EXPECT_EQ(fw.call_count("allocate_pages"), 1);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

TEST(AllocateInRandomSlot, AFailedMapCopyIsTheAnswer) {
    fake_uefi::firmware fw;
    fw.fail_call("allocate_pool", 1, efi_out_of_resources);
    u32 address = 0x5a5a5a5a;
    EXPECT_EQ(allocate_in_random_slot(kernel_area, 2 * mib, &address, 0, efi_loader_code, 0x1000000, 0x1fffffff),
              efi_out_of_resources);
    EXPECT_EQ(fw.call_count("allocate_pages"), 0);
    // A sizing call that succeeds becomes a load error in fetch_memory_map, and that status has to
    // come through as it is.
    fw.fail_call("get_memory_map", 1, efi_success);
    EXPECT_EQ(allocate_in_random_slot(kernel_area, 2 * mib, &address, 0, efi_loader_code, 0x1000000, 0x1fffffff),
              efi_load_error);
    EXPECT_EQ(address, 0x5a5a5a5au);
}

TEST(AllocateInRandomSlot, TakesRealPagesFromTheFirmware) {
    fake_uefi::firmware fw(32u << 20, 0x10000000);
    // The expected addresses below are fixed numbers, so they hold only if the arena could be
    // placed where it was asked for.
    if (fw.arena_base() != 0x10000000) GTEST_SKIP() << "arena not at 0x10000000";
    u32 address = 0;
    ASSERT_EQ(allocate_in_random_slot(kernel_area, 2 * mib, &address, 0, efi_loader_code, 0x1000000, 0x1fffffff),
              efi_success);
    EXPECT_EQ(address, 0x10000000u);
    ASSERT_EQ(fw.pages_in_use().size(), 1u);
    EXPECT_EQ(fw.pages_in_use()[0].pages, kernel_area / 4096);
    EXPECT_EQ(fw.pages_in_use()[0].memory_type, u32(efi_loader_code));
    // The area is taken now: the next one comes after it.
    u32 second = 0;
    ASSERT_EQ(allocate_in_random_slot(kernel_area, 2 * mib, &second, 0, efi_loader_code, 0x1000000, 0x1fffffff),
              efi_success);
    // The first area ends at 0x10974000, and the next 2 MiB boundary is 0x10a00000. No map is
    // scripted here, so the second call sees the first allocation in the fake's own map.
    EXPECT_EQ(second, 0x10a00000u);
    EXPECT_TRUE(fw.pool_in_use().empty());
}

}  // namespace
