// Cleaning of a boot_params block that a boot loader did not build from
// zeroes: only the preserved fields keep their bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/entry/loader_main.h"
#include "entry_fixture.h"

namespace {
struct kept_field {
    const char* name;
    u32 offset, size;
};
#define KEPT(field) kept_field{#field, offsetof(boot_params, field), sizeof(boot_params::field)}
// The fields that survive cleaning, in the order of the image's table.
const kept_field kept_fields[] = {
    KEPT(screen),           KEPT(apm_info),         KEPT(reserved_58),  KEPT(gsic_info),
    KEPT(reserved_80),      KEPT(reserved_90),      KEPT(reserved_a0),  KEPT(reserved_b0),
    KEPT(uefi),             KEPT(e801_memory_kib),  KEPT(entry_stack_word), KEPT(memory_map_count),
    KEPT(reserved_1e9),     KEPT(reserved_1ea),     KEPT(reserved_290), KEPT(secure_boot_state),
    KEPT(header),           KEPT(memory_map),       KEPT(reserved_d00), KEPT(reserved_13c),
};
#undef KEPT

std::vector<bool> kept_bytes() {
    std::vector<bool> kept(sizeof(boot_params), false);
    for (const kept_field& f : kept_fields) {
        for (u32 i = 0; i < f.size; ++i) kept[f.offset + i] = true;
    }
    return kept;
}

u8* bytes_of(boot_params& block) { return reinterpret_cast<u8*>(&block); }

class EntryCleaning : public entry_test {};

TEST_F(EntryCleaning, TableNamesThePreservedFieldsInOrder) {
    static_assert(sizeof(kept_fields) / sizeof(kept_fields[0]) == preserved_range_count);
    for (u32 i = 0; i < preserved_range_count; ++i) {
        SCOPED_TRACE(kept_fields[i].name);
        EXPECT_EQ(preserved_ranges.rows[i].keep_offset, kept_fields[i].offset);
        EXPECT_EQ(preserved_ranges.rows[i].keep_size, kept_fields[i].size);
    }
}

TEST_F(EntryCleaning, AllOnesBlockKeepsExactlyTheRows) {
    std::memset(&block, 0xff, sizeof block);
    clean_boot_params(&block);
    std::vector<bool> kept = kept_bytes();
    u32 wrong = 0;
    for (u32 i = 0; i < sizeof block; ++i) {
        u8 expected = kept[i] ? 0xff : 0;
        if (bytes_of(block)[i] != expected && wrong++ < 8) ADD_FAILURE() << "offset 0x" << std::hex << i;
    }
    EXPECT_EQ(wrong, 0u);
}

// A boot loader that copied the image's bytes from 0x1ef or earlier: the
// file's 0xff lands in clear_marker, and stray bytes everywhere else.
TEST_F(EntryCleaning, DirtyBlockFromFileBytes) {
    for (u32 i = 0; i < sizeof block; ++i) bytes_of(block)[i] = static_cast<u8>(i * 7 + 3);
    block.clear_marker = 0xff;
    std::vector<u8> before(bytes_of(block), bytes_of(block) + sizeof block);

    clean_boot_params(&block);
    std::vector<bool> kept = kept_bytes();
    for (u32 i = 0; i < sizeof block; ++i) {
        ASSERT_EQ(bytes_of(block)[i], kept[i] ? before[i] : 0) << "offset 0x" << std::hex << i;
    }
    EXPECT_EQ(block.clear_marker, 0);
    EXPECT_EQ(block.acpi_root_address, 0u);
    EXPECT_EQ(block.keyboard_flags, 0);
    EXPECT_EQ(block.ramdisk_address_high | block.ramdisk_length_high | block.command_line_address_high, 0u);

    // A second cleaning changes nothing.
    std::vector<u8> once(bytes_of(block), bytes_of(block) + sizeof block);
    clean_boot_params(&block);
    EXPECT_EQ(std::vector<u8>(bytes_of(block), bytes_of(block) + sizeof block), once);
}
}  // namespace
