#!/usr/bin/env python3
"""Emulator tests of the UEFI path's initial RAM disk, random seed and TPM
event log under OVMF ia32.

  test_uefi_initrd.py --image IMG --kernel ELF CASE

The sample kernel reports the configuration tables it finds through
uefi_info's system table (the RAM disk record, the seed, the event-log copy)
with their contents, and the RAM disk that boot_params names; the cases
compare them with what the test handed the firmware. Every run is
time-bounded. Exit status 0 = pass, 1 = fail, 77 = skipped.
"""
import hashlib
import shutil
import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf_run as o  # noqa: E402
import qemu_run as q  # noqa: E402
from emulator_tests import Checker, Failure  # noqa: E402

PREFIX = "EFI stub: "
FROM_LOAD_FILE2 = PREFIX + "Loaded initrd from KIRNO_EFI_INITRD_MEDIA_GUID device path"
FROM_OPTION = PREFIX + "Loaded initrd from command line option"
MEASURED = PREFIX + "Measured initrd data into PCR 9"
STUB_FAILED = PREFIX + "ERROR: efi_stub_entry() failed!"
EFI_NOT_FOUND = 0x8000000E
SEED_GUID = "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"
EV_EVENT_TAG = 6
EV_NO_ACTION = 3
SHA256 = 0x000B
INITRD_TAG = (0x8F3B22EC, b"Kirno initrd\0")
LOAD_OPTIONS_TAG = (0x8F3B22ED, b"LOADED_IMAGE::LoadOptions\0")


