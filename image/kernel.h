// The kernel image as the builder takes it in: an ELF32 i386 executable
// linked at physical 16 MiB and virtual 0xC1000000, its relocations kept
// (ld --emit-relocs). From it come the unpacked payload (the ELF file
// without section headers, symbols and relocation sections, followed by the
// relocation table) and the figures the image's build words need.
#pragma once
#include <string>
#include <vector>

#include "types.h"

struct kernel_image {
    std::vector<u8> unpacked;        // ELF bytes, then the relocation table
    u32 table_offset = 0;            // where the table starts in `unpacked`
    std::vector<u32> relocations;    // the table's words: 0, then ascending
    u32 memory_end = 0;              // offset from 16 MiB of the end of the kernel's memory, 4 KiB rounded
    u32 text_bytes = 0;              // offset of the end of its executable sections, 4 KiB rounded
    u32 placed_end = 0;              // end of its placed file bytes: start of its zero-initialised data
    u32 entry_offset = 0;
};

// Reads and checks a kernel image; build_error with a one-line message when
// the file is not such a kernel. `name` names the file in messages.
kernel_image read_kernel(std::vector<u8> bytes, const std::string& name);
