#include "image/kernel.h"

#include <algorithm>
#include <cstring>

#include "image/elf32.h"
#include "unpack/image_constants.h"

namespace {

constexpr u32 virtual_offset = kernel_virtual_base - kernel_link_address;  // 0xC0000000
constexpr u32 page = 0x1000;

// i386 relocation types the kernel may carry.
enum : u32 {
    r_386_none = 0,
    r_386_32 = 1,
    r_386_pc32 = 2,
    r_386_plt32 = 4,
    r_386_gotoff = 9,
    r_386_gotpc = 10,
    r_386_16 = 20,
    r_386_pc16 = 21,
    r_386_8 = 22,
    r_386_pc8 = 23,
};

std::string type_name(u32 type) {
    static const char* const names[] = {
        "NONE", "32", "PC32", "GOT32", "PLT32", "COPY", "GLOB_DAT", "JUMP_SLOT", "RELATIVE", "GOTOFF", "GOTPC",
        "32PLT", nullptr, nullptr, "TLS_TPOFF", "TLS_IE", "TLS_GOTIE", "TLS_LE", "TLS_GD", "TLS_LDM", "16", "PC16",
        "8", "PC8"};
    std::string text = std::to_string(type);
    if (type < std::size(names) && names[type]) return text + " (R_386_" + names[type] + ")";
    if (type == 43) return text + " (R_386_GOT32X)";
    return text;
}

bool overlaps(u64 a, u64 a_size, u64 b, u64 b_size) { return a_size && b_size && a < b + b_size && b < a + a_size; }

struct checked_kernel {
    const elf::file& file;
    std::vector<elf::program_header> loads;

    // True when [address, address + size) lies in the file bytes of a segment.
    bool in_loaded_bytes(u32 address, u32 size, bool physical) const {
        for (const elf::program_header& p : loads) {
            u64 start = physical ? p.paddr : p.vaddr;
            if (address >= start && u64(address) + size <= start + p.filesz) return true;
        }
        return false;
    }
};

// Link-time virtual addresses of the 32-bit fields that hold absolute
// addresses of the kernel's own memory; every other relocation the kernel
// carries either needs nothing when the kernel moves, or is refused.
std::vector<u32> derive_relocations(const checked_kernel& kernel) {
    const elf::file& file = kernel.file;
    const auto& sections = file.sections();
    std::vector<u32> fields;
    bool any = false;
    for (const elf::section_header& s : sections) {
        if (s.type != elf::sht_rel && s.type != elf::sht_rela) continue;
        if (s.info >= sections.size() || !(sections[s.info].flags & elf::shf_alloc)) continue;  // debug data
        const elf::section_header& target = sections[s.info];
        const std::string target_name = file.section_name(target);
        if (s.type == elf::sht_rela)
            throw build_error(file.what() + ": " + file.section_name(s) + " holds RELA relocations, which are not supported");
        any = true;
        const elf::section_header& symtab = sections[s.link];
        if (symtab.type != elf::sht_symtab) throw build_error(file.what() + ": " + file.section_name(s) + " has no symbol table");
        const std::vector<elf::symbol> symbols = file.records<elf::symbol>(symtab);
        for (const elf::rel& r : file.records<elf::rel>(s)) {
            const u32 type = elf::rel_type(r.info);
            const u32 index = elf::rel_symbol(r.info);
            if (type == r_386_none) continue;
            if (index >= symbols.size()) throw build_error(file.what() + ": a relocation names a missing symbol");
            const elf::symbol& sym = symbols[index];
            const std::string place = "at " + hex(r.offset) + " in " + target_name +
                                      (sym.name ? " against " + file.symbol_name(symtab, sym) : "");
            // Where the symbol lies: the kernel's own memory, which moves
            // with the kernel, or a fixed value, which does not.
            const bool fixed = index == 0 || sym.shndx == elf::shn_abs ||
                               (sym.shndx == elf::shn_undef && elf::symbol_binding(sym.info) == elf::stb_weak);
            const bool moves = !fixed && sym.shndx != elf::shn_undef && sym.shndx < elf::shn_loreserve &&
                               sym.shndx < sections.size() && (sections[sym.shndx].flags & elf::shf_alloc);
            if (!fixed && !moves)
                throw build_error(file.what() + ": relocation " + type_name(type) + " " + place +
                                  " refers to a symbol outside the kernel's memory");
            switch (type) {
            case r_386_32:
                if (fixed) break;  // an absolute value stays what it is
                if (!kernel.in_loaded_bytes(r.offset, 4, false))
                    throw build_error(file.what() + ": relocation " + type_name(type) + " " + place +
                                      " lies outside the kernel's loaded bytes");
                fields.push_back(r.offset);
                break;
            case r_386_pc32:
            case r_386_plt32:
            case r_386_gotoff:
            case r_386_gotpc:
            case r_386_pc16:
            case r_386_pc8:
                // The distance between two places of the kernel does not
                // change when it moves; one to a fixed address would.
                if (fixed)
                    throw build_error(file.what() + ": relocation " + type_name(type) + " " + place +
                                      " is relative to a fixed address and cannot be honoured");
                break;
            case r_386_16:
            case r_386_8:
                if (fixed) break;
                [[fallthrough]];
            default:
                throw build_error(file.what() + ": relocation " + type_name(type) + " " + place +
                                  " cannot be honoured");
            }
        }
    }
    if (!any) throw build_error(file.what() + " carries no relocations (link it with --emit-relocs)");
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    fields.insert(fields.begin(), 0);
    return fields;
}

}  // namespace

