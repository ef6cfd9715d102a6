// Putting the image file together: the real-mode part (DOS and PE headers,
// boot_header, the setup program) and the protected-mode part as linked
// for this kernel's payload, with the header fields and build words filled.
#pragma once
#include <string>
#include <vector>

#include "image/elf32.h"
#include "image/kernel.h"
#include "image/payload.h"
#include "unpack/image_constants.h"

inline constexpr u32 real_mode_size = 0x4000;    // 32 sectors
inline constexpr u32 setup_code_start = 0x26c;   // first byte after boot_header

// The linked protected-mode part. Addresses are link addresses, which equal
// file offsets (the part starts at 0x4000).
struct protected_part {
    std::vector<u8> bytes;      // file bytes [0x4000, file_end)
    u32 payload = 0;            // the payload's first byte
    u32 code_start = 0;         // moved_tail_entry, right after the payload
    u32 data_start = 0;         // the loader's initialised data (PE section alignment)
    u32 file_end = 0;           // end of the part in the file
    u32 memory_end = 0;         // end of its zero-initialised area
    u32 heap = 0;               // loader_heap
    u32 pe_entry = 0;           // pe_image_entry
    u32 build_words = 0;
    u32 image_info = 0;
    u32 memory_size() const { return memory_end - real_mode_size; }
};

// Reads pm.elf and checks that it is laid out as the image needs.
protected_part read_protected_part(const elf::file& pm, const std::vector<u8>& payload);

// init_memory_size for this kernel, payload and loader (rule at the
// definition); build_error when the kernel does not fit below the loader's
// address limit.
u32 choose_init_memory_size(const kernel_image& kernel, const packed_payload& payload, const protected_part& part);

// The whole image file. `setup` may be null: the real-mode part is then zero
// bytes and the version text is placed among them.
std::vector<u8> assemble_image(const kernel_image& kernel, const packed_payload& payload, protected_part part,
                               const elf::file* setup, const std::string& version);
