// efi_stub_entry over the fake firmware: a small kernel image as payload,
// the load options as the firmware passes them, and each step's failure with
// its messages, exit status and what is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attribute_double.h"
#include "fake_firmware.h"
#include "fake_handoff.h"
#include "kernel_image.h"
#include "lzma_streams.h"
#include "runtime/services.h"
#include "support/fake_image.h"
#include "support/fake_machine.h"
#include "uefi/firmware_access.h"
#include "uefi/initrd.h"
#include "uefi/options.h"
#include "uefi/stub_entry.h"
#include "uefi/uefi_log.h"
#include "unpack/unpack.h"

extern u8 load_option_warned;
extern u8 optional_data_warned;

namespace {

using fake_uefi::attribute_call;
using fake_uefi::attribute_double;
using fake_uefi::firmware_exited;
using fake_uefi::wide;
using fake_handoff::kernel_entered;
using lzma_streams::bytes;

constexpr u32 page = 4096;
constexpr u32 kernel_text = 0x2000;
constexpr u32 window_low = 0x1000000;
constexpr u32 window_end = 0x20000000;
const char failed_line[] = "EFI stub: ERROR: efi_stub_entry() failed!";
const char decompress_line[] = "EFI stub: ERROR: Failed to decompress kernel";

// The path's globals as the firmware's image loader leaves them.
void reset_globals() {
    uefi_log_level_limit = 7;
    noinitrd_flag = nochunk_flag = pci_dma_quiesce_flag = efi_value_flag = 0;
    mem_encrypt_choice = 0;
    load_option_warned = optional_data_warned = 0;
    boot_params_ref = nullptr;
    heap_base = heap_limit = heap_next = nullptr;
    heap_live_count = 0;
    fatal_message_hook = nullptr;
    fake_image::reset();
    fake_machine::reset();
    fake_handoff::reset();
}

// A Load File 2 provider of the RAM disk on the vendor media path.
struct ramdisk_double {
    efi_load_file2_protocol protocol{};
    std::vector<u8> data;
};
ramdisk_double* ramdisk_now;
efiapi efi_status ramdisk_load(efi_load_file2_protocol*, efi_device_path*, u8, u32* size, void* buffer) {
    const u32 bytes = static_cast<u32>(ramdisk_now->data.size());
    if (!buffer || *size < bytes) {
        *size = bytes;
        return efi_buffer_too_small;
    }
    std::memcpy(buffer, ramdisk_now->data.data(), bytes);
    *size = bytes;
    return efi_success;
}
const efi_handle ramdisk_handle = reinterpret_cast<efi_handle>(0x5555);

// How a run of efi_stub_entry ended.
struct outcome {
    enum kind_t { none, exited, entered, halted } kind = none;
    efi_status status = 0;
    kernel_entered registers{};
};

class StubEntry : public ::testing::Test {
public:
    StubEntry() { reset_globals(); }
    ~StubEntry() override { reset_globals(); }

    std::unique_ptr<fake_uefi::firmware> firmware_ = std::make_unique<fake_uefi::firmware>();
    fake_uefi::firmware& fw() const { return *firmware_; }
    efi_loaded_image_protocol loaded_image{};
    std::u16string options;
    kernel_image::kernel_spec sample;
    bytes unpacked;
    attribute_double attributes;
    ramdisk_double ramdisk;

    // The firmware offers a RAM disk of `bytes` bytes, or answers the search
    // for its device path with `search`.
    void offer_ramdisk(u32 bytes, efi_status search = efi_success) {
        ramdisk.data = lzma_streams::random_bytes(bytes, 7);
        ramdisk.protocol.load_file = ramdisk_load;
        ramdisk_now = &ramdisk;
        fw().install_protocol(ramdisk_handle, load_file2_protocol_guid, &ramdisk.protocol);
        fw().on_locate_device_path = [search](const efi_guid*, efi_device_path**, efi_handle* device) {
            if (search == efi_success) *device = ramdisk_handle;
            return search;
        };
    }

