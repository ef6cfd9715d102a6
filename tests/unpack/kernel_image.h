// Small kernel images for the unpacker's tests and the fuzzer's seeds: an
// ELF32 file with program headers and segments, followed by a relocation
// table, written byte by byte from the ELF32 layout.
#pragma once
#include <vector>

#include "lzma_streams.h"

namespace kernel_image {

using lzma_streams::bytes;

constexpr u32 link_address = 0x1000000;
constexpr u32 virtual_base = 0xC1000000;
constexpr u32 pt_load = 1, pt_note = 4;

void put16(bytes& b, u32 at, u32 v);
void put32(bytes& b, u32 at, u32 v);
u32 get32(const bytes& b, u32 at);

struct segment {
    u32 type, offset, paddr, filesz;
};

// A small kernel laid out like the real one: the first segment moves down
// over its own source to output + 0, the second moves down by 0x1000 over
// its own source, the third moves up by 0x200 over its own source, and a
// PT_NOTE that would overwrite the start if it were placed. The placed
// image ends at 0x5000, the relocation limit.
struct kernel_spec {
    u32 entry = 0x1000040;
    u32 phoff = 52;
    std::vector<segment> segments{{pt_load, 0x1000, 0x1000000, 0x1A00},
                                  {pt_note, 0x4F00, 0x1000000, 0x100},
                                  {pt_load, 0x3000, 0x1002000, 0x1800},
                                  {pt_load, 0x4800, 0x1004A00, 0x600}};
    u32 phnum = ~0u;  // ~0: the number of segments
    u32 file_size = 0x5800;
    u32 fill_word = 0;  // 0: the file's bytes are generated code
    u8 magic = 0x7F;
    u8 elf_class = 1;
    u16 machine = 3;
    // Offsets (from output) of fields to relocate, in ascending order; the
    // table holds their virtual addresses.
    std::vector<u32> fields{0, 3, 0x101, 0x200, 0x202, 0x1FFE, 0x3801, 0x4FFC, 0x5000};
    std::vector<u32> extra_words;  // raw table words above the fields' ones
    bool terminated = true;

    u32 header_count() const { return phnum == ~0u ? static_cast<u32>(segments.size()) : phnum; }

    // The ELF file image followed by the relocation table.
    bytes unpacked() const;
};

// The placed, relocated kernel as an independent model computes it: moves
// in table order, then the fields from the last table word down.
bytes expected_output(const kernel_spec& k, const bytes& unpacked, u32 area_size, u32 delta);

}  // namespace kernel_image
