// Test doubles for the file side of the fake firmware: volumes with the
// Simple File System and File protocols over files held in memory, the
// device-path-from-text protocol, and LocateDevicePath over device paths
// registered with their handles.
//
// A volume counts the handles it has open (the root included), records
// every Open name and every Read, and fails the test on a Close of a handle
// that is not open. Read answers from the file's bytes unless on_read is set.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi/load_files.h"

namespace fake_uefi {

struct fake_file {
    std::vector<u8> data;
    bool directory = false;
    std::optional<u64> reported_size;  // FileSize as GetInfo reports it, else data.size()
    std::optional<efi_status> open_status;
    std::optional<efi_status> info_status;
    std::optional<u32> info_bytes;  // the record's size GetInfo reports, else what it wrote
};

struct read_call {
    std::u16string name;
    u32 asked;
    u32 address;
};

class volume;

struct file_handle {
    efi_file_protocol protocol;  // first: the protocol pointer is the handle
    volume* owner;
    std::u16string name;  // the name it was opened with; empty for the root
    bool root;
    u64 position;
};

class volume {
public:
    volume();
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    efi_simple_file_system_protocol protocol;  // first: see of()
    std::map<std::u16string, fake_file> files;  // by the name Open receives
    std::optional<efi_status> open_volume_status;
    // Answers Read instead of the file's bytes.
    std::function<efi_status(file_handle&, u32* size, void* buffer)> on_read;

    std::vector<std::u16string> opened;  // names given to Open, in order
    std::vector<read_call> reads;
    int volume_opens = 0;
    int open_handles() const { return int(handles_.size()); }

    static volume& of(efi_simple_file_system_protocol* protocol);
    file_handle* new_handle(const std::u16string& name, bool root);
    bool close(file_handle* handle);

private:
    std::vector<std::unique_ptr<file_handle>> handles_;
};

// Little-endian UTF-16 bytes of a text, as load options hold it.
std::vector<u8> utf16_bytes(const std::u16string& text);

// Whether the console text holds `part`, showing the text when it does not.
::testing::AssertionResult shows(const std::string& console, const std::string& part);

// Device path bytes.
std::vector<u8> path_node(u8 type, u8 subtype, const std::vector<u8>& data);
std::vector<u8> file_path_node(const std::u16string& name);
std::vector<u8> end_node();
std::vector<u8> join(std::initializer_list<std::vector<u8>> parts);

// ConvertTextToDevicePath: a text registered in `paths` gives its bytes;
// any other text gives one file-path node holding the text, as a firmware
// does for text it does not parse as nodes.
class path_texts {
public:
    path_texts();
    ~path_texts();
    path_texts(const path_texts&) = delete;
    path_texts& operator=(const path_texts&) = delete;

    efi_device_path_from_text_protocol protocol{};
    std::map<std::u16string, std::vector<u8>> paths;
    std::vector<std::u16string> converted;
    bool answer_null = false;

    efi_device_path* convert(const u16* text);

private:
    std::vector<std::unique_ptr<std::vector<u8>>> made_;
};

// LocateDevicePath over registered device paths (without their end node):
// the first registration for the protocol whose bytes begin the given path
// wins; the path is advanced past them. Install with fw.on_locate_device_path
// = paths.locator().
class device_paths {
public:
    void add(const efi_guid& protocol, const std::vector<u8>& prefix, efi_handle handle);
    std::function<efi_status(const efi_guid*, efi_device_path**, efi_handle*)> locator();

private:
    struct entry {
        efi_guid protocol;
        std::vector<u8> prefix;
        efi_handle handle;
    };
    std::vector<entry> entries_;
};

// Whether the device path at `path` begins with the nodes of `prefix`.
bool begins_with(const u8* path, const std::vector<u8>& prefix);

}  // namespace fake_uefi