    void SetUp() override {
        unpacked = sample.unpacked();
        use_payload(lzma_streams::payload_of(lzma_streams::encode_alone(unpacked)));
        fake_image::words().unpack_memory_size = 0x6000;
        fake_image::words().payload_output_length = static_cast<u32>(unpacked.size());
        fake_image::words().relocation_limit = 0x5000;
        fake_image::words().kernel_text_bytes = kernel_text;
        loaded_image.system_table = &fw().system;
        fw().install_protocol(fw().image_handle, loaded_image_protocol_guid, &loaded_image);
        set_options("root=/dev/sda1 console=ttyS0");
    }

    // A fresh firmware (with its memory where asked) and image for the next
    // row of a table.
    void start_over(u32 arena_bytes = 32u << 20, u32 arena_base = 0) {
        firmware_.reset();
        reset_globals();
        firmware_ = std::make_unique<fake_uefi::firmware>(arena_bytes, arena_base);
        loaded_image = {};
        attributes = {};
        ramdisk = {};
        SetUp();
    }

    static void use_payload(const bytes& payload) { fake_image::set_payload(payload); }

    // LoadOptions as the firmware passes them: UTF-16 with one 0 unit.
    void set_options(const char* text) {
        options = wide(text);
        options.push_back(0);
        loaded_image.load_options = options.data();
        loaded_image.load_options_size = static_cast<u32>(2 * options.size());
    }

    outcome run() {
        outcome result;
        try {
            efi_stub_entry(fw().image_handle, &fw().system);
        } catch (const firmware_exited& e) {
            result.kind = outcome::exited;
            result.status = e.status;
        } catch (const kernel_entered& k) {
            result.kind = outcome::entered;
            result.registers = k;
        } catch (const machine_halted&) {
            result.kind = outcome::halted;
        }
        return result;
    }

    // The console's lines without their CR LF.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = fw().console_text();
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\r\n", at);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return out;
    }

    // The page runs still allocated, as (memory type, pages), in order.
    std::vector<std::pair<u32, u32>> runs() const {
        std::vector<std::pair<u32, u32>> out;
        for (const fake_uefi::page_run& r : fw().pages_in_use()) out.push_back({r.memory_type, r.pages});
        std::sort(out.begin(), out.end());
        return out;
    }

    boot_params* params() const { return reinterpret_cast<boot_params*>(boot_params_ref); }
};

// ---- the failure table ------------------------------------------------------

struct failure_row {
    const char* name;
    std::function<void(StubEntry&)> arrange;
    std::vector<std::string> messages;  // decoder warnings counted apart
    efi_status status;
    std::vector<std::pair<u32, u32>> kept;  // page runs left allocated
    u32 pool_kept;                          // pool buffers left allocated
    bool decoder_warnings = false;
};

// 64 bytes in the middle of the stream flipped.
void damage_payload(StubEntry& t) {
    bytes payload = lzma_streams::payload_of(lzma_streams::encode_alone(t.unpacked));
    for (size_t i = payload.size() / 2; i < payload.size() / 2 + 64; ++i) payload[i] ^= 0xa5;
    StubEntry::use_payload(payload);
}

const std::pair<u32, u32> params_page{efi_loader_data, 1};
const std::pair<u32, u32> output_pages{efi_loader_code, 0x6000 / page};

