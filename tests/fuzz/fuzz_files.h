// The load-options fuzzer's file side: load_files_from_option run over the
// options with a fake volume whose files are made up from their names.
#pragma once
#include "uefi/efi_records.h"

namespace fuzz_files {

// Loads the "initrd=" files that the image's options name; faults on an
// access outside a buffer (through the sanitizers), on a result that does
// not fit what was loaded, on pages, pool or file handles left behind.
void check_initrd_files(efi_boot_services& boot, efi_loaded_image_protocol& image, bool nochunk);

}  // namespace fuzz_files
