// The sample kernel's reports of the devices the UEFI path described: the
// frame buffer of screen_info (with a pattern drawn into it), the setup_data
// chain with its PCI option-ROM records, and the PCI functions as their
// configuration space shows them when the kernel starts.
#pragma once
#include "boot_params.h"
#include "kernel_checks.h"

#pragma GCC visibility push(hidden)

void report_uefi_devices(const boot_params& block);

#pragma GCC visibility pop
