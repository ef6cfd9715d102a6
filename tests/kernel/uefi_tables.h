// The sample kernel's report of the configuration tables the UEFI path
// published for it: the initial RAM disk record, the random seed and the
// TPM event-log copy, found through uefi_info's system table.
#pragma once
#include "boot_params.h"
#include "kernel_checks.h"

#pragma GCC visibility push(hidden)

// Reports the three tables (address 0 when absent) with their contents, and
// the RAM disk that boot_params names. Checks that the initial RAM disk
// record and boot_params' RAM disk fields agree.
void report_uefi_tables(const boot_params& block);

#pragma GCC visibility pop
