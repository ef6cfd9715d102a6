// libFuzzer target: arbitrary payloads through unpack_kernel_image.
//
// Input: an 8-byte prefix, then the body.
//   bytes 0-1  payload_output_length (u16, at most the area size)
//   bytes 2-3  relocation_limit (u16, at most the area size - 4)
//   bytes 4-5  unpack_memory_size (u16, 64 and up; 0 stands for 0x10000)
//   byte 6     bit 0: the error routine halts (else it records and returns)
//              bit 1: the body is the unpacked payload itself, written into
//                     a stream of literals here, so mutations reach the ELF
//                     and relocation steps directly (else the body is the
//                     stream)
//              bit 2: with bit 1, the stream's header gives its size
//                     instead of ending with an end marker
//   byte 7     unused
// The payload is the stream and a 4-byte trailer in a heap block of exactly
// that size; the output area is exactly unpack_memory_size bytes, poisoned
// for AddressSanitizer below and an inaccessible page above. Any access
// outside either fails the run.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "lzma_streams.h"
#include "runtime/services.h"
#include "support/fake_machine.h"
#include "unpack/image_constants.h"
#include "unpack/unpack.h"

namespace {

constexpr u32 largest_area = 0x10000;
constexpr u32 smallest_area = 64;
constexpr u32 page_size = 0x1000;
constexpr size_t prefix_size = 8;

image_build_words words;
std::vector<u8> payload;

// [page_size, page_size + largest_area) of the mapping is the room for the
// area; the pages on both sides are inaccessible.
u8* area_room() {
    static u8* room = [] {
        void* at = mmap(nullptr, largest_area + 2 * page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
        if (at == MAP_FAILED) __builtin_trap();
        u8* base = static_cast<u8*>(at);
        mprotect(base, page_size, PROT_NONE);
        mprotect(base + page_size + largest_area, page_size, PROT_NONE);
        return base + page_size;
    }();
    return room;
}

// The area ends where the room ends; the room below it is poisoned.
u8* output_area(u32 size) {
    u8* room = area_room();
    u8* output = room + largest_area - size;
    ASAN_UNPOISON_MEMORY_REGION(room, largest_area);
    std::memset(output, 0, size);
    ASAN_POISON_MEMORY_REGION(room, largest_area - size);
    return output;
}

u32 reports;
void record(const char*) { ++reports; }
void record_and_halt(const char*) {
    ++reports;
    machine_halt_forever();
}

u32 u16_at(const u8* at) { return at[0] | at[1] << 8; }

std::vector<u8> literal_stream(const u8* data, size_t size, bool sized) {
    lzma_streams::symbol_writer writer;
    for (size_t i = 0; i < size; ++i) writer.literal(data[i]);
    if (!sized) writer.end_marker();
    std::vector<u8> stream =
        lzma_streams::header(0x5D, 0x10000, sized ? static_cast<u64>(size) : lzma_streams::size_not_given);
    std::vector<u8> body = writer.finish();
    stream.insert(stream.end(), body.begin(), body.end());
    return stream;
}

}  // namespace

const image_build_words& image_words() { return words; }
const u8* payload_bytes() { return payload.data(); }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < prefix_size) return 0;
    u32 area_size = u16_at(data + 4);
    if (area_size == 0) area_size = largest_area;
    if (area_size < smallest_area) area_size = smallest_area;
    u32 flags = data[6];
    const u8* body = data + prefix_size;
    size_t body_size = size - prefix_size;

    std::vector<u8> bytes = (flags & 2) ? literal_stream(body, body_size, (flags & 4) != 0)
                                        : std::vector<u8>(body, body + body_size);
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    bytes.shrink_to_fit();
    payload.swap(bytes);

    words.unpack_memory_size = area_size;
    words.payload_input_length = static_cast<u32>(payload.size());
    words.payload_output_length = std::min(u16_at(data), area_size);
    words.relocation_limit = std::min(u16_at(data + 2), area_size - 4);

    heap_base = heap_limit = heap_next = nullptr;
    heap_live_count = 0;
    u8* output = output_area(area_size);
    reports = 0;
    try {
        unpack_kernel_image(output, 0x1000000, (flags & 1) ? record_and_halt : record, nullptr);
    } catch (const machine_halted&) {
    }
    return 0;
}
