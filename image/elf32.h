// ELF32 little-endian records and a bounds-checked reader over a file held
// in memory. The builder reads three kinds of ELF file with it: the kernel
// image, the linked protected-mode part and the linked setup program.
#pragma once
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image/build_error.h"
#include "types.h"
#include "unpack/elf32.h"

namespace elf {

// The file header and program headers are the unpacker's records.
using file_header = elf32_header;
using program_header = elf32_program_header;

struct [[gnu::packed]] section_header {
    u32 name;
    u32 type;
    u32 flags;
    u32 addr;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 addralign;
    u32 entsize;
};
static_assert(sizeof(section_header) == 40);

struct [[gnu::packed]] symbol {
    u32 name;
    u32 value;
    u32 size;
    u8 info;
    u8 other;
    u16 shndx;
};
static_assert(sizeof(symbol) == 16);

struct [[gnu::packed]] rel {
    u32 offset;
    u32 info;
};
static_assert(sizeof(rel) == 8);

inline constexpr u8 magic[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr u8 class_32 = 1;
inline constexpr u8 data_little_endian = 1;
inline constexpr u16 type_exec = 2;
inline constexpr u16 machine_i386 = 3;

inline constexpr u32 pt_load = elf_pt_load;
inline constexpr u32 pf_x = 1;

inline constexpr u32 sht_symtab = 2;
inline constexpr u32 sht_rela = 4;
inline constexpr u32 sht_nobits = 8;
inline constexpr u32 sht_rel = 9;
inline constexpr u32 shf_alloc = 2;
inline constexpr u32 shf_execinstr = 4;

inline constexpr u16 shn_undef = 0;
inline constexpr u16 shn_loreserve = 0xff00;
inline constexpr u16 shn_abs = 0xfff1;
inline constexpr u8 stb_weak = 2;

inline u32 rel_type(u32 info) { return info & 0xff; }
inline u32 rel_symbol(u32 info) { return info >> 8; }
inline u8 symbol_binding(u8 info) { return info >> 4; }

// An ELF32 file in memory. Every record handed out has been checked to lie
// inside the file; a damaged file raises build_error naming `what`.
class file {
public:
    file(std::vector<u8> bytes, std::string what);

    const std::vector<u8>& bytes() const { return bytes_; }
    const std::string& what() const { return what_; }
    const file_header& header() const { return header_; }

    std::vector<program_header> program_headers() const;
    // Empty when the file has no section headers.
    const std::vector<section_header>& sections() const { return sections_; }
    std::string section_name(const section_header& section) const;
    // The bytes of a section that has file contents.
    const u8* section_bytes(const section_header& section) const;

    // Records of an array section (symbols, relocations).
    template <typename Record>
    std::vector<Record> records(const section_header& section) const {
        std::vector<Record> out(section.size / sizeof(Record));
        if (!out.empty()) std::memcpy(out.data(), section_bytes(section), out.size() * sizeof(Record));
        return out;
    }
    std::string symbol_name(const section_header& symtab, const symbol& sym) const;
    // Looks a symbol up by name in the first symbol table.
    std::optional<symbol> find_symbol(const std::string& name) const;
    // The same, failing with a message when the symbol is missing.
    u32 symbol_value(const std::string& name) const;

private:
    std::string string_at(const section_header& strtab, u32 offset) const;
    void check_range(u64 offset, u64 size, const char* record) const;

    std::vector<u8> bytes_;
    std::string what_;
    file_header header_{};
    std::vector<section_header> sections_;
};

// Reads a whole file; build_error when it cannot be read.
std::vector<u8> read_file(const std::string& path);

}  // namespace elf
