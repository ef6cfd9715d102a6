// A volume whose every name is a file made up from the name's hash: its
// size (0 to a few pages, a little over 1 MiB, or 4 GiB and more in FileSize),
// whether it opens, whether it is a directory, and how Read answers (short
// pieces, nothing, more than asked). A name that starts with "HD(" is a
// device path of a second volume: the text after the first '/' becomes a
// file-path node (the text up to three times over, without a NUL), any
// other text file-path nodes that name no volume. Pages are blocks of exactly
// the pages asked for between inaccessible pages, so any access past them
// faults.
#include "fuzz_files.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "uefi/load_files.h"
#include "uefi/options.h"

namespace fuzz_files {
namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "load-options fuzzer (files): %s\n", what);
    __builtin_trap();
}

struct open_file {
    efi_file_protocol protocol;  // first: the handle is the protocol
    bool root;
    u32 hash;
    u64 size;
    u64 position;
};

int open_handles;
efi_simple_file_system_protocol own_volume, other_volume;
efi_device_path_from_text_protocol from_text;
std::vector<std::vector<u8>*> made_paths;
efiapi efi_status (*next_locate_protocol)(const efi_guid*, void*, void**);
u8 files_with_device_paths;  // the second volume's answers to OpenVolume, by name hash

const efi_handle own_device = reinterpret_cast<efi_handle>(0x100);
const efi_handle other_device = reinterpret_cast<efi_handle>(0x200);
constexpr u8 partition_node[] = {efi_device_path_media, 1, 8, 0, 1, 2, 3, 4};

u32 name_hash(const u16* name) {
    u32 h = 2166136261u;
    for (; *name; ++name) h = (h ^ *name) * 16777619u;
    return h;
}

efiapi efi_status file_close(efi_file_protocol* self) {
    if (--open_handles < 0) fault("Close of more handles than opened");
    delete reinterpret_cast<open_file*>(self);
    return efi_success;
}

efiapi efi_status file_read(efi_file_protocol* self, u32* size, void* buffer) {
    open_file& f = *reinterpret_cast<open_file*>(self);
    if (f.root) fault("Read of a volume root");
    const u32 kind = (f.hash >> 4) & 15;
    if (kind == 2) {  // nothing, ever
        *size = 0;
        return efi_success;
    }
    const u64 left = f.size > f.position ? f.size - f.position : 0;
    u32 n = *size < left ? *size : u32(left);
    if (kind == 4 && n > 3000) n = 3000;  // short pieces
    // Byte k of the file is the hash plus k: the first 256 bytes, then the
    // bytes so far over again, doubling.
    u8* out = static_cast<u8*>(buffer);
    for (u32 i = 0; i < n && i < 256; ++i) out[i] = u8(f.hash + f.position + i);
    for (u32 done = 256; done < n;) {
        const u32 more = done < n - done ? done : n - done;
        std::memcpy(out + done, out, more);
        done += more;
    }
    f.position += n;
    *size = kind == 3 ? n + 1 : n;  // claims a byte it did not give
    return kind == 5 ? efi_device_error : efi_success;
}

efiapi efi_status file_get_info(efi_file_protocol* self, const efi_guid*, u32* size, void* buffer) {
    open_file& f = *reinterpret_cast<open_file*>(self);
    if (*size < 82) {
        *size = 82;
        return efi_buffer_too_small;
    }
    efi_file_info* info = static_cast<efi_file_info*>(buffer);
    std::memset(info, 0, 82);
    info->size = 82;
    info->file_size = f.size;
    info->attribute = ((f.hash >> 4) & 15) == 1 ? efi_file_directory : 0;
    *size = 82;
    return ((f.hash >> 8) & 31) == 7 ? efi_device_error : efi_success;
}

open_file* new_handle(bool root, u32 hash);

efiapi efi_status file_open(efi_file_protocol* self, efi_file_protocol** out, const u16* name, u64 mode, u64) {
    if (!reinterpret_cast<open_file*>(self)->root) fault("Open on a file");
    if (mode != efi_file_mode_read) fault("Open not for reading");
    u32 units = 0;
    while (name[units]) {
        if (name[units] == '/') fault("a forward slash left in the name");
        if (++units > 255) fault("a name longer than 255 units");
    }
    const u32 hash = name_hash(name);
    if ((hash & 15) == 0) return efi_not_found;
    *out = &new_handle(false, hash)->protocol;
    return efi_success;
}

