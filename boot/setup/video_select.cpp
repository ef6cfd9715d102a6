// Video mode selection: the driver table, the request rules, the menu, and
// the copy of the text screen that survives a mode switch.
#include "video_select.h"

#include "video_bios_calls.h"

extern "C" {
// Position matters here: the entries line up with display_driver_index, and menu numbers count
// through the drivers in this order. The last two fields give each driver its range of unlisted
// ids, so VESA takes 0x200-0x3FF and BIOS 0x100-0x17F, while VGA with a count of 0 takes none.
display_driver display_drivers[display_driver_count] = {
    {"VGA", vga_switch_mode, vga_adapter_detect, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_switch_mode, vbe_list_modes, nullptr, 0, 0, vesa_mode_base, 0x200},
    {"BIOS", bios_driver_set_mode, bios_mode_scan, nullptr, 0, 1, bios_mode_base, 0x80},
};
text_screen_copy saved_screen;
// Zero means no override. The VGA and VESA text switches store the size of the mode they set, and
// save_video_state then prefers it to what the BIOS data area says.
i32 override_columns;
i32 override_rows;
u32 graphics_active;
// Set once a driver has switched text modes, even by a probe that switches back, because the
// switch may have wiped the screen.
u32 screen_needs_restore;
u16 text_segment;
u32 adapter_class;
// Indexed by scan class: 0 for the probes at the start, 1 for those on "scan".
u8 drivers_scanned[2];
}

namespace {
constexpr u16 blank_cell = 0x0720;   // a space, grey on black
}

bios_register_block video_regs;

void video_prepare(u16 ax, u16 bx) {
    // Clearing first keeps results of the previous call out of this one. Callers that need CX, DX
    // or DI set them after this and before video_execute.
    bios_regs_reset(&video_regs);
    video_regs.eax = ax;
    video_regs.ebx = bx;
}

u16 video_execute(u8 vector) {
    // The same block is input and output, so flags and registers stay readable only until the next
    // BIOS call.
    bios_interrupt_call(vector, &video_regs, &video_regs);
    return static_cast<u16>(video_regs.eax);
}

u16 video_call(u8 vector, u16 ax, u16 bx) {
    video_prepare(ax, bx);
    return video_execute(vector);
}

u8 far_read8(u16 segment, u16 offset) {
    set_fs(segment);
    return fs_read8(offset);
}

u16 far_read16(u16 segment, u16 offset) {
    set_fs(segment);
    return fs_read16(offset);
}

void segment_read(u16 segment, u16 offset, void* destination, u16 count) {
    set_fs(segment);
    copy_from_segment(setup_offset(destination), offset, count);
}

void segment_write(u16 segment, u16 offset, const void* source, u16 count) {
    set_fs(segment);
    copy_to_segment(offset, setup_offset(source), count);
}

// The count is in 16-bit cells, not bytes as in segment_read and segment_write; zero writes
// nothing.
void segment_fill16(u16 segment, u16 offset, u16 value, i32 count) {
    set_fs(segment);
    for (i32 i = 0; i < count; i++) fs_write16(static_cast<u16>(offset + 2 * i), value);
}

i32 setup_heap_free() {
    // Signed, so a top beyond the limit comes out negative and fails the callers' size checks.
    return static_cast<i32>(setup_heap_limit - setup_heap_top);
}

void setup_heap_align() {
    // Rounds up to an even address: 0x1235 becomes 0x1236, and 0x1236 stays.
    setup_heap_top = (setup_heap_top + 1) & ~1u;
}

// Does not check the limit itself: callers compare setup_heap_free with the size first. Blocks are
// not given back one by one; select_video_mode resets the top.
void* setup_heap_take(u32 size) {
    setup_heap_align();
    void* block = setup_pointer(setup_heap_top);
    setup_heap_top += size;
    return block;
}

int key_available() {
    video_call(0x16, 0x0100);
    // The service reports an empty keyboard buffer with the zero flag and leaves a waiting key in
    // the buffer for read_key.
    return (video_regs.eflags & eflags_zero) ? 0 : 1;
}

// The seconds come back in DH as BCD, which is enough for a caller that only looks for a change.
// The carry flag left in video_regs tells whether the read worked, so test it before another BIOS
// call.
u8 rtc_seconds() {
    video_call(0x1a, 0x0200);
    return static_cast<u8>(video_regs.edx >> 8);
}

u8 read_key() {
    // Waits for a key and keeps only the character in AL. Keys without a character, such as
    // function keys, give 0, the same value read_key_with_timeout returns when time runs out.
    return static_cast<u8>(video_call(0x16, 0x0000));
}

void drain_keys() {
    while (key_available()) read_key();
}

