#!/usr/bin/env python3
"""Emulator tests of the 16-bit setup program.

  test_setup_program.py --image IMG --kernel ELF CASE

Boots the image through SeaBIOS's direct kernel boot (`-kernel -append
-initrd`) and through GRUB's 16-bit boot-protocol commands, and checks what
the setup program left for the sample kernel, what it copied to the serial
console, and what it printed before it refused a processor. Every QEMU run is
time-bounded. Exit status 0 = pass, 1 = fail, 77 = skipped.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run as q  # noqa: E402
from emulator_tests import (KERNEL_LINK, LOADER_TYPE_GRUB, LOADER_TYPE_SEABIOS, Checker, Failure,  # noqa: E402
                            check_kernel, grub_run, kernel_entry_offset, make_ramdisk, setup_case_main)

EARLY_LINE = "early console in setup code"
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU."
SETUP_SIGNATURE = b"\x55\xaa\x5a\x5a"


def setup_lines(serial):
    """The serial log's lines before the sample kernel's report."""
    text = serial.replace("\r", "")
    if "report-begin" in text:
        text = text[:text.index("report-begin")]
    return [line for line in text.split("\n") if line]


def params_offset(run):
    """Offset of boot_params in the setup segment, from the kernel's ESI."""
    return q.number(run.kernel, "reg.esi") & 0xFFFF


def check_setup_block(run, segment, e820_count=None):
    """What the setup program fills in, as the sample kernel saw it."""
    c = Checker(run)
    k = run.kernel
    c.equal(q.number(k, "reg.esi") >> 4 & ~0xFFF, segment, "segment of the boot_params address")
    c.equal(q.number(k, "boot.address"), q.number(k, "reg.esi"), "block address")
    c.equal(q.number(k, "screen.mode"), 3, "video mode")
    c.equal(q.number(k, "screen.columns"), 80, "text columns")
    c.equal(q.number(k, "screen.lines"), 25, "text lines")
    c.equal(q.number(k, "screen.font_height"), 16, "font height")
    c.expect(q.number(k, "memory.e801_kib") > 0, "no E801h size")
    c.expect(q.number(k, "memory.extended_kib") > 0, "no 88h size")
    count = q.number(k, "memmap.count")
    c.expect(0 < count <= 128, "memory map count %d" % count)
    if e820_count is not None:
        c.equal(count, e820_count, "memory map count")
    c.equal(q.number(k, "boot.clear_marker"), 0, "clear_marker")
    c.equal(q.number(k, "edid.nonzero_bytes"), 0, "edid_info bytes")
    block = q.block_bytes(k, "block")
    c.equal(block[0x40:0x54], bytes(20), "apm_info")
    c.equal(block[0x1EF], 0, "block byte 0x1ef")
    c.equal(block[0x1F0], 0, "block byte 0x1f0")
    usable = [struct.unpack_from("<QQI", block, 0x2D0 + 20 * i) for i in range(count)]
    c.expect(any(base <= 0x100000 < base + length and kind == 1 for base, length, kind in usable),
             "no usable E820h range at 1 MiB")
    c.done()


# ---- SeaBIOS -------------------------------------------------------------

def case_seabios_initrd(paths, tmp):
    ramdisk, crc = make_ramdisk(tmp)
    cmdline = "setup-test quiet"
    run = q.run_qemu(q.seabios_args(paths.image, cmdline, ramdisk), timeout=30)
    check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), cmdline, crc, LOADER_TYPE_SEABIOS)
    check_setup_block(run, 0x1000, e820_count=6)
    c = Checker(run)
    c.equal(setup_lines(run.serial), [], "setup output on the serial line without a serial console")
    c.equal(q.number(run.kernel, "boot.video_mode_request"), 0xFFFF, "video_mode_request")
    c.done()


# The serial console forms: each copies the setup program's messages ("debug"
# gives the early console line) to COM1, or leaves the serial line alone.
SERIAL_FORMS = {
    "earlyprintk_serial": ("earlyprintk=serial,ttyS0,115200", True),
    "earlyprintk_tty": ("earlyprintk=ttyS0,115200", True),
    "earlyprintk_port": ("earlyprintk=serial,0x3f8,115200", True),
    "console_uart8250": ("console=uart8250,io,0x3f8,115200", True),
    "console_port_number": ("console=uart,io,1016,115200", True),
    "console_latch_rate": ("console=uart,io,0x3f8", True),
    "console_tty": ("console=ttyS0,115200", False),
    "earlyprintk_ttyS1": ("earlyprintk=ttyS1,115200", False),
}


def serial_case(form):
    option, copied = SERIAL_FORMS[form]

    def case(paths, tmp):
        cmdline = option + " debug"
        run = q.run_qemu(q.seabios_args(paths.image, cmdline), timeout=30)
        check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), cmdline, None, LOADER_TYPE_SEABIOS)
        c = Checker(run)
        c.equal(setup_lines(run.serial), [EARLY_LINE] if copied else [], "setup lines on COM1")
        c.done()
    return case


def case_debug_word(paths, tmp):
    """Only the bare word "debug" gives the early console line."""
    for cmdline, expected in (("earlyprintk=serial debug=1", []),
                              ("earlyprintk=serial nodebug", []),
                              ("earlyprintk=serial,ttyS0,115200 quiet debug", [EARLY_LINE])):
        run = q.run_qemu(q.seabios_args(paths.image, cmdline), timeout=30)
        check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), cmdline, None, LOADER_TYPE_SEABIOS)
        c = Checker(run)
        c.equal(setup_lines(run.serial), expected, "setup lines for %r" % cmdline)
        c.done()