def payload(size, seed):
    """Deterministic bytes that differ from page to page and file to file."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, block)).digest()
        block += 1
    return bytes(out[:size])


def dumped(report, prefix, size):
    """Bytes the kernel dumped as prefix.OOOOOO=<hex> rows."""
    data = bytearray()
    for offset in range(0, size, 64):
        key = "%s.%06x" % (prefix, offset)
        if key not in report:
            raise Failure("the kernel's report lacks %s" % key)
        data += bytes.fromhex(report[key])
    return bytes(data[:size])


def image_lines(boot):
    return [line.strip() for line in boot.before_kernel().splitlines() if line.strip().startswith(PREFIX)]


def table(report, key):
    return q.number(report, key) if key in report else None


def check_ramdisk(c, boot, expected):
    """The kernel found `expected` as the RAM disk, byte for byte, and the
    initrd_record table names the same address and size."""
    k = boot.kernel
    c.kernel_passed()
    length = q.number(k, "ramdisk.length")
    address = q.number(k, "ramdisk.address")
    c.equal(length, len(expected), "ramdisk_length")
    c.expect(address != 0 and address % 4096 == 0, "ramdisk_address 0x%x not a page" % address)
    c.expect(table(k, "initrd.table") not in (None, 0), "no initrd_record table")
    c.equal(table(k, "initrd.table_base"), address, "initrd_base")
    c.equal(table(k, "initrd.table_size"), length, "initrd_size")
    c.equal(q.number(k, "ramdisk.crc32"), zlib.crc32(expected), "RAM disk CRC-32")
    if length == len(expected) and len(expected) <= 0x80000:
        got = dumped(k, "ramdisk", length)
        if got != expected:
            first = next(i for i in range(length) if got[i] != expected[i])
            c.expect(False, "RAM disk differs from byte 0x%x on" % first)


def check_no_ramdisk(c, boot):
    k = boot.kernel
    c.kernel_passed()
    c.equal(q.number(k, "ramdisk.address"), 0, "ramdisk_address")
    c.equal(q.number(k, "ramdisk.length"), 0, "ramdisk_length")
    c.equal(table(k, "initrd.table"), 0, "initrd_record table")


def check_no_errors(c, boot):
    for line in image_lines(boot):
        c.expect(" ERROR: " not in line and " WARNING: " not in line, "unexpected message: " + line)


# ---- Load File 2: the firmware's direct kernel boot with -initrd -------------------

def case_load_file2(paths, tmp):
    disk = payload(20000 + 123, 1)
    path = os.path.join(tmp, "initrd.img")
    with open(path, "wb") as f:
        f.write(disk)
    boot = o.run_ovmf(paths.image, append="uefi-initrd load-file2", initrd=path)
    c = Checker(boot)
    check_ramdisk(c, boot, disk)
    lines = image_lines(boot)
    c.expect(FROM_LOAD_FILE2 in lines, "no Load File 2 line: %r" % lines)
    c.expect(FROM_OPTION not in lines, "the initrd= option was used")
    c.expect(MEASURED not in lines, "measured without a TPM")
    c.equal(table(boot.kernel, "tpmlog.table"), 0, "event-log table without a TPM")
    check_no_errors(c, boot)
    c.done()
    print("Load File 2 RAM disk of %d bytes at 0x%x: %.1f s" % (len(disk), q.number(boot.kernel, "ramdisk.address"),
                                                               boot.seconds))


def case_load_file2_noinitrd(paths, tmp):
    path = os.path.join(tmp, "initrd.img")
    with open(path, "wb") as f:
        f.write(payload(5000, 2))
    boot = o.run_ovmf(paths.image, append="noinitrd", initrd=path)
    c = Checker(boot)
    check_no_ramdisk(c, boot)
    lines = image_lines(boot)
    c.expect(not any("initrd" in line for line in lines), "initrd lines with noinitrd: %r" % lines)
    c.done()


# ---- files named by "initrd=", from the shell --------------------------------------

def shell_files_case(args, files, expected_order, timeout=60):
    """The image started from startup.nsh with `args`; `files` on its volume;
    the RAM disk is the files named in `expected_order`, back to back."""
    def case(paths, tmp):
        boot = o.run_ovmf(paths.image, shell_args=args, files=files, timeout=timeout)
        expected = b"".join(files[name] for name in expected_order)
        c = Checker(boot)
        check_ramdisk(c, boot, expected)
        c.expect(FROM_OPTION in image_lines(boot), "no command-line option line: %r" % image_lines(boot))
        check_no_errors(c, boot)
        c.done()
        print("%r: %d bytes at 0x%x, %.1f s" % (args, len(expected), q.number(boot.kernel, "ramdisk.address"),
                                                  boot.seconds))
    return case


FILE_A = payload(5000, 3)       # the second file starts inside a's second page
FILE_B = payload(7001, 4)
FILE_LARGE = payload(0x280000 + 77, 5)


def case_file_missing(paths, tmp):
    boot = o.run_ovmf(paths.image, shell_args="initrd=\\missing.img", files={"present.img": b"x" * 10})
    c = Checker(boot)
    c.expect("report-begin" not in boot.console, "the kernel ran")
    c.equal(image_lines(boot), [PREFIX + "ERROR: Failed to open file: missing.img",
                                PREFIX + "ERROR: Failed to load initrd: 0x8000000e", STUB_FAILED], "messages")
    c.equal(boot.image_status, EFI_NOT_FOUND, "status given to Exit")
    c.done()


def volume_path(console, name):
    """The device path the shell's map shows for a mapping such as FS1."""
    m = re.search(r"^\s*%s: Alias\(s\):[^\n]*\n\s*(\S+)" % name, console, re.MULTILINE)
    if not m:
        raise Failure("the shell's map shows no %s:\n%s" % (name, console[-2000:]))
    return m.group(1)


def case_file_second_volume(paths, tmp):
    second = os.path.join(tmp, "second")
    os.makedirs(os.path.join(second, "boot"))
    with open(os.path.join(second, "boot", "b.img"), "wb") as f:
        f.write(FILE_B)
    extra = ["-drive", "format=raw,file=fat:rw:" + second]
    # First the shell's map, for the second volume's device path in text form.
    listing = o.run_ovmf(paths.image, startup=["map"], files={"marker": b"own volume"}, extra_args=extra, timeout=40)
    path = volume_path(listing.console, "FS1")
    # The same name on the image's own volume holds other bytes: only the
    # path decides where the file comes from.
    args = "initrd=%s/\\boot\\b.img initrd=a.img" % path
    boot = o.run_ovmf(paths.image, shell_args=args, files={"a.img": FILE_A, "boot/b.img": b"wrong volume"},
                      extra_args=extra)
    c = Checker(boot)
    check_ramdisk(c, boot, FILE_B + FILE_A)
    check_no_errors(c, boot)
    c.done()
    print("second volume %s: %.1f s" % (path, boot.seconds))