// 30 changes of the clock's seconds, or a keystroke. A failed read (the
// carry flag set) says nothing about the seconds: it is not compared, and
// the comparison waits for a good read. A clock that cannot be read at all
// (where an update in progress fails only for a few milliseconds) ends the
// wait after clock_failure_limit failed reads in a row, so an unattended
// boot still goes on.
u8 read_key_with_timeout() {
    u8 previous = rtc_seconds();
    bool known = !(video_regs.eflags & eflags_carry);
    int budget = 30;
    u32 failures = 0;
    for (;;) {
        // The key check comes before the clock read because both overwrite video_regs, and the
        // carry test below needs the clock's flags.
        if (key_available()) return read_key();
        u8 now = rtc_seconds();
        if (video_regs.eflags & eflags_carry) {
            if (++failures == clock_failure_limit) return 0;
            continue;
        }
        failures = 0;
        // The budget drops only when the seconds change, so the speed of the loop does not matter.
        // The first change may come after a fraction of a second, which makes the wait between 29
        // and 30 seconds.
        if (known && now != previous && --budget == 0) return 0;
        previous = now;
        known = true;
    }
}

void save_cursor_state() {
    video_call(0x10, 0x0300);
    screen_info& screen = setup_params.screen;
    screen.cursor_column = static_cast<u8>(video_regs.edx);
    screen.cursor_row = static_cast<u8>(video_regs.edx >> 8);
    u8 start = static_cast<u8>(video_regs.ecx >> 8);
    u8 end = static_cast<u8>(video_regs.ecx);
    // The cursor counts as hidden when bit 5 of its start line is set or when it ends above its
    // start. The flag is only set here, not cleared, so a hidden cursor seen on an earlier call
    // stays recorded.
    if ((start & 0x20) || (end & 0x1f) < (start & 0x1f)) screen.text_flags |= 1;
}

// Runs before the mode is chosen, to record the starting screen, and again after a text mode is
// set, when the overrides may hold the new size.
void save_video_state() {
    save_cursor_state();
    // Bit 7 of the mode number only says that the screen was not cleared, so it is masked off.
    u8 mode = video_call(0x10, 0x0f00) & 0x7f;
    screen_info& screen = setup_params.screen;
    screen.video_mode_number = mode;
    screen.video_page = static_cast<u8>(video_regs.ebx >> 8);
    // Mode 7 is the monochrome text mode, with its memory at segment 0xB000; colour text is at
    // 0xB800.
    text_segment = mode == 7 ? 0xb000 : 0xb800;
    screen.font_height = bios_data_read16(0x85);
    i32 columns = bios_data_read16(0x4a);
    // The BIOS byte holds the last row's number, hence the 1. Class 0 adapters predate that byte,
    // so 25 rows are assumed.
    i32 rows = adapter_class == 0 ? 25 : bios_data_read8(0x84) + 1;
    if (override_columns) columns = override_columns;
    if (override_rows) rows = override_rows;
    screen.text_columns = static_cast<u8>(columns);
    screen.text_lines = static_cast<u8>(rows);
}

u8 indexed_port_read(u16 port, u8 index) {
    setup_port_ops.write8(index, port);
    return setup_port_ops.read8(port + 1);
}

void indexed_port_write(u8 value, u16 port, u8 index) {
    // One 16-bit write sets both registers: the low byte goes to the index port, the high byte to
    // the data port after it. Value 0x3E for index 0x07 goes out as 0x3E07.
    setup_port_ops.write16(static_cast<u16>(value << 8 | index), port);
}

// Probes the drivers of one class at most once. The mark is set before probing, so typing "scan"
// again neither repeats the mode switches nor takes more heap.
void scan_video_drivers(u32 scan_class) {
    if (drivers_scanned[scan_class]) return;
    drivers_scanned[scan_class] = 1;
    for (display_driver& driver : display_drivers)
        if (driver.scan_only == scan_class) driver.mode_count = driver.find_modes();
}

// Lets the BIOS scan skip ids already listed. A driver's own new entries are not seen while its
// probe runs, since mode_count is stored after find_modes returns.
int mode_in_tables(u16 mode_id) {
    for (const display_driver& driver : display_drivers)
        for (i32 i = 0; i < driver.mode_count; i++)
            if (driver.mode_list[i].mode_id == mode_id) return 1;
    return 0;
}

