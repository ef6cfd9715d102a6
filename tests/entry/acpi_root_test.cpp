// The ACPI root-pointer search: the stored value, the UEFI configuration
// table in its 32- and 64-bit forms, and the scan of the BIOS areas.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/entry/acpi_root.h"
#include "entry_fixture.h"

namespace {
constexpr u32 system_table_address = 0x7f000000;
constexpr u32 config_table_address = 0x7f001000;
constexpr efi_guid other_guid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

void put32(u8* at, u32 value) { std::memcpy(at, &value, 4); }
void put_signature(boot_params& block, const char* text) { std::memcpy(block.uefi.uefi_signature, text, 4); }

// An RSDP candidate: the signature, and checksums over 20 and 36 bytes made
// good or bad as asked.
void put_rsdp(u8* at, u8 revision, bool good_first, bool good_extended) {
    std::memcpy(at, "RSD PTR ", 8);
    at[15] = revision;
    for (int i = 16; i < 36; ++i) at[i] = static_cast<u8>(i * 3);
    auto fix = [&](int checksum_at, int length, bool good) {
        at[checksum_at] = 0;
        u8 sum = 0;
        for (int i = 0; i < length; ++i) sum = static_cast<u8>(sum + at[i]);
        at[checksum_at] = static_cast<u8>(-sum + (good ? 0 : 1));
    };
    fix(8, 20, good_first);
    fix(32, 36, good_extended);   // a byte beyond the first 20: their sum stays
}

class EntryAcpiRoot : public entry_test {
protected:
    std::vector<u8> system_table = std::vector<u8>(0x80, 0);
    std::vector<u8> config_table = std::vector<u8>(0x200, 0);
    u32 entries = 0;

    void SetUp() override {
        entry_test::SetUp();
        fake_machine::map_physical(system_table_address, system_table.data(), system_table.size());
        fake_machine::map_physical(config_table_address, config_table.data(), config_table.size());
        console_on();
    }
    // Firmware of the given form whose configuration table holds the
    // entries added with add_entry.
    void use_firmware(bool wide) {
        put_signature(block, wide ? "EL64" : "EL32");
        block.uefi.uefi_system_table = system_table_address;
        put32(&system_table[wide ? 0x70 : 0x44], config_table_address);
        if (wide) put32(&system_table[0x74], 0);
        wide_ = wide;
    }
    void add_entry(const efi_guid& guid, u32 address, u32 address_high = 0) {
        u32 stride = wide_ ? 24 : 20;
        u8* entry = &config_table[entries * stride];
        std::memcpy(entry, &guid, sizeof guid);
        put32(entry + 16, address);
        if (wide_) put32(entry + 20, address_high);
        ++entries;
        put32(&system_table[wide_ ? 0x68 : 0x40], entries);
    }
    u8* bios_at(u32 address) { return &bios_area[address - bios_area_address]; }

private:
    bool wide_ = false;
};

TEST_F(EntryAcpiRoot, FirmwareKindFromSignatureAndHighWords) {
    struct kind_case {
        const char* signature;
        u32 system_table_high, memory_map_high;
        int kind;
    };
    const kind_case cases[] = {
        {"EL64", 0, 0, firmware_uefi64}, {"EL32", 0, 0, firmware_uefi32}, {"EL16", 0, 0, firmware_none},
        {"el32", 0, 0, firmware_none},   {"EL32", 0, 1, firmware_none},   {"EL64", 1, 0, firmware_none},
        {"\0\0\0\0", 0, 0, firmware_none},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.signature);
        put_signature(block, c.signature);
        block.uefi.uefi_system_table_high = c.system_table_high;
        block.uefi.uefi_memory_map_high = c.memory_map_high;
        EXPECT_EQ(firmware_kind(&block), c.kind);
    }
}

