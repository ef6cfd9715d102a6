#!/usr/bin/env python3
"""Emulator tests of the boot image with the sample kernel.

  emulator_tests.py --kernel ELF --testloader ELF [--image IMG] CASE

Each CASE boots QEMU one or more times (each run time-bounded) and checks
what the sample kernel reported, or what the boot image left on the text
screen when it stopped. Exit status 0 = pass, 1 = fail, 77 = skipped.
"""
import argparse
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run as q  # noqa: E402

KERNEL_LINK = 0x1000000
RELOCATED_FIELDS = 12         # the sample kernel's relocation checks
LOADER_TYPE_TESTLOADER = 0xFF
LOADER_TYPE_GRUB = 0x72
LOADER_TYPE_SEABIOS = 0xB0
MEM_ENCRYPT = 0x80
DECODER_MESSAGES = ("LZMA data is corrupt", "unexpected EOF", "bad header",
                    "Kernel is not a valid ELF file", "32-bit relocation outside of kernel!")
# Bytes of boot_params that the entry and the driver may change in a block
# they do not clean: entry_stack_word, loading_flags, extended_load_flags,
# acpi_root_address.
CHANGED_BY_IMAGE = set(range(0x1E4, 0x1E8)) | {0x211, 0x236, 0x237} | set(range(0x70, 0x78))
PRESERVED_ROWS = [(0x000, 64), (0x040, 20), (0x058, 8), (0x060, 16), (0x080, 16), (0x090, 16), (0x0A0, 16),
                  (0x0B0, 16), (0x1C0, 32), (0x1E0, 4), (0x1E4, 4), (0x1E8, 1), (0x1E9, 1), (0x1EA, 1),
                  (0x290, 64), (0x1EC, 1), (0x1F1, 123), (0x2D0, 2560), (0xD00, 492), (0x13C, 4)]


class Failure(Exception):
    pass


class Checker:
    def __init__(self, run):
        self.run = run
        self.problems = []

    def expect(self, condition, text):
        if not condition:
            self.problems.append(text)

    def equal(self, actual, expected, what):
        def show(value):
            return hex(value) if isinstance(value, int) and not isinstance(value, bool) else repr(value)
        self.expect(actual == expected, "%s: got %s, expected %s" % (what, show(actual), show(expected)))

    def kernel_passed(self):
        """QEMU ended with the pass status and the kernel's report holds no
        failed self-check; without a report, the check ends here."""
        self.equal(self.run.status, q.EXIT_PASS, "QEMU exit status")
        self.equal(self.run.kernel_status, "pass", "kernel verdict")
        if not self.run.kernel:
            self.done()
        for key in [key for key in self.run.kernel if key.startswith("check.")]:
            self.expect(False, "kernel self-check failed: " + key)

    def done(self):
        if self.problems:
            raise Failure("\n".join(self.problems) + "\n" + self.run.describe())


# ---- the files -----------------------------------------------------------

class Image:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        self.setup_sectors = self.data[0x1F1]
        self.pm_offset = (self.setup_sectors + 1) * 512
        self.alignment = self.u32(0x230)
        self.init_memory_size = self.u32(0x260)
        self.payload_start = self.pm_offset + self.u32(0x248)
        self.payload_size = self.u32(0x24C)

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def moved_gdt(self, output):
        """Where the moved copy's loader_gdt lies: the copy's memory image
        ends at output + init_memory_size, and loader_gdt is the first thing
        of its initialised data (the PE section ".data")."""
        pe = self.u32(0x3C)
        optional = pe + 24
        size_of_image = self.u32(optional + 56)
        sections = optional + struct.unpack_from("<H", self.data, pe + 20)[0]
        count = struct.unpack_from("<H", self.data, pe + 6)[0]
        for i in range(count):
            at = sections + 40 * i
            if self.data[at:at + 8].rstrip(b"\0") == b".data":
                data_start = self.u32(at + 12)
                break
        else:
            raise Failure("the image has no .data section")
        memory_image = size_of_image - self.pm_offset
        return output + self.init_memory_size - memory_image + (data_start - self.pm_offset)

    def output_for(self, load, alignment=None):
        a = alignment or self.alignment
        return max((load + a - 1) & ~(a - 1), KERNEL_LINK)

    def variant(self, directory, name, edit):
        """A copy of the image whose bytes `edit(bytearray)` changed."""
        data = bytearray(self.data)
        edit(data)
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


