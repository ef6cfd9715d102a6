/*
 * Produces LZMA streams and sample inputs for exercising a decoder. Streams come from two sources:
 * liblzma, wrapped to return whole buffers and throw on failure, and symbol_writer, which
 * range-codes whatever symbols the caller picks, so a test can dictate the exact sequence.
 * symbol_writer keeps its own copy of the decoded bytes, the last four distances and the state
 * number, because each symbol's coding depends on those before it. Its symbols must be issued in
 * stream order, with finish() called once at the end. The sample generators repeat their output
 * for a given seed, except where system_code draws on files of the running machine.
 */
#include "lzma_streams.h"

#include <lzma.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lzma_streams {

namespace {

// Positions of the probability groups in the format's model.
constexpr u32 is_match = 0, is_rep = 192, is_rep0 = 204, is_rep1 = 216, is_rep2 = 228, is_rep0_long = 240;
// The groups are packed end to end, so an offset cannot change alone. Twelve states times 16
// position states fill is_match up to 192 and is_rep0_long up to 432. A length coder takes 2 + 128
// + 128 + 256 = 514 entries, hence 818, 1332 and 1846. special_base is one below the end of the
// slot trees (432 + 4 * 64 = 688) because entry 0 of a tree is not used.
constexpr u32 slot_trees = 432, special_base = 687, align_tree = 802, match_coder = 818, repeat_coder = 1332;
constexpr u32 literal_base = 1846;

// Encodes everything in one lzma_code call, so the output buffer must hold the whole result; the
// extra half plus 64 KiB leaves room for data that does not compress. Takes over the initialised
// strm and ends it before the throw, so a failure does not leak the encoder.
bytes run_encoder(lzma_stream& strm, const bytes& data) {
    bytes out(data.size() + data.size() / 2 + 0x10000);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    size_t written = out.size() - strm.avail_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("liblzma encoder failed: " + std::to_string(ret));
    out.resize(written);
    return out;
}

lzma_options_lzma options_for(const properties& props) {
    lzma_options_lzma options;
    // lzma_lzma_preset returns true on failure. It fills in the match finder settings, so it must
    // run before the fields below are overridden.
    if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("no LZMA preset");
    options.lc = props.lc;
    options.lp = props.lp;
    options.pb = props.pb;
    options.dict_size = props.dictionary_size;
    return options;
}

// A xorshift generator, used so that a seed gives the same data everywhere. The multiplier is odd,
// so different seeds start from different states.
struct generator {
    u32 state;
    explicit generator(u32 seed) : state(seed * 2654435761u + 0x9E3779B9u) {}
    u32 next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // n must not be zero.
    u32 below(u32 n) { return next() % n; }
};

void put32(bytes& out, u32 value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

// Returns at most limit bytes. A file that cannot be opened gives an empty result, just like an
// empty file, so callers need no error handling.
bytes read_file(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    bytes content;
    if (!in) return content;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (content.size() > limit) content.resize(limit);
    return content;
}

}  // namespace

// The liblzma alone encoder writes the 13-byte header itself, with the size marked unknown, and
// closes the data with an end marker.
bytes encode_alone(const bytes& data, const properties& props) {
    lzma_options_lzma options = options_for(props);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
    return run_encoder(strm, data);
}

bytes encode_sized(const bytes& data, const properties& props) {
    lzma_options_lzma options = options_for(props);
    // Zero flags leave out the end marker, so a decoder has to stop by the size in the header.
    options.ext_flags = 0;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
    // The raw encoder emits no header, so one is put in front with the real size.
    bytes stream = header(props.byte(), props.dictionary_size, data.size());
    bytes body = run_encoder(strm, data);
    stream.insert(stream.end(), body.begin(), body.end());
    return stream;
}

bytes decode_with_liblzma(const bytes& stream, size_t expected_size) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) throw std::runtime_error("lzma_alone_decoder");
    // The spare byte exposes a stream that decodes to more than expected: the result is then too
    // long, or the decoder does not reach its end and the call throws.
    bytes out(expected_size + 1);
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    size_t written = out.size() - strm.avail_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("liblzma decoder failed: " + std::to_string(ret));
    out.resize(written);
    return out;
}

// Gives the 13-byte header: properties, dictionary size, then the 64-bit size with its low half
// first. A size of 0x100000005 is stored as 05 00 00 00 01 00 00 00.
bytes header(u8 properties_byte, u32 dictionary_size, u64 size) {
    bytes out{properties_byte};
    put32(out, dictionary_size);
    put32(out, static_cast<u32>(size));
    put32(out, static_cast<u32>(size >> 32));
    return out;
}

bytes payload_of(const bytes& stream, u32 trailer) {
    bytes payload = stream;
    put32(payload, trailer);
    return payload;
}