namespace {

bool shown_in_menu(const mode_entry& mode) {
    // Entries lacking a size get no menu number, but can still be chosen by id. The list and
    // apply_video_mode must both use this test, or the numbers shown would select other modes.
    return mode.columns && mode.rows;
}

// The vertical display end for the rows now on the screen (a request with
// bit 15 set).
void recompute_display_end() {
    i32 rows = override_rows ? override_rows : bios_data_read8(0x84) + 1;
    // The register holds the last scan line, counted from 0: 25 rows of a 16-line font give 399,
    // or 0x18F.
    u32 end = bios_data_read8(0x85) * rows - 1;
    u16 port = crtc_base_port();
    // Bit 7 of CRTC register 0x11 write-protects registers 0 to 7, so it is cleared before the
    // overflow register 0x07 is changed.
    indexed_port_write(indexed_port_read(port, 0x11) & 0x7f, port, 0x11);
    indexed_port_write(static_cast<u8>(end), port, 0x12);
    u8 overflow = indexed_port_read(port, 0x07) & 0xbd;
    // Bits 8 and 9 of the line number go to bits 1 and 6 of the overflow register, which the mask
    // above cleared. For 0x18F only bit 1 is set.
    overflow |= (end >> 7 & 0x02) | (end >> 3 & 0x40);
    indexed_port_write(overflow, port, 0x07);
}

}  // namespace

// Returns 0 on success and nonzero when no driver knows the request or the switch fails. A request
// can be a menu number, a mode id, or a size with rows in the high byte: 80x25 is 0x1950. The
// first match in table order wins.
i32 apply_video_mode(u16 request) {
    if (request == video_mode_keep) return 0;
    if (request == video_request_normal) request = vga_mode_80x25;
    else if (request == video_request_extended) request = vga_mode_8x8;
    // Bit 15 only asks for the display end to be recomputed, so it is left out of the comparison.
    u16 key = request & 0x7fff;

    i32 result = -1;
    u32 menu_index = 0;
    for (const display_driver& driver : display_drivers) {
        for (i32 i = 0; i < driver.mode_count; i++) {
            const mode_entry& mode = driver.mode_list[i];
            bool shown = shown_in_menu(mode);
            if ((shown && key == menu_index) || key == mode.mode_id ||
                key == (mode.rows << 8) + mode.columns) {
                result = driver.apply_mode(&mode);
                goto applied;
            }
            if (shown) menu_index++;
        }
    }
    // An unlisted id inside a driver's range is still tried, with a made-up entry of size 0. For a
    // VESA text mode this leaves the overrides at 0, and the BIOS data gives the size.
    for (const display_driver& driver : display_drivers) {
        if (key >= driver.extra_first && key < driver.extra_first + driver.extra_count) {
            mode_entry mode = {key, 0, 0, 0};
            result = driver.apply_mode(&mode);
            goto applied;
        }
    }
    return -1;

applied:
    if (result) return result;
    if (request & video_request_recalc) recompute_display_end();
    return 0;
}

