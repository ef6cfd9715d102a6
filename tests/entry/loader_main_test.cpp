// The loader driver: its steps in order, the console it sets up, the checks
// of the output address and the unpacking of a small kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot/entry/loader_main.h"
#include "entry_fixture.h"
#include "unpack/image_constants.h"
#include "unpack/lzma_streams.h"

namespace {
using lzma_streams::bytes;

void put32(bytes& out, u32 at, u32 value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<u8>(value >> (8 * i));
}

// An ELF file with one loadable segment at the link address, followed by an
// empty relocation table (its single 0 word).
constexpr u32 kernel_entry_offset = 0x40;
bytes small_kernel() {
    constexpr u32 file_size = 0x100;
    bytes elf(file_size + 4, 0x90);
    std::memset(elf.data(), 0, 0x54);
    put32(elf, 0, 0x464c457f);
    put32(elf, 0x18, kernel_link_address + kernel_entry_offset);   // e_entry
    put32(elf, 0x1c, 0x34);                                        // e_phoff
    elf[0x2c] = 1;                                                 // e_phnum
    put32(elf, 0x34, 1);                                           // PT_LOAD
    put32(elf, 0x38, 0);                                           // p_offset
    put32(elf, 0x40, kernel_link_address);                         // p_paddr
    put32(elf, 0x44, file_size);                                   // p_filesz
    put32(elf, file_size, 0);
    return elf;
}

bytes with_trailer(bytes stream, u32 trailer) {
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<u8>(trailer >> (8 * i)));
    return stream;
}

constexpr u32 window_size = 0x4000;
alignas(0x2000) u8 window[window_size];

class EntryLoaderMain : public entry_test {
protected:
    std::string command_line;

    void SetUp() override {
        entry_test::SetUp();
        bytes kernel = small_kernel();
        fake_image::set_payload(with_trailer(lzma_streams::encode_alone(kernel), static_cast<u32>(kernel.size())));
        fake_image::words().payload_output_length = static_cast<u32>(kernel.size());
        fake_image::words().unpack_memory_size = window_size;
        fake_image::words().relocation_limit = 0x100;
        std::memset(window, 0, sizeof window);
        block.screen.video_mode_number = 3;
        block.screen.text_columns = columns;
        block.screen.text_lines = rows;
    }
    static u32 output() { return static_cast<u32>(reinterpret_cast<uptr>(window)); }
    void use_command_line(const char* text) {
        if (text == nullptr) {
            block.header.command_line_address = 0;
            return;
        }
        command_line = text;
        block.header.command_line_address = static_cast<u32>(reinterpret_cast<uptr>(command_line.c_str()));
    }
    // A payload whose 13-byte header is all the decoder gets to look at.
    void use_stream_header(u8 properties) {
        bytes stream = lzma_streams::header(properties, 0x10000, lzma_streams::size_not_given);
        stream.insert(stream.end(), {0, 0, 0, 0, 0, 0, 0, 0});
        fake_image::set_payload(with_trailer(stream, 0));
    }
    std::string colour_text() const { return text_of(colour_screen); }
};

TEST_F(EntryLoaderMain, UnpacksAndReturnsTheKernelEntry) {
    block.acpi_root_address = 0x12345670;
    EXPECT_EQ(loader_main(&block, output()), output() + kernel_entry_offset);
    EXPECT_EQ(boot_params_ref, &block);
    EXPECT_EQ(heap_base, loader_heap);
    EXPECT_EQ(heap_limit, loader_heap + 0x10000);
    u32 magic;
    std::memcpy(&magic, window, 4);
    EXPECT_EQ(magic, 0x464c457fu) << "the kernel lies at the output address";
    EXPECT_EQ(block.acpi_root_address, 0x12345670u) << "a value the boot loader stored is kept";
    EXPECT_EQ(colour_text(), "") << "nothing is printed on success";
}

TEST_F(EntryLoaderMain, ClearsOnlyBitOneOfLoadingFlags) {
    block.header.loading_flags = 0x83;
    loader_main(&block, output());
    EXPECT_EQ(block.header.loading_flags, 0x81);
}

TEST_F(EntryLoaderMain, MemoryEncryptionFollowsTheLaterOption) {
    struct choice {
        const char* command_line;
        bool requested;
    };
    const choice choices[] = {
        {"mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on mem_encrypt=off", false},
        {"quiet mem_encrypt=on", true},
        {"mem_encrypt=off", false},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
        {"quiet splash", false},
        {nullptr, false},
    };
    for (const choice& c : choices) {
        SCOPED_TRACE(c.command_line ? c.command_line : "no command line");
        block.header.extended_load_flags = 0;
        use_command_line(c.command_line);
        loader_main(&block, output());
        EXPECT_EQ(block.header.extended_load_flags, c.requested ? extended_flag_mem_encrypt : 0);
    }
}

