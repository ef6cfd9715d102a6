#include "uefi/graphics_output.h"

#include "runtime/text.h"
#include "uefi/firmware_access.h"
#include "uefi/uefi_log.h"

graphics_request_record graphics_request;

namespace {

constexpr u32 key_wait_microseconds = 10000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool item_ends(const char* p) { return *p == ',' || *p == 0; }

// Reads one item at p into graphics_request. Returns where the item ends
// (at its comma or the end of the text), or null when it is not recognised;
// graphics_request is then unchanged.
const char* read_video_item(const char* p) {
    char* q;
    if (has_prefix(p, "mode=")) {
        const u64 mode = parse_unsigned64(p + 5, &q, 0);
        if (!item_ends(q)) return nullptr;
        graphics_request.request_kind = graphics_request_mode;
        graphics_request.request_mode_or_width = static_cast<u32>(mode);
        return q;
    }
    if (is_digit(*p)) {
        const u64 width = parse_unsigned64(p, &q, 10);
        if (*q != 'x' || !is_digit(q[1])) return nullptr;
        const u64 height = parse_unsigned64(q + 1, &q, 10);
        i32 pixel_format = -1;
        u8 depth = 0;
        if (*q == '-') {
            ++q;
            if (has_prefix(q, "rgb")) {
                pixel_format = pixel_red_green_blue_reserved_8bit;
                q += 3;
            } else if (has_prefix(q, "bgr")) {
                pixel_format = pixel_blue_green_red_reserved_8bit;
                q += 3;
            } else if (is_digit(*q)) {
                depth = static_cast<u8>(parse_unsigned64(q, &q, 10));
            } else {
                return nullptr;
            }
        }
        if (!item_ends(q)) return nullptr;
        graphics_request.request_kind = graphics_request_resolution;
        graphics_request.request_mode_or_width = static_cast<u32>(width);
        graphics_request.request_height = static_cast<u32>(height);
        graphics_request.request_pixel_format = pixel_format;
        graphics_request.request_depth = depth;
        return q;
    }
    if (has_prefix(p, "auto") && item_ends(p + 4)) {
        graphics_request.request_kind = graphics_request_largest;
        return p + 4;
    }
    if (has_prefix(p, "list") && item_ends(p + 4)) {
        graphics_request.request_kind = graphics_request_list;
        return p + 4;
    }
    return nullptr;
}

// RGB, BGR and bit-mask modes describe a frame buffer; Blt-only modes and
// formats the standard does not define do not.
bool mode_usable(const efi_graphics_output_mode_information* info) {
    return info->pixel_format <= pixel_bit_mask;
}

u8 info_pixel_depth(const efi_graphics_output_mode_information* info) {
    const efi_pixel_bitmask& masks = info->pixel_information;
    return mode_pixel_depth(static_cast<i32>(info->pixel_format), masks.red_mask, masks.green_mask, masks.blue_mask,
                            masks.reserved_mask);
}

// An information record the firmware gave is read only when it is there
// and as large as the record: a shorter one would be read past its end.
bool whole_record(const efi_graphics_output_mode_information* info, u32 size_of_info) {
    return info && size_of_info >= sizeof(efi_graphics_output_mode_information);
}

bool current_mode_usable(const efi_graphics_output_protocol* gop) {
    const efi_graphics_output_protocol_mode* mode = gop->mode;
    return mode && whole_record(mode->info, mode->size_of_info) && mode_usable(mode->info);
}

// The first usable protocol on a console-out device, else the first usable one.
efi_graphics_output_protocol* choose_graphics_output(efi_handle* handles, u32 count) {
    efi_graphics_output_protocol* first_usable = nullptr;
    for (u32 i = 0; i < count; ++i) {
        void* interface = nullptr;
        if (handed_back(boot_services()->handle_protocol(handles[i], &graphics_output_protocol_guid, &interface),
                        interface) != efi_success)
            continue;
        auto* gop = static_cast<efi_graphics_output_protocol*>(interface);
        if (!current_mode_usable(gop)) continue;
        // The console-out GUID only marks the device: its interface may
        // well be null, and the answer's status alone counts.
        void* console = nullptr;
        if (boot_services()->handle_protocol(handles[i], &console_out_device_guid, &console) == efi_success)
            return gop;
        if (!first_usable) first_usable = gop;
    }
    return first_usable;
}

u32 requested_mode_number(efi_graphics_output_protocol* gop, u32 current) {
    const u32 wanted = graphics_request.request_mode_or_width;
    if (wanted == current) return current;
    if (wanted >= gop->mode->max_mode) {
        uefi_log(UEFI_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    // Only a record the firmware handed back is given back.
    efi_graphics_output_mode_information* info = nullptr;
    u32 size_of_info = 0;
    const efi_status status = gop->query_mode(gop, wanted, &size_of_info, &info);
    if (status != efi_success || !whole_record(info, size_of_info)) {
        uefi_log(UEFI_ERROR "ERROR: Couldn't get mode information\n");
        free_pool_slot(&info);
        return current;
    }
    const bool usable = mode_usable(info);
    free_pool_slot(&info);
    if (!usable) {
        uefi_log(UEFI_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

void list_graphics_modes(efi_graphics_output_protocol* gop, u32 current) {
    uefi_log("Available graphics modes are 0-%u\n", gop->mode->max_mode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for_each_graphics_mode(gop, print_mode_line, current);
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key;
    const efi_status status = await_key_or_timeout(key_wait_microseconds, &key);
    if (status != efi_success && status != efi_timeout) {
        uefi_log(UEFI_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->stall(key_wait_microseconds);
    }
}

u32 choose_target_mode(efi_graphics_output_protocol* gop) {
    const u32 current = gop->mode->mode;
    switch (graphics_request.request_kind) {
    case graphics_request_mode:
        return requested_mode_number(gop, current);
    case graphics_request_resolution:
        if (mode_matches_resolution_request(gop->mode->info, current, 0)) return current;
        return for_each_graphics_mode(gop, mode_matches_resolution_request, current);
    case graphics_request_largest: {
        // The current mode stands until a mode seen usable replaces it, so
        // a walk that queries none changes nothing.
        best_mode_tracker best = {};
        best.best_mode = current;
        for_each_graphics_mode(gop, track_largest_mode, reinterpret_cast<uptr>(&best));
        return best.best_mode;
    }
    case graphics_request_list:
        list_graphics_modes(gop, current);
        return current;
    default:
        return current;
    }
}

void set_colour_fields(screen_info* screen, u8 red, u8 green, u8 blue, u8 pad) {
    screen->red_width = 8;
    screen->red_shift = red;
    screen->green_width = 8;
    screen->green_shift = green;
    screen->blue_width = 8;
    screen->blue_shift = blue;
    screen->pad_width = 8;
    screen->pad_shift = pad;
}

void fill_screen_info(screen_info* screen, const efi_graphics_output_protocol_mode* mode) {
    const efi_graphics_output_mode_information* info = mode->info;
    screen->display_kind = display_kind_uefi;
    screen->fb_width = static_cast<u16>(info->horizontal_resolution);
    screen->fb_height = static_cast<u16>(info->vertical_resolution);
    screen->fb_base = static_cast<u32>(mode->frame_buffer_base);
    screen->fb_base_high = static_cast<u32>(mode->frame_buffer_base >> 32);
    if (screen->fb_base_high) screen->display_flags |= 2;
    screen->fb_page_count = 1;

    const u32 pixels_per_line = info->pixels_per_scan_line;
    switch (info->pixel_format) {
    case pixel_red_green_blue_reserved_8bit:
        set_colour_fields(screen, 0, 8, 16, 24);
        screen->fb_bpp = 32;
        screen->fb_stride = static_cast<u16>(pixels_per_line * 4);
        break;
    case pixel_bit_mask: {
        const efi_pixel_bitmask& masks = info->pixel_information;
        mask_to_field(masks.red_mask, &screen->red_shift, &screen->red_width);
        mask_to_field(masks.green_mask, &screen->green_shift, &screen->green_width);
        mask_to_field(masks.blue_mask, &screen->blue_shift, &screen->blue_width);
        mask_to_field(masks.reserved_mask, &screen->pad_shift, &screen->pad_width);
        screen->fb_bpp = screen->red_width + screen->green_width + screen->blue_width + screen->pad_width;
        screen->fb_stride = static_cast<u16>(u32(screen->fb_bpp) * pixels_per_line / 8);
        break;
    }
    default:
        set_colour_fields(screen, 16, 8, 0, 24);
        screen->fb_bpp = 32;
        screen->fb_stride = static_cast<u16>(pixels_per_line * 4);
        break;
    }
    screen->fb_bytes = u32(screen->fb_stride) * u32(screen->fb_height);
    screen->display_flags |= 1;
}

}  // namespace

bool has_prefix(const char* text, const char* prefix) {
    return text_compare_n(text, prefix, text_length(prefix)) == 0;
}

void parse_video_request(const char* text) {
    const char* p = text;
    while (*p) {
        const char* end = read_video_item(p);
        if (!end) {
            end = p;
            while (!item_ends(end)) ++end;
        }
        p = *end == ',' ? end + 1 : end;
    }
}

void mask_to_field(u32 mask, u8* shift, u8* width) {
    if (!mask) {
        *shift = 0;
        *width = 0;
        return;
    }
    const u32 low = __builtin_ctz(mask);
    const u32 high = 31 - __builtin_clz(mask);
    *shift = static_cast<u8>(low);
    *width = static_cast<u8>(high - low + 1);
}

u8 mode_pixel_depth(i32 pixel_format, u32 red_mask, u32 green_mask, u32 blue_mask, u32 reserved_mask) {
    if (pixel_format != pixel_bit_mask) return 32;
    u8 shift, width;
    mask_to_field(red_mask | green_mask | blue_mask | reserved_mask, &shift, &width);
    return width;
}

u32 for_each_graphics_mode(efi_graphics_output_protocol* gop, mode_predicate predicate, uptr context) {
    const u32 max_mode = gop->mode->max_mode;
    for (u32 mode = 0; mode < max_mode; ++mode) {
        efi_graphics_output_mode_information* info = nullptr;
        u32 size_of_info = 0;
        if (gop->query_mode(gop, mode, &size_of_info, &info) != efi_success || !whole_record(info, size_of_info)) {
            free_pool_slot(&info);
            continue;
        }
        const bool found = predicate(info, mode, context);
        free_pool_slot(&info);
        if (found) return mode;
    }
    return static_cast<u32>(context);
}

bool mode_matches_resolution_request(const efi_graphics_output_mode_information* info, u32 mode, uptr context) {
    if (!mode_usable(info)) return false;
    if (info->horizontal_resolution != graphics_request.request_mode_or_width ||
        info->vertical_resolution != graphics_request.request_height)
        return false;
    if (graphics_request.request_pixel_format >= 0 &&
        graphics_request.request_pixel_format != static_cast<i32>(info->pixel_format))
        return false;
    if (graphics_request.request_depth == 0) return true;
    return info_pixel_depth(info) == graphics_request.request_depth;
}

bool track_largest_mode(const efi_graphics_output_mode_information* info, u32 mode, uptr context) {
    if (!mode_usable(info)) return false;
    auto* best = reinterpret_cast<best_mode_tracker*>(context);
    const u32 area = info->horizontal_resolution * info->vertical_resolution;
    const u8 depth = info_pixel_depth(info);
    if (best->best_area < area || (best->best_area == area && best->best_depth < depth)) {
        best->best_mode = mode;
        best->best_area = area;
        best->best_depth = depth;
    }
    return false;
}

bool print_mode_line(const efi_graphics_output_mode_information* info, u32 mode, uptr context) {
    const char* format_name;
    u8 depth = 0;
    switch (static_cast<i32>(info->pixel_format)) {
    case pixel_red_green_blue_reserved_8bit: format_name = "rgb"; break;
    case pixel_blue_green_red_reserved_8bit: format_name = "bgr"; break;
    case pixel_bit_mask:
        format_name = "";
        depth = info_pixel_depth(info);
        break;
    case pixel_blt_only: format_name = "blt"; break;
    default: format_name = "xxx"; break;
    }
    uefi_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == static_cast<u32>(context) ? '*' : ' ',
             mode_usable(info) ? ' ' : '-', info->horizontal_resolution, info->vertical_resolution, format_name,
             depth);
    return false;
}

efi_status await_key_or_timeout(u32 microseconds, efi_input_key* key) {
    efi_simple_text_input_protocol* con_in = system_table_ref->con_in;
    if (!con_in) return efi_unsupported;
    efi_event timer = nullptr;
    efi_status status =
        handed_back(boot_services()->create_event(efi_event_timer, 0, nullptr, nullptr, &timer), timer);
    if (status != efi_success) return status;
    // The timer counts in units of 100 ns.
    status = boot_services()->set_timer(timer, efi_timer_relative, u64(microseconds) * 10);
    if (status != efi_success) {
        boot_services()->close_event(timer);
        return status;
    }
    efi_event events[2] = {con_in->wait_for_key, timer};
    u32 index = 0;
    status = boot_services()->wait_for_event(2, events, &index);
    if (status == efi_success) status = index == 0 ? con_in->read_key_stroke(con_in, key) : efi_timeout;
    boot_services()->close_event(timer);
    return status;
}

efi_status configure_graphics_output(screen_info* screen) {
    u32 count = 0;
    efi_handle* handles = nullptr;
    const efi_status status =
        boot_services()->locate_handle_buffer(efi_by_protocol, &graphics_output_protocol_guid, nullptr, &count, &handles);
    if (status != efi_success) return status;
    if (!handles) count = 0;

    efi_graphics_output_protocol* gop = choose_graphics_output(handles, count);
    if (!gop) {
        free_pool_slot(&handles);
        return efi_not_found;
    }
    const u32 target = choose_target_mode(gop);
    if (target != gop->mode->mode && gop->set_mode(gop, target) != efi_success)
        uefi_log(UEFI_ERROR "ERROR: Failed to set requested mode\n");
    // Whatever the firmware now reports as current is described, as long as
    // it still reports a whole record.
    if (gop->mode && whole_record(gop->mode->info, gop->mode->size_of_info)) fill_screen_info(screen, gop->mode);
    free_pool_slot(&handles);
    return efi_success;
}
