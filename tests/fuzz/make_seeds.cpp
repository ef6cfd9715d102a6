// Writes a small seed corpus for unpack_fuzzer into the directory given:
// sound kernel payloads (as liblzma streams, and unpacked for the fuzzer to
// write as literals) and a few streams that end in each kind of failure,
// each behind the fuzzer's 8-byte prefix.
#include <cstdio>
#include <string>

#include "kernel_image.h"
#include "lzma_streams.h"

namespace {

using namespace lzma_streams;

// These are values for the fuzzer's prefix byte 6: 2 sets bit 1 (the body is the unpacked payload)
// and 6 adds bit 2 (the stream header gives the size). Bit 0 stays clear here because write_seed
// sets it itself.
constexpr u8 as_stream = 0, unpacked_body = 2, unpacked_sized = 6;

// Writes each seed twice, as name and name-halting, so both kinds of error routine start with the
// same input. The three sizes are stored as their low 16 bits, low byte first: 0x5000 becomes 00
// 50. Higher bits are dropped.
void write_seed(const std::string& dir, const std::string& name, const bytes& body, u32 output_length,
                u32 relocation_limit, u32 area_size, u8 flags) {
    bytes seed{static_cast<u8>(output_length), static_cast<u8>(output_length >> 8),
               static_cast<u8>(relocation_limit), static_cast<u8>(relocation_limit >> 8),
               static_cast<u8>(area_size), static_cast<u8>(area_size >> 8), flags, 0};
    seed.insert(seed.end(), body.begin(), body.end());
    for (u8 halting : {0, 1}) {
        // Only the flags byte differs between the two files, so the buffer is built once and
        // patched here.
        seed[6] = flags | halting;
        std::string path = dir + "/" + name + (halting ? "-halting" : "");
        FILE* f = std::fopen(path.c_str(), "wb");
        // The result of fclose counts too, since buffered bytes may reach the disk only then and a
        // full disk would show up no earlier.
        if (!f || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() || std::fclose(f) != 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    kernel_image::kernel_spec kernel;
    bytes unpacked = kernel.unpacked();
    u32 length = static_cast<u32>(unpacked.size());
    write_seed(dir, "kernel", encode_alone(unpacked), length, 0x5000, 0x8000, as_stream);
    write_seed(dir, "kernel-sized", encode_sized(unpacked), length, 0x5000, 0x8000, as_stream);
    write_seed(dir, "kernel-unpacked", unpacked, length, 0x5000, 0x8000, unpacked_body);
    write_seed(dir, "kernel-unpacked-sized", unpacked, length, 0x5000, 0x6000, unpacked_sized);

    kernel_image::kernel_spec bare;
    bare.segments.clear();
    bare.fields.clear();
    bytes bare_unpacked = bare.unpacked();
    write_seed(dir, "kernel-no-headers", bare_unpacked, static_cast<u32>(bare_unpacked.size()), 0x5000, 0x8000,
               unpacked_body);

    bytes truncated = encode_alone(unpacked);
    // Half of the stream is gone, end marker included, so the decoder runs out of input before the
    // payload is complete.
    truncated.resize(truncated.size() / 2);
    write_seed(dir, "kernel-truncated", truncated, length, 0x5000, 0x8000, as_stream);
    // The stream produces more than the area holds.
    write_seed(dir, "kernel-in-a-small-area", encode_alone(unpacked), 0x1000, 0x800, 0x1000, as_stream);

    write_seed(dir, "text", encode_alone(text_bytes(3000, 1)), 3000, 0x800, 0x1000, as_stream);

    symbol_writer w;
    // The literal is split after \x7F because E is a hex digit and would otherwise be taken into
    // the escape. The 20 literals come first, since the matches that follow need earlier output to
    // copy from.
    w.literals("\x7F" "ELF0123456789abcdef");
    w.match(20, 30);
    w.repeat(0, 5);
    w.short_repeat();
    w.match(3, 273);
    w.repeat(1, 4);
    w.end_marker();
    // The header gives no size, so the end marker written above is what ends this stream.
    bytes symbols = header(0x5D, 0x10000, size_not_given);
    bytes body = w.finish();
    symbols.insert(symbols.end(), body.begin(), body.end());
    write_seed(dir, "symbols", symbols, 64, 16, 0x200, as_stream);
    return 0;
}
