// The configuration tables the UEFI path leaves for the kernel, read by
// their offsets and GUID bytes as they lie in memory; the contents go out as
// hex dumps for the tests to take apart on their own.
#include "uefi_tables.h"

#include "serial_report.h"

namespace {

using namespace report;


// {5568E427-68FC-4F3D-AC74-CA555231CC68}: the initial RAM disk record.
constexpr u8 initrd_table_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                      0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
// {1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B}: the random seed.
constexpr u8 seed_table_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                    0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
// {B7799CB0-ECA2-4943-9667-1FAE07B747FA}: the TPM event-log copy.
constexpr u8 event_log_table_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                         0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};

// {1E2ED096-30E2-4254-BD89-863BBEF82325}: the firmware's TCG2 final events.
constexpr u8 final_events_table_guid[16] = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                            0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};

constexpr u32 dump_limit = 0x80000;  // larger contents are reported by CRC only

// "prefix.OOOOOO=<hex of 64 bytes>" rows, with room for offsets up to 16 MiB.
void dump_long(const char* prefix, u32 address, u32 size) {
    const u8* bytes = reinterpret_cast<const u8*>(address);
    static const char digits[] = "0123456789abcdef";
    for (u32 row = 0; row < size; row += 64) {
        put_text(prefix);
        put_char('.');
        for (int i = 5; i >= 0; --i) put_char(digits[(row >> (4 * i)) & 0xf]);
        put_char('=');
        for (u32 i = row; i < row + 64 && i < size; ++i) {
            put_char(digits[bytes[i] >> 4]);
            put_char(digits[bytes[i] & 0xf]);
        }
        end_line();
    }
}

void report_contents(const char* prefix, u32 address, u32 size) {
    put_text(prefix);
    put_text(".crc32=");
    put_hex(crc32(reinterpret_cast<const u8*>(address), size), 8);
    end_line();
    if (size <= dump_limit) dump_long(prefix, address, size);
}

void report_initrd(const boot_params& block, u32 system_table) {
    const u32 record = find_configuration_table(system_table, initrd_table_guid);
    const u32 address = block.header.ramdisk_address;
    const u32 length = block.header.ramdisk_length;
    line_hex("initrd.table", record);
    line_hex("ramdisk.address", address);
    line_hex("ramdisk.length", length);
    if (record) {
        const u32 base = read_at<u32>(record);
        const u32 size = read_at<u32>(record + 4);
        line_hex("initrd.table_base", base);
        line_hex("initrd.table_size", size);
        check("check.initrd.table_matches_ramdisk", size == 0 ? address == 0 && length == 0
                                                               : base == address && size == length);
    } else {
        check("check.initrd.no_table_no_ramdisk", address == 0 && length == 0);
    }
    if (address && length) report_contents("ramdisk", address, length);
}

void report_seed(u32 system_table) {
    const u32 table = find_configuration_table(system_table, seed_table_guid);
    line_hex("seed.table", table);
    if (!table) return;
    const u32 length = read_at<u32>(table);
    line_decimal("seed.length", length);
    report_contents("seed", table + 4, length);
}

void report_event_log(u32 system_table) {
    const u32 table = find_configuration_table(system_table, event_log_table_guid);
    line_hex("tpmlog.table", table);
    if (!table) return;
    const u32 bytes = read_at<u32>(table);
    line_decimal("tpmlog.bytes", bytes);
    line_decimal("tpmlog.final_events_bytes", read_at<u32>(table + 4));
    line_decimal("tpmlog.format", read_at<u8>(table + 8));
    report_contents("tpmlog", table + 9, bytes);
    // The firmware's final events now, after the exit of boot services.
    const u32 finals = find_configuration_table(system_table, final_events_table_guid);
    line_hex("tpmlog.final_table", finals);
    if (finals) line_decimal("tpmlog.final_table_events", read_at<u32>(finals + 8));
}

}  // namespace

constexpr u32 system_table_entry_count = 0x40;
constexpr u32 system_table_configuration = 0x44;
constexpr u32 configuration_entry_bytes = 20;

u32 find_configuration_table(u32 system_table, const u8* guid) {
    const u32 entries = read_at<u32>(system_table + system_table_entry_count);
    const u32 configuration = read_at<u32>(system_table + system_table_configuration);
    for (u32 i = 0; i < entries && i < 256; ++i) {
        const u32 entry = configuration + i * configuration_entry_bytes;
        bool same = true;
        for (u32 b = 0; b < 16; ++b) same = same && read_at<u8>(entry + b) == guid[b];
        if (same) return read_at<u32>(entry + 16);
    }
    return 0;
}

void report_uefi_tables(const boot_params& block) {
    const u32 system_table = block.uefi.uefi_system_table;
    if (!system_table) return;
    report_initrd(block, system_table);
    report_seed(system_table);
    report_event_log(system_table);
}
