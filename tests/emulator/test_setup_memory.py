#!/usr/bin/env python3
"""Emulator tests of the setup program's memory sizes.

  test_setup_memory.py --image IMG --kernel ELF --testloader ELF CASE

Each CASE is one memory size given to QEMU (-m). The image is booted through
SeaBIOS's direct kernel boot, and what the sample kernel got in boot_params
is checked against what the firmware itself reports under the same size:

- memory_map and memory_map_count: record for record the firmware's E820h
  answers, in the order given. They are read from a second boot under the
  same size, through the multiboot test loader, whose block holds QEMU's
  multiboot memory map (which QEMU's multiboot start-up code gathers with
  E820h); the test loader lives at 128 MiB, so for a smaller size GRUB's
  lsmmap command lists the E820h map instead.
- e801_memory_kib and extended_memory_kib, from `top`, the end of the highest
  usable record that ends at or below 4 GiB (the firmware answers both calls
  from it):
    E801h gives AX = CX = KiB from 1 MiB to min(top, 16 MiB) and
    BX = DX = 64 KiB blocks from 16 MiB to top; the setup program stores AX
    when it is below 0x3c00, else 0x3c00 + 64 x BX.
    88h gives AX = KiB from 1 MiB to top, at most 0xfc00 (63 MiB); it is
    stored as it comes.
- The firmware's map belongs to the size: QEMU's RAM below 4 GiB ends on a
  MiB boundary and the firmware keeps less than a MiB of its top for itself,
  so top rounded up to a MiB plus the usable RAM above 4 GiB is the -m size.
- keyboard_flags: AL of INT 16h AH=02h, 0 with no key held.

Every QEMU run is time-bounded. Exit status 0 = pass, 1 = fail, 77 = skipped.
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run as q  # noqa: E402
from emulator_tests import (KERNEL_LINK, LOADER_TYPE_SEABIOS, Checker, Failure,  # noqa: E402
                            check_kernel, grub_boot, kernel_entry_offset, setup_case_main)

MIB = 1 << 20
FOUR_GIB = 1 << 32
USABLE = 1
MEMORY_MAP = 0x2D0
MEMORY_MAP_SLOTS = 128
RECORD = struct.Struct("<QQI")
TESTLOADER_REACH = 256 * MIB       # the test loader at 128 MiB needs this much
E801_LOW_KIB = 0x3C00              # KiB from 1 MiB to 16 MiB
EXTENDED_LIMIT_KIB = 0xFC00
GRUB_TYPES = {"available RAM": 1, "reserved RAM": 2, "ACPI reclaimable RAM": 3,
              "ACPI non-volatile storage RAM": 4, "faulty RAM (BadRAM)": 5}
GRUB_RECORD = re.compile(r"base_addr = (0x[0-9a-f]+), length = (0x[0-9a-f]+), (.*)$")

# case: -m size in MiB
SIZES = {"1g": 1024, "700m": 700, "5g": 5120, "48m": 48}


# ---- what the firmware reports ------------------------------------------

def testloader_map(paths, memory):
    run = q.run_qemu(q.testloader_args(paths.testloader, paths.image, " -- firmware-map"),
                     timeout=30, memory=memory)
    try:
        block = q.block_bytes(run.loader, "loader.block")
    except KeyError:
        raise Failure("the test loader dumped no block\n" + run.describe())
    return [RECORD.unpack_from(block, MEMORY_MAP + RECORD.size * i) for i in range(block[0x1E8])]


def grub_map(tmp, memory):
    """The E820h map as GRUB's lsmmap lists it; None without GRUB's tools."""
    run = grub_boot(tmp, "insmod lsmmap\ninsmod iorw\necho map-begin\nlsmmap\necho map-end\n"
                         "outb 0xf4 0x10\nhalt\n", memory=memory, timeout=30)
    if run is None:
        return None
    # GRUB's terminal puts its screen-clearing sequences in front of the first line.
    text = run.serial.replace("\r", "\n")
    begin, end = text.find("map-begin\n"), text.find("map-end\n")
    if run.status != q.EXIT_PASS or not 0 <= begin < end:
        raise Failure("GRUB did not list the memory map\n" + run.describe())
    records = []
    for line in text[begin:end].split("\n")[1:]:
        match = GRUB_RECORD.search(line)
        if not match:
            continue
        kind = match.group(3)
        unknown = re.fullmatch(r"Unknown memory type (\d+)", kind)
        if kind not in GRUB_TYPES and not unknown:
            raise Failure("lsmmap line %r: unknown type text" % line)
        records.append((int(match.group(1), 16), int(match.group(2), 16),
                        int(unknown.group(1)) if unknown else GRUB_TYPES[kind]))
    return records


def usable_top(records):
    """End of the highest usable record that ends at or below 4 GiB."""
    return max(base + length for base, length, kind in records if kind == USABLE and base + length <= FOUR_GIB)


def e801_kib(top):
    if top <= 16 * MIB:
        return (top - MIB) >> 10
    return E801_LOW_KIB + ((top - 16 * MIB) >> 16) * 64


def extended_kib(top):
    return min((top - MIB) >> 10, EXTENDED_LIMIT_KIB)


# ---- the case -----------------------------------------------------------

def kernel_map(run):
    records = []
    for i in range(q.number(run.kernel, "memmap.count")):
        fields = run.kernel.get("memmap.%d" % i, "").split()
        if len(fields) != 3:
            raise Failure("memmap.%d not reported\n%s" % (i, run.describe()))
        records.append((int(fields[0], 16), int(fields[1], 16), int(fields[2])))
    return records


def memory_case(size_mib):
    memory = "%dM" % size_mib

    def case(paths, tmp):
        if size_mib * MIB >= TESTLOADER_REACH:
            firmware = testloader_map(paths, memory)
        else:
            firmware = grub_map(tmp, memory)
            if firmware is None:
                return q.SKIP
        if not firmware:
            raise Failure("the firmware reported no memory map under -m %s" % memory)
        top = usable_top(firmware)
        above = sum(length for base, length, kind in firmware if kind == USABLE and base >= FOUR_GIB)
        low_end = (top + MIB - 1) & ~(MIB - 1)
        if low_end + above != size_mib * MIB:
            raise Failure("the firmware's map (RAM to 0x%x, 0x%x above 4 GiB) is not that of -m %s: %r"
                          % (low_end, above, memory, firmware))
        print("-m %s: %d firmware records, top below 4 GiB 0x%x, 0x%x usable above"
              % (memory, len(firmware), top, above))

        cmdline = "memory-test"
        run = q.run_qemu(q.seabios_args(paths.image, cmdline), timeout=30, memory=memory)
        check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), cmdline, None, LOADER_TYPE_SEABIOS)
        c = Checker(run)
        k = run.kernel
        got = kernel_map(run)
        c.equal(len(got), len(firmware), "memory_map_count")
        for i, (record, wanted) in enumerate(zip(got, firmware)):
            c.expect(record == wanted, "memory_map[%d]: got %s, firmware %s"
                     % (i, tuple(map(hex, record)), tuple(map(hex, wanted))))
        block = q.block_bytes(k, "block")
        c.equal(block[0x1E8], len(firmware), "memory_map_count byte")
        c.expect(not any(block[MEMORY_MAP + RECORD.size * len(got):MEMORY_MAP + RECORD.size * MEMORY_MAP_SLOTS]),
                 "memory_map slots past the count are not zero")
        c.equal(q.number(k, "memory.e801_kib"), e801_kib(top), "e801_memory_kib")
        c.equal(q.number(k, "memory.extended_kib"), extended_kib(top), "extended_memory_kib")
        c.equal(q.number(k, "keyboard_flags"), 0, "keyboard_flags")
        c.done()
    return case


CASES = {name: memory_case(size) for name, size in SIZES.items()}


def main():
    return setup_case_main(CASES, "memory-test-", ("testloader",))


if __name__ == "__main__":
    sys.exit(main())