def kernel_entry_offset(kernel):
    with open(kernel, "rb") as f:
        header = f.read(0x34)
    return struct.unpack_from("<I", header, 0x18)[0] - KERNEL_LINK


def make_ramdisk(directory, size=40000):
    data = bytes((i * 131 + (i >> 8) * 7 + 3) & 0xFF for i in range(size))
    path = os.path.join(directory, "ramdisk.bin")
    with open(path, "wb") as f:
        f.write(data)
    return path, zlib.crc32(data)


# ---- what the kernel must have reported -----------------------------------

def check_loader_gdt(c, run, image, output):
    """The kernel was entered with the moved copy's loader_gdt loaded: its
    own address in its pointer slot, limit 0x1f, flat code and data."""
    k = run.kernel
    base = image.moved_gdt(output)
    c.equal(q.number(k, "gdt.base"), base, "descriptor-table base (the moved loader_gdt)")
    c.equal(q.number(k, "gdt.limit"), 0x1F, "descriptor-table limit")
    table = bytes.fromhex(k.get("gdt.000", ""))
    c.equal(table[:6], struct.pack("<HI", 0x1F, base), "loader_gdt pointer slot")
    # The processor sets the accessed bit (type bit 0) of a descriptor it loads.
    slots = bytearray(table[16:32])
    if len(slots) == 16:
        slots[5] &= ~1
        slots[13] &= ~1
    c.equal(bytes(slots), bytes.fromhex("ffff0000009acf00ffff00000092cf00"), "loader_gdt code and data slots")


def check_kernel(run, output, entry_offset, cmdline=None, ramdisk_crc=None, loader_type=None, image=None):
    c = Checker(run)
    k = run.kernel
    c.kernel_passed()
    c.equal(q.number(k, "output"), output, "output")
    c.equal(q.number(k, "reg.ebp"), output, "EBP")
    c.equal(q.number(k, "reg.ebx"), 0, "EBX")
    c.equal(q.number(k, "entry_offset"), entry_offset, "entry offset")
    c.equal(q.number(k, "flag.if"), 0, "interrupt flag")
    c.equal(q.number(k, "flag.df"), 0, "direction flag")
    c.equal(q.number(k, "cr0.pg"), 0, "paging")
    for seg in ("ds", "es", "fs", "gs", "ss"):
        c.equal(q.number(k, "seg." + seg), 0x18, seg)
    c.equal(q.number(k, "seg.cs"), 0x10, "cs")
    c.equal(k.get("boot.header_magic"), "HdrS", "header magic")
    c.equal(q.number(k, "boot.protocol_version"), 0x020F, "protocol version")
    c.equal(q.number(k, "boot.loading_flags") & 0x02, 0, "loading_flags bit 1")
    c.equal(q.number(k, "boot.clear_marker"), 0, "clear_marker")
    c.equal(q.number(k, "reloc.checked"), RELOCATED_FIELDS, "relocated fields checked")
    c.equal(q.number(k, "reloc.failed"), 0, "relocated fields wrong")
    if loader_type is not None:
        c.equal(q.number(k, "boot.loader_type"), loader_type, "loader type")
    if cmdline is not None:
        c.equal(k.get("cmdline"), cmdline, "command line")
    if ramdisk_crc is not None:
        c.equal(q.number(k, "ramdisk.crc32"), ramdisk_crc, "RAM disk CRC-32")
    c.equal(k.get("acpi.rsdp"), "valid", "ACPI root pointer")
    if image is not None:
        check_loader_gdt(c, run, image, output)
    c.done()


