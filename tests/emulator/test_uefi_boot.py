#!/usr/bin/env python3
"""Emulator tests of the image's UEFI path under OVMF ia32.

  test_uefi_boot.py --image IMG --kernel ELF CASE

Boots the image as a PE32 application in the three ways the firmware offers
(direct kernel boot, the shell's startup.nsh with arguments, the
removable-media path) and checks what the sample kernel found, or what the
image printed on the firmware console (copied to the serial port) and the
status it gave Exit. Every run is time-bounded. Exit status 0 = pass,
1 = fail, 77 = skipped.
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf_run as o  # noqa: E402
import qemu_run as q  # noqa: E402
from emulator_tests import (PRESERVED_ROWS, Checker, Failure, Image, corrupt_stream,  # noqa: E402
                            kernel_entry_offset, make_ramdisk)

LOADER_TYPE_UEFI = 0x21
MEM_ENCRYPT = 0x80
EFI_LOAD_ERROR = 0x80000001
PREFIX = "EFI stub: "
OUTPUT_ALIGNMENT = 0x200000
OUTPUT_LOWEST = 0x1000000
OUTPUT_END = 0x20000000
COMMAND_LINE_LIMIT = 2047
DECOMPRESS_FAILED = PREFIX + "ERROR: Failed to decompress kernel"
STUB_FAILED = PREFIX + "ERROR: efi_stub_entry() failed!"
DECODER_WARNING = PREFIX + "WARNING: Decompression failed: "
NOT_ELF = PREFIX + "ERROR: Kernel is not a valid ELF file"
INITRD_LOADED = PREFIX + "Loaded initrd from KIRNO_EFI_INITRD_MEDIA_GUID device path"


# ---- the image's build words -------------------------------------------------

def build_words_offset(data):
    """File offset of the build words: right after the 20 rows of
    preserved_ranges in the loader's read-only data."""
    rows = b"".join(struct.pack("<II", *row) for row in PRESERVED_ROWS)
    at = data.find(rows)
    if at < 0 or data.find(rows, at + 1) >= 0:
        raise Failure("preserved_ranges not found exactly once in the image")
    return at + len(rows)


def output_area_bytes(image):
    """The output area the UEFI path allocates: the larger of the unpacked
    payload and unpack_memory_size, in whole 8 KiB."""
    unpack_memory, _, _, payload_output, _ = struct.unpack_from("<5I", image.data, build_words_offset(image.data))
    return (max(unpack_memory, payload_output) + 0x1FFF) & ~0x1FFF


def longer_unpacked_payload(image, data):
    """The build words claim 4 KiB more unpacked payload than the stream
    holds: the stream decodes without error and the unpacker's ELF check
    stops the boot."""
    words = build_words_offset(data)
    length = struct.unpack_from("<I", data, words + 12)[0]
    struct.pack_into("<I", data, words + 12, length + 0x1000)


# ---- what the kernel must have found ------------------------------------------

def kernel_text(value):
    """A text the kernel reported with put_escaped (every byte outside
    printable ASCII, and the backslash, as \\xNN), as the bytes it held,
    decoded as UTF-8."""
    if value is None:
        return None
    raw = re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), value)
    return raw.encode("latin-1").decode("utf-8", errors="replace")


def image_lines(boot):
    """The image's own lines on the firmware console, before the kernel."""
    return [line.strip() for line in boot.before_kernel().splitlines() if line.strip().startswith(PREFIX)]