TEST_F(EntryAcpiRoot, ConfigTableOfBothForms) {
    u32 table = 0, count = 0;
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        std::fill(system_table.begin(), system_table.end(), 0);
        entries = 0;
        use_firmware(wide);
        add_entry(other_guid, 0x1000);
        add_entry(other_guid, 0x2000);
        EXPECT_EQ(firmware_system_table(&block), system_table_address);
        EXPECT_EQ(firmware_config_table(&block, &table, &count), 0);
        EXPECT_EQ(table, config_table_address);
        EXPECT_EQ(count, 2u);
    }
    EXPECT_EQ(firmware_config_table(&block, nullptr, &count), firmware_table_missing);
    EXPECT_EQ(firmware_config_table(&block, &table, nullptr), firmware_table_missing);
    put_signature(block, "none");
    EXPECT_EQ(firmware_config_table(&block, &table, &count), firmware_table_missing);
    use_firmware(false);
    block.uefi.uefi_system_table = 0;
    EXPECT_EQ(firmware_config_table(&block, &table, &count), firmware_table_missing);
}

TEST_F(EntryAcpiRoot, StoredAddressWinsWithoutAnySearch) {
    put_signature(block, "EL32");   // with system table 0: would be fatal
    block.acpi_root_address = 0x1'0000'f000ull;
    EXPECT_EQ(find_acpi_root(), 0x1'0000'f000ull);
    EXPECT_EQ(text_of(colour_screen), "");
}

TEST_F(EntryAcpiRoot, AcpiTwoIsPreferredWhereverItStands) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit" : "32-bit");
        entries = 0;
        use_firmware(wide);
        add_entry(other_guid, 0x3000);
        add_entry(ACPI_TABLE_GUID, 0x4000);
        add_entry(EFI_ACPI_20_TABLE_GUID, 0x5000);
        EXPECT_EQ(find_acpi_root(), 0x5000u);
    }
}