def check_testloader_block(run, cleaned, image, load):
    """The block the kernel got against the one the test loader built, which
    loaded the protected-mode part of `image` at `load`."""
    c = Checker(run)
    given = q.block_bytes(run.loader, "loader.block")
    got = q.block_bytes(run.kernel, "block")
    # The entry's stack is the one word at 0x1e4: its first call, a call to
    # the next instruction, leaves the address of that instruction there.
    word = struct.unpack_from("<I", got, 0x1E4)[0]
    at = image.pm_offset + word - load
    c.expect(5 <= word - load <= image.u32(0x248) and image.data[at - 5:at] == b"\xe8\0\0\0\0",
             "entry_stack_word 0x%x: no return address of the entry's first call" % word)
    kept = set()
    for offset, size in PRESERVED_ROWS:
        kept |= set(range(offset, offset + size))
    if cleaned:
        c.equal(given[0x1EF], 0xFF, "clear_marker the loader handed over")
        c.expect(any(given[i] for i in range(4096) if i not in kept | CHANGED_BY_IMAGE),
                 "the dirty block has no stray bytes outside the kept rows")
    for i in range(4096):
        if i in CHANGED_BY_IMAGE:
            continue
        expected = given[i] if (not cleaned or i in kept) else 0
        if got[i] != expected:
            c.expect(False, "block byte 0x%03x: got 0x%02x, expected 0x%02x" % (i, got[i], expected))
            break
    c.equal(got[0x1E8], given[0x1E8], "memory_map_count")
    c.equal(got[0x211], given[0x211] & ~0x02, "loading_flags")
    c.equal(q.number(run.kernel, "reg.esi"), q.number(run.loader, "loader.block_address"), "ESI")
    c.done()


def check_fatal(run, messages):
    """The boot image stopped with one of `messages` framed by blank lines and
    followed by " -- System halted", and the kernel never ran."""
    c = Checker(run)
    c.expect(run.screen is not None, "text screen never read")
    c.expect("report-begin" not in run.serial, "the kernel ran")
    rows = [row.rstrip() for row in run.screen or []]
    found = None
    for i, row in enumerate(rows):
        if row in messages:
            found = i
            break
    c.expect(found is not None, "none of %r on the screen" % (messages,))
    if found is not None:
        c.expect(found > 0 and rows[found - 1] == "", "no blank line above the message")
        tail = rows[found + 1:found + 4]
        c.expect(len(tail) >= 2 and tail[0] == "", "no blank line below the message")
        c.expect(any(row.startswith(q.HALTED) for row in tail), "no \"%s\" after the message" % q.HALTED)
    c.done()
    return rows[found]


# ---- the cases --------------------------------------------------------------

def boot_testloader(paths, options, cmdline="", ramdisk=None, image=None, **kw):
    line = options + (" -- " + cmdline if cmdline is not None else " nocmdline")
    return q.run_qemu(q.testloader_args(paths.testloader, image or paths.image, line, ramdisk),
                      timeout=kw.get("timeout", 30))


def case_kernel_direct(paths, tmp):
    ramdisk, crc = make_ramdisk(tmp)
    run = q.run_qemu(q.testloader_args(paths.testloader, paths.kernel, "direct -- direct entry", ramdisk), timeout=30)
    c = Checker(run)
    c.equal(run.status, q.EXIT_PASS, "QEMU exit status")
    c.equal(run.kernel_status, "pass", "kernel verdict")
    c.equal(run.kernel.get("cmdline"), "direct entry", "command line")
    c.equal(run.kernel.get("ramdisk.crc32"), "0x%08x" % crc, "RAM disk CRC-32")
    c.equal(run.kernel.get("output"), "0x01000000", "output")
    c.done()


def load_case(load):
    def case(paths, tmp):
        image = Image(paths.image)
        ramdisk, crc = make_ramdisk(tmp)
        cmdline = "console=ttyS0 root=/dev/sda1 load-test"
        run = boot_testloader(paths, "load=0x%x" % load, cmdline, ramdisk)
        check_kernel(run, image.output_for(load), kernel_entry_offset(paths.kernel), cmdline, crc,
                     LOADER_TYPE_TESTLOADER, image=image)
        check_testloader_block(run, False, image, load)
        c = Checker(run)
        c.equal(q.number(run.kernel, "memmap.count"), q.number(run.loader, "loader.memmap_count"), "memory map")
        c.equal(q.number(run.kernel, "ramdisk.address"), q.number(run.loader, "loader.ramdisk_address"), "RAM disk")
        c.equal(q.number(run.kernel, "screen.columns"), 80, "text columns")
        c.done()
    return case