std::vector<failure_row> failure_rows() {
    return {
        {"signature",
         [](StubEntry& t) { t.fw().system.header.signature ^= 1; },
         {},
         efi_invalid_parameter,
         {},
         0},
        {"loaded image",
         [](StubEntry& t) { t.fw().remove_protocol(t.fw().image_handle, loaded_image_protocol_guid); },
         {"EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"},
         efi_unsupported,
         {},
         0},
        {"loaded image without interface",
         // HandleProtocol answers success and leaves the interface unset.
         [](StubEntry& t) { t.fw().fail_call("handle_protocol", 1, efi_success); },
         {"EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"},
         efi_load_error,
         {},
         0},
        {"boot_params page",
         [](StubEntry& t) { t.fw().fail_call("allocate_pages", 1, efi_device_error); },
         {},
         efi_device_error,
         {},
         0},
        {"command line",
         [](StubEntry& t) { t.fw().fail_call("allocate_pool", 1, efi_device_error); },
         {},
         efi_out_of_resources,
         {},
         0},
        {"options",
         [](StubEntry& t) { t.fw().fail_call("allocate_pool", 2, efi_device_error); },
         {"EFI stub: ERROR: Failed to parse options", failed_line},
         efi_device_error,
         {params_page},
         1},
        {"no slot for the output",
         [](StubEntry& t) {
             // Free memory only between two 2 MiB boundaries: no aligned slot.
             t.fw().map_script = std::vector<efi_memory_descriptor>{
                 fake_uefi::descriptor(efi_conventional_memory, t.fw().arena_base() + page, 0x100)};
         },
         {decompress_line, failed_line},
         efi_out_of_resources,
         {params_page},
         1},
        {"output refused",
         [](StubEntry& t) { t.fw().fail_call("allocate_pages", 2, efi_device_error); },
         {decompress_line, failed_line},
         efi_device_error,
         {params_page},
         1},
        {"damaged payload",
         damage_payload,
         {decompress_line, failed_line},
         efi_load_error,
         {params_page},
         1,
         true},
        {"damaged payload, quiet",
         [](StubEntry& t) {
             t.set_options("quiet");
             damage_payload(t);
         },
         {decompress_line, failed_line},
         efi_load_error,
         {params_page},
         1},
        {"text protection",
         [](StubEntry& t) {
             t.attributes.set_answer = efi_access_denied;
             t.fw().install_protocol(reinterpret_cast<efi_handle>(0x4444), memory_attribute_protocol_guid,
                                   &t.attributes.protocol);
         },
         {"EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute", decompress_line, failed_line},
         efi_access_denied,
         {params_page, output_pages},
         1},
        {"initial RAM disk",
         [](StubEntry& t) { t.offer_ramdisk(0x1000, efi_device_error); },
         {"EFI stub: ERROR: Failed to load initrd: 0x80000007", failed_line},
         efi_device_error,
         {params_page, output_pages},
         1},
        {"exit_boot before the exit",
         [](StubEntry& t) { t.fw().fail_call("install_configuration_table", 1, efi_device_error); },
         {"EFI stub: ERROR: exit_boot() failed!", failed_line},
         efi_device_error,
         {params_page, output_pages},
         1},
    };
}

TEST_F(StubEntry, EachFailedStepEndsTheImageWithItsMessagesStatusAndReleases) {
    for (const failure_row& row : failure_rows()) {
        SCOPED_TRACE(row.name);
        start_over();
        row.arrange(*this);

        const outcome result = run();
        ASSERT_EQ(result.kind, outcome::exited);
        EXPECT_EQ(result.status, row.status);
        ASSERT_EQ(fw().exits.size(), 1u);
        EXPECT_EQ(fw().exits[0].image, fw().image_handle);
        EXPECT_EQ(fw().exits[0].data_size, 0u);
        EXPECT_EQ(fw().exits[0].data, nullptr);
        EXPECT_FALSE(fw().boot_services_exited);

        std::vector<std::string> got = lines();
        const auto warning = [](const std::string& line) {
            return line.rfind("EFI stub: WARNING: Decompression failed: ", 0) == 0;
        };
        const size_t warnings = std::count_if(got.begin(), got.end(), warning);
        if (row.decoder_warnings) {
            EXPECT_GE(warnings, 1u);
            // The warnings come first, each a line of its own.
            EXPECT_TRUE(std::all_of(got.begin(), got.begin() + warnings, warning));
        } else {
            EXPECT_EQ(warnings, 0u);
        }
        got.erase(std::remove_if(got.begin(), got.end(), warning), got.end());
        EXPECT_EQ(got, row.messages);

        std::vector<std::pair<u32, u32>> kept = row.kept;
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(runs(), kept);
        EXPECT_EQ(fw().pool_in_use().size(), row.pool_kept);
        EXPECT_EQ(system_table_ref, &fw().system);
        EXPECT_EQ(fatal_message_hook, nullptr);
    }
}

