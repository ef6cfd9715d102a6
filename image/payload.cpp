/*
 * Compresses the unpacked kernel with liblzma and proves the result by decoding it again.
 * pack_payload encodes the bytes, checks the 13-byte header, has measure_decode_lead decode and
 * compare the stream, and only then appends the length trailer, because that check rejects any
 * byte after the end marker. Failures throw build_error, and lzma_stream_owner frees the coder
 * state on that path too.
 */
#include "image/payload.h"

#include <lzma.h>

#include <cstring>

#include "image/build_error.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the image's words are written in host order");

namespace {

constexpr u32 dictionary_size = 0x04000000;
// With the options set in compress this is (2 * 5 + 0) * 9 + 3 = 93 = 0x5d. Changing lc, lp or pb
// there without this byte makes pack_payload reject the stream.
constexpr u8 properties_byte = 0x5d;  // lc 3, lp 0, pb 2: (pb * 5 + lp) * 9 + lc

struct lzma_stream_owner {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~lzma_stream_owner() { lzma_end(&stream); }
};

std::vector<u8> compress(const std::vector<u8>& input) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 9)) throw build_error("LZMA preset not available");
    options.dict_size = dictionary_size;
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_stream_owner owner;
    lzma_stream& s = owner.stream;
    if (lzma_alone_encoder(&s, &options) != LZMA_OK) throw build_error("cannot start the LZMA encoder");
    std::vector<u8> out(input.size() + input.size() / 8 + 4096);
    s.next_in = input.data();
    s.avail_in = input.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    for (;;) {
        lzma_ret ret = lzma_code(&s, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) throw build_error("LZMA compression failed (" + std::to_string(ret) + ")");
        // A full buffer is doubled. The resize may move the storage, so next_out is worked out
        // again from data().
        if (s.avail_out == 0) {
            size_t used = out.size();
            out.resize(used * 2);
            s.next_out = out.data() + used;
            s.avail_out = out.size() - used;
        }
    }
    out.resize(s.total_out);
    return out;
}

// Decodes the stream with its input given one byte at a time, checks that
// it yields `expected`, and returns the largest lead of output over input.
u32 measure_decode_lead(const std::vector<u8>& stream, const std::vector<u8>& expected) {
    lzma_stream_owner owner;
    lzma_stream& s = owner.stream;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) throw build_error("cannot start the LZMA decoder");
    // The spare byte leaves output room while the end marker is read, and lets a stream that
    // decodes too long show up in total_out.
    std::vector<u8> out(expected.size() + 1);
    s.next_out = out.data();
    s.avail_out = out.size();
    u64 lead = 0;
    lzma_ret ret = LZMA_OK;
    for (size_t read = 0; ret == LZMA_OK && read < stream.size(); ++read) {
        s.next_in = stream.data() + read;
        s.avail_in = 1;
        ret = lzma_code(&s, LZMA_RUN);
        // The counts are unsigned, so the test prevents a wrap: after the 13 header bytes
        // total_out is still 0.
        if (s.total_out > s.total_in) lead = std::max<u64>(lead, s.total_out - s.total_in);
    }
    if (ret != LZMA_STREAM_END || s.total_in != stream.size() || s.total_out != expected.size() ||
        std::memcmp(out.data(), expected.data(), expected.size()) != 0)
        throw build_error("the compressed payload does not decode to the kernel image");
    return u32(lead);
}

}  // namespace

packed_payload pack_payload(const std::vector<u8>& unpacked) {
    packed_payload out;
    out.output_length = u32(unpacked.size());
    out.bytes = compress(unpacked);
    if (out.bytes.size() < 13) throw build_error("the LZMA encoder wrote no stream header");
    const u8* header = out.bytes.data();
    u32 dictionary;
    u64 size;
    std::memcpy(&dictionary, header + 1, 4);
    std::memcpy(&size, header + 5, 8);
    // All ones in the size field mean an unknown length, so decoding ends at the end marker.
    if (header[0] != properties_byte || dictionary != dictionary_size || size != ~u64(0))
        throw build_error("the LZMA encoder wrote an unexpected stream header");
    out.decode_lead = measure_decode_lead(out.bytes, unpacked);
    const u32 trailer = out.output_length;
    const u8* t = reinterpret_cast<const u8*>(&trailer);
    out.bytes.insert(out.bytes.end(), t, t + 4);
    return out;
}
