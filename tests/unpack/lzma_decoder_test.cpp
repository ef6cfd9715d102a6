// The LZMA decoder against liblzma's streams and against streams written
// symbol by symbol.
#include <functional>

#include "unpack_fixture.h"

namespace {

using namespace unpack_testing;
using namespace lzma_streams;

const std::string corrupt = "LZMA data is corrupt";
const std::string eof = "unexpected EOF";

struct decoded {
    int result = 0;
    bool halted = false;
    u32 produced = 0;
    u32 consumed = 0;  // input bytes taken, header included
    bytes out;
    u8 following = 0;  // the byte after the last one written
    bool guards_intact = false;
};

// For symbol cases: every byte the writer describes.
constexpr u32 all = ~0u;

class UnpackDecoder : public unpack_test_base {
protected:
    void SetUp() override {
        unpack_test_base::SetUp();
        heap_base = loader_heap;
        heap_limit = loader_heap + loader_heap_size;
    }

    // Decodes `payload` (stream and trailer) into a fresh area of `capacity`
    // bytes whose other bytes hold 0xCC.
    static decoded decode_payload(const bytes& payload, u32 capacity, error_routine report = record_error) {
        output_area area(capacity);
        range_decoder decoder = decoder_over(payload, report);
        decoded d;
        try {
            d.result = lzma_decode(&decoder, area.output(), capacity, &d.produced);
        } catch (const machine_halted&) {
            d.halted = true;
        }
        d.consumed = static_cast<u32>(decoder.next - payload.data());
        d.out = area.contents(0, d.halted ? capacity : d.produced);
        d.following = area.output()[d.produced];
        d.guards_intact = area.guards_intact();
        return d;
    }
    static decoded decode(const bytes& stream, u32 capacity, error_routine report = record_error) {
        return decode_payload(payload_of(stream), capacity, report);
    }
    static void reset_heap() {
        heap_next = nullptr;
        heap_live_count = 0;
    }
    void expect_heap_empty() const {
        EXPECT_EQ(heap_live_count, 0);
        EXPECT_EQ(heap_next, heap_base);
    }
};

// ------------------------------------------------------- liblzma streams

struct sample {
    const char* name;
    std::function<bytes()> make;
};

class UnpackDecoderRoundTrip : public UnpackDecoder, public ::testing::WithParamInterface<sample> {};

TEST_P(UnpackDecoderRoundTrip, gives_back_the_bytes_liblzma_compressed) {
    bytes data = GetParam().make();
    bytes stream = encode_alone(data);
    decoded d = decode(stream, static_cast<u32>(data.size()));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.produced, data.size());
    EXPECT_TRUE(d.out == data) << "decoded bytes differ";
    EXPECT_TRUE(d.guards_intact);
    EXPECT_TRUE(messages().empty());
    expect_heap_empty();
}