TEST_F(StubEntry, WrongSignatureCallsNothingButExit) {
    fw().system.header.signature = 0x5453595320494248ull;
    ASSERT_EQ(run().kind, outcome::exited);
    EXPECT_EQ(fw().calls, std::vector<std::string>{"exit"});
    EXPECT_EQ(system_table_ref, &fw().system);
    EXPECT_EQ(loaded_image_ref, nullptr);
}

// ---- a boot that reaches the kernel -----------------------------------------

// Offsets of boot_params the path writes on a boot without RAM disk,
// graphics or option ROMs.
bool written_by_path(u32 offset, u32 map_entries) {
    const std::pair<u32, u32> fields[] = {
        {0x1c0, 32},  // uefi_info
        {0x1e0, 4},   // e801_memory_kib
        {0x1e8, 1},   // memory_map_count
        {0x1ec, 1},   // secure_boot_state
        {0x1f2, 2},   // root_readonly
        {0x1fa, 2},   // video_mode_request
        {0x210, 1},   // loader_type
        {0x228, 4},   // command_line_address
        {0x22c, 4},   // ramdisk_address_limit
        {0x2d0, 20 * map_entries},
    };
    for (const auto& [at, width] : fields)
        if (offset >= at && offset < at + width) return true;
    return false;
}

TEST_F(StubEntry, BootReachesTheKernelWithAFreshBlock) {
    // Memory as the firmware may leave it: nothing in a page is 0.
    std::memset(reinterpret_cast<void*>(uptr(fw().arena_base())), 0x5a, fw().arena_bytes());
    const outcome result = run();
    ASSERT_EQ(result.kind, outcome::entered);
    boot_params* block = params();
    ASSERT_NE(block, nullptr);
    const u32 block_address = static_cast<u32>(reinterpret_cast<uptr>(block));
    EXPECT_EQ(block_address % page, 0u);
    EXPECT_EQ(result.registers.esi, block_address);
    EXPECT_EQ(result.registers.edi, block_address);
    EXPECT_EQ(result.registers.eax, block->memory_map_count);
    EXPECT_TRUE(fw().boot_services_exited);
    EXPECT_TRUE(fw().exits.empty());
    EXPECT_EQ(fw().console_text(), "");

    EXPECT_EQ(system_table_ref, &fw().system);
    EXPECT_EQ(loaded_image_ref, &loaded_image);
    EXPECT_EQ(memory_attribute_ref, nullptr);
    EXPECT_EQ(fatal_message_hook, nullptr);

    const boot_header& h = block->header;
    EXPECT_EQ(h.root_readonly, 1);
    EXPECT_EQ(h.video_mode_request, 0xffff);
    EXPECT_EQ(h.loader_type, 0x21);
    EXPECT_EQ(h.ramdisk_address_limit, 0x7fffffffu);
    EXPECT_EQ(block->command_line_address_high, 0u);
    EXPECT_EQ(h.extended_load_flags, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(uptr(h.command_line_address))), "root=/dev/sda1 console=ttyS0");
    EXPECT_TRUE(fw().pool_in_use().count(reinterpret_cast<void*>(uptr(h.command_line_address))));

    // Nothing of the image's own header, nothing left from the page's
    // earlier contents: every byte the path does not write is 0.
    const u8* bytes_of = reinterpret_cast<const u8*>(block);
    for (u32 offset = 0; offset < page; ++offset) {
        if (written_by_path(offset, block->memory_map_count)) continue;
        ASSERT_EQ(bytes_of[offset], 0) << "boot_params byte 0x" << std::hex << offset;
    }
}