def case_dirty_block(paths, tmp):
    image = Image(paths.image)
    ramdisk, crc = make_ramdisk(tmp)
    cmdline = "dirty block mem_encrypt=on"
    load = 0x1234000
    run = boot_testloader(paths, "dirty load=0x%x" % load, cmdline, ramdisk)
    check_kernel(run, image.output_for(load), kernel_entry_offset(paths.kernel), cmdline, crc, image=image)
    check_testloader_block(run, True, image, load)
    c = Checker(run)
    k = run.kernel
    for key in ("high.ramdisk_address", "high.ramdisk_length", "high.command_line_address", "keyboard_flags",
                "edid.nonzero_bytes"):
        c.equal(q.number(k, key), 0, key)
    c.expect(q.number(k, "boot.extended_load_flags") & MEM_ENCRYPT, "mem_encrypt bit lost in cleaning")
    c.done()


def case_acpi_preset(paths, tmp):
    run = boot_testloader(paths, "acpi=0x12345670", "preset")
    c = Checker(run)
    c.equal(run.kernel_status, "pass", "kernel verdict")
    c.equal(run.kernel.get("acpi.root_address"), "0x0000000012345670", "preset root pointer kept")
    c.done()


def case_mem_encrypt(paths, tmp):
    table = [("mem_encrypt=off mem_encrypt=on", True), ("mem_encrypt=on mem_encrypt=off", False),
             ("quiet", False), (None, False), ("mem_encrypt=on", True), ("xmem_encrypt=on", False)]
    problems = []
    for cmdline, wanted in table:
        run = boot_testloader(paths, "", cmdline)
        if run.kernel_status != "pass":
            raise Failure("command line %r: kernel did not pass\n%s" % (cmdline, run.describe()))
        got = bool(q.number(run.kernel, "boot.extended_load_flags") & MEM_ENCRYPT)
        if got != wanted:
            problems.append("command line %r: memory-encryption bit %s" % (cmdline, got))
        if cmdline is None and run.kernel.get("cmdline.present") != "no":
            problems.append("no command line: the kernel saw one")
    if problems:
        raise Failure("\n".join(problems))


def fatal_case(options, messages):
    def case(paths, tmp):
        check_fatal(boot_testloader(paths, options, "fatal"), messages)
    return case


def case_silent_fatal(paths, tmp):
    """With text_lines 0 the console is off: a fatal error halts without a
    word on the screen."""
    run = q.run_qemu(q.testloader_args(paths.testloader, paths.image,
                                       "noconsole align=0x1000 load=0x1001000 -- silent"),
                     timeout=30, idle=3, stop_on_screen=None)
    c = Checker(run)
    c.equal(run.status, None, "QEMU exit status (the guest should halt)")
    c.expect(not run.timed_out, "serial output never settled")
    c.expect("loader.end" in run.serial, "the test loader did not enter the image")
    c.expect("report-begin" not in run.serial, "the kernel ran")
    c.expect(run.screen is not None and all(row.strip() == "" for row in run.screen), "text on the screen")
    c.done()


def case_too_large(paths, tmp):
    image = Image(paths.image)
    check_fatal(boot_testloader(paths, "load=0x38000000", "too-large"), ("Destination address too large",))
    # The highest output whose whole window stays below 896 MiB is accepted.
    highest = (0x38000000 - image.init_memory_size) & ~(image.alignment - 1)
    run = boot_testloader(paths, "load=0x%x" % highest, "highest")
    check_kernel(run, highest, kernel_entry_offset(paths.kernel), "highest")