INSTANTIATE_TEST_SUITE_P(
    samples, UnpackDecoderRoundTrip,
    ::testing::Values(sample{"empty", [] { return bytes{}; }},
                      sample{"one_byte", [] { return bytes{0x42}; }},
                      sample{"zeros", [] { return zeros(300000); }},
                      sample{"text", [] { return text_bytes(200000, 1); }},
                      sample{"random", [] { return random_bytes(100000, 2); }},
                      sample{"system_code", [] { return system_code(1 << 20); }},
                      sample{"generated_code", [] { return generated_code(256 << 10, 3); }},
                      sample{"kernel_like_6_mib", [] { return kernel_like(6 << 20, 4); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct property_case {
    u32 lc, lp, pb;
};

class UnpackDecoderProperties : public UnpackDecoder, public ::testing::WithParamInterface<property_case> {};

TEST_P(UnpackDecoderProperties, literal_and_position_contexts_follow_the_properties) {
    auto c = GetParam();
    bytes data = kernel_like(150000, 5);
    decoded d = decode(encode_alone(data, {c.lc, c.lp, c.pb}), static_cast<u32>(data.size()));
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.out == data);
    expect_heap_empty();
}

INSTANTIATE_TEST_SUITE_P(properties, UnpackDecoderProperties,
                         ::testing::Values(property_case{0, 0, 0}, property_case{1, 3, 4}, property_case{4, 0, 0},
                                           property_case{0, 4, 1}, property_case{3, 1, 3}, property_case{2, 2, 2}),
                         [](const auto& info) {
                             auto c = info.param;
                             return "lc" + std::to_string(c.lc) + "_lp" + std::to_string(c.lp) + "_pb" +
                                    std::to_string(c.pb);
                         });

TEST_F(UnpackDecoder, a_given_size_ends_decoding_without_an_end_marker) {
    bytes data = kernel_like(120000, 6);
    bytes stream = encode_sized(data);
    // Bytes after the stream belong to nothing and change nothing.
    bytes garbage = random_bytes(64, 7);
    stream.insert(stream.end(), garbage.begin(), garbage.end());
    decoded d = decode(stream, static_cast<u32>(data.size() + 1000));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.produced, data.size());
    EXPECT_TRUE(d.out == data);
    EXPECT_TRUE(messages().empty());
}

TEST_F(UnpackDecoder, end_marker_or_size_whichever_comes_first) {
    bytes data = text_bytes(5000, 8);
    bytes stream = encode_alone(data);
    for (u64 size : {u64{5000}, u64{5100}, u64{0x100000000}}) {
        SCOPED_TRACE(size);
        bytes sized = header(0x5D, 0x04000000, size);
        sized.insert(sized.end(), stream.begin() + 13, stream.end());
        decoded d = decode(sized, 6000);
        EXPECT_EQ(d.result, 0);
        EXPECT_TRUE(d.out == data);
        EXPECT_TRUE(messages().empty());
    }
}

TEST_F(UnpackDecoder, the_trailer_is_not_input_and_is_ignored) {
    bytes data = generated_code(40000, 15);
    bytes stream = encode_alone(data);
    decoded whole = decode_payload(payload_of(stream, 0xDEADBEEF), 40000);
    ASSERT_EQ(whole.result, 0);
    EXPECT_TRUE(whole.out == data);
    ASSERT_LE(whole.consumed, stream.size());
    // Without the last byte the stream needs, the trailer that follows it is
    // not taken in its place, even when it holds that very byte: the refill
    // fails. (What the end marker then makes of the stand-in byte depends
    // on the data.)
    bytes cut(stream.begin(), stream.begin() + whole.consumed - 1);
    u32 trailer = stream[whole.consumed - 1] * 0x01010101u;
    decode_payload(payload_of(cut, trailer), 40000);
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().front(), eof);
    expect_heap_empty();
}

// ------------------------------------------------- symbol-level streams

struct symbol_case {
    const char* name;
    std::function<void(symbol_writer&)> write;
    u32 dictionary_size;
    bool sound;    // decodes without an error
    u32 written;   // bytes written, or `all`
};

class UnpackDecoderSymbols : public UnpackDecoder, public ::testing::WithParamInterface<symbol_case> {};

TEST_P(UnpackDecoderSymbols, decodes_or_refuses_each_sequence) {
    auto c = GetParam();
    symbol_writer w;
    c.write(w);
    w.end_marker();
    bytes stream = header(0x5D, c.dictionary_size, size_not_given);
    bytes body = w.finish();
    stream.insert(stream.end(), body.begin(), body.end());
    decoded d = decode(stream, 16384);
    EXPECT_EQ(d.result, c.sound ? 0 : -1);
    EXPECT_EQ(messages(), c.sound ? std::vector<std::string>{} : std::vector<std::string>{corrupt});
    u32 written = c.written == all ? static_cast<u32>(w.data().size()) : c.written;
    ASSERT_EQ(d.produced, written);
    EXPECT_TRUE(d.out == bytes(w.data().begin(), w.data().begin() + written));
    EXPECT_EQ(d.following, 0xCC);
    expect_heap_empty();
}

INSTANTIATE_TEST_SUITE_P(
    sequences, UnpackDecoderSymbols,
    ::testing::Values(
        symbol_case{"match_reaching_back_to_the_first_byte", [](auto& w) { w.literals("abcd"); w.match(4, 4); },
                    64, true, all},
        symbol_case{"match_one_before_the_first_byte", [](auto& w) { w.literals("abcd"); w.match(5, 4); }, 64, false,
                    4},
        symbol_case{"first_symbol_a_short_repeat", [](auto& w) { w.short_repeat(); }, 64, false, 0},
        symbol_case{"first_symbol_a_long_repeat", [](auto& w) { w.repeat(0, 5); }, 64, false, 0},
        symbol_case{"dictionary_0_acts_as_1", [](auto& w) { w.literals("ab"); w.match(1, 3); }, 0, true, all},
        symbol_case{"dictionary_0_refuses_distance_2", [](auto& w) { w.literals("ab"); w.match(2, 2); }, 0, false, 2},
        symbol_case{"distance_equal_to_the_dictionary", [](auto& w) { w.literals("abcdef"); w.match(5, 3); }, 5, true,
                    all},
        symbol_case{"distance_beyond_the_dictionary", [](auto& w) { w.literals("abcdef"); w.match(6, 3); }, 5, false,
                    6},
        symbol_case{"longest_match_copies_273_bytes", [](auto& w) { w.literal('x'); w.match(1, 273); }, 64, true,
                    274},
        symbol_case{"distance_1_length_12_repeats_the_byte", [](auto& w) { w.literal('q'); w.match(1, 12); }, 64, true,
                    13},
        symbol_case{"literals_after_a_match_use_the_match_byte",
                    [](auto& w) {
                        w.literals("abcdefgh");
                        w.match(8, 8);
                        w.literal('a');  // agrees with the byte at rep0 all the way
                        w.match(9, 2);
                        w.literal('x');  // differs from 'c' in its fourth bit
                        w.match(3, 5);
                        w.literal(0x80 | 'a');  // differs in the first bit
                    },
                    64, true, all},
        symbol_case{"repeats_of_all_four_distances",
                    [](auto& w) {
                        w.literals("0123456789abcdefghij");
                        w.match(20, 3);
                        w.match(10, 4);
                        w.match(5, 2);
                        w.match(17, 6);
                        w.repeat(0, 3);
                        w.short_repeat();
                        w.repeat(1, 4);
                        w.repeat(2, 5);
                        w.repeat(3, 6);
                        w.literal('!');
                        w.repeat(3, 7);
                        w.short_repeat();
                        w.repeat(2, 2);
                    },
                    64, true, all},
        symbol_case{"distances_in_every_coding_range",
                    [](auto& w) {
                        bytes noise = random_bytes(3000, 9);
                        for (u8 b : noise) w.literal(b);
                        for (u32 distance : {1u, 2u, 3u, 4u, 5u, 7u, 12u, 100u, 127u, 128u, 1000u, 2999u, 3000u})
                            for (u32 length : {2u, 5u, 9u, 17u, 18u, 200u}) w.match(distance, length);
                    },
                    0x04000000, true, all},
        symbol_case{"end_marker_at_once", [](auto&) {}, 64, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnpackDecoder, wide_literal_contexts_that_still_fit_the_heap) {
    // lc + lp = 5 needs 52,844 bytes of probabilities: inside the 64 KiB heap.
    for (property_case c : {property_case{5, 0, 0}, property_case{1, 4, 2}, property_case{4, 1, 4}}) {
        SCOPED_TRACE(c.lc * 10 + c.lp);
        properties props{c.lc, c.lp, c.pb};
        symbol_writer w(props);
        bytes text = text_bytes(3000, 10);
        for (size_t i = 0; i < text.size(); ++i) {
            if (i % 97 == 50) w.match(40, 9); else w.literal(text[i]);
        }
        w.end_marker();
        bytes stream = header(props.byte(), 0x10000, size_not_given);
        bytes body = w.finish();
        stream.insert(stream.end(), body.begin(), body.end());
        decoded d = decode(stream, 8000);
        EXPECT_EQ(d.result, 0);
        EXPECT_TRUE(d.out == w.data());
        expect_heap_empty();
    }
}

TEST_F(UnpackDecoder, a_copy_past_the_given_size_writes_up_to_it_then_fails) {
    symbol_writer w;
    w.literals("abc");
    w.match(3, 20);
    bytes body = w.finish();
    struct row {
        u64 size;
        int result;
        u32 written;
    };
    for (row r : {row{10, -1, 10}, row{4, -1, 4}, row{3, 0, 3}, row{23, 0, 23}}) {
        SCOPED_TRACE(r.size);
        messages().clear();
        bytes stream = header(0x5D, 64, r.size);
        stream.insert(stream.end(), body.begin(), body.end());
        decoded d = decode(stream, 64);
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(messages(), r.result ? std::vector<std::string>{corrupt} : std::vector<std::string>{});
        ASSERT_EQ(d.produced, r.written);
        EXPECT_TRUE(d.out == bytes(w.data().begin(), w.data().begin() + r.written));
        EXPECT_EQ(d.following, 0xCC) << "nothing is written at or after the size";
    }
}

// ------------------------------------------------------ the output bound

struct bound_case {
    const char* name;
    std::function<void(symbol_writer&)> write;
};

class UnpackDecoderBound : public UnpackDecoder, public ::testing::WithParamInterface<bound_case> {};

TEST_P(UnpackDecoderBound, never_writes_at_or_past_the_area_end) {
    symbol_writer w;
    GetParam().write(w);
    w.end_marker();
    bytes stream = header(0x5D, 0x04000000, size_not_given);
    bytes body = w.finish();
    stream.insert(stream.end(), body.begin(), body.end());
    const u32 length = static_cast<u32>(w.data().size());

    decoded fits = decode(stream, length);
    EXPECT_EQ(fits.result, 0);
    EXPECT_TRUE(fits.out == w.data());
    EXPECT_TRUE(fits.guards_intact);
    EXPECT_TRUE(messages().empty());

    for (u32 short_by : {1u, 2u, 300u}) {
        SCOPED_TRACE(short_by);
        messages().clear();
        decoded d = decode(stream, length - short_by, record_error);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(messages(), std::vector<std::string>{corrupt});
        EXPECT_TRUE(d.guards_intact);
        EXPECT_EQ(d.produced, length - short_by);
        EXPECT_TRUE(d.out == bytes(w.data().begin(), w.data().begin() + (length - short_by)));
        expect_heap_empty();
    }
}

INSTANTIATE_TEST_SUITE_P(
    endings, UnpackDecoderBound,
    ::testing::Values(bound_case{"literals", [](auto& w) { for (u8 b : text_bytes(1000, 11)) w.literal(b); }},
                      bound_case{"long_match",
                                 [](auto& w) {
                                     w.literals("xyz");
                                     for (int i = 0; i < 8; ++i) w.match(3, 273);
                                 }},
                      bound_case{"short_repeats",
                                 [](auto& w) {
                                     w.literals("0123456789");
                                     w.match(10, 200);
                                     for (int i = 0; i < 400; ++i) w.short_repeat();
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnpackDecoder, a_liblzma_stream_larger_than_the_area_stops_at_its_end) {
    bytes data = kernel_like(200000, 12);
    bytes stream = encode_alone(data);
    for (u32 capacity : {100000u, 199999u}) {
        messages().clear();
        decoded d = decode(stream, capacity);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(messages(), std::vector<std::string>{corrupt});
        EXPECT_EQ(d.produced, capacity);
        EXPECT_TRUE(d.out == bytes(data.begin(), data.begin() + capacity));
        EXPECT_TRUE(d.guards_intact);
    }
    // A size in the header beyond the area is bounded the same way.
    messages().clear();
    decoded sized = decode(encode_sized(data), 150000);
    EXPECT_EQ(sized.result, -1);
    EXPECT_EQ(messages(), std::vector<std::string>{corrupt});
    EXPECT_TRUE(sized.guards_intact);
}

// ----------------------------------------------------- input and header

TEST_F(UnpackDecoder, an_empty_payload_reports_each_header_byte_then_the_header) {
    // Every byte wanted past the end repeats the failed refill and is taken
    // from the first byte of the buffer: here the trailer's first byte.
    decoded d = decode_payload({0xE1, 0, 0, 0}, 64);
    EXPECT_EQ(d.result, -1);
    std::vector<std::string> expected(13, eof);
    expected.push_back("bad header");
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(heap_next, nullptr) << "nothing is allocated before the header is read";
}

TEST_F(UnpackDecoder, a_truncated_stream_ends_after_the_current_symbol) {
    bytes stream = encode_alone(text_bytes(3000, 13));
    for (size_t keep : {size_t{0}, size_t{5}, size_t{15}, size_t{40}, stream.size() / 2}) {
        SCOPED_TRACE(keep);
        bytes cut(stream.begin(), stream.begin() + static_cast<long>(keep));
        messages().clear();
        // A trailer whose bytes stand for an unknown size (a trailer byte
        // is taken as header byte when nothing of the stream is left).
        decoded returned = decode_payload(payload_of(cut, 0x5D5D5D5D), 4096, record_error);
        EXPECT_EQ(returned.result, -1);
        ASSERT_FALSE(messages().empty());
        for (const auto& m : messages()) EXPECT_EQ(m, eof);
        if (keep < 18) {
            EXPECT_GE(messages().size(), 18 - keep) << "each missing start byte is reported";
        }
        expect_heap_empty();

        messages().clear();
        decoded halted = decode_payload(payload_of(cut, 0x5D5D5D5D), 4096, record_and_halt);
        EXPECT_TRUE(halted.halted);
        EXPECT_EQ(messages(), std::vector<std::string>{eof});
        reset_heap();
    }
}

TEST_F(UnpackDecoder, properties_byte_limits_and_table_size) {
    bytes sound = encode_alone(text_bytes(2000, 14));
    struct row {
        u8 properties;
        int result;
        std::vector<std::string> messages;
    };
    for (const row& r : {row{224, -1, {}}, row{225, -1, {"bad header"}}, row{255, -1, {"bad header"}},
                         row{3 + 9 * 3, -1, {}} /* lc + lp = 6 */}) {
        SCOPED_TRACE(r.properties);
        messages().clear();
        bytes stream = sound;
        stream[0] = r.properties;
        decoded d = decode(stream, 4096);
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(messages(), r.messages);
        EXPECT_EQ(heap_live_count, 0);
    }
    // 0x5D: lc 3, lp 0, pb 2 and a 15,980-byte table, which must end below
    // the heap limit.
    for (u32 room : {15981u, 15980u}) {
        SCOPED_TRACE(room);
        heap_next = nullptr;
        heap_limit = heap_base + room;
        decoded d = decode(sound, 4096);
        EXPECT_EQ(d.result, room == 15981 ? 0 : -1);
    }
    EXPECT_EQ(messages(), std::vector<std::string>{});
}

TEST_F(UnpackDecoder, bit_routines_update_the_record) {
    const bytes input{0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
    range_decoder d = decoder_over(payload_of(input), record_error);
    d.code = 0;
    d.range = 0xFFFFFFFF;
    u16 probability = 0x400;
    u32 symbol = 1;
    EXPECT_EQ(decode_bit(&d, &probability, &symbol), 0u);
    EXPECT_EQ(d.bound, 0x7FFFFC00u);
    EXPECT_EQ(d.range, 0x7FFFFC00u);
    EXPECT_EQ(probability, 0x420);
    EXPECT_EQ(symbol, 2u);
    const u32 bound = (0x7FFFFC00u >> 11) * 0x420;
    d.code = bound;
    EXPECT_EQ(decode_bit(&d, &probability, &symbol), 1u);
    EXPECT_EQ(d.bound, bound);
    EXPECT_EQ(d.code, 0u);
    EXPECT_EQ(d.range, 0x7FFFFC00u - bound);
    EXPECT_EQ(probability, 0x420 - (0x420 >> 5));
    EXPECT_EQ(symbol, 5u);
    // A range below 2^24 takes one byte first.
    d.range = 0x00FFFFFF;
    d.code = 0x00000001;
    const u8* before = d.next;
    decode_bit(&d, &probability, &symbol);
    EXPECT_EQ(d.next, before + 1);
    EXPECT_TRUE(messages().empty());

    // Refill with nothing more: the message, -1, and a buffer end one byte
    // before the buffer, so the next byte wanted refills again.
    EXPECT_EQ(no_more_input(nullptr, 0x10000), -1);
    refill_input(&d);
    EXPECT_EQ(d.buffer_size, -1);
    EXPECT_EQ(d.next, d.buffer);
    EXPECT_EQ(d.buffer_end, d.buffer - 1);
    EXPECT_EQ(messages(), std::vector<std::string>{eof});
}

}  // namespace
