// A fake UEFI firmware for the host tests of the UEFI path: a system table
// whose boot services, runtime services and console are test doubles.
//
// - Pages come from an arena of real host memory at a fixed 32-bit address
//   (so addresses handed out are usable pointers), and the memory map
//   describes that arena unless a test sets a map of its own. Pages and pool
//   are tracked: freeing what was not allocated (or twice) fails the test,
//   and pages_in_use() / pool_in_use() show leaks.
// - Protocols are installed per handle; HandleProtocol, OpenProtocol,
//   LocateProtocol, LocateHandle and LocateHandleBuffer search them.
// - Configuration tables, variables, keys and console text are kept.
// - fail_call("allocate_pool", 2, status) makes the second AllocatePool fail.
// - Exit throws firmware_exited; a call after ExitBootServices that is not a
//   memory-allocation service fails the test.
// - Any service a test has not scripted and the fake cannot answer fails the
//   test with "unexpected call"; set the matching std::function to answer.
//
// One firmware exists at a time; its constructor points system_table_ref at
// it and clears the other UEFI globals.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/efi_records.h"

namespace fake_uefi {

struct firmware_exited {
    efi_status status;
};

struct page_run {
    u32 address;
    u32 pages;
    u32 memory_type;
    bool backed;  // inside the arena
};

struct pool_block {
    u32 size;
    u32 pool_type;
    void* guarded_mapping = nullptr;  // set when the block ends at a guard page
    u32 guarded_bytes = 0;
};

struct variable {
    u32 attributes;
    std::vector<u8> data;
};

struct exit_call {
    efi_handle image;
    efi_status status;
    u32 data_size;
    u16* data;
};

std::u16string wide(const char* text);   // ASCII to UTF-16
std::string narrow(const std::u16string& text);  // UTF-16 to UTF-8

// A descriptor for map scripts.
efi_memory_descriptor descriptor(u32 type, u64 start, u64 pages, u64 attribute = 0);

class firmware {
public:
    // An arena of `arena_bytes` at `arena_base` (fixed; several candidate
    // bases are tried when 0). The memory map then shows the arena as
    // conventional memory with the allocated runs cut out.
    explicit firmware(u32 arena_bytes = 32u << 20, u32 arena_base = 0);
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    static firmware& current();

    efi_system_table system{};
    efi_boot_services boot{};
    efi_runtime_services runtime{};
    efi_simple_text_output_protocol con_out{};
    efi_simple_text_input_protocol con_in{};
    efi_handle image_handle = reinterpret_cast<efi_handle>(0x1111);
    efi_handle console_out_handle = reinterpret_cast<efi_handle>(0x2222);

    // Console: every OutputString, and all of them joined.
    std::vector<std::u16string> output_calls;
    std::u16string console;
    std::string console_text() const { return narrow(console); }

    // Services in call order, by name ("allocate_pool", "get_memory_map", ...).
    std::vector<std::string> calls;
    int call_count(const std::string& name) const;

    // The nth call (1-based, counted from now) of the named service returns
    // status without doing anything.
    void fail_call(const std::string& name, int nth, efi_status status);

    // Memory.
    u32 arena_base() const { return arena_base_; }
    u32 arena_bytes() const { return arena_bytes_; }
    // A map of the test's own instead of the arena's; AllocateAddress inside
    // the arena is backed, elsewhere it is recorded only (when
    // accept_unbacked_addresses) or refused with EFI_NOT_FOUND.
    std::optional<std::vector<efi_memory_descriptor>> map_script;
    bool accept_unbacked_addresses = false;
    u32 descriptor_size = 48;  // the stride reported, >= 40
    u32 descriptor_version = 1;
    u32 map_key = 0x100;       // grows with every allocation and release
    std::vector<efi_memory_descriptor> current_map() const;
    std::vector<page_run> pages_in_use() const;
    std::map<void*, pool_block> pool_in_use() const { return pool_; }
    // Pool contents are not cleared by AllocatePool: they start as this byte.
    u8 pool_fill = 0xaf;
    // Each pool block then ends where an inaccessible page begins, so an
    // access past its end faults (the block's start is then not aligned).
    bool guard_pool = false;

    // Protocols.
    void install_protocol(efi_handle handle, const efi_guid& guid, void* interface);
    void remove_protocol(efi_handle handle, const efi_guid& guid);
    void* find_protocol(efi_handle handle, const efi_guid& guid) const;

    // Configuration tables, as InstallConfigurationTable left them.
    std::vector<efi_configuration_table> tables;
    void* table(const efi_guid& guid) const;

    // Variables by name and vendor.
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    void set_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes, std::vector<u8> data);
    const variable* find_variable(const std::u16string& name, const efi_guid& vendor) const;

    // Keys that ReadKeyStroke returns in order; EFI_NOT_READY when none.
    std::vector<efi_input_key> keys;

    // Exit and ExitBootServices.
    std::vector<exit_call> exits;
    bool boot_services_exited = false;
    std::vector<u32> exit_boot_services_keys;

    // Services the fake cannot answer by itself: set these to answer.
    std::function<efi_status(const efi_guid*, efi_device_path**, efi_handle*)> on_locate_device_path;
    std::function<efi_status(u32, u32, void*, void*, efi_event*)> on_create_event;
    std::function<efi_status(efi_event, u32, u64)> on_set_timer;
    std::function<efi_status(u32, efi_event*, u32*)> on_wait_for_event;
    std::function<efi_status(efi_event)> on_close_event;
    std::function<efi_status(u32)> on_stall;
    std::function<efi_status(efi_handle, efi_handle*, efi_device_path*, u8)> on_connect_controller;
    std::function<efi_status(efi_handle, efi_handle, efi_handle)> on_disconnect_controller;
    // GetMemoryMap after the answer is ready (for instance to grow the map
    // between the two calls of a caller).
    std::function<void()> after_get_memory_map;

    // Internal: used by the service doubles.
    std::optional<efi_status> injected(const char* name);
    void record(const char* name);
    efi_status allocate_pages(u32 allocate_type, u32 memory_type, u32 pages, efi_physical_address* memory);
    efi_status free_pages(efi_physical_address memory, u32 pages);
    efi_status get_memory_map(u32* map_size, void* map, u32* key, u32* size, u32* version);
    efi_status allocate_pool(u32 pool_type, u32 size, void** buffer);
    efi_status free_pool(void* buffer);
    efi_status install_configuration_table(const efi_guid* guid, void* table);
    efi_status locate_handles(const efi_guid* protocol, std::vector<efi_handle>& out) const;

private:
    u32 arena_base_ = 0;
    u32 arena_bytes_ = 0;
    void* arena_mapping_ = nullptr;
    std::vector<page_run> pages_;
    std::map<void*, pool_block> pool_;
    std::map<std::string, std::vector<std::pair<int, efi_status>>> failures_;
    std::map<std::string, int> counts_;
    struct installed {
        efi_handle handle;
        efi_guid guid;
        void* interface;
    };
    std::vector<installed> protocols_;
    void refresh_tables();
};

}  // namespace fake_uefi