def payload_case(edit, messages, name):
    def case(paths, tmp):
        image = Image(paths.image)
        broken = image.variant(tmp, name + ".img", lambda data: edit(image, data))
        shown = check_fatal(boot_testloader(paths, "", "broken", image=broken), messages)
        print("%s: %s" % (name, shown))
    return case


def bad_properties(image, data):
    data[image.payload_start] = 225  # lc/lp/pb properties byte above 224


def corrupt_stream(image, data):
    middle = image.payload_start + 13 + (image.payload_size - 17) // 2
    for i in range(middle, middle + 64):
        data[i] ^= 0xA5


def zeroed_tail(image, data):
    # The second half of the range-coded data is gone (zeroes); the trailer stays.
    start = image.payload_start + 13 + (image.payload_size - 17) // 2
    end = image.payload_start + image.payload_size - 4
    data[start:end] = bytes(end - start)


def truncated_input(image, data):
    # The decoder is given only the first half of the stream: the build word
    # payload_input_length (right after the 20 rows of preserved_ranges in the
    # loader's read-only data) says so.
    rows = b"".join(struct.pack("<II", *row) for row in PRESERVED_ROWS)
    at = data.find(rows)
    if at < 0 or data.find(rows, at + 1) >= 0:
        raise Failure("preserved_ranges not found exactly once in the image")
    words = at + len(rows)
    if struct.unpack_from("<I", data, words + 8)[0] != image.payload_size:
        raise Failure("the build words do not follow preserved_ranges")
    struct.pack_into("<I", data, words + 8, 13 + (image.payload_size - 17) // 2 + 4)


def overlong_stream(image, data):
    # A stream that decodes to twice the window (zeroes), far more than the
    # kernel image holds: it would run over the moved loader, which lies in
    # the window above the payload.
    filters = [{"id": lzma.FILTER_LZMA1, "preset": 6, "dict_size": 1 << 26, "lc": 3, "lp": 0, "pb": 2}]
    stream = lzma.compress(bytes(2 * image.init_memory_size), format=lzma.FORMAT_ALONE, filters=filters)
    if len(stream) > image.payload_size - 4:
        raise Failure("the overlong stream does not fit the payload")
    data[image.payload_start:image.payload_start + len(stream)] = stream


def grub_boot(tmp, commands, files=(), memory="1G", timeout=60):
    """Boots a GRUB 2 rescue CD whose grub.cfg runs `commands` on a serial
    terminal, with `files` copied into its /boot. None when GRUB's tools are
    not installed."""
    for tool in ("grub-mkrescue", "xorriso"):
        if shutil.which(tool) is None:
            print("%s not installed" % tool)
            return None
    root = os.path.join(tmp, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    for source, name in files:
        shutil.copy(source, os.path.join(root, "boot", name))
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("serial --unit=0 --speed=115200\nterminal_input serial\nterminal_output serial\n"
                "set timeout=0\n" + commands)
    iso = os.path.join(tmp, "grub.iso")
    made = subprocess.run(["grub-mkrescue", "-o", iso, root, "--locales=", "--fonts=", "--themes="],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if made.returncode != 0:
        raise Failure("grub-mkrescue failed:\n" + made.stdout.decode(errors="replace"))
    return q.run_qemu(["-cdrom", iso, "-boot", "d"], timeout=timeout, memory=memory)


def grub_run(image, tmp, args, ramdisk, sixteen_bit=False):
    """Boots `image` with the kernel arguments `args` and `ramdisk` from a
    GRUB 2 rescue CD, through GRUB's 32-bit boot-protocol commands (linux,
    initrd) or its 16-bit ones (linux16, initrd16). None when GRUB's tools
    are not installed."""
    linux, initrd = ("linux16", "initrd16") if sixteen_bit else ("linux", "initrd")
    commands = "%s /boot/sample.img %s\n%s /boot/ramdisk.bin\nboot\nhalt\n" % (linux, args, initrd)
    return grub_boot(tmp, commands, [(image, "sample.img"), (ramdisk, "ramdisk.bin")])


def case_grub(paths, tmp):
    ramdisk, crc = make_ramdisk(tmp)
    args = "grub-boot mem_encrypt=on"
    run = grub_run(paths.image, tmp, args, ramdisk)
    if run is None:
        return q.SKIP
    check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), "BOOT_IMAGE=/boot/sample.img " + args,
                 crc, LOADER_TYPE_GRUB, image=Image(paths.image))
    c = Checker(run)
    c.expect(q.number(run.kernel, "boot.extended_load_flags") & MEM_ENCRYPT, "mem_encrypt=on not seen")
    c.expect(q.number(run.kernel, "memmap.count") > 0, "no memory map")
    c.done()


def case_seabios(paths, tmp):
    if not q.has_setup_program(paths.image):
        print("the image carries no setup program yet")
        return q.SKIP
    ramdisk, crc = make_ramdisk(tmp)
    cmdline = "seabios-direct console=ttyS0"
    run = q.run_qemu(q.seabios_args(paths.image, cmdline, ramdisk), timeout=30)
    check_kernel(run, KERNEL_LINK, kernel_entry_offset(paths.kernel), cmdline, crc, LOADER_TYPE_SEABIOS,
                 image=Image(paths.image))
    c = Checker(run)
    c.expect(q.number(run.kernel, "memmap.count") > 0, "no memory map")
    c.done()


CASES = {
    "kernel_direct": (case_kernel_direct, False),
    "load_100000": (load_case(0x100000), True),
    "load_1000000": (load_case(0x1000000), True),
    "load_1234000": (load_case(0x1234000), True),
    "dirty_block": (case_dirty_block, True),
    "acpi_preset": (case_acpi_preset, True),
    "mem_encrypt": (case_mem_encrypt, True),
    "misaligned": (fatal_case("align=0x1000 load=0x1001000",
                              ("Destination physical address inappropriately aligned",)), True),
    "silent_fatal": (case_silent_fatal, True),
    "too_large": (case_too_large, True),
    "bad_properties": (payload_case(bad_properties, ("bad header",), "bad-properties"), True),
    "corrupt_payload": (payload_case(corrupt_stream, DECODER_MESSAGES, "corrupt"), True),
    "zeroed_payload_tail": (payload_case(zeroed_tail, DECODER_MESSAGES, "zeroed-tail"), True),
    "truncated_payload": (payload_case(truncated_input, ("unexpected EOF",), "truncated"), True),
    "overlong_payload": (payload_case(overlong_stream, ("LZMA data is corrupt",), "overlong"), True),
    "grub": (case_grub, True),
    "seabios": (case_seabios, True),
}


def run_case(name, case, *args, scratch=None):
    """Runs one case and returns the exit status CTest reads: 0 pass, 1 fail,
    77 skipped. With `scratch` (a name prefix) the case also gets a scratch
    directory, removed afterwards."""
    tmp = tempfile.mkdtemp(prefix=scratch) if scratch else None
    try:
        result = case(*args, tmp) if tmp else case(*args)
    except Failure as failure:
        print("FAIL %s\n%s" % (name, failure))
        return 1
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
    if result == q.SKIP:
        return q.SKIP
    print("PASS %s" % name)
    return 0


def setup_case_main(cases, scratch, extra_paths=()):
    """The command line of a script whose cases boot an image with the setup
    program: --image, --kernel, one required option per name in
    `extra_paths`, then the case. Skipped without such an image."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--kernel", required=True)
    for name in extra_paths:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("case", choices=sorted(cases))
    paths = parser.parse_args()
    if not os.path.exists(paths.image) or not q.has_setup_program(paths.image):
        print("no boot image with the setup program built")
        return q.SKIP
    return run_case(paths.case, cases[paths.case], paths, scratch=scratch)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image")
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--testloader", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    paths = parser.parse_args()
    function, needs_image = CASES[paths.case]
    if needs_image and not (paths.image and os.path.exists(paths.image)):
        print("no boot image built")
        return q.SKIP
    return run_case(paths.case, function, paths, scratch="emulator-test-")


if __name__ == "__main__":
    sys.exit(main())