open_file* new_handle(bool root, u32 hash) {
    open_file* f = new open_file{};
    f->protocol.open = file_open;
    f->protocol.close = file_close;
    f->protocol.read = file_read;
    f->protocol.get_info = file_get_info;
    f->root = root;
    f->hash = hash;
    const u32 kind = (hash >> 4) & 15;
    f->size = kind == 6 ? 0x100000 + (hash >> 12) % 5000
            : kind == 7 ? (u64(1 + (hash >> 30)) << 32) + ((hash >> 12) & 0xfff)
            : kind == 8 ? 0xfffff000u + ((hash >> 12) & 0xfff)
                        : (hash >> 12) % 9000;
    ++open_handles;
    return f;
}

efiapi efi_status open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
    if (self == &other_volume && (files_with_device_paths & 3) == 1) return efi_unsupported;
    if (self == &other_volume && (files_with_device_paths & 3) == 2) return efi_device_error;
    *root = &new_handle(true, 0)->protocol;
    return efi_success;
}

efiapi efi_device_path* convert_text(const u16* text) {
    std::vector<u8>* path = new std::vector<u8>;
    made_paths.push_back(path);
    const u16* name = text;
    const bool partition = text[0] == 'H' && text[1] == 'D' && text[2] == '(';
    if (partition) {
        path->insert(path->end(), partition_node, partition_node + sizeof partition_node);
        while (*name && *name != '/') ++name;
        if (*name) ++name;
    }
    u32 units = 0;
    while (name[units]) ++units;
    // A name that ends at ')' leaves the path at the partition.
    if (!(partition && units == 0)) {
        // The node holds the name once to three times over, so it may be
        // longer than any name the options can give; no NUL: the node's
        // length alone bounds it.
        const u32 copies = 1 + name_hash(text) % 3;
        const u32 length = 4 + 2 * units * copies;
        if (length > 0xffff) return nullptr;
        const u8 header[] = {efi_device_path_media, efi_media_file_path, u8(length), u8(length >> 8)};
        path->insert(path->end(), header, header + 4);
        const u8* bytes = reinterpret_cast<const u8*>(name);
        for (u32 i = 0; i < copies; ++i) path->insert(path->end(), bytes, bytes + 2 * units);
    }
    const u8 end[] = {efi_device_path_end, efi_device_path_end_entire, 4, 0};
    path->insert(path->end(), end, end + 4);
    files_with_device_paths = u8(name_hash(text) >> 3);
    return reinterpret_cast<efi_device_path*>(path->data());
}

efiapi efi_status locate_device_path(const efi_guid* guid, efi_device_path** path, efi_handle* device) {
    if (!same_guid(*guid, simple_file_system_protocol_guid)) return efi_not_found;
    if (std::memcmp(*path, partition_node, sizeof partition_node)) return efi_not_found;
    *path = reinterpret_cast<efi_device_path*>(reinterpret_cast<u8*>(*path) + sizeof partition_node);
    *device = other_device;
    return efi_success;
}

efiapi efi_status handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
    if (!same_guid(*guid, simple_file_system_protocol_guid)) return efi_unsupported;
    if (handle == own_device) *interface = &own_volume;
    else if (handle == other_device) *interface = &other_volume;
    else return efi_unsupported;
    return efi_success;
}

efiapi efi_status locate_protocol(const efi_guid* guid, void* registration, void** interface) {
    if (same_guid(*guid, device_path_from_text_protocol_guid)) {
        *interface = &from_text;
        return efi_success;
    }
    return next_locate_protocol(guid, registration, interface);
}