TEST_F(EntryLoaderMain, SelectsTheTextScreenByVideoMode) {
    struct screen_case {
        u8 mode;
        u32 port;
        std::vector<u8>* memory;
    };
    const screen_case cases[] = {{7, 0x3b4, &mono_screen}, {3, 0x3d4, &colour_screen}, {0, 0x3d4, &colour_screen},
                                 {0x6a, 0x3d4, &colour_screen}};
    for (const screen_case& c : cases) {
        SCOPED_TRACE(int{c.mode});
        block.screen.video_mode_number = c.mode;
        block.screen.text_columns = 132;
        block.screen.text_lines = 43;
        loader_main(&block, output());
        EXPECT_EQ(crtc_index_port, c.port);
        EXPECT_EQ(video_memory, c.memory->data());
        EXPECT_EQ(screen_columns, 132u);
        EXPECT_EQ(screen_rows, 43u);
        EXPECT_EQ(port_ops.read8, &port_read8);
        EXPECT_EQ(port_ops.write8, &port_write8);
        EXPECT_EQ(port_ops.write16, &port_write16);
    }
}

// A block with stray bytes and clear_marker set: the choice of memory
// encryption and the header survive, the ACPI search runs on the cleaned
// block and its result is stored.
TEST_F(EntryLoaderMain, CleansAMarkedBlockBeforeTheSearch) {
    u8* bytes = reinterpret_cast<u8*>(&block);
    for (u32 i = 0; i < sizeof block; ++i) bytes[i] = static_cast<u8>(i * 13 + 5);
    block.clear_marker = 0xff;
    block.screen.cursor_column = 0;
    block.screen.cursor_row = 0;
    block.header.loading_flags = 0x03;
    block.header.extended_load_flags = 0;
    use_command_line("mem_encrypt=on");
    // An RSDP in the BIOS area: found only because cleaning cleared the
    // stray acpi_root_address.
    u8* rsdp = bios_area.data() + 0x100;
    std::memcpy(rsdp, "RSD PTR ", 8);
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = static_cast<u8>(sum + rsdp[i]);
    rsdp[8] = static_cast<u8>(-sum);

    EXPECT_EQ(loader_main(&block, output()), output() + kernel_entry_offset);
    EXPECT_EQ(block.clear_marker, 0);
    EXPECT_EQ(block.header.loading_flags, 0x01);
    EXPECT_EQ(block.header.extended_load_flags, extended_flag_mem_encrypt);
    EXPECT_EQ(block.acpi_root_address, 0xe0100u);
    EXPECT_EQ(block.keyboard_flags, 0);
    EXPECT_EQ(block.edid_info[0] | block.edid_info[127], 0);
    EXPECT_EQ(bytes[0x2d0], static_cast<u8>(0x2d0 * 13 + 5)) << "memory_map is kept";
    EXPECT_EQ(bytes[0x1f1], static_cast<u8>(0x1f1 * 13 + 5)) << "boot_header is kept";
}

TEST_F(EntryLoaderMain, LeavesAnUnmarkedBlockAsItIs) {
    std::memset(block.edid_info, 0x5a, sizeof block.edid_info);
    block.keyboard_flags = 0x20;
    block.acpi_root_address = 0xf0000;
    loader_main(&block, output());
    EXPECT_EQ(block.edid_info[0], 0x5a);
    EXPECT_EQ(block.keyboard_flags, 0x20);
    EXPECT_EQ(block.acpi_root_address, 0xf0000u);
}

TEST_F(EntryLoaderMain, MisalignedOutputHaltsWithItsMessage) {
    EXPECT_THROW(loader_main(&block, output() + 0x1000), machine_halted);
    EXPECT_EQ(colour_text(), halted_screen("Destination physical address inappropriately aligned"));
}

// The console is on before the ACPI search, and the search comes before the
// check of the output address: with both at fault, the search's message is
// the one on the screen.
TEST_F(EntryLoaderMain, AcpiSearchRunsOnTheConsoleBeforeTheOutputCheck) {
    std::memcpy(block.uefi.uefi_signature, "EL32", 4);   // and system table 0
    EXPECT_THROW(loader_main(&block, output() + 0x1000), machine_halted);
    EXPECT_EQ(colour_text(), halted_screen("EFI support advertised, but unable to locate system table."));
}