# ---- the random seed -------------------------------------------------------------

def seed_bytes(report):
    length = q.number(report, "seed.length")
    return dumped(report, "seed", length)


def case_seed_rng(paths, tmp):
    boot = o.run_ovmf(paths.image, append="uefi-seed", devices=["virtio-rng-pci"])
    c = Checker(boot)
    c.kernel_passed()
    k = boot.kernel
    c.expect(table(k, "seed.table") not in (None, 0), "no random-seed table")
    if table(k, "seed.table"):
        seed = seed_bytes(k)
        c.expect(len(seed) >= 32, "seed of %d bytes" % len(seed))
        c.expect(any(seed), "seed all zero")
    check_no_errors(c, boot)
    c.done()


def case_seed_variable(paths, tmp):
    variable = payload(64, 6)
    store = os.path.join(tmp, "vars.fd")

    shutil.copyfile(o.OVMF_VARS, store)
    setvar = "setvar RandomSeed -guid %s -nv -bs -rt =%s" % (SEED_GUID, variable.hex())
    show = "setvar RandomSeed -guid %s" % SEED_GUID
    lines = ["@echo -off", setvar, "fs0:", "\\" + o.IMAGE_NAME + " uefi-seed-variable"]
    boot = o.run_ovmf(paths.image, startup=lines, files={o.IMAGE_NAME: paths.image}, devices=["virtio-rng-pci"],
                      vars_file=store)
    c = Checker(boot)
    c.kernel_passed()
    seed = seed_bytes(boot.kernel) if table(boot.kernel, "seed.table") else b""
    c.equal(len(seed), 96, "seed length with the variable")
    c.equal(seed[32:], variable, "the variable's bytes after the RNG's")
    c.expect(any(seed[:32]), "RNG bytes all zero")
    c.done()
    # The next start: the variable is gone, the seed is the RNG's alone.
    again = o.run_ovmf(paths.image, startup=["@echo -off", show, "echo shown-mark", "fs0:",
                                             "\\" + o.IMAGE_NAME + " uefi-seed-again"],
                       files={o.IMAGE_NAME: paths.image}, devices=["virtio-rng-pci"], vars_file=store)
    c = Checker(again)
    c.kernel_passed()
    shown = again.console[:again.console.find("shown-mark")]
    c.expect("RandomSeed - " not in shown, "the variable still exists:\n" + shown[-500:])
    c.equal(q.number(again.kernel, "seed.length"), 32, "seed length on the next start")
    c.done()


def case_seed_none(paths, tmp):
    boot = o.run_ovmf(paths.image, append="uefi-no-seed")
    c = Checker(boot)
    c.kernel_passed()
    c.equal(table(boot.kernel, "seed.table"), 0, "random-seed table")
    c.expect(not any("seed" in line for line in image_lines(boot)), "seed messages: %r" % image_lines(boot))
    c.done()


# ---- the TPM event log -----------------------------------------------------------

def agile_events(log):
    """(pcr, type, {algorithm: digest}, data) of every entry of a crypto-agile
    log after its TCG_EfiSpecIDEvent, with the digest sizes that event lists."""
    pcr, kind = struct.unpack_from("<II", log, 0)
    size = struct.unpack_from("<I", log, 28)[0]
    spec_event = log[32:32 + size]
    if kind != EV_NO_ACTION or not spec_event.startswith(b"Spec ID Event03\0"):
        raise Failure("the log does not start with a TCG_EfiSpecIDEvent")
    count = struct.unpack_from("<I", spec_event, 24)[0]
    sizes = dict(struct.unpack_from("<HH", spec_event, 28 + 4 * i) for i in range(count))
    at = 32 + size
    events = []
    while at + 12 <= len(log):
        pcr, kind, digests = struct.unpack_from("<III", log, at)
        at += 12
        found = {}
        for _ in range(digests):
            algorithm = struct.unpack_from("<H", log, at)[0]
            found[algorithm] = log[at + 2:at + 2 + sizes[algorithm]]
            at += 2 + sizes[algorithm]
        data_size = struct.unpack_from("<I", log, at)[0]
        events.append((pcr, kind, found, log[at + 4:at + 4 + data_size]))
        at += 4 + data_size
    if at != len(log):
        raise Failure("the copied log ends inside an entry (%d of %d bytes)" % (at, len(log)))
    return events


