#include "uefi/options.h"

#include "runtime/services.h"
#include "runtime/text.h"
#include "uefi/command_line.h"
#include "uefi/firmware_access.h"
#include "uefi/graphics_output.h"
#include "uefi/uefi_log.h"

u8 noinitrd_flag;
i32 mem_encrypt_choice;
u8 nochunk_flag;
u8 pci_dma_quiesce_flag;
u8 efi_value_flag;

namespace {

constexpr u8 class_upper = 0x01;
constexpr u8 class_lower = 0x02;
constexpr u8 class_digit = 0x04;
constexpr u8 class_control = 0x08;
constexpr u8 class_punctuation = 0x10;
constexpr u8 class_blank = 0x20;
constexpr u8 class_hex_letter = 0x40;
constexpr u8 class_hard_blank = 0x80;

constexpr bool in(u32 c, u32 first, u32 last) { return c >= first && c <= last; }

// The classes of one 8-bit character (Latin-1 above 0x7F; 0x80-0x9F have
// none).
constexpr u8 classes_of(u32 c) {
    u8 bits = 0;
    if (in(c, 'A', 'Z') || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde)) bits |= class_upper;
    if (in(c, 'a', 'z') || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff)) bits |= class_lower;
    if (in(c, '0', '9')) bits |= class_digit;
    if (in(c, 0x00, 0x1f) || c == 0x7f) bits |= class_control;
    if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) || in(c, 0xa1, 0xbf) ||
        c == 0xd7 || c == 0xf7)
        bits |= class_punctuation;
    if (in(c, 0x09, 0x0d) || c == 0x20 || c == 0xa0) bits |= class_blank;
    if (in(c, 'A', 'F') || in(c, 'a', 'f')) bits |= class_hex_letter;
    if (c == 0x20 || c == 0xa0) bits |= class_hard_blank;
    return bits;
}

bool is_blank(char c) { return char_class_table[static_cast<u8>(c)] & class_blank; }

void apply_option(const char* name, const char* value) {
    if (text_compare(name, "quiet") == 0) {
        uefi_log_level_limit = 4;
    } else if (text_compare(name, "noinitrd") == 0) {
        noinitrd_flag = 1;
    } else if (text_compare(name, "mem_encrypt") == 0 && value) {
        if (word_in_list(value, "on")) {
            mem_encrypt_choice = 1;
        } else if (word_in_list(value, "off")) {
            mem_encrypt_choice = -1;
        }
    } else if (text_compare(name, "efi") == 0 && value) {
        nochunk_flag = word_in_list(value, "nochunk");
        efi_value_flag = 0;
        if (word_in_list(value, "disable_early_pci_dma")) pci_dma_quiesce_flag = 1;
        if (word_in_list(value, "no_disable_early_pci_dma")) pci_dma_quiesce_flag = 0;
        if (word_in_list(value, "debug")) uefi_log_level_limit = 10;
    } else if (text_compare(name, "video") == 0 && value && has_prefix(value, "efifb:")) {
        // The graphics request: the text after "efifb:".
        parse_video_request(value + 6);
    }
}

}  // namespace

#define CLASS_ROW4(c) classes_of(c), classes_of((c) + 1), classes_of((c) + 2), classes_of((c) + 3)
#define CLASS_ROW16(c) CLASS_ROW4(c), CLASS_ROW4((c) + 4), CLASS_ROW4((c) + 8), CLASS_ROW4((c) + 12)
#define CLASS_ROW64(c) CLASS_ROW16(c), CLASS_ROW16((c) + 16), CLASS_ROW16((c) + 32), CLASS_ROW16((c) + 48)
constinit const u8 char_class_table[256] = {CLASS_ROW64(0x00), CLASS_ROW64(0x40), CLASS_ROW64(0x80),
                                            CLASS_ROW64(0xc0)};
#undef CLASS_ROW64
#undef CLASS_ROW16
#undef CLASS_ROW4

const char* skip_blanks(const char* text) {
    while (is_blank(*text)) ++text;
    return text;
}

bool word_in_list(const char* list, const char* word) {
    u32 length = text_length(word);
    while (*list) {
        if (text_compare_n(list, word, length) == 0 && (list[length] == 0 || list[length] == ',')) return true;
        while (*list && *list != ',') ++list;
        if (*list == ',') ++list;
    }
    return false;
}

