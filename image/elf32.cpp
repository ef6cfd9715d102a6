#include "image/elf32.h"

#include <fstream>
#include <iterator>

namespace elf {

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw build_error("cannot read " + path);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

file::file(std::vector<u8> bytes, std::string what) : bytes_(std::move(bytes)), what_(std::move(what)) {
    if (bytes_.size() < sizeof(file_header) || std::memcmp(bytes_.data(), magic, sizeof magic) != 0)
        throw build_error(what_ + " is not an ELF file");
    std::memcpy(&header_, bytes_.data(), sizeof header_);
    if (header_.ident[4] != class_32)
        throw build_error(what_ + " is not a 32-bit ELF file (class " + std::to_string(header_.ident[4]) + ")");
    if (header_.ident[5] != data_little_endian)
        throw build_error(what_ + " is not a little-endian ELF file (data encoding " +
                          std::to_string(header_.ident[5]) + ")");
    if (header_.phnum != 0 && header_.phentsize != sizeof(program_header))
        throw build_error(what_ + ": program headers of " + std::to_string(header_.phentsize) + " bytes");
    check_range(header_.phoff, u64(header_.phnum) * sizeof(program_header), "program headers");
    if (header_.shnum == 0) return;
    if (header_.shentsize != sizeof(section_header))
        throw build_error(what_ + ": section headers of " + std::to_string(header_.shentsize) + " bytes");
    check_range(header_.shoff, u64(header_.shnum) * sizeof(section_header), "section headers");
    sections_.resize(header_.shnum);
    std::memcpy(sections_.data(), bytes_.data() + header_.shoff, sections_.size() * sizeof(section_header));
    for (const section_header& s : sections_) {
        if (s.type != sht_nobits) check_range(s.offset, s.size, "a section");
        if ((s.type == sht_symtab || s.type == sht_rel) && s.link >= sections_.size())
            throw build_error(what_ + ": a section links to a missing section");
    }
    if (header_.shstrndx >= sections_.size()) throw build_error(what_ + ": no section name table");
}

void file::check_range(u64 offset, u64 size, const char* record) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        throw build_error(what_ + ": " + record + " past the end of the file");
}

std::vector<program_header> file::program_headers() const {
    std::vector<program_header> out(header_.phnum);
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + header_.phoff, out.size() * sizeof(program_header));
    return out;
}

const u8* file::section_bytes(const section_header& section) const { return bytes_.data() + section.offset; }

std::string file::string_at(const section_header& strtab, u32 offset) const {
    if (offset >= strtab.size) throw build_error(what_ + ": a name past the end of its string table");
    const char* start = reinterpret_cast<const char*>(section_bytes(strtab)) + offset;
    return std::string(start, strnlen(start, strtab.size - offset));
}

std::string file::section_name(const section_header& section) const {
    return string_at(sections_[header_.shstrndx], section.name);
}

std::string file::symbol_name(const section_header& symtab, const symbol& sym) const {
    return string_at(sections_[symtab.link], sym.name);
}

std::optional<symbol> file::find_symbol(const std::string& name) const {
    for (const section_header& s : sections_) {
        if (s.type != sht_symtab) continue;
        for (const symbol& sym : records<symbol>(s))
            if (sym.name != 0 && symbol_name(s, sym) == name) return sym;
        break;
    }
    return std::nullopt;
}

u32 file::symbol_value(const std::string& name) const {
    std::optional<symbol> sym = find_symbol(name);
    if (!sym) throw build_error(what_ + " has no symbol " + name);
    return sym->value;
}

}  // namespace elf
