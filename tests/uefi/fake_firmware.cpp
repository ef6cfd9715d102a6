/*
 * Simulates UEFI boot and runtime services in an ordinary test process, so that calls made through
 * a system table reach C++ code that tests can script and inspect. Constructing a firmware object
 * maps an arena for page allocations, fills the tables with plain functions and publishes the
 * system table; those functions find the object again through one static pointer, so a single
 * instance may live at a time. A typical service logs its call, then looks for a failure planned
 * for that call, and only then runs a test hook or works on the object's lists of pages, pool
 * blocks, protocols, variables and tables. The log must come first, because planned failures are
 * matched by call number. Changes to page allocations also move the memory map key, which
 * ExitBootServices compares with the one it is given.
 */
#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "uefi/firmware_access.h"

namespace fake_uefi {
namespace {

// The service functions get no context argument, so this is their one way to the object. The
// constructor sets it and the destructor clears it.
firmware* active = nullptr;

// Services that may still be called after ExitBootServices.
bool allowed_after_exit(const std::string& name) {
    // Checked by record once boot_services_exited is set. The names must match the strings passed
    // to record exactly; any other name is then reported as a test failure, runtime services such
    // as get_variable included.
    return name == "allocate_pages" || name == "free_pages" || name == "get_memory_map" ||
           name == "allocate_pool" || name == "free_pool" || name == "exit_boot_services";
}

// Turns the GUID's raw bytes into a string that can be part of a key in variables. The explicit
// length keeps zero bytes inside the GUID from ending the string early.
std::string guid_key(const efi_guid& guid) {
    return std::string(reinterpret_cast<const char*>(&guid), sizeof guid);
}

// ADD_FAILURE marks the test as failed but does not stop it, so callers still need a status to
// return; they pair this with efi_unsupported through the comma operator.
void unexpected(const char* name) { ADD_FAILURE() << "unexpected call of the firmware service " << name; }

firmware& fw() { return firmware::current(); }

// The service doubles: plain functions with the firmware's convention.
efiapi efi_status raise_tpl(u32) { return 0; }
// The two TPL doubles keep no level and do not call record, so they leave no trace in calls and
// are not reported after ExitBootServices.
efiapi void restore_tpl(u32) {}
// Doubles that forward to a member function leave record and injected to that member. Calling them
// here as well would count one call twice and shift the failures planned by fail_call.
efiapi efi_status allocate_pages(u32 t, u32 m, u32 p, efi_physical_address* a) {
    return fw().allocate_pages(t, m, p, a);
}
efiapi efi_status free_pages(efi_physical_address a, u32 p) { return fw().free_pages(a, p); }
efiapi efi_status get_memory_map(u32* s, void* m, u32* k, u32* d, u32* v) { return fw().get_memory_map(s, m, k, d, v); }
efiapi efi_status allocate_pool(u32 t, u32 s, void** b) { return fw().allocate_pool(t, s, b); }
efiapi efi_status free_pool(void* b) { return fw().free_pool(b); }

// Pattern shared by the hook-driven doubles: log, planned failure, then the hook. A planned
// failure wins over the hook, which then does not run. Here a missing hook fails the test.
efiapi efi_status create_event(u32 type, u32 tpl, void* fn, void* ctx, efi_event* event) {
    fw().record("create_event");
    if (auto s = fw().injected("create_event")) return *s;
    if (!fw().on_create_event) return unexpected("create_event"), efi_unsupported;
    return fw().on_create_event(type, tpl, fn, ctx, event);
}
efiapi efi_status set_timer(efi_event e, u32 type, u64 time) {
    fw().record("set_timer");
    if (auto s = fw().injected("set_timer")) return *s;
    if (!fw().on_set_timer) return unexpected("set_timer"), efi_unsupported;
    return fw().on_set_timer(e, type, time);
}
efiapi efi_status wait_for_event(u32 n, efi_event* events, u32* index) {
    fw().record("wait_for_event");
    if (auto s = fw().injected("wait_for_event")) return *s;
    if (!fw().on_wait_for_event) return unexpected("wait_for_event"), efi_unsupported;
    return fw().on_wait_for_event(n, events, index);
}
efiapi efi_status close_event(efi_event e) {
    fw().record("close_event");
    if (auto s = fw().injected("close_event")) return *s;
    // Closing an event without a hook is accepted silently, unlike creating one, so a test that
    // doesn't care about cleanup needs no hook.
    if (!fw().on_close_event) return efi_success;
    return fw().on_close_event(e);
}
efiapi efi_status handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
    fw().record("handle_protocol");
    if (auto s = fw().injected("handle_protocol")) return *s;
    void* found = fw().find_protocol(handle, *guid);
    // Covers both an unknown handle and a handle without this protocol; the caller's pointer is
    // left untouched in either case.
    if (!found) return efi_unsupported;
    *interface = found;
    return efi_success;
}
efiapi efi_status open_protocol(efi_handle handle, const efi_guid* guid, void** interface, efi_handle, efi_handle,
                                u32) {
    fw().record("open_protocol");
    if (auto s = fw().injected("open_protocol")) return *s;
    void* found = fw().find_protocol(handle, *guid);
    if (!found) return efi_unsupported;
    // The interface pointer may be null, which makes the call a pure test for the protocol's
    // presence.
    if (interface) *interface = found;
    return efi_success;
}
efiapi efi_status close_protocol(efi_handle, const efi_guid*, efi_handle, efi_handle) {
    // Opens and closes are not paired up; a test that cares has to compare the entries in calls.
    fw().record("close_protocol");
    return efi_success;
}
efiapi efi_status locate_handle(u32 search, const efi_guid* guid, void*, u32* size, efi_handle* buffer) {
    fw().record("locate_handle");
    if (auto s = fw().injected("locate_handle")) return *s;
    if (search != efi_by_protocol) return unexpected("locate_handle (not by protocol)"), efi_unsupported;
    std::vector<efi_handle> found;
    // With no matching handle this returns efi_not_found before the size is looked at, so *size
    // keeps the caller's value.
    if (efi_status s = fw().locate_handles(guid, found)) return s;
    const u32 bytes = found.size() * sizeof(efi_handle);
    // Sizes are in bytes, not handles. With three handles of 8 bytes, a caller passing 0 gets
    // efi_buffer_too_small and 24, and its second call with 24 receives the list. The buffer isn't
    // touched on the first call, so it may be null there.
    if (*size < bytes) {
        *size = bytes;
        return efi_buffer_too_small;
    }
    *size = bytes;
    std::memcpy(buffer, found.data(), bytes);
    return efi_success;
}
efiapi efi_status locate_handle_buffer(u32 search, const efi_guid* guid, void*, u32* count, efi_handle** buffer) {
    fw().record("locate_handle_buffer");
    if (auto s = fw().injected("locate_handle_buffer")) return *s;
    if (search != efi_by_protocol) return unexpected("locate_handle_buffer (not by protocol)"), efi_unsupported;
    std::vector<efi_handle> found;
    if (efi_status s = fw().locate_handles(guid, found)) return s;
    void* list = nullptr;
    // Goes through the pool service, so the call also appears in calls as allocate_pool and can
    // hit a failure planned for that name. The caller owns the list and returns it with free_pool.
    if (efi_status s = fw().allocate_pool(efi_boot_services_data, found.size() * sizeof(efi_handle), &list)) return s;
    std::memcpy(list, found.data(), found.size() * sizeof(efi_handle));
    *count = found.size();
    *buffer = static_cast<efi_handle*>(list);
    return efi_success;
}
efiapi efi_status locate_protocol(const efi_guid* guid, void*, void** interface) {
    fw().record("locate_protocol");
    if (auto s = fw().injected("locate_protocol")) return *s;
    std::vector<efi_handle> found;
    // A successful locate_handles guarantees at least one entry, which front() below relies on.
    // The first handle in installation order supplies the interface.
    if (fw().locate_handles(guid, found) != efi_success) return efi_not_found;
    *interface = fw().find_protocol(found.front(), *guid);
    return efi_success;
}
efiapi efi_status locate_device_path(const efi_guid* guid, efi_device_path** path, efi_handle* device) {
    fw().record("locate_device_path");
    if (auto s = fw().injected("locate_device_path")) return *s;
    // Without a hook the answer is an ordinary "not found" and not a test failure, so code that
    // merely probes for a device path can run unscripted.
    if (!fw().on_locate_device_path) return efi_not_found;
    return fw().on_locate_device_path(guid, path, device);
}
efiapi efi_status install_configuration_table(const efi_guid* guid, void* table) {
    return fw().install_configuration_table(guid, table);
}
efiapi efi_status exit(efi_handle image, efi_status status, u32 size, u16* data) {
    fw().record("exit");
    fw().exits.push_back({image, status, size, data});
    // Exit must not return to its caller, so an exception carries the status up to the test.
    // Frames in between are unwound and their destructors run; a noexcept function on the way
    // would end the process.
    throw firmware_exited{status};
}
efiapi efi_status exit_boot_services(efi_handle image, u32 key) {
    fw().record("exit_boot_services");
    // Stored before the checks, so keys of refused attempts are kept too and a test can follow a
    // retry.
    fw().exit_boot_services_keys.push_back(key);
    if (image != fw().image_handle) ADD_FAILURE() << "ExitBootServices with another image handle";
    if (auto s = fw().injected("exit_boot_services")) return *s;
    // map_key grows with each successful page allocation or release, so a key read before such a
    // change is refused and the caller has to fetch the map again. Pool calls don't change it.
    if (key != fw().map_key) return efi_invalid_parameter;
    // From here on record reports services outside the allowed list. A refused or injected failure
    // leaves the flag alone.
    fw().boot_services_exited = true;
    return efi_success;
}
efiapi efi_status stall(u32 microseconds) {
    fw().record("stall");
    if (auto s = fw().injected("stall")) return *s;
    // No time passes here: without a hook the call succeeds at once.
    if (!fw().on_stall) return efi_success;
    return fw().on_stall(microseconds);
}
efiapi efi_status connect_controller(efi_handle c, efi_handle* d, efi_device_path* p, u8 r) {
    fw().record("connect_controller");
    if (auto s = fw().injected("connect_controller")) return *s;
    if (!fw().on_connect_controller) return unexpected("connect_controller"), efi_unsupported;
    return fw().on_connect_controller(c, d, p, r);
}
efiapi efi_status disconnect_controller(efi_handle c, efi_handle d, efi_handle ch) {
    fw().record("disconnect_controller");
    if (auto s = fw().injected("disconnect_controller")) return *s;
    if (!fw().on_disconnect_controller) return unexpected("disconnect_controller"), efi_unsupported;
    return fw().on_disconnect_controller(c, d, ch);
}

efiapi efi_status get_variable(const u16* name, const efi_guid* vendor, u32* attributes, u32* size, void* data) {
    fw().record("get_variable");
    if (auto s = fw().injected("get_variable")) return *s;
    // The name must end in a zero unit, since the string constructor reads up to it. Name and
    // vendor together identify a variable.
    const variable* v = fw().find_variable(std::u16string(reinterpret_cast<const char16_t*>(name)), *vendor);
    if (!v) return efi_not_found;
    if (attributes) *attributes = v->attributes;
    // The attributes are already written when the buffer turns out too small. For a 10-byte
    // variable and *size of 4, the caller gets efi_buffer_too_small and *size of 10, with data
    // untouched.
    if (*size < v->data.size()) {
        *size = v->data.size();
        return efi_buffer_too_small;
    }
    *size = v->data.size();
    if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
    return efi_success;
}
efiapi efi_status set_variable(const u16* name, const efi_guid* vendor, u32 attributes, u32 size, const void* data) {
    fw().record("set_variable");
    if (auto s = fw().injected("set_variable")) return *s;
    const std::u16string key(reinterpret_cast<const char16_t*>(name));
    // Size zero deletes the variable whatever the attributes are; deleting one that does not exist
    // gives efi_not_found.
    if (size == 0) {
        if (!fw().variables.erase({key, guid_key(*vendor)})) return efi_not_found;
        return efi_success;
    }
    const u8* bytes = static_cast<const u8*>(data);
    fw().set_variable(key, *vendor, attributes, std::vector<u8>(bytes, bytes + size));
    return efi_success;
}

efiapi efi_status output_string(efi_simple_text_output_protocol* self, const u16* text) {
    fw().record("output_string");
    if (self != &fw().con_out) ADD_FAILURE() << "OutputString called with another protocol";
    const std::u16string s(reinterpret_cast<const char16_t*>(text));
    // The limit excludes the terminating zero: 127 units pass and 128 fail the test, though the
    // text is still logged.
    if (s.size() > 127) ADD_FAILURE() << "OutputString of " << s.size() << " units";
    fw().output_calls.push_back(s);
    fw().console += s;
    // Checked after the text is stored, so output_calls and console also hold text whose call was
    // made to fail.
    if (auto st = fw().injected("output_string")) return *st;
    return efi_success;
}
efiapi efi_status read_key_stroke(efi_simple_text_input_protocol*, efi_input_key* key) {
    fw().record("read_key_stroke");
    if (auto s = fw().injected("read_key_stroke")) return *s;
    // Never waits: an empty queue gives efi_not_ready. Otherwise the oldest key is handed out and
    // removed, so every key is read once.
    if (fw().keys.empty()) return efi_not_ready;
    *key = fw().keys.front();
    fw().keys.erase(fw().keys.begin());
    return efi_success;
}

}  // namespace

