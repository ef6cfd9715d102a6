#include "kernel_image.h"

#include <algorithm>
#include <cstring>

namespace kernel_image {

using lzma_streams::generated_code;

void put16(bytes& b, u32 at, u32 v) {
    for (int i = 0; i < 2; ++i) b.at(at + i) = static_cast<u8>(v >> (8 * i));
}
void put32(bytes& b, u32 at, u32 v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<u8>(v >> (8 * i));
}
u32 get32(const bytes& b, u32 at) {
    u32 v = 0;
    for (int i = 0; i < 4; ++i) v |= u32{b.at(at + i)} << (8 * i);
    return v;
}

bytes kernel_spec::unpacked() const {
    bytes file = generated_code(file_size, 21);
    if (fill_word != 0) {
        for (u32 at = 0; at + 4 <= file_size; at += 4) put32(file, at, fill_word);
    }
    std::fill(file.begin(), file.begin() + 0x100, 0);
    if (phoff < file_size) {
        u32 end = std::min<u32>(file_size, phoff + 32 * header_count());
        std::fill(file.begin() + phoff, file.begin() + end, 0);
    }
    const u8 ident[] = {magic, 'E', 'L', 'F', elf_class, 1, 1};
    std::copy(std::begin(ident), std::end(ident), file.begin());
    put16(file, 0x10, 2);
    put16(file, 0x12, machine);
    put32(file, 0x14, 1);
    put32(file, 0x18, entry);
    put32(file, 0x1C, phoff);
    put16(file, 0x28, 52);
    put16(file, 0x2A, 32);
    put16(file, 0x2C, header_count());
    for (u32 i = 0; i < header_count() && i < segments.size(); ++i) {
        const segment& s = segments[i];
        u32 at = phoff + 32 * i;
        put32(file, at, s.type);
        put32(file, at + 4, s.offset);
        put32(file, at + 8, s.paddr + 0xC0000000);
        put32(file, at + 12, s.paddr);
        put32(file, at + 16, s.filesz);
        put32(file, at + 20, s.filesz);
        put32(file, at + 24, 7);
        put32(file, at + 28, 0x1000);
    }
    std::vector<u32> table;
    if (terminated) table.push_back(0);
    for (u32 f : fields) table.push_back(virtual_base + f);
    table.insert(table.end(), extra_words.begin(), extra_words.end());
    for (u32 word : table) {
        file.resize(file.size() + 4);
        put32(file, static_cast<u32>(file.size() - 4), word);
    }
    return file;
}

// The placed, relocated kernel as an independent model computes it: moves
// in table order, then the fields from the last table word down.
bytes expected_output(const kernel_spec& k, const bytes& unpacked, u32 area_size, u32 delta) {
    bytes out(area_size, 0xCC);
    std::copy(unpacked.begin(), unpacked.end(), out.begin());
    for (const segment& s : k.segments) {
        if (s.type == pt_load) std::memmove(&out[s.paddr - link_address], &out[s.offset], s.filesz);
    }
    if (delta == 0) return out;
    for (auto f = k.fields.rbegin(); f != k.fields.rend(); ++f) put32(out, *f, get32(out, *f) + delta);
    return out;
}

}  // namespace kernel_image
