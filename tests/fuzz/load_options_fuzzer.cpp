// libFuzzer target: arbitrary load options, as the firmware hands them to
// the image, through unwrap_load_option, build_command_line and
// read_command_options, over a lean fake firmware of its own.
//
// Input: one byte of settings, then the LoadOptions bytes.
//   bits 0-1  measurement protocols offered: 0 none, 1 TCG2, 2 confidential
//             computing, 3 both
//   bit 2     the measurement (HashLogExtendEvent) is refused
//   bit 3     LoadOptions is null, LoadOptionsSize the length of the rest
//   bits 4-5  the nth AllocatePool of the run fails (0: none)
//   bit 6     the boot-entry warnings count as printed already
//   bit 7     "efi=nochunk" for the "initrd=" files
// The options are unwrapped before and after the command line is built:
// both must agree, lie inside the options, and the second print nothing.
// Then the "initrd=" files they name are loaded from a made-up volume
// (fuzz_files.cpp).
// The options lie in a heap block of exactly their size; pool buffers are
// heap blocks of exactly the size asked for, filled with 0xaf. Any access
// outside them, any undefined behaviour, a leak or a double free of pool, an
// OutputString without its NUL within 128 units, a command line that is not
// a NUL-terminated pool buffer of at most 2047 bytes of UTF-8, or an input
// that runs longer than the timeout fails the run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fuzz_files.h"
#include "runtime/text.h"
#include "uefi/command_line.h"
#include "uefi/firmware_access.h"
#include "uefi/measurement.h"
#include "uefi/options.h"
#include "uefi/uefi_log.h"

namespace {

[[noreturn]] void fault(const char* what) {
    // Unbuffered, so the reason survives the trap.
    std::fprintf(stderr, "load-options fuzzer: %s\n", what);
    __builtin_trap();
}

efi_system_table system_table;
efi_boot_services boot;
efi_simple_text_output_protocol con_out;
efi_tcg2_protocol tcg2;
efi_cc_measurement_protocol cc;

u32 settings;
u32 pool_calls;
std::set<void*> pool;

// Every byte of a range the firmware would hash is read.
void touch(u64 address, u64 length) {
    if (address >> 32 || length >> 32) fault("64-bit range handed to the firmware");
    const volatile u8* p = reinterpret_cast<const volatile u8*>(static_cast<uptr>(address));
    u8 sum = 0;
    for (u64 i = 0; i < length; ++i) sum = static_cast<u8>(sum + p[i]);
    (void)sum;
}

efi_status logged(void* event) {
    const tagged_event_record* record = static_cast<const tagged_event_record*>(event);
    if (!pool.count(event)) fault("event record outside the pool");
    touch(reinterpret_cast<uptr>(event), record->size);
    return (settings & 4) ? efi_device_error : efi_success;
}

efiapi efi_status tcg2_hash(efi_tcg2_protocol*, u64 flags, u64 address, u64 length, void* event) {
    touch(address, length);
    return logged(event);
}
efiapi efi_status cc_hash(efi_cc_measurement_protocol*, u64 flags, u64 address, u64 length, void* event) {
    touch(address, length);
    return logged(event);
}
efiapi efi_status cc_map(efi_cc_measurement_protocol*, u32 pcr, u32* index) {
    *index = pcr + 1;
    return efi_success;
}

efiapi efi_status locate_protocol(const efi_guid* guid, void*, void** interface) {
    if (same_guid(*guid, tcg2_protocol_guid) && (settings & 1)) {
        *interface = &tcg2;
        return efi_success;
    }
    if (same_guid(*guid, cc_measurement_protocol_guid) && (settings & 2)) {
        *interface = &cc;
        return efi_success;
    }
    return efi_not_found;
}

efiapi efi_status allocate_pool(u32, u32 size, void** buffer) {
    ++pool_calls;
    if (pool_calls == ((settings >> 4) & 3)) return efi_out_of_resources;
    void* block = std::malloc(size ? size : 1);
    if (!block) return efi_out_of_resources;
    std::memset(block, 0xaf, size);
    pool.insert(block);
    *buffer = block;
    return efi_success;
}

efiapi efi_status free_pool(void* buffer) {
    if (!pool.erase(buffer)) fault("FreePool of a buffer not in the pool");
    std::free(buffer);
    return efi_success;
}

u32 output_calls;
efiapi efi_status output_string(efi_simple_text_output_protocol*, const u16* text) {
    ++output_calls;
    for (u32 i = 0; i < 128; ++i)
        if (text[i] == 0) return efi_success;
    fault("OutputString of more than 127 units");
}

void set_up_firmware() {
    system_table.header.signature = (u64(efi_system_table_signature_high) << 32) | efi_system_table_signature_low;
    system_table.boot_services = &boot;
    system_table.con_out = &con_out;
    boot.allocate_pool = allocate_pool;
    boot.free_pool = free_pool;
    boot.locate_protocol = locate_protocol;
    con_out.output_string = output_string;
    tcg2.hash_log_extend_event = tcg2_hash;
    cc.hash_log_extend_event = cc_hash;
    cc.map_pcr_to_mr_index = cc_map;
    system_table_ref = &system_table;
}

// Well-formed UTF-8: what the formatter writes.
bool is_utf8(const u8* s) {
    while (*s) {
        u32 length = *s < 0x80 ? 1 : (*s & 0xe0) == 0xc0 ? 2 : (*s & 0xf0) == 0xe0 ? 3 : (*s & 0xf8) == 0xf0 ? 4 : 0;
        if (length == 0) return false;
        for (u32 i = 1; i < length; ++i)
            if ((s[i] & 0xc0) != 0x80) return false;
        s += length;
    }
    return true;
}

}  // namespace