// Pages come from a range reserved once: slots of the most pages handed
// out, each between two pages that are never accessible. A block is made
// accessible at the top of its slot, right below the next such page, and
// inaccessible again when freed. The slots are taken in turn: a freed block
// stays inaccessible until the turn comes back to its slot.
constexpr u32 slot_pages = 0x400;  // 4 MiB will do
constexpr u32 slot_count = 8;
constexpr u32 slot_bytes = (slot_pages + 1) * efi_page_size;  // with the page above it
struct page_block {
    u8* start;
    u32 count;  // 0: the slot is free
};
page_block slots[slot_count];
u8* slot_base;
u32 next_slot;
// Each growth of the loader's buffer copies all it holds, so a run naming
// hundreds of files would copy gigabytes: a run is handed 8 MiB of pages in
// all, two slots' worth, which still lets a buffer of mebibyte files grow to
// 3 MiB and then ask for more than the 4 MiB of one block.
constexpr u32 run_pages = 2 * slot_pages;
u32 pages_handed_out;

u32 live_blocks() {
    u32 live = 0;
    for (const page_block& b : slots) live += b.count != 0;
    return live;
}

page_block* block_at(u32 address) {
    for (page_block& b : slots)
        if (b.count && uptr(b.start) == address) return &b;
    return nullptr;
}

efiapi efi_status allocate_pages(u32 type, u32, u32 count, efi_physical_address* memory) {
    if (type != efi_allocate_max_address || count == 0) fault("AllocatePages not below an address");
    if (count > slot_pages || count > run_pages - pages_handed_out) return efi_out_of_resources;
    if (!slot_base) {
        void* range = mmap(nullptr, efi_page_size + slot_count * slot_bytes, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (range == MAP_FAILED) fault("no range for the pages");
        slot_base = static_cast<u8*>(range) + efi_page_size;
    }
    u32 slot = next_slot;
    while (slots[slot].count)
        if ((slot = (slot + 1) % slot_count) == next_slot) fault("more blocks of pages than slots");
    u8* start = slot_base + slot * slot_bytes + (slot_pages - count) * efi_page_size;
    if (u64(uptr(start)) + count * efi_page_size - 1 > *memory) return efi_out_of_resources;
    if (mprotect(start, count * efi_page_size, PROT_READ | PROT_WRITE)) fault("pages not made accessible");
    slots[slot] = {start, count};
    pages_handed_out += count;
    next_slot = (slot + 1) % slot_count;
    *memory = uptr(start);
    return efi_success;
}

efiapi efi_status free_pages(efi_physical_address memory, u32 count) {
    page_block* block = memory >> 32 ? nullptr : block_at(u32(memory));
    if (!block || block->count != count) fault("FreePages of pages not allocated so");
    if (mprotect(block->start, count * efi_page_size, PROT_NONE)) fault("pages not made inaccessible");
    block->count = 0;
    return efi_success;
}

const u16 initrd_text[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

}  // namespace

void check_initrd_files(efi_boot_services& boot, efi_loaded_image_protocol& image, bool nochunk) {
    next_locate_protocol = boot.locate_protocol;
    boot.locate_protocol = locate_protocol;
    boot.locate_device_path = locate_device_path;
    boot.handle_protocol = handle_protocol;
    boot.allocate_pages = allocate_pages;
    boot.free_pages = free_pages;
    own_volume.open_volume = open_volume;
    other_volume.open_volume = open_volume;
    from_text.convert_text_to_device_path = convert_text;
    image.device_handle = own_device;
    path_from_text_ref = nullptr;
    nochunk_flag = nochunk ? 1 : 0;
    open_handles = 0;
    pages_handed_out = 0;

    u32 base = 0xdeadbeef, size = 0xdeadbeef;
    const efi_status status =
        load_files_from_option(&image, initrd_text, sizeof initrd_text, 0x7fffffff, 0xffffffff, &base, &size);
    if (open_handles) fault("file handles left open");
    if (status == efi_success) {
        const page_block* block = block_at(base);
        if (size == 0 || !block || live_blocks() != 1) fault("success without the buffer's pages");
        if (u64(block->count) * efi_page_size < size || u64(block->count - 1) * efi_page_size >= size)
            fault("the buffer's pages do not fit the total");
        free_pages(base, block->count);
    } else if (status == efi_not_ready) {
        if (base != 0 || size != 0) fault("nothing loaded but an address or total stored");
    } else if (base != 0xdeadbeef || size != 0xdeadbeef) {
        fault("a failure stored an address or total");
    }
    if (live_blocks()) fault("pages left behind");
    for (auto* path : made_paths) delete path;
    made_paths.clear();
    boot.locate_protocol = next_locate_protocol;
}

}  // namespace fuzz_files
