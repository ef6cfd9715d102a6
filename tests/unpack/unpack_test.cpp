// unpack_kernel_image: decoding, ELF placement, relocation and every way
// it refuses a payload.
#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include "kernel_image.h"
#include "unpack_fixture.h"

namespace {

using namespace unpack_testing;
using namespace lzma_streams;
using namespace kernel_image;

const std::string not_elf = "Kernel is not a valid ELF file";
const std::string no_phdrs = "Failed to allocate space for phdrs";
const std::string outside = "32-bit relocation outside of kernel!\n";

class UnpackImage : public unpack_test_base {
protected:
    static constexpr u32 area_size = 0x8000;

    void SetUp() override {
        unpack_test_base::SetUp();
        words().unpack_memory_size = area_size;
        words().relocation_limit = 0x5000;
    }
    static image_build_words& words() { return fake_image::words(); }

    // Compresses `unpacked` into the payload; payload_output_length is its size.
    static void use_payload(const bytes& unpacked, u32 trailer = 0) {
        fake_image::set_payload(payload_of(encode_alone(unpacked), trailer));
        words().payload_output_length = static_cast<u32>(unpacked.size());
    }
    static void use_stream(const bytes& stream) { fake_image::set_payload(payload_of(stream)); }

    struct outcome {
        u32 result = 0;
        bool halted = false;
    };
    outcome unpack(output_area& area, error_routine report = record_error, u32 write_room = unpack_whole_area) {
        outcome o;
        try {
            o.result = write_room == unpack_whole_area
                           ? unpack_kernel_image(area.output(), link_address, report, &params)
                           : unpack_kernel_image(area.output(), link_address, report, &params, write_room);
        } catch (const machine_halted&) {
            o.halted = true;
        }
        return o;
    }
    static u32 delta_of(const output_area& area) {
        return static_cast<u32>(reinterpret_cast<uptr>(area.output())) - link_address;
    }
};

// ------------------------------------------------------ sound payloads

class UnpackImageOutputs : public UnpackImage, public ::testing::WithParamInterface<u32> {};

TEST_P(UnpackImageOutputs, places_the_segments_and_relocates_by_the_output_address) {
    kernel_spec k;
    bytes unpacked = k.unpacked();
    use_payload(unpacked, 0x12345678);  // a trailer that disagrees is ignored
    output_area area(area_size, GetParam());

    outcome o = unpack(area);
    ASSERT_FALSE(o.halted);
    EXPECT_EQ(o.result, 0x40u);
    EXPECT_TRUE(area.contents(0, area_size) == expected_output(k, unpacked, area_size, delta_of(area)));
    EXPECT_TRUE(area.guards_intact());
    EXPECT_TRUE(messages().empty());
    // With no heap set up, the loader heap with a 64 KiB limit is used, and
    // every block is given back.
    EXPECT_EQ(heap_base, loader_heap);
    EXPECT_EQ(heap_limit, loader_heap + 0x10000);
    EXPECT_EQ(heap_next, heap_base);
    EXPECT_EQ(heap_live_count, 0);
}

INSTANTIATE_TEST_SUITE_P(output_offsets, UnpackImageOutputs, ::testing::Values(0u, 1u, 0x1233u, 0x300003u));

TEST_F(UnpackImage, uses_the_heap_the_caller_set_up) {
    alignas(8) static u8 own_heap[0x10000];
    heap_base = own_heap;
    heap_limit = own_heap + sizeof own_heap;
    kernel_spec k;
    use_payload(k.unpacked());
    output_area area(area_size);
    EXPECT_EQ(unpack(area).result, 0x40u);
    EXPECT_EQ(heap_base, own_heap);
    EXPECT_EQ(heap_limit, own_heap + sizeof own_heap);
    EXPECT_EQ(heap_next, own_heap);
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(UnpackImage, at_the_link_address_the_table_is_not_read) {
    output_area area = output_area::at_address(link_address, area_size);
    if (!area.valid()) GTEST_SKIP() << "host address 0x1000000 is taken";
    kernel_spec k;
    k.terminated = false;
    k.extra_words = {0x12345678};  // would be refused by the walk
    bytes unpacked = k.unpacked();
    use_payload(unpacked);
    outcome o = unpack(area);
    ASSERT_FALSE(o.halted);
    EXPECT_EQ(o.result, 0x40u);
    EXPECT_TRUE(area.contents(0, area_size) == expected_output(k, unpacked, area_size, 0));
}

struct shape_case {
    const char* name;
    std::function<void(kernel_spec&)> change;
};

class UnpackImageShapes : public UnpackImage, public ::testing::WithParamInterface<shape_case> {};

TEST_P(UnpackImageShapes, accepts_what_the_rules_allow) {
    kernel_spec k;
    GetParam().change(k);
    bytes unpacked = k.unpacked();
    use_payload(unpacked);
    words().unpack_memory_size = std::max<u32>(area_size, static_cast<u32>(unpacked.size()));
    output_area area(words().unpack_memory_size, 5);
    console_on();
    outcome o = unpack(area);
    ASSERT_FALSE(o.halted) << screen_text();
    EXPECT_EQ(o.result, k.entry - link_address);
    EXPECT_TRUE(area.contents(0, area.size()) == expected_output(k, unpacked, area.size(), delta_of(area)));
    EXPECT_EQ(heap_live_count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    shapes, UnpackImageShapes,
    ::testing::Values(
        shape_case{"no_program_headers_and_an_empty_table",
                   [](kernel_spec& k) {
                       k.segments.clear();
                       k.phoff = 0xFFFFFFF0;  // never read: nothing to copy
                       k.fields.clear();
                       k.entry = 0x1000000;
                   }},
        shape_case{"another_class_and_machine",
                   [](kernel_spec& k) {
                       k.elf_class = 2;
                       k.machine = 0x3E;
                   }},
        shape_case{"entry_below_the_link_address_wraps", [](kernel_spec& k) { k.entry = 0x10; }},
        shape_case{"segment_ending_at_the_area_end",
                   [](kernel_spec& k) { k.segments.push_back({pt_load, 0x5000, 0x1000000 + 0x8000 - 0x100, 0x100}); }},
        shape_case{"segment_source_ending_at_the_payload_end",
                   [](kernel_spec& k) {
                       // The source runs to the last word of the table.
                       k.segments.push_back({pt_load, 0x5800, 0x1006000, 9 * 4 + 4});
                   }},
        shape_case{"2047_program_headers_fit_the_heap",
                   [](kernel_spec& k) {
                       k.file_size = 0x15800;
                       k.phoff = 0x1000;
                       k.phnum = 2047;
                       for (auto& s : k.segments) s.offset += 0x10000;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------- refused payloads

struct refusal_case {
    const char* name;
    std::function<void(kernel_spec&, image_build_words&)> change;
    std::string message;
};

using refusal_param = std::tuple<refusal_case, bool /* report_error halts */>;

class UnpackImageRefusals : public UnpackImage, public ::testing::WithParamInterface<refusal_param> {};

// The ELF failures halt in fatal_error whatever the error routine is, and
// (for the ELF checks) before any byte of the output area has moved.
TEST_P(UnpackImageRefusals, halts_with_the_message) {
    auto [c, halting] = GetParam();
    kernel_spec k;
    c.change(k, words());
    bytes unpacked = k.unpacked();
    u32 output_length = words().payload_output_length;
    use_payload(unpacked);
    if (output_length != 0) words().payload_output_length = output_length;
    console_on();
    output_area area(words().unpack_memory_size);

    outcome o = unpack(area, halting ? record_and_halt : record_error);
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(screen_text(), halted_screen(c.message));
    EXPECT_TRUE(messages().empty()) << "the caller's error routine is not used";
    EXPECT_TRUE(area.guards_intact());
    if (c.message != outside) {
        EXPECT_TRUE(area.contents(0, static_cast<u32>(unpacked.size())) == unpacked) << "something was moved";
    }
}

INSTANTIATE_TEST_SUITE_P(
    refusals, UnpackImageRefusals,
    ::testing::Combine(
        ::testing::Values(
            refusal_case{"wrong_magic", [](auto& k, auto&) { k.magic = 0x7E; }, not_elf},
            refusal_case{"program_headers_past_the_payload",
                         [](auto& k, auto&) {
                             k.segments.clear();
                             k.phnum = 4;
                             k.phoff = 0x5800 + 10 * 4 - 4 * 32 + 1;
                         },
                         not_elf},
            refusal_case{"program_header_offset_wrapping",
                         [](auto& k, auto&) {
                             k.segments.clear();
                             k.phnum = 1;
                             k.phoff = 0xFFFFFFF0;
                         },
                         not_elf},
            refusal_case{"segment_source_past_the_payload",
                         [](auto& k, auto&) { k.segments.push_back({pt_load, 0x5800, 0x1006000, 9 * 4 + 5}); }, not_elf},
            refusal_case{"segment_source_wrapping",
                         [](auto& k, auto&) { k.segments.push_back({pt_load, 0xFFFFF000, 0x1006000, 0x2000}); }, not_elf},
            refusal_case{"segment_below_the_link_address",
                         [](auto& k, auto&) { k.segments.push_back({pt_load, 0x1000, 0xFFFFFF, 0x10}); }, not_elf},
            refusal_case{"segment_past_the_area_end",
                         [](auto& k, auto&) { k.segments.push_back({pt_load, 0x5000, 0x1000000 + 0x8000 - 0x100, 0x101}); },
                         not_elf},
            refusal_case{"segment_destination_wrapping",
                         [](auto& k, auto&) { k.segments.push_back({pt_load, 0x1000, 0xFFFFFF00, 0x200}); }, not_elf},
            refusal_case{"segment_past_the_unpacked_length",
                         [](auto&, auto& w) { w.payload_output_length = 0x4E00 - 1; }, not_elf},
            refusal_case{"segment_past_what_the_stream_produced",
                         [](auto& k, auto& w) {
                             k.segments.push_back({pt_load, 0x5800, 0x1006000, 9 * 4 + 5});
                             w.payload_output_length = 0x7000;
                         },
                         not_elf},
            refusal_case{"2048_program_headers_do_not_fit_the_heap",
                         [](auto& k, auto& w) {
                             k.file_size = 0x15800;
                             k.phoff = 0x1000;
                             k.phnum = 2048;
                             for (auto& s : k.segments) s.offset += 0x10000;
                             w.unpack_memory_size = 0x18000;  // holds the whole payload
                         },
                         no_phdrs},
            refusal_case{"2048_program_headers_past_the_payload",
                         [](auto& k, auto&) {
                             k.segments.clear();
                             k.phnum = 2048;
                         },
                         no_phdrs},
            refusal_case{"relocation_one_past_the_limit", [](auto& k, auto&) { k.fields.push_back(0x5001); }, outside},
            refusal_case{"relocation_below_the_kernel", [](auto& k, auto&) { k.extra_words = {0xC0FFFFFF}; },
                         outside},
            refusal_case{"relocation_at_the_top_of_the_address_space",
                         [](auto& k, auto&) { k.extra_words = {0xFFFFFFFF}; }, outside}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_halting" : "_returning");
    });

TEST_F(UnpackImage, a_file_shorter_than_an_elf_header_is_refused) {
    console_on();
    use_payload({0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0});
    output_area area(area_size);
    EXPECT_TRUE(unpack(area).halted);
    EXPECT_EQ(screen_text(), halted_screen(not_elf));
}

TEST_F(UnpackImage, the_walk_stops_at_the_output_start) {
    // Every word from output up is a valid relocation, and the table has no
    // terminating 0: the walk reaches output + 0 and must not read below
    // it, where a 0 word would end it as if all were well.
    // The fields all lie above the table, so no walked word changes.
    words().relocation_limit = 0x7000;
    kernel_spec k;
    k.fill_word = virtual_base + 0x6000;
    k.segments = {{pt_load, 0x1000, 0x1000000, 0x4800}};
    k.fields = {0x6000, 0x6000};
    k.terminated = false;
    use_payload(k.unpacked());
    console_on();
    output_area area(area_size, 8);
    std::memset(area.output() - 4, 0, 4);
    EXPECT_TRUE(unpack(area).halted);
    EXPECT_EQ(screen_text(), halted_screen(outside));
}

// A stream that ends before payload_output_length bytes: the relocation
// table's place was never written, whatever it holds (zeroes would end the
// walk at once and leave the kernel unrelocated).
TEST_F(UnpackImage, a_stream_that_ends_early_is_refused_before_anything_moves) {
    for (u8 fill : {u8{0x00}, u8{0xCC}}) {
        SCOPED_TRACE(int{fill});
        SetUp();
        kernel_spec k;
        bytes unpacked = k.unpacked();
        use_payload(unpacked);
        words().payload_output_length = static_cast<u32>(unpacked.size()) + 8;
        console_on();
        output_area area(area_size, 4, fill);
        outcome o = unpack(area);
        EXPECT_TRUE(o.halted);
        EXPECT_EQ(screen_text(), halted_screen(not_elf));
        EXPECT_TRUE(messages().empty());
        EXPECT_TRUE(area.contents(0, static_cast<u32>(unpacked.size())) == unpacked) << "something was moved";
        EXPECT_EQ(area.contents(static_cast<u32>(unpacked.size()), 8), bytes(8, fill));
    }
}

// ------------------------------------------- a caller's write room

// The boot-protocol path's window holds the moved loader: with a write room
// the decoder stops at the unpacked payload's length or at the room,
// whichever comes first, and touches nothing from there on. Without one
// (the UEFI path) a longer stream still decodes inside the area.
TEST_F(UnpackImage, a_write_room_bounds_the_decoder) {
    kernel_spec k;
    bytes unpacked = k.unpacked();
    const u32 length = static_cast<u32>(unpacked.size());
    bytes longer = unpacked;
    bytes tail = generated_code(0x100, 7);
    longer.insert(longer.end(), tail.begin(), tail.end());
    struct room_case {
        u32 room;
        u32 untouched_from;   // 0: the stream is accepted
    };
    const room_case cases[] = {
        {unpack_whole_area, 0},
        {area_size, length},
        {length + 1, length},
        {0x3001, 0x3001},
        {0, 0},
    };
    for (const room_case& c : cases) {
        for (bool halting : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << "room 0x" << c.room << (halting ? " halting" : ""));
            SetUp();
            fake_image::set_payload(payload_of(encode_alone(longer)));
            words().payload_output_length = length;
            output_area area(area_size, 3);
            outcome o = unpack(area, halting ? record_and_halt : record_error, c.room);
            EXPECT_TRUE(area.guards_intact());
            if (c.room == unpack_whole_area) {
                EXPECT_FALSE(o.halted);
                EXPECT_EQ(o.result, 0x40u);
                EXPECT_TRUE(messages().empty());
                continue;
            }
            EXPECT_EQ(messages(), std::vector<std::string>{"LZMA data is corrupt"});
            EXPECT_EQ(o.halted, halting);
            if (!halting) {
                EXPECT_EQ(o.result, unpack_failed);
            }
            EXPECT_TRUE(area.contents(c.untouched_from, area_size - c.untouched_from) ==
                        bytes(area_size - c.untouched_from, 0xCC))
                << "a byte at or above the room was written";
        }
    }
}

// Placement and relocation stay inside the room too.
TEST_F(UnpackImage, a_write_room_bounds_placement_and_relocation) {
    struct room_case {
        const char* name;
        std::function<void(kernel_spec&, image_build_words&)> change;
        u32 room;
        std::string message;   // empty: accepted
    };
    auto segment_to_0x8000 = [](kernel_spec& k, image_build_words&) {
        k.segments.push_back({pt_load, 0x5000, 0x1000000 + 0x8000 - 0x100, 0x100});
    };
    // A field that ends at 0x7002, above the placed image.
    auto field_to_0x7002 = [](kernel_spec& k, image_build_words& w) {
        k.fields.push_back(0x6FFE);
        w.relocation_limit = 0x7000;
    };
    const room_case cases[] = {
        {"segment_ending_at_the_room", segment_to_0x8000, 0x8000, ""},
        {"segment_one_past_the_room", segment_to_0x8000, 0x7FFF, not_elf},
        {"field_ending_at_the_room", field_to_0x7002, 0x7002, ""},
        {"field_one_past_the_room", field_to_0x7002, 0x7001, outside},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        kernel_spec k;
        c.change(k, words());
        bytes unpacked = k.unpacked();
        use_payload(unpacked);
        console_on();
        output_area area(area_size, 5);
        outcome o = unpack(area, record_error, c.room);
        EXPECT_TRUE(area.guards_intact());
        if (c.message.empty()) {
            ASSERT_FALSE(o.halted) << screen_text();
            EXPECT_EQ(o.result, 0x40u);
            EXPECT_TRUE(area.contents(0, area_size) == expected_output(k, unpacked, area_size, delta_of(area)));
        } else {
            EXPECT_TRUE(o.halted);
            EXPECT_EQ(screen_text(), halted_screen(c.message));
            // Above the unpacked payload nothing was written.
            const u32 end = static_cast<u32>(unpacked.size());
            EXPECT_TRUE(area.contents(end, area_size - end) == bytes(area_size - end, 0xCC));
            if (c.message == not_elf) {
                EXPECT_TRUE(area.contents(0, end) == unpacked) << "something was moved";
            }
        }
    }
}

// ------------------------------------------------- decoder failures

struct decoder_failure {
    const char* name;
    std::function<bytes()> stream;
    std::string message;  // empty: silent
};

using decoder_failure_param = std::tuple<decoder_failure, bool /* report_error halts */>;

class UnpackImageDecoderFailures : public UnpackImage, public ::testing::WithParamInterface<decoder_failure_param> {};

TEST_P(UnpackImageDecoderFailures, go_to_the_error_routine_and_give_minus_one) {
    auto [c, halting] = GetParam();
    use_stream(c.stream());
    words().payload_output_length = 0x5800;
    output_area area(area_size);
    outcome o = unpack(area, halting ? record_and_halt : record_error);
    EXPECT_TRUE(area.guards_intact());
    if (c.message.empty()) {
        EXPECT_FALSE(o.halted);
        EXPECT_EQ(o.result, unpack_failed);
        EXPECT_TRUE(messages().empty());
    } else if (halting) {
        EXPECT_TRUE(o.halted);
        EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    } else {
        EXPECT_FALSE(o.halted);
        EXPECT_EQ(o.result, unpack_failed);
        ASSERT_FALSE(messages().empty());
        for (const auto& m : messages()) EXPECT_EQ(m, c.message);
        EXPECT_EQ(heap_live_count, 0);
        EXPECT_TRUE(heap_next == nullptr || heap_next == heap_base) << "a block is left in use";
    }
}

bytes with_properties(u8 properties) {
    bytes stream = encode_alone(kernel_spec{}.unpacked());
    stream[0] = properties;
    return stream;
}

INSTANTIATE_TEST_SUITE_P(
    failures, UnpackImageDecoderFailures,
    ::testing::Combine(
        ::testing::Values(
            decoder_failure{"input_used_up",
                            [] {
                                bytes stream = encode_alone(kernel_spec{}.unpacked());
                                stream.resize(stream.size() / 2);
                                return stream;
                            },
                            "unexpected EOF"},
            decoder_failure{"properties_above_224", [] { return with_properties(225); }, "bad header"},
            decoder_failure{"distance_before_the_output",
                            [] {
                                symbol_writer w;
                                w.literals("\x7F" "ELF");
                                w.match(5, 10);
                                bytes stream = header(0x5D, 0x04000000, size_not_given);
                                bytes body = w.finish();
                                stream.insert(stream.end(), body.begin(), body.end());
                                return stream;
                            },
                            "LZMA data is corrupt"},
            decoder_failure{"stream_larger_than_the_output_area",
                            [] { return encode_alone(generated_code(0x8001, 3)); },
                            "LZMA data is corrupt"},
            decoder_failure{"probability_table_too_large", [] { return with_properties(224); }, ""}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_halting" : "_returning");
    });

}  // namespace