char* split_next_argument(char* text, char*& name, char*& value) {
    bool quoted = *text == '"';
    if (quoted) ++text;
    bool in_quotes = quoted;
    u32 equals = 0;  // 0: none (an '=' at the start belongs to the name)
    u32 i = 0;
    for (; text[i]; ++i) {
        if (is_blank(text[i]) && !in_quotes) break;
        if (equals == 0 && text[i] == '=') equals = i;
        if (text[i] == '"') in_quotes = !in_quotes;
    }
    name = text;
    if (equals == 0) {
        value = nullptr;
    } else {
        text[equals] = 0;
        value = text + equals + 1;
        if (*value == '"') {
            ++value;
            // i > equals here, so text[i - 1] lies inside the argument.
            if (text[i - 1] == '"') text[i - 1] = 0;
        }
    }
    if (quoted && i > 0 && text[i - 1] == '"') text[i - 1] = 0;
    char* rest = text + i;
    if (*rest) *rest++ = 0;
    return const_cast<char*>(skip_blanks(rest));
}

efi_status read_command_options(const char* command_line) {
    if (!command_line) return efi_success;
    u32 length = text_length_max(command_line, command_line_limit);
    char* copy = nullptr;
    efi_status status = handed_back(
        boot_services()->allocate_pool(efi_loader_data, length + 1, reinterpret_cast<void**>(&copy)), copy);
    if (status != efi_success) return status;
    mem_move(copy, command_line, length);
    copy[length] = 0;

    char* cursor = const_cast<char*>(skip_blanks(copy));
    while (*cursor) {
        char* name;
        char* value;
        cursor = split_next_argument(cursor, name, value);
        if (!value && text_compare(name, "--") == 0) break;
        apply_option(name, value);
    }
    free_pool_slot(&copy);
    return efi_success;
}

int efi_flag_inverse() { return efi_value_flag == 0 ? 1 : 0; }

int take_int_option(char*& cursor, int* out) {
    if (!cursor || !*cursor) return 0;
    char* start = cursor;
    bool negative = *start == '-';
    if (negative) ++start;
    char* end;
    u32 value = static_cast<u32>(parse_unsigned64(start, &end, 0));
    if (negative) value = 0u - value;
    if (out) *out = static_cast<int>(value);
    cursor = end;
    if (end == start) return 0;
    if (*cursor == ',') {
        ++cursor;
        return 2;
    }
    if (*cursor == '-') return 3;
    return 1;
}

char* take_int_list(const char* text, int n, int* out) {
    char* cursor = const_cast<char*>(text);
    bool count_only = n == 0;
    // Values go to out[1] .. out[n - 1]; the count never says more than were
    // stored, so a caller may read them all back. Counting alone adds a
    // range's size at once (saturating), without walking it.
    u32 room = n > 1 ? static_cast<u32>(n - 1) : 0;
    u32 count = 0;
    constexpr u32 count_limit = 0x7fffffff;
    while (count_only || count < room) {
        int first;
        int kind = take_int_option(cursor, &first);
        if (kind == 0) break;
        if (kind != 3) {
            if (!count_only) out[1 + count] = first;
            if (count < count_limit) ++count;
            if (kind == 1) break;
            continue;
        }
        // A range first-last; the cursor is at its '-'.
        const char* digits = cursor[1] == '-' ? cursor + 2 : cursor + 1;
        char* after;
        i32 last = parse_signed(cursor + 1, &after, 0);
        if (after == digits || last < first) break;
        cursor = after;
        u64 span = static_cast<u64>(static_cast<i64>(last) - first) + 1;
        if (count_only) {
            count = span < count_limit - count ? count + static_cast<u32>(span) : count_limit;
        } else {
            u32 stored = span < room - count ? static_cast<u32>(span) : room - count;
            for (u32 k = 0; k < stored; ++k) out[1 + count + k] = static_cast<int>(first + static_cast<i32>(k));
            count += stored;
        }
        if (*cursor != ',') break;
        ++cursor;
    }
    out[0] = static_cast<int>(count);
    return cursor;
}

u64 parse_memory_size(const char* text, char** end) {
    char* after;
    u64 value = parse_unsigned64(text, &after, 0);
    // K, M, G, T, P, E in either case: 2^10 each step up.
    const char suffixes[] = "KMGTPE";
    u32 shift = 0;
    for (u32 i = 0; suffixes[i]; ++i) {
        if ((*after & ~0x20) == suffixes[i]) shift = 10 * (i + 1);
    }
    if (shift) {
        value <<= shift;
        ++after;
    }
    if (end) *end = after;
    return value;
}