# ---- processors that do not qualify -----------------------------------------

REFUSED = {
    "cpu_486": ("486", ["This kernel requires an i686 CPU, but only detected an i486 CPU."]),
    "cpu_pentium": ("pentium", ["This kernel requires an i686 CPU, but only detected an i586 CPU."]),
    "cpu_family5": ("qemu32,family=5", ["This kernel requires an i686 CPU, but only detected an i586 CPU."]),
    "cpu_no_cmov": ("qemu32,-cmov",
                    ["This kernel requires the following features not present on the CPU:", "cmov "]),
    "cpu_no_cx8_cmov": ("qemu32,-cx8,-cmov",
                        ["This kernel requires the following features not present on the CPU:", "cx8 cmov "]),
    "cpu_xeon_phi": ("qemu32,family=6,model=87,vendor=GenuineIntel",
                     ["This 32-bit kernel can not run on this Xeon Phi x200",
                      "processor due to a processor erratum.  Use a 64-bit",
                      "kernel, or enable PAE in this 32-bit kernel."]),
}


def screen_shows_refusal(rows):
    return any(row.startswith(UNABLE) for row in rows)


def refused_case(name):
    model, lines = REFUSED[name]

    def case(paths, tmp):
        run = q.run_qemu(["-cpu", model] + q.seabios_args(paths.image, "earlyprintk=serial,ttyS0,115200"),
                         timeout=30, stop_on_screen=screen_shows_refusal)
        c = Checker(run)
        c.expect("report-begin" not in run.serial, "the kernel ran")
        c.expect(run.status is None, "QEMU ended by itself (status %s)" % run.status)
        c.equal(setup_lines(run.serial), lines + [UNABLE], "lines on COM1")
        # The same text on the BIOS teletype.
        rows = [row.rstrip() for row in run.screen or []]
        c.expect(rows and all(line.rstrip() in rows for line in lines + [UNABLE]),
                 "the messages are not on the text screen")
        c.done()
    return case


def case_cpu_qualifies(paths, tmp):
    """Processors that pass the check: an i686 without long mode at CPUID
    level 5, the family-6 model 0x57 of another vendor, a Pentium II and a
    processor with long mode (level 64)."""
    for model in ("qemu32,level=5", "qemu32,family=6,model=87,vendor=AuthenticAMD", "pentium2", "qemu64"):
        run = q.run_qemu(["-cpu", model] + q.seabios_args(paths.image, "cpu-ok"), timeout=30)
        check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), "cpu-ok", None, LOADER_TYPE_SEABIOS)


# ---- a real-mode part without its signature ---------------------------------

def case_no_signature(paths, tmp):
    """The signature zeroed, and a boot loader that loads only four setup
    sectors (setup_sects 4): the message on the teletype, then a halt."""
    with open(paths.image, "rb") as f:
        original = bytes(f.read())
    at = original.find(SETUP_SIGNATURE, 0x26C, 0x4000)
    if at < 0:
        raise Failure("no setup signature in the image")
    unsigned = bytearray(original)
    unsigned[at:at + 4] = bytes(4)
    short = bytearray(original)
    short[0x1F1] = 4
    message = "No setup signature found..."
    for name, data in (("unsigned", unsigned), ("short", short)):
        image = os.path.join(tmp, name + ".img")
        with open(image, "wb") as f:
            f.write(data)
        run = q.run_qemu(q.seabios_args(image, "earlyprintk=serial,ttyS0,115200 debug"), timeout=20,
                         stop_on_screen=lambda rows: any(message in row for row in rows))
        c = Checker(run)
        c.expect(run.screen and any(message in row for row in run.screen), "%s: message not on the screen" % name)
        c.expect("report-begin" not in run.serial, "%s: the kernel ran" % name)
        c.equal(setup_lines(run.serial), [], "%s: serial output before the serial console exists" % name)
        c.done()


# ---- GRUB 2, 16-bit boot protocol ---------------------------------------------

def case_grub16(paths, tmp):
    ramdisk, crc = make_ramdisk(tmp)
    args = "grub16-boot debug"
    run = grub_run(paths.image, tmp, args, ramdisk, sixteen_bit=True)
    if run is None:
        return q.SKIP
    check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), None, crc, LOADER_TYPE_GRUB)
    check_setup_block(run, 0x9000)
    c = Checker(run)
    c.expect(run.kernel.get("cmdline", "").endswith(args), "command line %r" % run.kernel.get("cmdline"))
    c.equal(q.number(run.kernel, "cmdline.address"), 0x99000, "command line address")
    c.equal(q.number(run.kernel, "reg.esi"), 0x90000 + params_offset(run), "ESI")
    c.done()


CASES = {
    "seabios_initrd": case_seabios_initrd,
    "debug_word": case_debug_word,
    "cpu_qualifies": case_cpu_qualifies,
    "no_signature": case_no_signature,
    "grub16": case_grub16,
}
CASES.update({"serial_" + form: serial_case(form) for form in SERIAL_FORMS})
CASES.update({name: refused_case(name) for name in REFUSED})


def main():
    return setup_case_main(CASES, "setup-test-")


if __name__ == "__main__":
    sys.exit(main())
