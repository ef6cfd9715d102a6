// unpack_kernel_image: decodes the payload into the output area, places the
// kernel's PT_LOAD segments by their physical addresses and applies the
// relocation table when the kernel does not run at its link address.
#include "unpack.h"

#include "elf32.h"
#include "image_constants.h"
#include "lzma_decoder.h"
#include "runtime/services.h"

namespace {

const char message_not_elf[] = "Kernel is not a valid ELF file";
const char message_relocation[] = "32-bit relocation outside of kernel!\n";

// True when [start, start + length) lies inside [0, size).
bool range_inside(u32 start, u32 length, u32 size) { return start <= size && length <= size - start; }

u32 load32(const u8* at) {
    u32 value;
    __builtin_memcpy(&value, at, 4);
    return value;
}
void store32(u8* at, u32 value) { __builtin_memcpy(at, &value, 4); }

// Every PT_LOAD must take its bytes from the unpacked file and land inside
// the output area; nothing is moved unless all of them do.
bool segments_fit(const elf32_program_header* headers, u32 count, u32 unpacked, u32 area) {
    for (u32 i = 0; i < count; ++i) {
        const elf32_program_header& ph = headers[i];
        if (ph.type != elf_pt_load) continue;
        if (!range_inside(ph.offset, ph.filesz, unpacked)) return false;
        if (ph.paddr < kernel_link_address) return false;
        if (!range_inside(ph.paddr - kernel_link_address, ph.filesz, area)) return false;
    }
    return true;
}

void relocate(u8* output, u32 delta, const image_build_words& words, u32 room) {
    // The highest field start whose four bytes stay inside the room.
    u32 limit = words.relocation_limit;
    if (room < 4) fatal_error(message_relocation);
    if (limit > room - 4) limit = room - 4;
    // The table ends at the end of the unpacked payload and is walked from
    // its last word down to its terminating 0; it must not run below output.
    for (u32 at = words.payload_output_length; at >= 4; at -= 4) {
        u32 word = load32(output + at - 4);
        if (word == 0) return;
        u32 offset = word - kernel_virtual_base;
        if (offset > limit) fatal_error(message_relocation);
        store32(output + offset, load32(output + offset) + delta);
    }
    fatal_error(message_relocation);
}

}  // namespace

u32 unpack_kernel_image(u8* output, u32, error_routine report_error, boot_params*, u32 write_room) {
    if (heap_base == nullptr) {
        heap_base = loader_heap;
        heap_limit = heap_base + loader_heap_size;
    }
    const image_build_words& words = image_words();
    // No write reaches output + room. The decoder stops sooner when the
    // caller gave a room: nothing past the unpacked payload is of use, and
    // above it the caller's window holds its own bytes.
    u32 room = write_room < words.unpack_memory_size ? write_room : words.unpack_memory_size;
    u32 decode_room = room;
    if (write_room != unpack_whole_area && decode_room > words.payload_output_length)
        decode_room = words.payload_output_length;

    range_decoder decoder{};
    decoder.fill = no_more_input;
    decoder.buffer = decoder.next = payload_bytes();
    decoder.buffer_size = static_cast<i32>(words.payload_input_length - 4);
    decoder.buffer_end = decoder.buffer + decoder.buffer_size;
    decoder.report_error = report_error;
    u32 produced;
    if (lzma_decode(&decoder, output, decode_room, &produced) != 0) return unpack_failed;

    // A stream that ended before the whole unpacked payload left the rest
    // of it, the relocation table included, unwritten: not a kernel. Of a
    // longer one only the unpacked payload's length counts as the ELF file.
    if (produced < words.payload_output_length) fatal_error(message_not_elf);
    u32 unpacked = words.payload_output_length;
    elf32_header header;
    if (unpacked < sizeof header) fatal_error(message_not_elf);
    mem_move(&header, output, sizeof header);
    if (load32(header.ident) != elf_magic) fatal_error(message_not_elf);

    // The block is taken first: a table too large for the heap is reported
    // as such wherever it lies. An empty table is never read, so its offset
    // does not matter.
    u32 table_bytes = u32{header.phnum} * sizeof(elf32_program_header);
    auto* headers = static_cast<elf32_program_header*>(heap_alloc(static_cast<i32>(table_bytes)));
    if (headers == nullptr) fatal_error("Failed to allocate space for phdrs");
    if (table_bytes != 0) {
        if (!range_inside(header.phoff, table_bytes, unpacked)) fatal_error(message_not_elf);
        mem_move(headers, output + header.phoff, table_bytes);
    }
    if (!segments_fit(headers, header.phnum, unpacked, room)) fatal_error(message_not_elf);

    for (u32 i = 0; i < header.phnum; ++i) {
        const elf32_program_header& ph = headers[i];
        if (ph.type == elf_pt_load) mem_move(output + (ph.paddr - kernel_link_address), output + ph.offset, ph.filesz);
    }
    heap_release(headers);

    u32 entry_offset = header.entry - kernel_link_address;
    u32 delta = static_cast<u32>(reinterpret_cast<uptr>(output)) - kernel_link_address;
    if (delta != 0) relocate(output, delta, words, room);
    return entry_offset;
}
