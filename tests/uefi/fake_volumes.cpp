#include "fake_volumes.h"

#include <algorithm>
#include <cstring>

namespace fake_uefi {
namespace {

path_texts* active_texts = nullptr;

file_handle& handle_of(efi_file_protocol* protocol) { return *reinterpret_cast<file_handle*>(protocol); }

std::u16string text_of(const u16* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

efiapi efi_status file_close(efi_file_protocol* self) {
    file_handle& h = handle_of(self);
    if (!h.owner->close(&h)) ADD_FAILURE() << "Close of a file handle that is not open";
    return efi_success;
}

efiapi efi_status file_open(efi_file_protocol* self, efi_file_protocol** out, const u16* name, u64 mode,
                            u64 attributes) {
    file_handle& h = handle_of(self);
    volume& v = *h.owner;
    const std::u16string wanted = text_of(name);
    v.opened.push_back(wanted);
    if (!h.root) ADD_FAILURE() << "Open on a file handle that is not a volume root";
    if (mode != efi_file_mode_read) ADD_FAILURE() << "Open with mode " << mode;
    if (attributes != 0) ADD_FAILURE() << "Open with attributes " << attributes;
    auto it = v.files.find(wanted);
    if (it == v.files.end()) return efi_not_found;
    if (it->second.open_status) return *it->second.open_status;
    *out = &v.new_handle(wanted, false)->protocol;
    return efi_success;
}

efiapi efi_status file_read(efi_file_protocol* self, u32* size, void* buffer) {
    file_handle& h = handle_of(self);
    volume& v = *h.owner;
    v.reads.push_back({h.name, *size, u32(uptr(buffer))});
    if (v.on_read) return v.on_read(h, size, buffer);
    const fake_file& f = v.files.at(h.name);
    const u64 left = h.position < f.data.size() ? f.data.size() - h.position : 0;
    const u32 n = u32(std::min<u64>(*size, left));
    if (n) std::memcpy(buffer, f.data.data() + h.position, n);
    h.position += n;
    *size = n;
    return efi_success;
}

efiapi efi_status file_get_info(efi_file_protocol* self, const efi_guid* type, u32* size, void* buffer) {
    file_handle& h = handle_of(self);
    if (!same_guid(*type, file_info_guid)) ADD_FAILURE() << "GetInfo of another information type";
    const fake_file& f = h.owner->files.at(h.name);
    if (f.info_status) return *f.info_status;
    // The record names the file by its last component, as a volume does.
    const size_t cut = h.name.find_last_of(u'\\');
    const std::u16string leaf = cut == std::u16string::npos ? h.name : h.name.substr(cut + 1);
    const u32 needed = 80 + 2 * u32(leaf.size() + 1);
    if (*size < needed) {
        *size = needed;
        return efi_buffer_too_small;
    }
    auto* info = static_cast<efi_file_info*>(buffer);
    std::memset(info, 0, needed);
    info->size = needed;
    info->file_size = f.reported_size ? *f.reported_size : f.data.size();
    info->physical_size = (info->file_size + 511) & ~u64(511);
    info->attribute = f.directory ? efi_file_directory : 0x20;
    std::memcpy(info->file_name, leaf.data(), 2 * leaf.size());
    *size = f.info_bytes ? *f.info_bytes : needed;
    return efi_success;
}

efiapi efi_status open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
    volume& v = volume::of(self);
    ++v.volume_opens;
    if (v.open_volume_status) return *v.open_volume_status;
    *root = &v.new_handle(u"", true)->protocol;
    return efi_success;
}

efiapi efi_device_path* convert_text_to_device_path(const u16* text) {
    if (!active_texts) {
        ADD_FAILURE() << "ConvertTextToDevicePath with no path_texts double";
        return nullptr;
    }
    return active_texts->convert(text);
}

}  // namespace

volume::volume() {
    protocol.revision = 0x10000;
    protocol.open_volume = fake_uefi::open_volume;
}

volume& volume::of(efi_simple_file_system_protocol* protocol) { return *reinterpret_cast<volume*>(protocol); }

file_handle* volume::new_handle(const std::u16string& name, bool root) {
    auto h = std::make_unique<file_handle>();
    std::memset(&h->protocol, 0, sizeof h->protocol);
    h->protocol.revision = 0x20000;
    h->protocol.open = file_open;
    h->protocol.close = file_close;
    h->protocol.read = file_read;
    h->protocol.get_info = file_get_info;
    h->owner = this;
    h->name = name;
    h->root = root;
    h->position = 0;
    handles_.push_back(std::move(h));
    return handles_.back().get();
}

bool volume::close(file_handle* handle) {
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](const auto& h) { return h.get() == handle; });
    if (it == handles_.end()) return false;
    handles_.erase(it);
    return true;
}