def check_uefi_kernel(boot, image, kernel, cmdline, mem_encrypt=False, ramdisk=False):
    """A boot through the UEFI path that reached the sample kernel with
    every one of its checks passing, the command line `cmdline`, and a RAM
    disk only when `ramdisk`."""
    c = Checker(boot)
    k = boot.kernel
    c.kernel_passed()
    c.equal(k.get("uefi.path"), "yes", "UEFI hand-off seen by the kernel")
    c.equal(q.number(k, "boot.loader_type"), LOADER_TYPE_UEFI, "loader type")
    c.equal(q.number(k, "entry_offset"), kernel_entry_offset(kernel), "entry offset")
    c.equal(q.number(k, "reg.edi"), q.number(k, "reg.esi"), "EDI")
    c.equal(q.number(k, "reg.eax"), q.number(k, "memmap.count"), "EAX")
    c.equal(q.number(k, "reg.edx"), q.number(k, "entry_address"), "EDX")
    output = q.number(k, "output")
    c.equal(output % OUTPUT_ALIGNMENT, 0, "output alignment")
    c.expect(OUTPUT_LOWEST <= output and output + output_area_bytes(image) <= OUTPUT_END,
             "output area 0x%x + 0x%x outside [16 MiB, 512 MiB)" % (output, output_area_bytes(image)))
    c.equal(q.number(k, "reloc.failed"), 0, "relocated fields wrong")
    c.equal(q.number(k, "memory.e801_kib"), 0x8000, "e801_memory_kib")
    c.equal(k.get("uefi.signature"), "EL32", "uefi_info signature")
    c.equal(k.get("uefi.system_table_signature"), "valid", "system table signature")
    c.expect(q.number(k, "uefi.memory_map_table") != 0, "no memory-map configuration table")
    c.equal(q.number(k, "uefi.converted_entries"), q.number(k, "memmap.count") + q.number(k, "uefi.extension_entries"),
            "memory map entries")
    c.equal(q.number(k, "boot.root_readonly"), 1, "root_readonly")
    c.equal(q.number(k, "boot.video_mode_request"), 0xFFFF, "video_mode_request")
    c.equal(q.number(k, "boot.ramdisk_address_limit"), 0x7FFFFFFF, "ramdisk_address_limit")
    c.equal(q.number(k, "boot.extended_load_flags"), MEM_ENCRYPT if mem_encrypt else 0, "extended_load_flags")
    c.equal(q.number(k, "uefi.header_stray_bytes"), 0, "header bytes the UEFI path does not write")
    c.equal(kernel_text(k.get("cmdline")), cmdline, "command line")
    c.equal(q.number(k, "ramdisk.length") != 0, ramdisk, "RAM disk handed over")
    # Always written from the firmware's variables: 1 unknown, 2 off, 3 on.
    c.expect(q.number(k, "boot.secure_boot_state") in (1, 2, 3), "secure_boot_state not written")
    for line in image_lines(boot):
        c.expect(" ERROR: " not in line and " WARNING: " not in line, "unexpected message: " + line)
    c.done()


def check_failure(boot, lines, status, warnings):
    """A boot the image ended with Exit: its console lines `lines` in this
    order, `warnings` decoder warnings before them (True: at least one), and
    the status the shell read back."""
    c = Checker(boot)
    got = image_lines(boot)
    c.expect("report-begin" not in boot.console, "the kernel ran")
    c.equal(boot.image_status, status, "status given to Exit")
    c.expect(boot.shell_prompt, "no shell prompt after the image")
    count = sum(1 for line in got if line.startswith(DECODER_WARNING))
    if warnings is True:
        c.expect(count >= 1, "no decoder warning")
    else:
        c.equal(count, warnings, "decoder warnings")
    c.equal([line for line in got if not line.startswith(DECODER_WARNING)], lines, "error lines")
    if count:
        last = max(i for i, line in enumerate(got) if line.startswith(DECODER_WARNING))
        c.expect(got[last + 1:] == lines, "decoder warnings after the error lines: %r" % got)
    c.done()


# ---- the cases ----------------------------------------------------------------

def case_direct(paths, tmp):
    cmdline = "uefi-direct console=ttyS0 mem_encrypt=on \"quoted words\" x=1"
    boot = o.run_ovmf(paths.image, append=cmdline)
    check_uefi_kernel(boot, Image(paths.image), paths.kernel, cmdline, mem_encrypt=True)
    print("direct kernel boot: %.1f s" % boot.seconds)


def case_shell(paths, tmp):
    # Beyond ASCII (startup.nsh then in UTF-16), a pair of surrogates too.
    args = "shell-args \"two  words\" mem_encrypt=off gr\u00fc\u00dfe \u2211 \U0001F600 x=2"
    boot = o.run_ovmf(paths.image, shell_args=args)
    # The shell passes the line as typed from the image's path on; the
    # kernel gets its UTF-8 form.
    check_uefi_kernel(boot, Image(paths.image), paths.kernel, "\\%s %s" % (o.IMAGE_NAME, args))
    print("startup.nsh: %.1f s" % boot.seconds)


def case_removable(paths, tmp):
    boot = o.run_ovmf(paths.image, removable=True)
    check_uefi_kernel(boot, Image(paths.image), paths.kernel, "")
    print("removable-media path: %.1f s" % boot.seconds)


