#include "uefi/command_line.h"

#include "runtime/format.h"
#include "runtime/memory_access.h"
#include "uefi/firmware_access.h"
#include "uefi/measurement.h"
#include "uefi/uefi_log.h"

u8 load_option_warned;
u8 optional_data_warned;

namespace {

// The load options are firmware bytes at any alignment (the optional data
// of a boot entry start wherever its device path ends): they are read
// byte by byte (read_le16, read_le32).

// The bits an EFI_LOAD_OPTION may carry: active, hidden and the category.
constexpr u32 load_option_attribute_bits = 0x1f09;

bool is_blank(u32 unit) { return unit == 0x09 || (unit >= 0x0b && unit <= 0x0d) || unit == 0x20; }
bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The UTF-8 bytes the text needs up to its first NUL or line feed, or,
// when that is more than the limit, the bytes before the last blank outside
// quotes (with the message saying so).
u32 command_line_bytes(const u8* text, u32 size) {
    if (!text) return 0;
    const u32 units = size / 2;
    u32 count = 0;
    u32 cut = 0;
    bool quoted = false;
    for (u32 i = 0; i < units;) {
        const u32 unit = read_le16(text + 2 * i);
        if (unit == 0 || unit == 0x0a) break;
        if (unit == '"') {
            quoted = !quoted;
        } else if (is_blank(unit) && !quoted) {
            cut = count;
        }
        u32 bytes = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        u32 taken = 1;
        if (is_high_surrogate(unit)) {
            if (i + 1 == units) break;
            if (is_low_surrogate(read_le16(text + 2 * (i + 1)))) {
                bytes = 4;
                taken = 2;
            }  // else U+FFFD, 3 bytes
        }
        count += bytes;
        i += taken;
        if (count > command_line_limit) {
            uefi_log(UEFI_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(cut));
            return cut;
        }
    }
    return count;
}

}  // namespace

void unwrap_load_option(const void*& options, u32& size) {
    const u8* p = static_cast<const u8*>(options);
    const u32 n = size;
    if (!p || n < 6) return;
    if (read_le32(p) & ~load_option_attribute_bits) return;
    const u32 file_path_list_length = read_le16(p + 4);

    // The description: UTF-16 up to its NUL, all of it inside the buffer.
    u32 at = 6;
    for (;;) {
        if (n - at < 2) return;
        const u32 unit = read_le16(p + at);
        at += 2;
        if (unit == 0) break;
    }
    const u32 description_end = at;

    // The device path list, node by node up to and over the end node.
    for (;;) {
        if (n - at < 4) return;
        const u8 type = p[at];
        const u8 subtype = p[at + 1];
        const u32 length = read_le16(p + at + 2);
        if (length < 4 || length > n - at) return;
        at += length;
        if ((type & 0x7f) == efi_device_path_end && subtype == efi_device_path_end_entire) break;
    }
    if (at - description_end != file_path_list_length) return;

    if (!load_option_warned) {
        load_option_warned = 1;
        uefi_log(UEFI_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!optional_data_warned) {
        optional_data_warned = 1;
        uefi_log(UEFI_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    size = n - at;
    options = size ? p + at : nullptr;
}

char* build_command_line(efi_loaded_image_protocol* image) {
    const void* options = image->load_options;
    // A size without options is firmware saying there are none: measuring
    // or reading it would read from address 0.
    u32 size = options ? image->load_options_size : 0;
    if (size) record_tagged_measurement(address_of(options), size, load_options_event);

    unwrap_load_option(options, size);
    const u32 length = command_line_bytes(static_cast<const u8*>(options), size);

    void* line = nullptr;
    if (handed_back(boot_services()->allocate_pool(efi_loader_data, length + 1, &line), line) != efi_success)
        return nullptr;
    format_to_buffer(static_cast<char*>(line), length + 1, "%.*ls", static_cast<int>(length), options);
    return static_cast<char*>(line);
}