TEST_F(StubEntry, KernelIsPlacedInTheOutputAreaAndEnteredAtItsEntry) {
    const outcome result = run();
    ASSERT_EQ(result.kind, outcome::entered);
    const u32 output = result.registers.target - (sample.entry - kernel_image::link_address);
    EXPECT_EQ(result.registers.edx, result.registers.target);
    // The first fitting slot in map order: the arena's first 2 MiB.
    EXPECT_EQ(output, fw().arena_base());
    // What the unpacker's model leaves in the bytes the unpacked file took.
    const bytes expected =
        kernel_image::expected_output(sample, unpacked, fake_image::words().unpack_memory_size, output - kernel_image::link_address);
    const u8* placed = reinterpret_cast<const u8*>(uptr(output));
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + unpacked.size(), placed)) << "the placed kernel differs";
    bool found = false;
    for (const fake_uefi::page_run& r : fw().pages_in_use()) {
        if (r.address != output) continue;
        found = true;
        EXPECT_EQ(r.memory_type, efi_loader_code);
        EXPECT_EQ(r.pages, kernel_output_area_bytes() / page);
    }
    EXPECT_TRUE(found);
}

TEST_F(StubEntry, OutputAreaTakesTheFirstFreeAlignedSlot) {
    // The arena's first 2 MiB are taken: the area moves to the next slot.
    efi_physical_address taken = fw().arena_base();
    ASSERT_EQ(fw().boot.allocate_pages(efi_allocate_address, efi_boot_services_data, 1, &taken), efi_success);
    const outcome result = run();
    ASSERT_EQ(result.kind, outcome::entered);
    EXPECT_EQ(result.registers.target - 0x40, fw().arena_base() + 0x200000);
}

TEST_F(StubEntry, OutputAreaEndsAtTheWindowsLastByte) {
    // Memory from 508 MiB to 516 MiB, its first `taken` bytes in use: a
    // 2 MiB area fits at 510 MiB, ending at 0x1fffffff, and none beyond.
    struct row {
        u32 taken;
        bool boots;
    };
    for (const row& r : {row{0x200000, true}, row{0x400000, false}}) {
        SCOPED_TRACE(r.taken);
        start_over(0x800000, 0x1fc00000);
        ASSERT_EQ(fw().arena_base(), 0x1fc00000u);
        fake_image::words().unpack_memory_size = 0x200000;
        efi_physical_address taken = fw().arena_base();
        ASSERT_EQ(fw().boot.allocate_pages(efi_allocate_address, efi_boot_services_data, r.taken / page, &taken),
                  efi_success);
        const outcome result = run();
        if (r.boots) {
            ASSERT_EQ(result.kind, outcome::entered);
            EXPECT_EQ(result.registers.target - 0x40, 0x1fe00000u);
        } else {
            ASSERT_EQ(result.kind, outcome::exited);
            EXPECT_EQ(result.status, efi_out_of_resources);
            EXPECT_EQ(lines(), (std::vector<std::string>{decompress_line, failed_line}));
        }
    }
}

TEST_F(StubEntry, OutputAreaOfThisImagesFigures) {
    // 0x973000 bytes of kernel memory: 0x974000 in whole 8 KiB.
    fake_image::words().unpack_memory_size = 0x973000;
    EXPECT_EQ(kernel_output_area_bytes(), 0x974000u);
    const outcome result = run();
    ASSERT_EQ(result.kind, outcome::entered);
    const u32 output = result.registers.target - 0x40;
    EXPECT_EQ(output % 0x200000, 0u);
    EXPECT_GE(output, window_low);
    EXPECT_LE(u64(output) + 0x974000, window_end);
    bool found = false;
    for (const fake_uefi::page_run& r : fw().pages_in_use())
        if (r.address == output) found = r.pages == 0x974000 / page && r.memory_type == efi_loader_code;
    EXPECT_TRUE(found);
}

TEST_F(StubEntry, OutputAreaSizeRule) {
    struct row {
        u32 payload_output_length, unpack_memory_size, bytes;
    };
    const row rows[] = {
        {0x5800, 0x973000, 0x974000}, {0x973000, 0x5800, 0x974000}, {0x974000, 0, 0x974000},
        {0x974001, 0x974000, 0x976000}, {0, 1, 0x2000}, {0, 0, 0},
        // A size the rounding would wrap stays too large for any window.
        {0xffffffff, 0, 0xffffe000}, {0, 0xffffe001, 0xffffe000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.payload_output_length);
        fake_image::words().payload_output_length = r.payload_output_length;
        fake_image::words().unpack_memory_size = r.unpack_memory_size;
        EXPECT_EQ(kernel_output_area_bytes(), r.bytes);
    }
}