def case_tpm(paths, tmp):
    cmdline = "uefi-tpm measured options"
    boot = o.run_ovmf(paths.image, append=cmdline, tpm=True)
    check_uefi_kernel(boot, Image(paths.image), paths.kernel, cmdline)
    print("direct kernel boot with swtpm: %.1f s" % boot.seconds)


def long_command_line():
    """About 2200 bytes of words, and where the image must cut it: before
    the last blank seen before the count passes 2047."""
    words = ["w%04d" % i for i in range(400)]
    line = " ".join(words)
    count = cut = 0
    for ch in line:
        if ch == " ":
            cut = count
        count += 1
        if count > COMMAND_LINE_LIMIT:
            break
    return line, cut


def case_long_cmdline(paths, tmp):
    line, cut = long_command_line()
    boot = o.run_ovmf(paths.image, append=line)
    c = Checker(boot)
    c.equal(image_lines(boot), [PREFIX + "ERROR: Command line is too long: truncated to %d bytes" % cut], "messages")
    c.equal(boot.kernel_status, "pass", "kernel verdict")
    c.equal(kernel_text(boot.kernel.get("cmdline")), line[:cut], "command line cut at %d" % cut)
    c.done()


def damaged_case(options, warnings):
    """The payload's stream damaged in its middle, the image started from
    the shell with `options`: the decoder's warnings unless the level filter
    drops them, the two error lines, and EFI_LOAD_ERROR for the shell."""
    def case(paths, tmp):
        image = Image(paths.image)
        broken = image.variant(tmp, "damaged.efi", lambda data: corrupt_stream(image, data))
        boot = o.run_ovmf(broken, shell_args=options)
        check_failure(boot, [DECOMPRESS_FAILED, STUB_FAILED], EFI_LOAD_ERROR, warnings)
        print("damaged payload %r: %r" % (options, image_lines(boot)))
    return case


def initrd_levels_case(options, info_shown):
    """A direct kernel boot with a RAM disk, whose loading the image reports
    at the information level: shown by default and after efi=debug, hidden
    by quiet."""
    def case(paths, tmp):
        ramdisk, crc = make_ramdisk(tmp)
        boot = o.run_ovmf(paths.image, append=options, initrd=ramdisk)
        # The firmware names the RAM disk in the load options.
        check_uefi_kernel(boot, Image(paths.image), paths.kernel, options + " initrd=initrd", ramdisk=True)
        c = Checker(boot)
        c.equal(q.number(boot.kernel, "ramdisk.crc32"), crc, "RAM disk CRC-32")
        c.equal(image_lines(boot), [INITRD_LOADED] if info_shown else [], "messages")
        c.done()
    return case


def case_not_elf(paths, tmp):
    """A fatal error of the unpacker: its message on the firmware console,
    then the processor halts (no return to the shell)."""
    image = Image(paths.image)
    broken = image.variant(tmp, "not-elf.efi", lambda data: longer_unpacked_payload(image, data))
    boot = o.run_ovmf(broken, shell_args="not-elf", on_poll=o.ends_after(NOT_ELF, 3), timeout=45)
    c = Checker(boot)
    c.equal(image_lines(boot), [NOT_ELF], "messages")
    c.expect(not boot.timed_out, "the message never came")
    c.expect(not boot.shell_prompt, "the image returned to the shell")
    c.equal(boot.image_status, None, "status given to Exit")
    c.expect("report-begin" not in boot.console, "the kernel ran")
    c.done()


CASES = {
    "direct": case_direct,
    "shell": case_shell,
    "removable": case_removable,
    "tpm": case_tpm,
    "long_cmdline": case_long_cmdline,
    "damaged": damaged_case("damaged", True),
    "damaged_quiet": damaged_case("quiet", 0),
    "damaged_quiet_debug": damaged_case("quiet efi=debug", True),
    "damaged_debug_quiet": damaged_case("efi=nochunk,debug quiet", 0),
    "not_elf": case_not_elf,
    "initrd": initrd_levels_case("levels", True),
    "initrd_quiet": initrd_levels_case("quiet", False),
    "initrd_quiet_debug": initrd_levels_case("quiet efi=debug", True),
}


if __name__ == "__main__":
    sys.exit(o.case_main(CASES, "uefi-boot-test-"))