// The decoder keeps pointers into payload, so payload must outlive it and stay unmodified. The
// payload must also end in the four trailer bytes added by payload_of, which are left outside the
// buffer's size.
range_decoder decoder_over(const bytes& payload, error_routine report) {
    range_decoder decoder{};
    decoder.fill = no_more_input;
    decoder.buffer = decoder.next = payload.data();
    decoder.buffer_size = static_cast<i32>(payload.size()) - 4;
    decoder.buffer_end = decoder.buffer + decoder.buffer_size;
    decoder.report_error = report;
    return decoder;
}

// ------------------------------------------------------------ symbol writer

symbol_writer::symbol_writer(const properties& props)
    : props_(props), probs_(literal_base + (0x300u << (props.lc + props.lp)), 0x400) {}

// Moves the top byte of low_ towards the output. A top byte of 0xFF without a carry is only
// counted, since a later carry could still ripple through it. Otherwise the cached byte and the
// counted 0xFF bytes go out with the carry added. With cache_ 0x12, cache_size_ 3 and low_
// 0x105000000, this writes 13 00 00 and caches 05.
void symbol_writer::shift_low() {
    if (static_cast<u32>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        u8 carry = static_cast<u8>(low_ >> 32);
        u8 pending = cache_;
        do {
            out_.push_back(static_cast<u8>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<u8>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

// probability is the chance of a zero out of 2048, and adapts by 1/32 of the remaining distance:
// from 0x400 a zero gives 1056 and a one gives 992. Starting there it stays within 31 to 2017, so
// neither part of the range becomes empty.
void symbol_writer::bit(u16& probability, u32 value) {
    u32 bound = (range_ >> 11) * probability;
    if (value == 0) {
        range_ = bound;
        probability = static_cast<u16>(probability + ((2048 - probability) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        probability = static_cast<u16>(probability - (probability >> 5));
    }
    // Keeping range_ at 2^24 or more leaves enough precision for the 11-bit split of the next bit.
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

// Writes the low count bits of value, highest first, at even odds and without touching the model.
void symbol_writer::direct(u32 value, u32 count) {
    while (count-- != 0) {
        range_ >>= 1;
        if ((value >> count) & 1) low_ += range_;
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
}

// Codes from the highest bit down. symbol carries a leading one, so each prefix has its own
// probability: value 5 in 3 bits uses entries 1, 3 and 6.
void symbol_writer::tree(u16* probs, u32 bits, u32 value) {
    u32 symbol = 1;
    while (bits-- != 0) {
        u32 b = (value >> bits) & 1;
        bit(probs[symbol], b);
        symbol = symbol * 2 + b;
    }
}

// Like tree, but from the lowest bit up: value 6 in 3 bits uses entries 1, 2 and 5.
void symbol_writer::reverse_tree(u16* probs, u32 bits, u32 value) {
    u32 symbol = 1;
    for (u32 i = 0; i < bits; ++i) {
        u32 b = (value >> i) & 1;
        bit(probs[symbol], b);
        symbol = symbol * 2 + b;
    }
}

// code is the length minus 2, from 0 to 271. Length 12 gives code 10: choice bits 1 and 0, then 2
// in the middle tree.
void symbol_writer::length(u16* coder, u32 code) {
    u32 ps = pos_state();
    if (code < 8) {
        bit(coder[0], 0);
        tree(coder + 2 + 8 * ps, 3, code);
    } else if (code < 16) {
        bit(coder[0], 1);
        bit(coder[1], 0);
        tree(coder + 130 + 8 * ps, 3, code - 8);
    } else {
        bit(coder[0], 1);
        bit(coder[1], 1);
        tree(coder + 258, 8, code - 16);
    }
}

// code is the distance minus 1. The slot holds the position of the top bit and the bit after it;
// the rest is sent separately. Code 100 has top 6 and slot 13, with base 96 and a rest of 4 in 5
// bits. Code 0xFFFFFFFF has slot 63, with 26 direct bits and 4 aligned ones.
void symbol_writer::distance(u32 code, u32 length_code) {
    u32 slot = code;
    // Codes below 4 are their own slot; this also keeps zero away from __builtin_clz, which is
    // undefined for it.
    if (code >= 4) {
        u32 top = 31 - static_cast<u32>(__builtin_clz(code));
        slot = 2 * top + ((code >> (top - 1)) & 1);
    }
    tree(&probs_[slot_trees + 64 * std::min(length_code, 3u)], 6, slot);
    if (slot < 4) return;
    u32 bits = (slot >> 1) - 1;
    u32 base = (2 | (slot & 1)) << bits;
    u32 rest = code - base;
    if (slot < 14) {
        reverse_tree(&probs_[special_base + base - slot], bits, rest);
    } else {
        direct(rest >> 4, bits - 4);
        reverse_tree(&probs_[align_tree], 4, rest & 15);
    }
}

// Goes byte by byte because the source may overlap the bytes being added: distance 1 repeats the
// last byte count times. Distances reaching before the start yield zeros.
void symbol_writer::copy(u32 count) {
    while (count-- != 0) data_.push_back(reps_[0] <= data_.size() ? data_[data_.size() - reps_[0]] : 0);
}

void symbol_writer::literal(u8 byte) {
    u32 pos = static_cast<u32>(data_.size());
    bit(probs_[is_match + state_ * 16 + pos_state()], 0);
    u32 prev = pos ? data_[pos - 1] : 0;
    // The low lp bits of the position and the high lc bits of the previous byte choose the table.
    // With lc 3, lp 0 and a previous byte of 0x61, the context is 3.
    u32 context = ((pos & ((1u << props_.lp) - 1)) << props_.lc) + (prev >> (8 - props_.lc));
    u16* coder = &probs_[literal_base + 0x300 * context];
    if (state_ < 7) {
        tree(coder, 8, byte);
    } else {
        // From state 7 up, the last symbol was a match or repeat, so the byte at the latest
        // distance guides the coding until a bit differs. For 0x63 against 0x61, the top seven
        // bits use the guided tables and the last uses the plain one.
        u32 match_byte = reps_[0] <= pos ? data_[pos - reps_[0]] : 0;
        bool agreeing = true;
        u32 symbol = 1;
        for (int i = 7; i >= 0; --i) {
            u32 b = (byte >> i) & 1;
            u32 m = (match_byte >> i) & 1;
            bit(coder[agreeing ? 0x100 + 0x100 * m + symbol : symbol], b);
            if (b != m) agreeing = false;
            symbol = symbol * 2 + b;
        }
    }
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    data_.push_back(byte);
}

void symbol_writer::literals(const std::string& text) {
    for (char ch : text) literal(static_cast<u8>(ch));
}

// distance_value counts from 1 and count runs from 2 to 273. The length is written before the
// distance because it selects the slot tree. copy comes last, as it reads the new reps_[0].
void symbol_writer::match(u32 distance_value, u32 count) {
    bit(probs_[is_match + state_ * 16 + pos_state()], 1);
    bit(probs_[is_rep + state_], 0);
    length(&probs_[match_coder], count - 2);
    distance(distance_value - 1, count - 2);
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = distance_value;
    state_ = state_ < 7 ? 7 : 10;
    copy(count);
}

// A match whose distance code is 0xFFFFFFFF tells the decoder to stop. It copies nothing, so the
// history and state stay as they are.
void symbol_writer::end_marker() {
    bit(probs_[is_match + state_ * 16 + pos_state()], 1);
    bit(probs_[is_rep + state_], 0);
    length(&probs_[match_coder], 0);
    distance(0xFFFFFFFF, 0);
}

// Repeats one byte at the latest distance; no length is written.
void symbol_writer::short_repeat() {
    bit(probs_[is_match + state_ * 16 + pos_state()], 1);
    bit(probs_[is_rep + state_], 1);
    bit(probs_[is_rep0 + state_], 0);
    bit(probs_[is_rep0_long + state_ * 16 + pos_state()], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(1);
}

// which is 0 to 3 and picks a recent distance, which then moves to the front: with which 2,
// distances a, b, c, d become c, a, b, d. Lengths use their own coder, apart from that of match.
void symbol_writer::repeat(u32 which, u32 count) {
    bit(probs_[is_match + state_ * 16 + pos_state()], 1);
    bit(probs_[is_rep + state_], 1);
    if (which == 0) {
        bit(probs_[is_rep0 + state_], 0);
        bit(probs_[is_rep0_long + state_ * 16 + pos_state()], 1);
    } else {
        bit(probs_[is_rep0 + state_], 1);
        if (which == 1) {
            bit(probs_[is_rep1 + state_], 0);
        } else {
            bit(probs_[is_rep1 + state_], 1);
            bit(probs_[is_rep2 + state_], which == 3 ? 1 : 0);
        }
        u32 chosen = reps_[which];
        for (u32 i = which; i > 0; --i) reps_[i] = reps_[i - 1];
        reps_[0] = chosen;
    }
    state_ = state_ < 7 ? 8 : 11;
    length(&probs_[repeat_coder], count - 2);
    copy(count);
}

// Five shifts push out the cached byte and the four bytes of low_. After four of them low_ is
// zero, so the last cannot be held back as a pending 0xFF.
bytes symbol_writer::finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return out_;
}

// -------------------------------------------------------------- sample data

bytes zeros(size_t n) { return bytes(n, 0); }

bytes random_bytes(size_t n, u32 seed) {
    generator g(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<u8>(g.next() >> 24);
    return out;
}

bytes text_bytes(size_t n, u32 seed) {
    static const char* const words[] = {
        "the",     "kernel", "memory", "page",   "table", "of",     "and",    "to",     "device",
        "driver",  "read",   "write",  "buffer", "error", "return", "struct", "unsigned", "int",
        "if",      "else",   "for",    "while",  "lock",  "unlock", "queue",  "timer",  "interrupt",
        "handler", "status", "value",  "length", "offset", "count", "flags",  "state",  "init"};
    generator g(seed);
    std::string text;
    while (text.size() < n) {
        text += words[g.below(std::size(words))];
        u32 r = g.below(16);
        text += r == 0 ? ".\n" : r == 1 ? ", " : r == 2 ? "(" : r == 3 ? ");\n\t" : " ";
    }
    return bytes(text.begin(), text.begin() + static_cast<long>(n));
}

bytes generated_code(size_t n, u32 seed) {
    generator g(seed);
    bytes out;
    u32 functions = 0;
    while (out.size() < n) {
        switch (g.below(8)) {
        case 0:  // prologue
            out.insert(out.end(), {0x55, 0x89, 0xE5, 0x57, 0x56, 0x53, 0x83, 0xEC});
            out.push_back(static_cast<u8>(4 * g.below(16)));
            ++functions;
            break;
        case 1:  // call rel32 to an earlier function
            out.push_back(0xE8);
            // The displacement is zero or negative, and out.size() already counts the opcode byte.
            put32(out, static_cast<u32>(-static_cast<i32>(g.below(0x4000) + out.size() % 0x1000)));
            break;
        case 2:  // mov reg, [ebp + disp8]
            out.insert(out.end(), {0x8B, static_cast<u8>(0x45 + 8 * g.below(8)), static_cast<u8>(0xF0 + 4 * g.below(4))});
            break;
        case 3:  // mov reg, imm32 (an absolute kernel address)
            out.push_back(static_cast<u8>(0xB8 + g.below(8)));
            put32(out, 0xC1000000u + 4 * g.below(0x20000));
            break;
        case 4:  // jcc rel8, test, cmp
            out.insert(out.end(), {0x85, 0xC0, static_cast<u8>(0x74 + g.below(4)), static_cast<u8>(g.below(64))});
            break;
        case 5:  // epilogue
            out.insert(out.end(), {0x83, 0xC4, 0x0C, 0x5B, 0x5E, 0x5F, 0x5D, 0xC3});
            break;
        case 6:  // lea and add with small immediates
            out.insert(out.end(), {0x8D, 0x44, 0x24, static_cast<u8>(4 * g.below(32)), 0x83, 0xC0, static_cast<u8>(g.below(128))});
            break;
        default:  // padding between functions
            if (functions % 4 == 0) out.insert(out.end(), g.below(12), 0x90);
            break;
        }
    }
    // The last instruction may overshoot n and is cut here.
    out.resize(n);
    return out;
}

// Returns exactly n bytes: the running program first, then 32-bit libraries if the directory
// exists, then generated code for whatever is still short. The content therefore differs between
// machines.
bytes system_code(size_t n) {
    bytes out = read_file("/proc/self/exe", n);
    const std::string dir = "/usr/lib/i386-linux-gnu";
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name.find(".so") != std::string::npos) names.push_back(name);
        }
        closedir(d);
        // readdir gives no fixed order; sorting keeps the result repeatable on one machine.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (out.size() >= n) break;
            bytes more = read_file(dir + "/" + name, n - out.size());
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    if (out.size() < n) {
        bytes more = generated_code(n - out.size(), 7);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

bytes kernel_like(size_t n, u32 seed) {
    // Roughly: 55% code, 15% tables of addresses and small numbers, 15% text,
    // 10% zero runs, 5% incompressible (compressed firmware and keys).
    bytes code = system_code(n * 55 / 100);
    generator g(seed);
    bytes out;
    size_t code_at = 0;
    while (out.size() < n) {
        u32 pick = g.below(20);
        size_t chunk = 0x800 + g.below(0x8000);
        // Once the code is used up, picks below 11 fall through to the address tables, so their
        // share grows.
        if (pick < 11 && code_at < code.size()) {
            size_t take = std::min(chunk, code.size() - code_at);
            out.insert(out.end(), code.begin() + static_cast<long>(code_at), code.begin() + static_cast<long>(code_at + take));
            code_at += take;
        } else if (pick < 14) {
            for (size_t i = 0; i < chunk / 4; ++i) put32(out, g.below(2) ? 0xC1000000u + 4 * g.below(0x200000) : g.below(256));
        } else if (pick < 17) {
            bytes t = text_bytes(chunk, g.next());
            out.insert(out.end(), t.begin(), t.end());
        } else if (pick < 19) {
            out.insert(out.end(), chunk, 0);
        } else {
            bytes r = random_bytes(chunk / 4, g.next());
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    out.resize(n);
    return out;
}

}  // namespace lzma_streams