TEST_F(StubEntry, MemoryEncryptionRequestSetsBitSevenOfTheLoadFlags) {
    struct row {
        const char* options;
        u16 flags;
    };
    const row rows[] = {
        {"mem_encrypt=on", 0x80},
        {"mem_encrypt=off", 0},
        {"quiet", 0},
        {"mem_encrypt=off mem_encrypt=on", 0x80},
        {"mem_encrypt=on mem_encrypt=off", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        start_over();
        set_options(r.options);
        ASSERT_EQ(run().kind, outcome::entered);
        EXPECT_EQ(params()->header.extended_load_flags, r.flags);
    }
}

TEST_F(StubEntry, RamDiskFromTheFirmwareIsNamedInTheBlock) {
    offer_ramdisk(5000);
    ASSERT_EQ(run().kind, outcome::entered);
    const boot_params* block = params();
    ASSERT_NE(block->header.ramdisk_address, 0u);
    EXPECT_EQ(block->header.ramdisk_length, 5000u);
    EXPECT_EQ(block->ramdisk_address_high, 0u);
    EXPECT_EQ(block->ramdisk_length_high, 0u);
    EXPECT_TRUE(std::equal(ramdisk.data.begin(), ramdisk.data.end(),
                           reinterpret_cast<const u8*>(uptr(block->header.ramdisk_address))));
}

TEST_F(StubEntry, ProtectsTheKernelTextWhenTheFirmwareOffersTheProtocol) {
    // Text that ends inside a page: the whole page is protected with it.
    fake_image::words().kernel_text_bytes = 0x1801;
    fw().install_protocol(reinterpret_cast<efi_handle>(0x4444), memory_attribute_protocol_guid, &attributes.protocol);
    const outcome result = run();
    ASSERT_EQ(result.kind, outcome::entered);
    EXPECT_EQ(memory_attribute_ref, &attributes.protocol);
    const u64 output = result.registers.target - 0x40;
    EXPECT_EQ(attributes.calls, (std::vector<attribute_call>{{"set", output, 0x2000, efi_memory_ro},
                                                             {"clear", output, 0x2000, efi_memory_xp}}));
}

// ---- the unpacker's fatal errors --------------------------------------------

TEST_F(StubEntry, FatalErrorOfTheUnpackerIsShownOnTheFirmwareConsoleBeforeTheHalt) {
    struct row {
        const char* name;
        std::function<void()> arrange;
        const char* line;
    };
    const row rows[] = {
        // The stream ends 16 bytes before the unpacked payload's length.
        {"short stream", [] { fake_image::words().payload_output_length += 16; },
         "EFI stub: ERROR: Kernel is not a valid ELF file"},
        // A field beyond the relocation limit (the message has its own line end).
        {"relocation", [] { fake_image::words().relocation_limit = 0x4000; },
         "EFI stub: ERROR: 32-bit relocation outside of kernel!"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        start_over();
        r.arrange();
        ASSERT_EQ(run().kind, outcome::halted);
        EXPECT_EQ(fake_machine::halt_count(), 1);
        EXPECT_EQ(fw().console_text(), std::string(r.line) + "\r\n");
        EXPECT_TRUE(fw().exits.empty());
        EXPECT_FALSE(fw().boot_services_exited);
    }
}

TEST_F(StubEntry, UnpackFailureIsAWarningAndReturns) {
    report_unpack_failure("LZMA data is corrupt");
    report_unpack_failure("unexpected EOF");
    EXPECT_EQ(fw().console_text(),
              "EFI stub: WARNING: Decompression failed: LZMA data is corrupt\r\n"
              "EFI stub: WARNING: Decompression failed: unexpected EOF\r\n");
}

}  // namespace
