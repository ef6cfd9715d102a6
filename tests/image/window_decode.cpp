// Decodes an image's payload the way the boot-protocol path does, with the
// loader's own decoder: in one window of init_memory_size bytes, the
// protected-mode part's memory image moved to the window's top, the decoder
// writing from the window's start upward over the payload it is reading.
//
//   window_decode IMAGE UNPACKED
//
// Exit status 0 when the output equals UNPACKED (the unpacked payload, as
// another decoder read it) and the loader's bytes above the payload are
// untouched; 1 with a line on stderr otherwise.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "boot_header.h"
#include "runtime/services.h"
#include "unpack/lzma_decoder.h"

namespace {

std::vector<u8> read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void report(const char* message) { std::fprintf(stderr, "decoder: %s\n", message); }

int fail(const char* message) {
    std::fprintf(stderr, "window_decode: %s\n", message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: window_decode IMAGE UNPACKED");
    const std::vector<u8> image = read(argv[1]);
    const std::vector<u8> expected = read(argv[2]);
    if (image.size() < 0x4000) return fail("not an image");
    boot_header header;
    std::memcpy(&header, image.data() + boot_header_offset, sizeof header);
    u32 size_of_image;
    std::memcpy(&size_of_image, image.data() + 0x58 + 56, 4);  // PE SizeOfImage

    const u32 window_size = header.init_memory_size;
    const u32 memory_size = size_of_image - 0x4000;  // the part's memory image
    const u32 file_size = u32(image.size()) - 0x4000;
    if (memory_size > window_size || file_size > memory_size) return fail("the window does not hold the part");
    std::vector<u8> window(window_size, 0xcc);
    const u32 moved = window_size - memory_size;
    std::memcpy(window.data() + moved, image.data() + 0x4000, file_size);

    heap_base = loader_heap;
    heap_limit = heap_base + loader_heap_size;
    heap_next = heap_base;
    range_decoder decoder{};
    decoder.fill = no_more_input;
    decoder.buffer = decoder.next = window.data() + moved + header.payload_start;
    decoder.buffer_size = i32(header.payload_size - 4);
    decoder.buffer_end = decoder.buffer + decoder.buffer_size;
    decoder.report_error = report;
    // Writing at or past the loader code counts as corrupt.
    const u32 code = moved + header.payload_start + header.payload_size;
    u32 produced = 0;
    if (lzma_decode(&decoder, window.data(), code, &produced) != 0) return fail("decoding in the window failed");
    if (produced != expected.size() || std::memcmp(window.data(), expected.data(), produced) != 0)
        return fail("decoding in the window overtook its input");
    if (std::memcmp(window.data() + code, image.data() + 0x4000 + (code - moved), file_size - (code - moved)) != 0)
        return fail("decoding in the window wrote over the loader");
    return 0;
}