namespace {

// Prompt stage: 0x0F04 to keep the mode, or 0 to show the list.
u16 menu_prompt() {
    console_write("Press <ENTER> to see video modes available, "
                  "<SPACE> to continue, or wait 30 sec\n");
    // Drops keys typed earlier, so that an old keystroke does not answer the prompt.
    drain_keys();
    for (;;) {
        u8 key = read_key_with_timeout();
        if (key == 0 || key == ' ') return video_mode_keep;
        if (key == '\r') return 0;
        console_emit(7);
    }
}

void menu_list() {
    i32 total = 0;
    for (const display_driver& driver : display_drivers) total += driver.mode_count;
    int columns = total > 19 ? 3 : 1;
    for (int c = 0; c < columns; c++) console_write("Mode: Resolution:  Type: ");
    console_emit('\n');

    char selector = '0';
    int column = 0;
    for (const display_driver& driver : display_drivers) {
        for (i32 i = 0; i < driver.mode_count; i++) {
            const mode_entry& mode = driver.mode_list[i];
            if (!shown_in_menu(mode)) continue;
            // An entry with id 0 is shown by its size code, which apply_video_mode accepts as
            // well.
            u16 id = mode.mode_id ? mode.mode_id : (mode.rows << 8) + mode.columns;
            char resolution[16];
            if (mode.depth) format_string(resolution, "%dx%d", mode.rows, mode.depth);
            else format_string(resolution, "%d", mode.rows);
            console_printf("%c %03X %4dx%-7s %-6s", selector, id, mode.columns, resolution,
                           driver.driver_name);
            if (++column == columns) {
                console_emit('\n');
                column = 0;
            }
            // Selectors run 0-9 then a-z, matching how menu_read_value reads one character: 'a' is
            // 10, 'g' is 16, 'z' is 35. Later modes show a blank and are chosen by their id.
            if (selector == '9') selector = 'a';
            else if (selector == 'z') selector = ' ';
            else if (selector != ' ') selector++;
        }
    }
    if (column) console_emit('\n');
}

// Reads up to four digits and letters; the value of the line, read as
// digits of base 16 with 'g'-'z' counting on from 16.
u32 menu_read_value() {
    console_write("Enter a video mode or \"scan\" to scan for additional modes: ");
    char line[4];
    int held = 0;
    for (;;) {
        u8 key = read_key();
        if (key == '\r') break;
        if (key == '\b') {
            if (held) {
                console_write("\b \b");
                held--;
            }
        } else if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
                   (key >= 'a' && key <= 'z')) {
            if (held < 4) {
                line[held++] = static_cast<char>(key);
                console_emit(key);
            }
        }
    }
    console_emit('\n');
    if (!held) return video_mode_keep;
    u32 value = 0;
    for (int i = 0; i < held; i++) {
        // Setting bit 5 turns capitals into small letters and leaves digits as they are, since
        // they already have it.
        char c = line[i] | 0x20;
        // Letters past 'f' carry into the next digit: "scan" is 28, 12, 10, 23, which gives
        // 0x1CCB7.
        value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

}  // namespace

// The menu from its prompt: the request the user chose.
u16 video_menu() {
    u16 request = menu_prompt();
    if (request) return request;
    for (;;) {
        menu_list();
        u32 value = menu_read_value();
        // Compared at 32 bits, before the cast: the scan value does not fit in 16 bits and would
        // otherwise be cut to 0xCCB7.
        if (value != menu_scan_value) return static_cast<u16>(value);
        scan_video_drivers(1);
    }
}

namespace {

void save_text_screen() {
    saved_screen.saved_cells = nullptr;
    u32 bytes = 2 * saved_screen.saved_columns * saved_screen.saved_rows;
    // Leaves 512 bytes for the mode lists that follow: an 80x25 screen takes 4000 bytes and needs
    // 4512 free. Without that room the pointer stays null and nothing is restored later.
    if (setup_heap_free() < static_cast<i32>(bytes + 512)) return;
    saved_screen.saved_cells = static_cast<u16*>(setup_heap_take(bytes));
    segment_read(text_segment, 0, saved_screen.saved_cells, bytes);
}

// Puts the saved text on the new screen and the cursor back into it.
void restore_text_screen() {
    const screen_info& screen = setup_params.screen;
    i32 new_columns = screen.text_columns;
    i32 new_rows = screen.text_lines;
    i32 old_columns = saved_screen.saved_columns;
    // Rows keep their left part when the new screen is narrower and are padded with blanks when it
    // is wider: 80 columns on a 132-column screen leave 52 to fill.
    i32 copied = old_columns < new_columns ? old_columns : new_columns;
    for (i32 r = 0; r < new_rows; r++) {
        u16 cell = static_cast<u16>(2 * r * new_columns);
        i32 done = 0;
        if (r < saved_screen.saved_rows) {
            segment_write(text_segment, cell, saved_screen.saved_cells + r * old_columns,
                          2 * copied);
            done = copied;
        }
        segment_fill16(text_segment, cell + 2 * done, blank_cell, new_columns - done);
    }
    // A cursor outside the new screen moves to its last column or row.
    if (saved_screen.saved_cursor_column >= new_columns)
        saved_screen.saved_cursor_column = new_columns - 1;
    if (saved_screen.saved_cursor_row >= new_rows) saved_screen.saved_cursor_row = new_rows - 1;
    video_prepare(0x0200);
    video_regs.edx = saved_screen.saved_cursor_row << 8 | (saved_screen.saved_cursor_column & 0xff);
    video_execute(0x10);
    save_cursor_state();
}

}  // namespace

void select_video_mode() {
    u16 request = setup_params.header.video_mode_request;
    setup_heap_top = setup_heap_start();

    // The screen is recorded and copied before the probes, because a scan or a mode switch can
    // destroy its contents.
    save_video_state();
    const screen_info& screen = setup_params.screen;
    saved_screen.saved_columns = screen.text_columns;
    saved_screen.saved_rows = screen.text_lines;
    saved_screen.saved_cursor_column = screen.cursor_column;
    saved_screen.saved_cursor_row = screen.cursor_row;
    save_text_screen();

    scan_video_drivers(0);
    if (request == video_request_ask) request = video_menu();
    // A failed request leads back to the menu, so the loop ends only with a request that was
    // applied or with keeping the current mode.
    while (apply_video_mode(request)) {
        console_printf("Undefined video mode number: %x\n", request);
        request = video_menu();
    }
    setup_params.header.video_mode_request = request;
    after_mode_set_noop();

    // After a graphics mode there is no text screen to describe or refill, and the frame buffer
    // fields are already set by the VESA driver.
    if (graphics_active) return;
    save_video_state();
    if (screen_needs_restore && saved_screen.saved_cells) restore_text_screen();
}
