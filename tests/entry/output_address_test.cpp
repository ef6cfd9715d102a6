// The entry's choice of the output address and of the moved copy's place,
// run through the same instructions the entry assembles.
#include <gtest/gtest.h>

#include "types.h"

// Returns the output address, or 0 when it refuses; only an accepted address writes the copy's
// start through copy_start.
extern "C" u32 choose_output_address_host(u32 load, u32 alignment, u32 init_memory_size, u32 memory_size,
                                          u32* copy_start);

namespace {
// The image's values: init_memory_size and the memory image of the
// protected-mode part.
constexpr u32 image_window = 0x973000, image_memory = 0x39a000;

struct placement_case {
    const char* what;
    // The window is counted from the output address and memory is the length of the moved copy at
    // its end, so copy_start is output + window - memory: 0x1400000 + 0x973000 - 0x39a000 =
    // 0x19d9000.
    u32 load, alignment, window, memory;
    u32 output;       // 0: refused
    // Not compared in refused rows; the 0 there only fills the field.
    u32 copy_start;
};

// The expected outputs fit rounding by mask, (load + alignment - 1) & ~(alignment - 1), then the
// floor. Alignment 0x3000 thus leaves 0x1001000 unchanged though it is no multiple, and alignment
// 0 masks everything to 0, which the floor lifts to 0x1000000.
const placement_case placement_cases[] = {
    {"loaded at 1 MiB: the 16 MiB floor", 0x100000, 0x200000, image_window, image_memory, 0x1000000, 0x15d9000},
    {"rounded up to the alignment", 0x1234000, 0x200000, image_window, image_memory, 0x1400000, 0x19d9000},
    {"loaded at 16 MiB: moves up by 0x5d9000", 0x1000000, 0x200000, image_window, image_memory, 0x1000000, 0x15d9000},
    {"already aligned above the floor", 0x3e00000, 0x200000, image_window, image_memory, 0x3e00000, 0x43d9000},
    {"a 4 KiB alignment is taken as it is", 0x1001000, 0x1000, image_window, image_memory, 0x1001000, 0x15da000},
    {"an alignment that is no power of two", 0x1001000, 0x3000, image_window, image_memory, 0x1001000, 0x15da000},
    {"alignment 0 ends at the floor", 0x100000, 0, image_window, image_memory, 0x1000000, 0x15d9000},
    {"window ending at the last page below 4 GiB", 0xff68c000, 0x1000, image_window, image_memory, 0xff68c000,
     0xfffff000 - image_memory},
    {"window ending exactly at 4 GiB is refused", 0xff68d000, 0x1000, image_window, image_memory, 0, 0},
    {"window passing 4 GiB is refused", 0xff800000, 0x200000, image_window, image_memory, 0, 0},
    {"rounding that wraps past 4 GiB is refused", 0xfff00000, 0x200000, image_window, image_memory, 0, 0},
    {"copy exactly over the loaded part", 0x2000000, 0x200000, image_memory, image_memory, 0x2000000, 0x2000000},
    {"copy below the loaded part is refused", 0x2000000, 0x200000, image_memory - 0x1000, image_memory, 0, 0},
};

TEST(EntryOutputAddress, PlacesOutputAndMovedCopy) {
    for (const placement_case& c : placement_cases) {
        SCOPED_TRACE(c.what);
        // A marker no row expects, so a store on the refusal path shows up.
        u32 copy_start = 0xdeadbeef;
        u32 output = choose_output_address_host(c.load, c.alignment, c.window, c.memory, &copy_start);
        EXPECT_EQ(output, c.output);
        if (c.output != 0) {
            EXPECT_EQ(copy_start, c.copy_start);
            // Ties the two results together independently of the table's copy_start. The u32 sums
            // cannot wrap here: the highest accepted window ends at 0xfffff000.
            EXPECT_EQ(copy_start + c.memory, output + c.window) << "the moved image ends at the window's end";
        } else {
            EXPECT_EQ(copy_start, 0xdeadbeef) << "nothing is stored for a refused address";
        }
    }
}
}  // namespace
