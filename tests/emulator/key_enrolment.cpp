// A small UEFI application of the emulator tests: it enrols a test platform
// key, key-exchange key and signature database (signed updates linked in
// from the test's files) with SetVariable, reports each status on the
// console and resets, which ends QEMU (-no-reboot). A variable store that
// went through it is in user mode with Secure Boot on.
#include "uefi/efi_records.h"

extern "C" {
extern const u8 pk_auth[], pk_auth_end[];
extern const u8 kek_auth[], kek_auth_end[];
extern const u8 db_auth[], db_auth_end[];
efi_status efi_main(efi_handle image, efi_system_table* system);
}

namespace {

constexpr u32 authenticated_update = efi_variable_non_volatile | efi_variable_bootservice_access |
                                     efi_variable_runtime_access | 0x20;  // time-based authenticated write
constexpr efi_guid image_security_database_guid = {
    0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

using reset_system_routine = efiapi void (*)(u32 reset_type, efi_status status, u32 data_size, void* data);

void print(efi_system_table* system, const char16_t* text) {
    system->con_out->output_string(system->con_out, reinterpret_cast<const u16*>(text));
}

// "enrol NAME: 0x........" and a line end.
void print_status(efi_system_table* system, const char16_t* name, efi_status status) {
    char16_t line[40];
    u32 n = 0;
    for (const char16_t* p = u"enrol "; *p; ++p) line[n++] = *p;
    for (const char16_t* p = name; *p; ++p) line[n++] = *p;
    line[n++] = u':';
    line[n++] = u' ';
    line[n++] = u'0';
    line[n++] = u'x';
    for (int shift = 28; shift >= 0; shift -= 4) line[n++] = u"0123456789abcdef"[(status >> shift) & 0xf];
    line[n++] = u'\r';
    line[n++] = u'\n';
    line[n] = 0;
    print(system, line);
}

efi_status enrol(efi_system_table* system, const char16_t* name, const efi_guid& vendor, const u8* data,
                 const u8* end) {
    const efi_status status = system->runtime_services->set_variable(
        reinterpret_cast<const u16*>(name), &vendor, authenticated_update, u32(end - data), data);
    print_status(system, name, status);
    return status;
}

}  // namespace

efi_status efi_main(efi_handle, efi_system_table* system) {
    enrol(system, u"PK", efi_global_variable_guid, pk_auth, pk_auth_end);
    enrol(system, u"KEK", efi_global_variable_guid, kek_auth, kek_auth_end);
    enrol(system, u"db", image_security_database_guid, db_auth, db_auth_end);
    print(system, u"enrol done\r\n");
    reinterpret_cast<reset_system_routine>(system->runtime_services->reset_system)(0, efi_success, 0, nullptr);
    return efi_success;
}
