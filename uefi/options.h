// The options of the UEFI path, read from the command line before the
// kernel is placed.
#pragma once
#include "uefi/efi_records.h"

extern u8 noinitrd_flag;
extern i32 mem_encrypt_choice;     // 1 "on", -1 "off", 0 neither
extern u8 nochunk_flag;
extern u8 pci_dma_quiesce_flag;
extern u8 efi_value_flag;
// uefi_log_level_limit: uefi/uefi_log.h.

// Class bits of every 8-bit character; bit 0x20 marks a blank.
extern const u8 char_class_table[256];

// Sets the option variables from the command line (may be null), which is
// left as it is: the walk cuts a private pool copy of its first 2047 bytes.
// EFI_SUCCESS, or the status of the failed AllocatePool.
efi_status read_command_options(const char* command_line);
// Cuts the argument at text into name and value (null without '='), with
// double-quote handling, and returns the next argument past the blanks.

char* split_next_argument(char* text, char*& name, char*& value);
// One comma-separated item of list equals word.
bool word_in_list(const char* list, const char* word);
const char* skip_blanks(const char* text);

// Offered beside the parser; nothing calls them.
// 1 when efi_value_flag is 0 (every "efi" value clears it), else 0.
int efi_flag_inverse();
// One integer at the cursor (base from its prefix, '-' negates): 0 none,
// 1 read, 2 read and a ',' passed, 3 read and a '-' follows (a range).
int take_int_option(char*& cursor, int* out);
// Integers and ranges a-b, comma-separated, into out[1] .. out[n - 1];
// out[0] receives how many were stored (never more than n - 1), or with
// n = 0 how many there are (nothing else is stored). A range that runs
// down or lacks its end stops the list. Returns where it stopped.
char* take_int_list(const char* text, int n, int* out);
// A number with an optional K, M, G, T, P or E suffix (either case).
u64 parse_memory_size(const char* text, char** end);