// The GUIDs as firmware stores them in its table, written byte by byte.
TEST_F(EntryAcpiRoot, FindsTheGuidsByTheirStoredBytes) {
    const u8 acpi_10[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                            0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
    const u8 acpi_20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                            0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    use_firmware(false);
    add_entry(other_guid, 0x4000);
    std::memcpy(&config_table[0], acpi_10, sizeof acpi_10);
    EXPECT_EQ(find_acpi_root(), 0x4000u);
    add_entry(other_guid, 0x5000);
    std::memcpy(&config_table[20], acpi_20, sizeof acpi_20);
    EXPECT_EQ(find_acpi_root(), 0x5000u);
}

TEST_F(EntryAcpiRoot, AcpiOneWhenTwoIsMissing) {
    use_firmware(false);
    add_entry(other_guid, 0x3000);
    add_entry(ACPI_TABLE_GUID, 0x4000);
    EXPECT_EQ(find_acpi_root(), 0x4000u);
    EXPECT_EQ(firmware_vendor_table(&block, config_table_address, 1, ACPI_TABLE_GUID), 0u)
        << "only count entries are walked";
    EXPECT_EQ(firmware_vendor_table(&block, config_table_address, 0, ACPI_TABLE_GUID), 0u);
}

TEST_F(EntryAcpiRoot, TableWithoutAcpiFallsBackToTheScan) {
    put_rsdp(bios_at(0xf5a30), 0, true, false);
    use_firmware(false);
    add_entry(other_guid, 0x3000);
    EXPECT_EQ(find_acpi_root(), 0xf5a30u);
}

// An entry above 4 GiB ends the walk of a 64-bit table before its GUID is
// looked at.
TEST_F(EntryAcpiRoot, EntryAbove4GiBEndsTheWalk) {
    put_rsdp(bios_at(0xe0040), 2, true, true);
    use_firmware(true);
    add_entry(other_guid, 0x3000, 1);
    add_entry(EFI_ACPI_20_TABLE_GUID, 0x5000);
    EXPECT_EQ(firmware_vendor_table(&block, config_table_address, entries, EFI_ACPI_20_TABLE_GUID), 0u);
    EXPECT_EQ(find_acpi_root(), 0xe0040u);

    entries = 0;
    add_entry(EFI_ACPI_20_TABLE_GUID, 0x5000, 2);
    EXPECT_EQ(find_acpi_root(), 0xe0040u) << "also when the entry carries the GUID searched for";
}

TEST_F(EntryAcpiRoot, AdvertisedFirmwareWithoutTablesIsFatal) {
    struct fatal_case {
        const char* what;
        u32 system_table, config_table;
        const char* message;
    };
    const fatal_case cases[] = {
        {"no system table", 0, config_table_address, "EFI support advertised, but unable to locate system table."},
        {"no configuration table", system_table_address, 0, "EFI config table not found."},
    };
    for (const fatal_case& c : cases) {
        SCOPED_TRACE(c.what);
        blank_screens();
        use_firmware(false);
        block.uefi.uefi_system_table = c.system_table;
        put32(&system_table[0x44], c.config_table);
        EXPECT_THROW(find_acpi_root(), machine_halted);
        EXPECT_EQ(text_of(colour_screen), halted_screen(c.message));
    }
}

TEST_F(EntryAcpiRoot, ScanOfTheBiosAreas) {
    struct candidate {
        u32 address;
        u8 revision;
        bool good_first, good_extended;
    };
    struct scan_case {
        const char* what;
        u16 ebda_segment;          // 0: none placed
        std::vector<candidate> candidates;
        u32 found;
    };
    const scan_case cases[] = {
        {"nothing anywhere", 0, {}, 0},
        {"first BIOS-area candidate", 0, {{0xe0000, 0, true, false}}, 0xe0000},
        {"last BIOS-area candidate", 0, {{0xffff0, 0, true, false}}, 0xffff0},
        {"off the 16-byte steps", 0, {{0xe0008, 0, true, true}}, 0},
        {"bad first checksum skipped", 0, {{0xe1000, 0, false, true}, {0xe1030, 0, true, true}}, 0xe1030},
        {"revision 0 ignores the extended checksum", 0, {{0xe2000, 0, true, false}}, 0xe2000},
        {"revision 1 ignores the extended checksum", 0, {{0xe2000, 1, true, false}}, 0xe2000},
        {"revision 2 needs both", 0, {{0xe2000, 2, true, false}, {0xe3000, 2, true, true}}, 0xe3000},
        {"EBDA before the BIOS area", 0x9fc0, {{0xe0000, 0, true, true}, {0x9fc00, 0, true, true}}, 0x9fc00},
        {"last EBDA candidate", 0x9fc0, {{0x9fff0, 2, true, true}, {0xe0000, 0, true, true}}, 0x9fff0},
        {"EBDA without a candidate", 0x9fc0, {{0xe0000, 0, true, true}}, 0xe0000},
        {"EBDA at segment 0x40 is not scanned", 0x40, {{0xe0000, 0, true, true}}, 0xe0000},
        {"EBDA at segment 0x41", 0x41, {{0x410, 0, true, true}, {0xe0000, 0, true, true}}, 0x410},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_machine::reset();
        std::fill(bios_area.begin(), bios_area.end(), 0);
        std::fill(ebda.begin(), ebda.end(), 0);
        fake_machine::map_physical(ebda_segment_cell, &ebda_segment, sizeof ebda_segment);
        fake_machine::map_physical(bios_area_address, bios_area.data(), bios_area.size());
        ebda_segment = c.ebda_segment;
        // Only a segment above 0x40 is mapped: a scan below it would fail.
        if (c.ebda_segment > 0x40) place_ebda(c.ebda_segment);
        for (const candidate& k : c.candidates) {
            u32 base = k.address >= bios_area_address ? bios_area_address : u32{c.ebda_segment} * 16;
            u8* at = (k.address >= bios_area_address ? bios_area.data() : ebda.data()) + (k.address - base);
            put_rsdp(at, k.revision, k.good_first, k.good_extended);
        }
        EXPECT_EQ(find_acpi_root(), c.found);
    }
}
}  // namespace