// Maps each byte to one unit and does not decode UTF-8. The cast to u8 matters where char is
// signed: byte 0xe9 becomes 0x00e9, not 0xffe9.
std::u16string wide(const char* text) {
    std::u16string out;
    for (; *text; ++text) out += char16_t(static_cast<u8>(*text));
    return out;
}

// Converts UTF-16 to UTF-8.
std::string narrow(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        u32 c = text[i];
        // Joins a surrogate pair into one code point and skips its second half. For d83d de00:
        // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written below as f0 9f 98 80. An unpaired
        // surrogate is not rejected but falls through to the three-byte form.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

efi_memory_descriptor descriptor(u32 type, u64 start, u64 pages, u64 attribute) {
    efi_memory_descriptor d{};
    d.type = type;
    d.physical_start = start;
    d.number_of_pages = pages;
    d.attribute = attribute;
    return d;
}

firmware& firmware::current() {
    if (!active) {
        // There is no object to return a reference to, so the process has to stop after the
        // report.
        ADD_FAILURE() << "a firmware service was called with no fake firmware";
        std::abort();
    }
    return *active;
}

firmware::firmware(u32 arena_bytes, u32 arena_base) {
    if (active) ADD_FAILURE() << "two fake firmwares at once";
    active = this;
    arena_bytes_ = arena_bytes;
    if (arena_bytes) {
        // A given arena_base is the sole address tried; with zero, the list is walked until one is
        // free. Bases lie below 4 GiB because page runs and the arena base are kept as 32-bit
        // addresses.
        const u32 candidates[] = {arena_base ? arena_base : 0x10000000u, 0x14000000u, 0x18000000u, 0x1c000000u,
                                  0x30000000u, 0x40000000u};
        for (u32 base : candidates) {
            void* p = mmap(reinterpret_cast<void*>(uptr(base)), arena_bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            // MAP_FIXED_NOREPLACE refuses a range already in use instead of overwriting it.
            // Kernels that don't know the flag treat the address as a hint and may map elsewhere,
            // hence the comparison and the munmap of a misplaced mapping.
            if (p == reinterpret_cast<void*>(uptr(base))) {
                arena_mapping_ = p;
                arena_base_ = base;
                break;
            }
            if (p != MAP_FAILED) munmap(p, arena_bytes);
            if (arena_base) break;
        }
        if (!arena_mapping_) ADD_FAILURE() << "no room for the fake firmware's memory arena";
    }

    system.header.signature = (u64(efi_system_table_signature_high) << 32) | efi_system_table_signature_low;
    system.header.revision = 0x20046;
    system.header.header_size = sizeof system;
    system.con_in = &con_in;
    system.console_out_handle = console_out_handle;
    system.con_out = &con_out;
    // Error output shares the console protocol, so it lands in the same log and passes
    // output_string's check of self.
    system.std_err = &con_out;
    system.runtime_services = &runtime;
    system.boot_services = &boot;

    boot.header.signature = 0x56524553544f4f42ull;  // "BOOTSERV"
    boot.raise_tpl = raise_tpl;
    boot.restore_tpl = restore_tpl;
    // The qualified name picks the free function; inside the constructor the bare name would find
    // the member function of the same name. The same holds for the other fake_uefi:: entries.
    boot.allocate_pages = fake_uefi::allocate_pages;
    boot.free_pages = fake_uefi::free_pages;
    boot.get_memory_map = fake_uefi::get_memory_map;
    boot.allocate_pool = fake_uefi::allocate_pool;
    boot.free_pool = fake_uefi::free_pool;
    boot.create_event = create_event;
    boot.set_timer = set_timer;
    boot.wait_for_event = wait_for_event;
    boot.close_event = close_event;
    boot.handle_protocol = handle_protocol;
    boot.locate_handle = locate_handle;
    boot.locate_device_path = locate_device_path;
    boot.install_configuration_table = fake_uefi::install_configuration_table;
    boot.exit = exit;
    boot.exit_boot_services = exit_boot_services;
    boot.stall = stall;
    boot.connect_controller = connect_controller;
    boot.disconnect_controller = disconnect_controller;
    boot.open_protocol = open_protocol;
    boot.close_protocol = close_protocol;
    boot.locate_handle_buffer = locate_handle_buffer;
    boot.locate_protocol = locate_protocol;

    runtime.header.signature = 0x56524553544e5552ull;  // "RUNTSERV"
    runtime.get_variable = get_variable;
    runtime.set_variable = fake_uefi::set_variable;

    con_out.output_string = output_string;
    con_in.read_key_stroke = read_key_stroke;
    // An opaque token for tests to compare; nothing here dereferences it.
    con_in.wait_for_key = reinterpret_cast<efi_event>(0x3333);

    // These references live outside the object. Resetting the other two keeps values set by an
    // earlier test from carrying over.
    system_table_ref = &system;
    loaded_image_ref = nullptr;
    memory_attribute_ref = nullptr;
    refresh_tables();
}

// A guarded block starts somewhere inside its mapping, so the whole mapping is released by its own
// address and length; other blocks came from malloc.
static void release_pool_block(void* block, const pool_block& info) {
    if (info.guarded_mapping) {
        munmap(info.guarded_mapping, info.guarded_bytes);
    } else {
        std::free(block);
    }
}

firmware::~firmware() {
    // Blocks the test never freed are released without a report. Pointers into the pool and the
    // arena are invalid once the object is gone.
    for (auto& [block, info] : pool_) release_pool_block(block, info);
    if (arena_mapping_) munmap(arena_mapping_, arena_bytes_);
    system_table_ref = nullptr;
    loaded_image_ref = nullptr;
    memory_attribute_ref = nullptr;
    active = nullptr;
}

int firmware::call_count(const std::string& name) const {
    // Counts entries in the calls log, including calls that failed and pool calls made by
    // locate_handle_buffer.
    return int(std::count(calls.begin(), calls.end(), name));
}

void firmware::fail_call(const std::string& name, int nth, efi_status status) {
    // nth counts from now, with 1 meaning the next call. After two calls, nth 1 stores 3, which
    // matches when record raises the count to 3.
    failures_[name].push_back({counts_[name] + nth, status});
}

void firmware::record(const char* name) {
    calls.push_back(name);
    // Must run before injected, which compares planned numbers with the count including the
    // current call.
    ++counts_[name];
    if (boot_services_exited && !allowed_after_exit(name))
        ADD_FAILURE() << "firmware service " << name << " called after ExitBootServices";
}

std::optional<efi_status> firmware::injected(const char* name) {
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    for (auto f = it->second.begin(); f != it->second.end(); ++f) {
        if (f->first == counts_[name]) {
            const efi_status s = f->second;
            // Each planned failure is used once. The status is copied first because erasing
            // invalidates f.
            it->second.erase(f);
            return s;
        }
    }
    return std::nullopt;
}

std::vector<efi_memory_descriptor> firmware::current_map() const {
    // A scripted map replaces the computed one entirely, so page allocations then no longer show
    // in it, though they still change map_key.
    if (map_script) return *map_script;
    std::vector<efi_memory_descriptor> map;
    std::vector<page_run> runs;
    // Runs outside the arena have no memory behind them and are left out of the map.
    for (const page_run& r : pages_)
        if (r.backed) runs.push_back(r);
    std::sort(runs.begin(), runs.end(), [](const page_run& a, const page_run& b) { return a.address < b.address; });
    u32 at = arena_base_;
    const u32 end = arena_base_ + arena_bytes_;
    // Walks the runs in address order and reports the gaps as conventional memory. In a 16-page
    // arena at 0x10000000 with two pages taken at 0x1000e000, the result is 14 free pages followed
    // by the 2-page run, with no tail entry. Neighbouring runs are not merged.
    for (const page_run& r : runs) {
        if (r.address > at) map.push_back(descriptor(efi_conventional_memory, at, (r.address - at) / efi_page_size));
        map.push_back(descriptor(r.memory_type, r.address, r.pages));
        at = r.address + r.pages * efi_page_size;
    }
    if (end > at) map.push_back(descriptor(efi_conventional_memory, at, (end - at) / efi_page_size));
    return map;
}

std::vector<page_run> firmware::pages_in_use() const { return pages_; }

efi_status firmware::allocate_pages(u32 allocate_type, u32 memory_type, u32 pages, efi_physical_address* memory) {
    record("allocate_pages");
    if (auto s = injected("allocate_pages")) return *s;
    if (pages == 0) return efi_invalid_parameter;
    const u64 bytes = u64(pages) * efi_page_size;
    // Compares half-open ranges, so runs that merely touch do not overlap. The sums are 64-bit so
    // that a run ending at 4 GiB does not wrap to zero.
    const auto overlaps = [&](u64 start) {
        for (const page_run& r : pages_)
            if (start < u64(r.address) + u64(r.pages) * efi_page_size && u64(r.address) < start + bytes) return true;
        return false;
    };
    const auto in_arena = [&](u64 start) {
        return arena_bytes_ && start >= arena_base_ && start + bytes <= u64(arena_base_) + arena_bytes_;
    };
    u64 address = 0;
    bool backed = true;
    if (allocate_type == efi_allocate_address) {
        address = *memory;
        if (address % efi_page_size) return efi_invalid_parameter;
        if (in_arena(address)) {
            if (overlaps(address)) return efi_not_found;
        } else if (accept_unbacked_addresses) {
            // The run is recorded without memory behind it: current_map omits it, but pages_in_use
            // still returns it and free_pages can release it.
            backed = false;
        } else {
            return efi_not_found;
        }
    } else {
        const u64 highest = allocate_type == efi_allocate_max_address ? *memory : ~u64(0);
        if (!arena_bytes_ || bytes > arena_bytes_) return efi_out_of_resources;
        u64 top = std::min<u64>(u64(arena_base_) + arena_bytes_, highest + 1);
        top &= ~u64(efi_page_size - 1);
        bool found = false;
        // Searches downwards one page at a time for the highest free start. Take a 16-page arena
        // at 0x10000000, a maximum address of 0x10007fff and two pages: top is 0x10008000 and the
        // first try is 0x10006000. If that run is taken, 0x10005000 overlaps it and 0x10004000 is
        // chosen.
        for (u64 start = top >= bytes ? top - bytes : 0; start >= arena_base_ && start + bytes <= top;
             start -= efi_page_size) {
            if (!overlaps(start)) {
                address = start;
                found = true;
                break;
            }
            // Stepping down from below one page would wrap the unsigned address round to a huge
            // value.
            if (start < efi_page_size) break;
        }
        if (!found) return efi_out_of_resources;
        *memory = address;
    }
    pages_.push_back({u32(address), pages, memory_type, backed});
    // Makes keys handed out earlier stale, so exit_boot_services refuses them.
    ++map_key;
    return efi_success;
}

efi_status firmware::free_pages(efi_physical_address memory, u32 pages) {
    record("free_pages");
    if (auto s = injected("free_pages")) return *s;
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        // A run is released whole: address and page count must both match one allocation. Freeing
        // part of a run, or the same run twice, fails the test.
        if (it->address == memory && it->pages == pages) {
            pages_.erase(it);
            ++map_key;
            return efi_success;
        }
    }
    ADD_FAILURE() << "FreePages of " << pages << " pages at 0x" << std::hex << memory << ", which were not allocated";
    return efi_not_found;
}

efi_status firmware::get_memory_map(u32* map_size, void* map, u32* key, u32* size, u32* version) {
    record("get_memory_map");
    if (auto s = injected("get_memory_map")) return *s;
    const std::vector<efi_memory_descriptor> descriptors = current_map();
    const u32 needed = descriptors.size() * descriptor_size;
    *size = descriptor_size;
    *version = descriptor_version;
    // The descriptor size and version are already set here, so the caller can size its buffer from
    // the first call; the key is written only on success.
    if (*map_size < needed || !map) {
        *map_size = needed;
        return efi_buffer_too_small;
    }
    u8* out = static_cast<u8*>(map);
    // descriptor_size is the stride and may exceed the structure, so callers must step by the
    // returned size. Clearing first gives the padding a fixed value. A stride below sizeof d would
    // make the last copy run past needed.
    std::memset(out, 0, needed);
    for (const efi_memory_descriptor& d : descriptors) {
        std::memcpy(out, &d, sizeof d);
        out += descriptor_size;
    }
    *map_size = needed;
    *key = map_key;
    // Runs after the key is handed out, so a hook that allocates pages makes this very key stale
    // and lets a test exercise the retry.
    if (after_get_memory_map) after_get_memory_map();
    return efi_success;
}

efi_status firmware::allocate_pool(u32 pool_type, u32 size, void** buffer) {
    record("allocate_pool");
    if (auto s = injected("allocate_pool")) return *s;
    pool_block info{size, pool_type};
    void* block;
    if (guard_pool) {
        const u32 page = 4096;
        // Rounds up to whole pages and adds one guard page. For 5000 bytes that is 8192 + 4096 =
        // 12288; the guard starts at offset 8192 and the block at 3192, so the first byte past the
        // end faults. The block's alignment therefore depends on its size: an odd size gives an
        // odd address.
        info.guarded_bytes = (size + page - 1) / page * page + page;
        info.guarded_mapping = mmap(nullptr, info.guarded_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (info.guarded_mapping == MAP_FAILED) return efi_out_of_resources;
        u8* guard = static_cast<u8*>(info.guarded_mapping) + info.guarded_bytes - page;
        mprotect(guard, page, PROT_NONE);
        block = guard - size;
    } else {
        // malloc(0) may return null, which would look like exhausted memory below; one byte gives
        // a distinct pointer.
        block = std::malloc(size ? size : 1);
    }
    if (!block) return efi_out_of_resources;
    // Overwrites the zeros of a fresh mapping as well, so both kinds of block start with the same
    // contents.
    std::memset(block, pool_fill, size);
    pool_[block] = info;
    *buffer = block;
    return efi_success;
}

efi_status firmware::free_pool(void* buffer) {
    record("free_pool");
    if (auto s = injected("free_pool")) return *s;
    auto it = pool_.find(buffer);
    // Also reached by a second free of the same buffer, since the first one removed its entry.
    if (it == pool_.end()) {
        ADD_FAILURE() << "FreePool of " << buffer << ", which is not an allocated pool buffer";
        return efi_invalid_parameter;
    }
    release_pool_block(buffer, it->second);
    pool_.erase(it);
    return efi_success;
}

efi_status firmware::install_configuration_table(const efi_guid* guid, void* table) {
    record("install_configuration_table");
    if (auto s = injected("install_configuration_table")) return *s;
    auto it = std::find_if(tables.begin(), tables.end(),
                           [&](const efi_configuration_table& t) { return same_guid(t.vendor_guid, *guid); });
    // A null table removes the entry, a known GUID gets its pointer replaced in place, and a new
    // GUID is appended.
    if (!table) {
        if (it == tables.end()) return efi_not_found;
        tables.erase(it);
    } else if (it != tables.end()) {
        it->vendor_table = table;
    } else {
        tables.push_back({*guid, table});
    }
    // Needed after each change: the vector may have moved its storage, and the system table holds
    // a raw pointer and a count.
    refresh_tables();
    return efi_success;
}

void firmware::refresh_tables() {
    system.number_of_table_entries = tables.size();
    system.configuration_table = tables.empty() ? nullptr : tables.data();
}

void* firmware::table(const efi_guid& guid) const {
    for (const efi_configuration_table& t : tables)
        if (same_guid(t.vendor_guid, guid)) return t.vendor_table;
    return nullptr;
}

void firmware::install_protocol(efi_handle handle, const efi_guid& guid, void* interface) {
    // Keeps at most one entry per handle and GUID. A replaced protocol moves to the end of the
    // list, which can change the order in which handles are located.
    remove_protocol(handle, guid);
    protocols_.push_back({handle, guid, interface});
}

void firmware::remove_protocol(efi_handle handle, const efi_guid& guid) {
    protocols_.erase(std::remove_if(protocols_.begin(), protocols_.end(),
                                    [&](const installed& p) { return p.handle == handle && same_guid(p.guid, guid); }),
                     protocols_.end());
}

void* firmware::find_protocol(efi_handle handle, const efi_guid& guid) const {
    for (const installed& p : protocols_)
        if (p.handle == handle && same_guid(p.guid, guid)) return p.interface;
    return nullptr;
}

efi_status firmware::locate_handles(const efi_guid* protocol, std::vector<efi_handle>& out) const {
    for (const installed& p : protocols_)
        if (same_guid(p.guid, *protocol) && std::find(out.begin(), out.end(), p.handle) == out.end())
            out.push_back(p.handle);
    return out.empty() ? efi_not_found : efi_success;
}

void firmware::set_variable(const std::u16string& name, const efi_guid& vendor, u32 attributes,
                            std::vector<u8> data) {
    variables[{name, guid_key(vendor)}] = {attributes, std::move(data)};
}

const variable* firmware::find_variable(const std::u16string& name, const efi_guid& vendor) const {
    auto it = variables.find({name, guid_key(vendor)});
    return it == variables.end() ? nullptr : &it->second;
}

}  // namespace fake_uefi