std::vector<u8> utf16_bytes(const std::u16string& text) {
    std::vector<u8> out;
    for (char16_t c : text) {
        out.push_back(u8(c));
        out.push_back(u8(c >> 8));
    }
    return out;
}

::testing::AssertionResult shows(const std::string& console, const std::string& part) {
    if (console.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the console shows\n" << console << "\nwithout\n" << part;
}

std::vector<u8> path_node(u8 type, u8 subtype, const std::vector<u8>& data) {
    const u32 length = 4 + data.size();
    std::vector<u8> node = {type, subtype, u8(length), u8(length >> 8)};
    node.insert(node.end(), data.begin(), data.end());
    return node;
}

std::vector<u8> file_path_node(const std::u16string& name) {
    std::vector<u8> data = utf16_bytes(name);
    data.push_back(0);
    data.push_back(0);
    return path_node(efi_device_path_media, efi_media_file_path, data);
}

std::vector<u8> end_node() { return {efi_device_path_end, efi_device_path_end_entire, 4, 0}; }

std::vector<u8> join(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

path_texts::path_texts() {
    if (active_texts) ADD_FAILURE() << "two path_texts doubles at once";
    active_texts = this;
    protocol.convert_text_to_device_path = convert_text_to_device_path;
}

path_texts::~path_texts() { active_texts = nullptr; }

efi_device_path* path_texts::convert(const u16* text) {
    const std::u16string t = text_of(text);
    converted.push_back(t);
    if (answer_null) return nullptr;
    auto it = paths.find(t);
    made_.push_back(std::make_unique<std::vector<u8>>(it != paths.end() ? it->second
                                                                          : join({file_path_node(t), end_node()})));
    return reinterpret_cast<efi_device_path*>(made_.back()->data());
}

// Node by node, so that no byte past a node the prefix does not share is read.
bool begins_with(const u8* path, const std::vector<u8>& prefix) {
    u32 at = 0;
    while (at + 4 <= prefix.size()) {
        if (std::memcmp(path + at, prefix.data() + at, 4)) return false;
        const u32 length = prefix[at + 2] | (prefix[at + 3] << 8);
        if (length < 4 || at + length > prefix.size()) return false;
        if (std::memcmp(path + at + 4, prefix.data() + at + 4, length - 4)) return false;
        at += length;
    }
    return at == prefix.size();
}

void device_paths::add(const efi_guid& protocol, const std::vector<u8>& prefix, efi_handle handle) {
    entries_.push_back({protocol, prefix, handle});
}

std::function<efi_status(const efi_guid*, efi_device_path**, efi_handle*)> device_paths::locator() {
    return [this](const efi_guid* protocol, efi_device_path** path, efi_handle* handle) -> efi_status {
        const u8* p = reinterpret_cast<const u8*>(*path);
        for (const entry& e : entries_) {
            if (!same_guid(e.protocol, *protocol) || !begins_with(p, e.prefix)) continue;
            *path = reinterpret_cast<efi_device_path*>(const_cast<u8*>(p) + e.prefix.size());
            *handle = e.handle;
            return efi_success;
        }
        return efi_not_found;
    };
}

}  // namespace fake_uefi