TEST_F(EntryLoaderMain, FatalErrorsHaltSilentlyWithoutAScreenSize) {
    for (int which = 0; which < 2; ++which) {
        block.screen.text_lines = which == 0 ? 0 : rows;
        block.screen.text_columns = which == 0 ? columns : 0;
        fake_machine::port_log().clear();
        EXPECT_THROW(loader_main(&block, output() + 0x1000), machine_halted);
        EXPECT_EQ(colour_text(), "");
        EXPECT_TRUE(fake_machine::port_log().empty());
    }
}

TEST_F(EntryLoaderMain, DecoderFailuresHalt) {
    struct failure {
        u8 properties;
        const char* message;
    };
    const failure failures[] = {
        {225, "bad header"},                                           // properties byte out of range
        {8, "Kernel decompression failed: not enough heap for the decoder"},   // lc 8: table too large
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.message);
        blank_screens();
        use_stream_header(f.properties);
        EXPECT_THROW(loader_main(&block, output()), machine_halted);
        EXPECT_EQ(colour_text(), halted_screen(f.message));
    }
}

// The moved loader lies inside the window, above the payload. A payload that
// decodes to more than the kernel image holds, or to more than the room
// below the loader, is stopped before it reaches the loader's first byte.
TEST_F(EntryLoaderMain, ACorruptPayloadStopsBelowTheMovedLoader) {
    const bytes kernel = small_kernel();
    const u32 kernel_bytes = static_cast<u32>(kernel.size());
    struct layout {
        u32 loader_at;   // offset of the loader's code in the window
        u32 extra;       // bytes the stream decodes past the kernel image
    };
    const layout layouts[] = {{0x2000, 0x1800}, {0x2000, 0x3000}, {0x80, 0}};
    for (const layout& l : layouts) {
        SCOPED_TRACE(testing::Message() << std::hex << "loader at 0x" << l.loader_at << ", 0x" << l.extra
                                        << " bytes too many");
        blank_screens();
        bytes stream = kernel;
        bytes tail(l.extra);
        for (u32 i = 0; i < l.extra; ++i) tail[i] = static_cast<u8>(i * 7 + (i >> 8));
        stream.insert(stream.end(), tail.begin(), tail.end());
        fake_image::set_payload(with_trailer(lzma_streams::encode_alone(stream), kernel_bytes));
        std::memset(window, 0x5a, sizeof window);
        fake_image::set_loader_code_start(window + l.loader_at);
        EXPECT_THROW(loader_main(&block, output()), machine_halted);
        EXPECT_EQ(colour_text(), halted_screen("LZMA data is corrupt"));
        const u32 untouched = l.loader_at < kernel_bytes ? l.loader_at : kernel_bytes;
        for (u32 i = untouched; i < window_size; ++i) {
            ASSERT_EQ(window[i], 0x5a) << "window byte 0x" << std::hex << i << " was written";
        }
    }
}

class EntryDestinationCheck : public entry_test {};

TEST_F(EntryDestinationCheck, BoundsTheOutputAndTheHeap) {
    struct destination {
        u32 output, heap;
        const char* message;   // nullptr: accepted
    };
    // The heap lies 0x962220 above output with the image's window.
    const destination cases[] = {
        {0x1000000, 0x1962220, nullptr},
        {0x37600000, 0x37f62220, nullptr},
        {0x37800000, 0x38162220, "Destination address too large"},
        {0x1000000, 0x37ffffff, nullptr},
        {0x1000000, 0x38000000, "Destination address too large"},
        {0x1001000, 0x1963220, "Destination physical address inappropriately aligned"},
        {0x1000001, 0x1962221, "Destination physical address inappropriately aligned"},
        {0x1002000, 0x1964220, nullptr},
        {0x37801000, 0x38163220, "Destination physical address inappropriately aligned"},
    };
    for (const destination& d : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "output 0x" << d.output << " heap 0x" << d.heap);
        blank_screens();
        console_on();
        if (d.message == nullptr) {
            EXPECT_NO_THROW(check_destination(d.output, d.heap));
            EXPECT_EQ(text_of(colour_screen), "");
        } else {
            EXPECT_THROW(check_destination(d.output, d.heap), machine_halted);
            EXPECT_EQ(text_of(colour_screen), halted_screen(d.message));
        }
    }
}
}  // namespace