// The address sanitizer keeps freed blocks unusable in a quarantine of 256
// MiB by default: runs that each free a few KiB, thousands of times a
// second, would fill it within minutes and keep that much memory. 16 MiB
// still holds the blocks that many runs free.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    set_up_firmware();
    settings = data[0];
    pool_calls = 0;
    uefi_log_level_limit = 7;
    load_option_warned = optional_data_warned = (settings & 0x40) ? 1 : 0;
    noinitrd_flag = nochunk_flag = pci_dma_quiesce_flag = efi_value_flag = 0;
    mem_encrypt_choice = 0;

    const u32 options_size = static_cast<u32>(size - 1);
    u8* options = static_cast<u8*>(std::malloc(options_size ? options_size : 1));
    if (options_size) std::memcpy(options, data + 1, options_size);
    efi_loaded_image_protocol image{};
    image.load_options = (settings & 8) ? nullptr : options;
    image.load_options_size = options_size;

    // The unwrapped options lie inside the options, and end where they end.
    const void* unwrapped = image.load_options;
    u32 unwrapped_size = image.load_options_size;
    unwrap_load_option(unwrapped, unwrapped_size);
    if (unwrapped != image.load_options || unwrapped_size != image.load_options_size) {
        const u8* at = static_cast<const u8*>(unwrapped);
        if (!image.load_options) fault("null options unwrapped");
        if (at ? at < options || at + unwrapped_size != options + options_size : unwrapped_size != 0)
            fault("unwrapped options outside the options");
    }

    char* line = build_command_line(&image);
    if (!line) {
        if (!(settings & 0x30)) fault("no command line without a failed allocation");
    } else {
        if (!pool.count(line)) fault("command line outside the pool");
        const u32 length = text_length_max(line, command_line_limit + 1);
        if (length > command_line_limit) fault("command line longer than 2047 bytes");
        if (!is_utf8(reinterpret_cast<const u8*>(line))) fault("command line not UTF-8");
        read_command_options(line);
        free_pool(line);
    }
    if (!pool.empty()) fault("pool buffers left behind");

    // Once more in the same run, as the file loader does: the same result,
    // and no warning any more.
    const void* again = image.load_options;
    u32 again_size = image.load_options_size;
    output_calls = 0;
    unwrap_load_option(again, again_size);
    if (again != unwrapped || again_size != unwrapped_size) fault("a second unwrapping differs");
    if (output_calls) fault("a second unwrapping prints");
    fuzz_files::check_initrd_files(boot, image, settings & 0x80);
    if (!pool.empty()) fault("pool buffers left behind by the file loading");
    std::free(options);
    return 0;
}
