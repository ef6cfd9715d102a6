// LZMA streams for the unpacker's tests, the fuzzer's seeds and the
// benchmark: liblzma's encoder for real streams, a symbol-level encoder for
// streams that must hold an exact sequence of literals, matches and repeats,
// and sample data shaped like a kernel.
#pragma once
#include <string>
#include <vector>

#include "types.h"
#include "unpack/lzma_decoder.h"

namespace lzma_streams {

using bytes = std::vector<u8>;

struct properties {
    u32 lc = 3, lp = 0, pb = 2;
    u32 dictionary_size = 0x04000000;
    u8 byte() const { return static_cast<u8>(lc + 9 * lp + 45 * pb); }
};

// The LZMA-alone layout as liblzma writes it: size not given, end marker.
bytes encode_alone(const bytes& data, const properties& props = {});
// No end marker; the 13-byte header gives `data.size()` as the size.
bytes encode_sized(const bytes& data, const properties& props = {});
// liblzma's own decoder, for comparison; throws on any error.
bytes decode_with_liblzma(const bytes& stream, size_t expected_size);

// The 13-byte header: properties byte, dictionary size, 64-bit size.
bytes header(u8 properties_byte, u32 dictionary_size, u64 size);
constexpr u64 size_not_given = ~u64{0};

// Encodes LZMA symbols one by one with the format's probability model.
// It keeps the bytes it describes, so matches and matched literals follow
// the data; it does not check that a distance is valid, which lets tests
// write corrupt streams.
class symbol_writer {
public:
    explicit symbol_writer(const properties& props = {});
    void literal(u8 byte);
    void literals(const std::string& text);
    void match(u32 distance, u32 length);      // distance 1 = the byte written last; length 2..273
    void short_repeat();                       // one byte from rep0
    void repeat(u32 which, u32 length);        // which 0..3; length 2..273
    void end_marker();
    // The range-coded data (flushed), without a header.
    bytes finish();
    const bytes& data() const { return data_; }

private:
    void bit(u16& probability, u32 value);
    void direct(u32 value, u32 count);
    void tree(u16* probs, u32 bits, u32 value);
    void reverse_tree(u16* probs, u32 bits, u32 value);
    void length(u16* coder, u32 length_code);
    void distance(u32 distance_code, u32 length_code);
    void copy(u32 length);
    void shift_low();
    u32 pos_state() const { return static_cast<u32>(data_.size()) & ((1u << props_.pb) - 1); }

    properties props_;
    std::vector<u16> probs_;
    u64 low_ = 0;
    u32 range_ = 0xFFFFFFFF;
    u8 cache_ = 0;
    u64 cache_size_ = 1;
    bytes out_;
    bytes data_;
    u32 state_ = 0;
    u32 reps_[4] = {1, 1, 1, 1};
};

// A payload: the stream followed by its 4-byte trailer.
bytes payload_of(const bytes& stream, u32 trailer = 0);
// The decoder's input over `payload` (stream and trailer) as the unpacker
// sets it up.
range_decoder decoder_over(const bytes& payload, error_routine report);

// Sample data, deterministic for a given seed.
bytes zeros(size_t n);
bytes random_bytes(size_t n, u32 seed);
bytes text_bytes(size_t n, u32 seed);
// Instruction-like bytes: x86 prologues, calls with relative targets, moves
// with small displacements and absolute addresses.
bytes generated_code(size_t n, u32 seed);
// Machine code from the system's 32-bit libraries and this program itself,
// topped up with generated code when there is not enough.
bytes system_code(size_t n);
// Code, data tables, text and zero runs mixed like a kernel image.
bytes kernel_like(size_t n, u32 seed);

}  // namespace lzma_streams