kernel_image read_kernel(std::vector<u8> bytes, const std::string& name) {
    const elf::file file(std::move(bytes), name);
    const elf::file_header& h = file.header();
    if (h.machine != elf::machine_i386)
        throw build_error(name + ": machine " + std::to_string(h.machine) + " is not i386");
    if (h.type != elf::type_exec)
        throw build_error(name + ": ELF type " + std::to_string(h.type) + " is not an executable");

    checked_kernel kernel{file, {}};
    u64 file_end = u64(h.phoff) + u64(h.phnum) * sizeof(elf::program_header);
    file_end = std::max<u64>(file_end, sizeof(elf::file_header));
    const auto headers = file.program_headers();
    for (const elf::program_header& p : headers) {
        if (p.offset > file.bytes().size() || p.filesz > file.bytes().size() - p.offset)
            throw build_error(name + ": a segment runs past the end of the file");
        if (p.filesz) file_end = std::max<u64>(file_end, u64(p.offset) + p.filesz);
        if (p.type != elf::pt_load) continue;
        if (p.paddr < kernel_link_address)
            throw build_error(name + ": segment at physical " + hex(p.paddr) + " lies below 16 MiB");
        if (p.vaddr != p.paddr + virtual_offset)
            throw build_error(name + ": segment at physical " + hex(p.paddr) + " has virtual address " +
                              hex(p.vaddr) + ", not physical + 0xc0000000");
        if (p.filesz > p.memsz || u64(p.paddr) + p.memsz > 0x100000000ull - virtual_offset)
            throw build_error(name + ": segment at physical " + hex(p.paddr) + " has a bad size");
        kernel.loads.push_back(p);
    }
    if (kernel.loads.empty()) throw build_error(name + " has no loadable segment");
    if (!kernel.in_loaded_bytes(h.entry, 1, true))
        throw build_error(name + ": entry point " + hex(h.entry) + " lies outside the kernel's loaded segments");

    kernel_image out;
    out.entry_offset = h.entry - kernel_link_address;
    u64 memory_end = 0, placed_end = 0;
    for (size_t i = 0; i < kernel.loads.size(); ++i) {
        const elf::program_header& p = kernel.loads[i];
        const u32 destination = p.paddr - kernel_link_address;
        memory_end = std::max<u64>(memory_end, u64(destination) + p.memsz);
        placed_end = std::max<u64>(placed_end, u64(destination) + p.filesz);
        // The unpacker places the segments in this order, each over the
        // file bytes: a placement must not overwrite a later one's source.
        for (size_t j = i + 1; j < kernel.loads.size(); ++j)
            if (overlaps(destination, p.filesz, kernel.loads[j].offset, kernel.loads[j].filesz))
                throw build_error(name + ": placing the segment at physical " + hex(p.paddr) +
                                  " overwrites the one at " + hex(kernel.loads[j].paddr) + " before it is placed");
    }
    out.memory_end = round_up_32(memory_end, page, "kernel");
    out.placed_end = u32(placed_end);

    if (file.sections().empty()) throw build_error(name + " has no section headers, so no relocations");
    u64 text_end = 0;
    for (const elf::section_header& s : file.sections())
        if ((s.flags & (elf::shf_alloc | elf::shf_execinstr)) == (elf::shf_alloc | elf::shf_execinstr) && s.size)
            text_end = std::max<u64>(text_end, u64(s.addr) + s.size);
    if (text_end <= kernel_virtual_base) throw build_error(name + " has no executable section in its memory");
    out.text_bytes = round_up_32(text_end - kernel_virtual_base, page, "kernel");
    out.relocations = derive_relocations(kernel);

    // The unpacked payload: the file up to the end of its segments, without
    // the section headers and the bytes of sections outside the segments
    // (symbols, strings, relocations), then the table. The table starts no
    // lower than the end of the placed image, so placement never overwrites it.
    out.table_offset = u32(std::max<u64>(file_end, placed_end));
    const u64 unpacked_size = u64(out.table_offset) + 4 * u64(out.relocations.size());
    if (unpacked_size > 0xffffffffu) throw build_error(name + " is too large");
    out.unpacked.assign(unpacked_size, 0);
    std::memcpy(out.unpacked.data(), file.bytes().data(), file_end);
    for (const elf::section_header& s : file.sections()) {
        if ((s.flags & elf::shf_alloc) || s.type == elf::sht_nobits || s.offset >= file_end) continue;
        bool in_segment = false;
        for (const elf::program_header& p : headers) in_segment |= overlaps(s.offset, s.size, p.offset, p.filesz);
        if (!in_segment) std::memset(out.unpacked.data() + s.offset, 0, std::min<u64>(s.size, file_end - s.offset));
    }
    elf::file_header stripped = h;
    stripped.shoff = 0;
    stripped.shnum = 0;
    stripped.shstrndx = 0;
    std::memcpy(out.unpacked.data(), &stripped, sizeof stripped);
    u8* table = out.unpacked.data() + out.table_offset;
    for (u32 word : out.relocations) {
        std::memcpy(table, &word, 4);  // the host is little-endian like the image
        table += 4;
    }
    return out;
}
