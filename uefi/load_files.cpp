// Files named by a load option: every "initrd=" name in the raw UTF-16 load
// options is opened on its volume (a device path in text form at the start
// of the name selects one, else the image's own) and read in behind the
// files before it, into one buffer of whole pages that grows as needed.
#include "uefi/load_files.h"

#include "runtime/memory_access.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "uefi/command_line.h"
#include "uefi/firmware_access.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

efi_device_path_from_text_protocol* path_from_text_ref;

namespace {

constexpr u32 name_limit = file_name_units - 1;  // units of a name, its 0 apart
constexpr u32 chunk_bytes = 0x100000;
constexpr u32 page_mask = efi_page_size - 1;

// Load options may sit at any byte address: units are read byte-wise.
u16 unit_at(const u8* text, u32 index) { return read_le16(text + 2 * index); }

// %ls takes UTF-16 text; the format checker knows it as wchar_t.
const wchar_t* wide_text(const u16* text) { return reinterpret_cast<const wchar_t*>(text); }

bool ends_name(u16 unit) { return unit == 0 || unit == ' ' || unit == '\n'; }

// The volume a device path at the start of the name selects. Returns
// EFI_SUCCESS with root set, EFI_NOT_FOUND when the name names no volume (the
// image's own then serves; the name may have been replaced by the path's file
// name), or the failure that ends the load. A call that succeeds without
// handing back what it was asked for counts as that call failing; a volume
// that opens without a root fails the load with EFI_LOAD_ERROR.
efi_status open_named_volume(efi_file_info& info, efi_file_protocol** root) {
    if (!path_from_text_ref) {
        void* found = nullptr;
        if (handed_back(boot_services()->locate_protocol(&device_path_from_text_protocol_guid, nullptr, &found),
                        found) != efi_success)
            return efi_not_found;
        path_from_text_ref = static_cast<efi_device_path_from_text_protocol*>(found);
    }
    efi_device_path* path = path_from_text_ref->convert_text_to_device_path(info.file_name);
    if (!path) return efi_not_found;
    efi_handle handle = nullptr;
    if (boot_services()->locate_device_path(&simple_file_system_protocol_guid, &path, &handle) != efi_success ||
        !path || !handle)
        return efi_not_found;
    void* interface = nullptr;
    if (handed_back(boot_services()->handle_protocol(handle, &simple_file_system_protocol_guid, &interface),
                    interface) != efi_success)
        return efi_not_found;
    if (path->type != efi_device_path_media || path->subtype != efi_media_file_path) {
        uefi_log(UEFI_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", path->type, path->subtype);
        return efi_load_error;
    }
    // The node's path name, cut to the name's room and always ended by a 0
    // unit, whatever length the node claims.
    const u32 node_bytes = u32(path->length[0]) | (u32(path->length[1]) << 8);
    u32 units = node_bytes > sizeof(efi_device_path) ? (node_bytes - sizeof(efi_device_path)) / 2 : 0;
    if (units > name_limit) units = name_limit;
    const u8* node_name = reinterpret_cast<const u8*>(path) + sizeof(efi_device_path);
    for (u32 i = 0; i < units; ++i) info.file_name[i] = unit_at(node_name, i);
    info.file_name[units] = 0;

    auto* file_system = static_cast<efi_simple_file_system_protocol*>(interface);
    const efi_status status = handed_back(file_system->open_volume(file_system, root), *root);
    if (status == efi_success) return efi_success;
    uefi_log(UEFI_ERROR "ERROR: Failed to open volume\n");
    if (status == efi_unsupported || status == efi_not_found) return efi_not_found;
    return status;
}

// As above, a success without a file system or a root is EFI_LOAD_ERROR.
efi_status open_own_volume(efi_loaded_image_protocol* loaded_image, efi_file_protocol** root) {
    void* interface = nullptr;
    efi_status status = handed_back(
        boot_services()->handle_protocol(loaded_image->device_handle, &simple_file_system_protocol_guid, &interface),
        interface);
    if (status != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    auto* file_system = static_cast<efi_simple_file_system_protocol*>(interface);
    status = handed_back(file_system->open_volume(file_system, root), *root);
    if (status != efi_success) uefi_log(UEFI_ERROR "ERROR: Failed to open volume\n");
    return status;
}

u32 round_to_pages(u32 bytes) { return (bytes + page_mask) & ~page_mask; }

// The buffer so far: `total` bytes at `base`, in whole pages.
struct file_buffer {
    u32 base = 0;
    u32 total = 0;
    u32 soft_limit;
    u32 hard_limit;
    u32 chunk;
    bool file_failed = false;  // a file's own Open, GetInfo or Read failed
};

// Grows the buffer to hold new_total bytes, keeping what it holds.
efi_status grow_buffer(file_buffer& buffer, u32 new_total) {
    if (round_to_pages(new_total) <= round_to_pages(buffer.total)) return efi_success;
    u32 grown = 0;
    efi_status status;
    if (buffer.soft_limit < buffer.hard_limit) {
        status = allocate_pages_below(new_total, &grown, buffer.soft_limit);
        if (status == efi_out_of_resources) status = allocate_pages_below(new_total, &grown, buffer.hard_limit);
    } else {
        status = allocate_pages_below(new_total, &grown, buffer.hard_limit);
    }
    if (status != efi_success) return status;
    if (buffer.base) {
        mem_move(pointer_at(grown), pointer_at(buffer.base), buffer.total);
        release_pages(buffer.total, buffer.base);
    }
    buffer.base = grown;
    return efi_success;
}

// Reads the open file (its record in info) in behind the buffer's bytes.
efi_status append_file(file_buffer& buffer, efi_file_protocol* file, efi_file_info& info) {
    u32 info_size = sizeof info;
    efi_status status = file->get_info(file, &file_info_guid, &info_size, &info);
    // A record shorter than its fixed part leaves the size unwritten, and a
    // longer one than its room was written past it.
    if (status == efi_success && (info_size < file_info_fixed_bytes || info_size > sizeof info))
        status = efi_load_error;
    if (status != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to get file info\n");
        buffer.file_failed = true;
        return status;
    }
    // A directory would hand its records over as file contents.
    if (info.attribute & efi_file_directory) {
        info.file_name[name_limit] = 0;
        uefi_log(UEFI_ERROR "ERROR: Failed to open file: %ls\n", wide_text(info.file_name));
        return efi_load_error;
    }
    // The total is a 32-bit count, and so is its rounding to pages.
    const u64 new_total = u64(buffer.total) + u32(info.file_size);
    if ((info.file_size >> 32) || new_total > 0xffffffffull - page_mask) {
        uefi_log(UEFI_ERROR "ERROR: Failed to allocate memory for files\n");
        return efi_out_of_resources;
    }
    status = grow_buffer(buffer, u32(new_total));
    if (status != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to allocate memory for files\n");
        return status;
    }

    u32 position = buffer.base + buffer.total;
    u32 left = u32(info.file_size);
    buffer.total = u32(new_total);  // what a failure from here on releases
    while (left) {
        const u32 asked = left < buffer.chunk ? left : buffer.chunk;
        u32 got = asked;
        status = file->read(file, &got, pointer_at(position));
        // A read that brings nothing before the end would never finish, and
        // one that brings more than asked has run past the buffer.
        if (status == efi_success && (got == 0 || got > asked)) status = efi_load_error;
        if (status != efi_success) {
            uefi_log(UEFI_ERROR "ERROR: Failed to read file\n");
            buffer.file_failed = true;
            return status;
        }
        position += got;
        left -= got;
    }
    return efi_success;
}

// Opens the name held in info on its volume and appends the file.
efi_status load_named_file(file_buffer& buffer, efi_loaded_image_protocol* loaded_image, efi_file_info& info) {
    efi_file_protocol* root = nullptr;
    efi_status status = open_named_volume(info, &root);
    if (status == efi_not_found) {
        root = nullptr;
        status = open_own_volume(loaded_image, &root);
    }
    if (status != efi_success) return status;

    for (u32 k = 0; info.file_name[k]; ++k)
        if (info.file_name[k] == '/') info.file_name[k] = '\\';

    efi_file_protocol* file = nullptr;
    status = handed_back(root->open(root, &file, info.file_name, efi_file_mode_read, 0), file);
    if (status != efi_success) {
        uefi_log(UEFI_ERROR "ERROR: Failed to open file: %ls\n", wide_text(info.file_name));
        buffer.file_failed = true;
        root->close(root);
        return status;
    }
    status = append_file(buffer, file, info);
    file->close(file);
    root->close(root);
    return status;
}

}  // namespace

efi_status load_files_from_option(efi_loaded_image_protocol* loaded_image, const u16* option_text, i32 option_bytes,
                                  u32 soft_limit, u32 hard_limit, u32* base_out, u32* size_out,
                                  bool* file_failed) {
    if (!base_out || !size_out) return efi_invalid_parameter;

    const void* raw_options = loaded_image->load_options;
    u32 option_size = loaded_image->load_options_size;
    unwrap_load_option(raw_options, option_size);
    const u8* options = static_cast<const u8*>(raw_options);
    u32 units = options ? option_size / 2 : 0;
    const u32 option_units = option_bytes > 0 ? u32(option_bytes) / 2 : 0;
    const u8* option = reinterpret_cast<const u8*>(option_text);

    file_buffer buffer;
    buffer.soft_limit = soft_limit;
    buffer.hard_limit = hard_limit;
    buffer.chunk = nochunk_flag ? 0xffffffffu : chunk_bytes;
    efi_file_info file_info_buffer;  // the name to open, then the file's own record

    while (option_units) {
        // The option, followed by at least one more unit.
        u32 i = 0;
        while (i + option_units < units && mem_differs(options + 2 * i, option, 2 * option_units)) ++i;
        if (i + option_units >= units) break;

        u32 j = i + option_units;
        while (j < units && (unit_at(options, j) == '/' || unit_at(options, j) == '\\')) ++j;
        u32 length = 0;
        while (length < name_limit && j < units) {
            const u16 unit = unit_at(options, j++);
            if (ends_name(unit)) break;
            file_info_buffer.file_name[length++] = unit;
        }
        file_info_buffer.file_name[length] = 0;
        options += 2 * j;
        units -= j;

        const efi_status status = load_named_file(buffer, loaded_image, file_info_buffer);
        if (status != efi_success) {
            if (buffer.total) release_pages(buffer.total, buffer.base);
            if (file_failed) *file_failed = buffer.file_failed;
            return status;
        }
    }

    *base_out = buffer.base;
    *size_out = buffer.total;
    return buffer.total ? efi_success : efi_not_ready;
}