def tagged(events, tag):
    """The PCR 9 tagged events whose data are the tag and its text."""
    ident, text = tag
    data = struct.pack("<II", ident, len(text)) + text
    return [e for e in events if e[0] == 9 and e[1] == EV_EVENT_TAG and e[3] == data]


def case_tpm(paths, tmp):
    disk = payload(30000 + 5, 7)
    path = os.path.join(tmp, "initrd.img")
    with open(path, "wb") as f:
        f.write(disk)
    append = "uefi-tpm measured"
    boot = o.run_ovmf(paths.image, append=append, initrd=path, tpm=True)
    c = Checker(boot)
    check_ramdisk(c, boot, disk)
    lines = image_lines(boot)
    c.expect(MEASURED in lines, "no measurement line: %r" % lines)
    k = boot.kernel
    c.expect(table(k, "tpmlog.table") not in (None, 0), "no event-log table")
    c.done()
    c.equal(q.number(k, "tpmlog.format"), 2, "log format")
    c.expect(q.number(k, "tpmlog.bytes") > 0, "empty log copy")
    # The final events are those logged after the first GetEventLog, which is
    # the image's own: none yet when the copy was made, the exit's events
    # by the time the kernel looks.
    c.equal(q.number(k, "tpmlog.final_events_bytes"), 0, "final-events bytes at the copy")
    c.expect(table(k, "tpmlog.final_table") not in (None, 0), "no final-events table")
    c.expect(q.number(k, "tpmlog.final_table_events") > 0, "no final events after the exit")
    log = dumped(k, "tpmlog", q.number(k, "tpmlog.bytes"))
    c.equal(q.number(k, "tpmlog.crc32"), zlib.crc32(log), "log CRC-32")
    events = agile_events(log)
    # OVMF hands the image its -append text with " initrd=initrd" behind it,
    # as UTF-16 with the terminating 0.
    options = (append + " initrd=initrd").encode("utf-16-le") + b"\0\0"
    for tag, data, what in ((INITRD_TAG, disk, "RAM disk"), (LOAD_OPTIONS_TAG, options, "load options")):
        found = tagged(events, tag)
        c.equal(len(found), 1, "tagged events of the %s" % what)
        if found:
            c.equal(found[0][2].get(SHA256), hashlib.sha256(data).digest(), "SHA-256 digest of the %s" % what)
    c.done()
    print("event log: %d bytes, %d entries, final events %d bytes: %.1f s" % (
        len(log), len(events), q.number(k, "tpmlog.final_events_bytes"), boot.seconds))


def case_tpm_none(paths, tmp):
    boot = o.run_ovmf(paths.image, append="uefi-no-tpm")
    c = Checker(boot)
    c.kernel_passed()
    c.equal(table(boot.kernel, "tpmlog.table"), 0, "event-log table")
    c.expect(not any("event log" in line or "measure" in line.lower() for line in image_lines(boot)),
             "TPM messages: %r" % image_lines(boot))
    c.done()


CASES = {
    "load_file2": case_load_file2,
    "load_file2_noinitrd": case_load_file2_noinitrd,
    "file_one": shell_files_case("initrd=a.img", {"a.img": FILE_A}, ["a.img"]),
    "file_two": shell_files_case("initrd=\\a.img initrd=\\dir\\b.img", {"a.img": FILE_A, "dir/b.img": FILE_B},
                                 ["a.img", "dir/b.img"]),
    "file_slashes": shell_files_case("initrd=//dir/b.img", {"dir/b.img": FILE_B}, ["dir/b.img"]),
    "file_chunked": shell_files_case("initrd=large.img", {"large.img": FILE_LARGE}, ["large.img"]),
    "file_nochunk": shell_files_case("efi=nochunk initrd=large.img", {"large.img": FILE_LARGE}, ["large.img"]),
    "file_second_volume": case_file_second_volume,
    "file_missing": case_file_missing,
    "seed_rng": case_seed_rng,
    "seed_variable": case_seed_variable,
    "seed_none": case_seed_none,
    "tpm": case_tpm,
    "tpm_none": case_tpm_none,
}


if __name__ == "__main__":
    sys.exit(o.case_main(CASES, "uefi-initrd-test-"))
