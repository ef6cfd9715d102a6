#!/usr/bin/env python3
"""Emulator tests of the UEFI path's device steps under OVMF ia32.

  test_uefi_devices.py --image IMG --kernel ELF CASE

The graphics output and screen_info (the firmware's current mode, a mode
asked for by resolution, by number, the largest, the list with a key typed
through QMP, a number out of range; a screen dump of what the sample kernel
drew), the PCI option-ROM records (against the devices and ROM files QEMU
itself reports), the quiescing of a PCI-to-PCI bridge, and the Secure Boot
state (the empty variable store, and a store with test keys enrolled and the
image signed with their database key). Every run is time-bounded. Exit
status 0 = pass, 1 = fail, 77 = skipped.
"""
import os
import re
import shutil
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovmf_run as o  # noqa: E402
import qemu_run as q  # noqa: E402
from emulator_tests import Checker, Failure  # noqa: E402
from test_video_modes import read_ppm  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = "EFI stub: "
HOLD = "video-hold"          # the sample kernel halts after its report
DISPLAY_KIND_UEFI = 0x70
SQUARE = 32                  # the kernel's pattern: four squares, 16 pixels from the bottom right
MARGIN = 16
RED, GREEN, BLUE, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0)
LIST_HEAD = re.compile(r"^Available graphics modes are 0-(\d+)$", re.MULTILINE)
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)$")
LEGEND = "  * = current mode\n  - = unusable mode"
KEY_PROMPT = "Press any key to continue (or wait 10 seconds)"
SECURE_BOOT_ON = PREFIX + "UEFI Secure Boot is enabled."
PCI_BRIDGE = ["pci-bridge,id=br1,chassis_nr=1", "e1000e,bus=br1,addr=1"]
BUS_MASTER = 0x4


# ---- runs ---------------------------------------------------------------------

class Held:
    """on_poll of a run whose kernel halts after its report (video-hold):
    once the report has ended, QEMU is asked for its PCI devices, the ROM
    files of the devices named, and a screen dump; then the run ends."""

    def __init__(self, tmp, dump=False, rom_owners=()):
        self.tmp = tmp
        self.dump = dump
        self.rom_owners = rom_owners
        self.pci = None
        self.romfiles = {}
        self.screen = None

    def __call__(self, qmp, serial):
        if "report-end status=" not in o.console_text(serial):
            return False
        self.pci = qmp.command("query-pci")["return"]
        for owner in self.rom_owners:
            reply = qmp.command("qom-get", path="/machine/peripheral/" + owner, property="romfile")
            self.romfiles[owner] = reply.get("return")
        if self.dump:
            path = os.path.join(self.tmp, "screen.ppm")
            reply = qmp.command("screendump", filename=path)
            if "error" in reply:
                raise Failure("screendump: %s" % reply["error"])
            self.screen = read_ppm(path)
        return True


def prompt_only(serial):
    return o.shows_prompt(o.console_text(serial))


def held_boot(image, tmp, cmdline, dump=False, rom_owners=(), **options):
    held = Held(tmp, dump, rom_owners)
    boot = o.run_ovmf(image, append=(cmdline + " " + HOLD).strip(), on_poll=held, stop_on_serial=prompt_only,
                      timeout=60, **options)
    return boot, held


def kernel_ran(c, boot):
    """The UEFI path reached the sample kernel and every check of the kernel held."""
    c.equal(boot.kernel_status, "pass", "kernel verdict")
    if not boot.kernel:
        c.done()
    c.equal(boot.kernel.get("uefi.path"), "yes", "UEFI hand-off seen by the kernel")
    for key in boot.kernel:
        if key.startswith("check."):
            c.expect(False, "kernel self-check failed: " + key)


def image_lines(boot):
    return [line.strip() for line in boot.before_kernel().splitlines() if line.strip().startswith(PREFIX)]


def no_image_messages(c, boot):
    c.equal(image_lines(boot), [], "messages of the image")


# ---- graphics ------------------------------------------------------------------

def number(boot, key):
    value = boot.kernel.get(key)
    return None if value is None else int(value, 0)


def vga_frame_buffer(pci):
    """BAR 0 of the display controller as QEMU reports it."""
    for bus in pci:
        for device in bus["devices"]:
            if device["class_info"]["class"] == 0x0300:
                for region in device.get("regions", []):
                    if region["bar"] == 0:
                        return region["address"]
    return None


def check_screen_info(c, boot, held, width, height):
    """screen_info describes a 32-bit BGR mode of width x height at the
    display controller's frame buffer, and the screen dump shows the
    kernel's four squares where the stride and size put them."""
    k = lambda key: number(boot, key)  # noqa: E731
    c.equal(k("screen.display_kind"), DISPLAY_KIND_UEFI, "display_kind")
    c.equal((k("screen.fb_width"), k("screen.fb_height")), (width, height), "fb_width x fb_height")
    c.equal(k("screen.fb_bpp"), 32, "fb_bpp")
    c.equal(k("screen.fb_stride"), width * 4, "fb_stride")
    c.equal(k("screen.fb_bytes"), width * 4 * height, "fb_bytes")
    c.equal(k("screen.fb_base"), vga_frame_buffer(held.pci), "fb_base (the display controller's BAR 0)")
    c.equal(k("efifb.fb_base_high"), 0, "fb_base_high")
    c.equal(k("efifb.display_flags"), 1, "display_flags")
    c.equal(k("efifb.fb_page_count"), 1, "fb_page_count")
    colours = tuple(k("efifb.%s_%s" % (colour, part)) for colour in ("red", "green", "blue", "pad")
                    for part in ("width", "shift"))
    c.equal(colours, (8, 16, 8, 8, 8, 0, 8, 24), "colour fields (PixelBlueGreenRedReserved8BitPerColor)")
    left, top = width - MARGIN - 4 * SQUARE, height - MARGIN - SQUARE
    c.equal((k("efifb.pattern_left"), k("efifb.pattern_top")), (left, top), "where the kernel drew")
    if held.screen is None:
        c.expect(False, "no screen dump")
        return
    dump_width, dump_height, pixel = held.screen
    c.equal((dump_width, dump_height), (width, height), "size of the screen dump")
    if (dump_width, dump_height) != (width, height):
        return
    for i, colour in enumerate((RED, GREEN, BLUE, WHITE)):
        x = left + i * SQUARE
        for px, py in ((x, top), (x + SQUARE - 1, top + SQUARE - 1), (x + SQUARE // 2, top + SQUARE // 2)):
            c.equal(pixel(px, py), colour, "pixel at %d,%d" % (px, py))
    for px, py in ((left - 1, top), (left, top - 1), (left + 4 * SQUARE, top), (left, top + SQUARE),
                   (0, 0), (width // 2, height // 2), (width - 1, height - 1)):
        c.equal(pixel(px, py), BLACK, "pixel outside the squares at %d,%d" % (px, py))


class ModeList:
    """The mode list of "video=efifb:list" as the console showed it."""

    def __init__(self, boot):
        text = boot.console
        head = LIST_HEAD.search(text)
        self.last = int(head.group(1)) if head else None
        self.modes = {}
        self.current = []
        self.legend = LEGEND in text
        self.prompt = KEY_PROMPT in text
        for line in text[head.end():].splitlines() if head else []:
            m = MODE_LINE.match(line)
            if m:
                number = int(m.group(1))
                self.modes[number] = (int(m.group(4)), int(m.group(5)), m.group(6), m.group(3) == "-")
                if m.group(2) == "*":
                    self.current.append(number)

    def check(self, c):
        c.expect(self.last is not None, "no \"Available graphics modes are 0-N\" line")
        c.expect(self.legend, "no legend lines")
        c.expect(self.prompt, "no key prompt")
        c.equal(sorted(self.modes), list(range((self.last or 0) + 1)), "mode numbers listed")
        c.equal(len(self.current), 1, "modes marked current")
        c.done()

    def current_resolution(self):
        return self.modes[self.current[0]][:2]


def list_boot(image, tmp, cmdline="video=efifb:list"):
    """A boot with the mode list: a key is typed through QMP as soon as the
    prompt shows; returns the boot, the list and the seconds from the key
    to the kernel's report."""
    times = {}

    def poll(qmp, serial):
        text = o.console_text(serial)
        if "key" not in times and KEY_PROMPT in text:
            qmp.command("send-key", keys=[{"type": "qcode", "data": "ret"}])
            times["key"] = time.monotonic()
        if "key" in times and "report" not in times and "report-begin" in text:
            times["report"] = time.monotonic()
        return False

    boot = o.run_ovmf(image, append=cmdline, on_poll=poll, timeout=60)
    # A kernel that reports and exits between two polls ends the run first:
    # the run's end then bounds the wait from above.
    waited = times.get("report", time.monotonic()) - times["key"] if "key" in times else None
    return boot, ModeList(boot), waited


def case_graphics_current(paths, tmp):
    """Without a request screen_info describes the firmware's current mode;
    the list of another boot says which that is."""
    listed, modes, _ = list_boot(paths.image, tmp)
    modes.check(Checker(listed))
    boot, held = held_boot(paths.image, tmp, "graphics-current", dump=True)
    c = Checker(boot)
    kernel_ran(c, boot)
    no_image_messages(c, boot)
    width, height = modes.current_resolution()
    check_screen_info(c, boot, held, width, height)
    c.done()
    print("current mode %dx%d: %.1f s" % (width, height, boot.seconds))


def case_graphics_resolution(paths, tmp):
    boot, held = held_boot(paths.image, tmp, "video=efifb:1024x768", dump=True)
    c = Checker(boot)
    kernel_ran(c, boot)
    no_image_messages(c, boot)
    check_screen_info(c, boot, held, 1024, 768)
    c.done()


def case_graphics_list(paths, tmp):
    """The list on the console (read on the serial port), even with "quiet";
    a key typed through QMP ends the 10-second wait at once; the mode stays."""
    boot, modes, waited = list_boot(paths.image, tmp, "quiet video=efifb:list")
    c = Checker(boot)
    c.kernel_passed()
    modes.check(c)
    c.equal(modes.last, 29, "highest mode number (OVMF's 30 modes)")
    c.expect(all(fmt == "bgr" and not unusable for _, _, fmt, unusable in modes.modes.values()),
             "modes other than usable bgr ones: %r" % modes.modes)
    c.expect(waited is not None and waited < 5, "the key did not end the wait at once (%s s)" % waited)
    width, height = modes.current_resolution()
    c.equal((number(boot, "screen.fb_width"), number(boot, "screen.fb_height")), (width, height),
            "screen_info after the list")
    c.equal(image_lines(boot), [], "levelled messages under quiet")
    c.done()
    print("%d modes, current %dx%d, key to kernel %.1f s" % (len(modes.modes), width, height, waited))


def case_graphics_mode(paths, tmp):
    """mode=N (in hex) switches to the mode the list gave for N; N = the
    number of modes is refused with "Requested mode is invalid" and the
    current mode is described."""
    listed, modes, _ = list_boot(paths.image, tmp)
    modes.check(Checker(listed))
    current = modes.current_resolution()
    wanted = next(n for n, (w, h, _, unusable) in sorted(modes.modes.items())
                  if (w, h) != current and not unusable and (w, h) != (1024, 768))
    boot, held = held_boot(paths.image, tmp, "video=efifb:mode=0x%x" % wanted, dump=True)
    c = Checker(boot)
    kernel_ran(c, boot)
    no_image_messages(c, boot)
    check_screen_info(c, boot, held, *modes.modes[wanted][:2])
    c.done()

    boot, held = held_boot(paths.image, tmp, "video=efifb:mode=%d" % (modes.last + 1), dump=True)
    c = Checker(boot)
    kernel_ran(c, boot)
    c.equal(image_lines(boot), [PREFIX + "ERROR: Requested mode is invalid"], "messages")
    check_screen_info(c, boot, held, *current)
    c.done()
    print("mode %d: %dx%d; mode %d refused" % (wanted, modes.modes[wanted][0], modes.modes[wanted][1],
                                               modes.last + 1))


def case_graphics_auto(paths, tmp):
    """auto: the largest mode (area, then depth; the lowest number of a tie)."""
    listed, modes, _ = list_boot(paths.image, tmp)
    modes.check(Checker(listed))
    usable = [(w * h, -n, w, h) for n, (w, h, _, unusable) in modes.modes.items() if not unusable]
    _, _, width, height = max(usable)
    boot, held = held_boot(paths.image, tmp, "video=efifb:auto", dump=True)
    c = Checker(boot)
    kernel_ran(c, boot)
    no_image_messages(c, boot)
    check_screen_info(c, boot, held, width, height)
    c.done()
    print("auto: %dx%d" % (width, height))


# ---- PCI -----------------------------------------------------------------------

def pci_functions(pci):
    """QEMU's PCI functions: {(bus, slot, function): device record}."""
    found = {}
    for bus in pci:
        for device in bus["devices"]:
            found[(device["bus"], device["slot"], device["function"])] = device
            bridge = device.get("pci_bridge")
            if bridge:
                found.update(pci_functions([{"devices": bridge.get("devices", [])}]))
    return found


def data_directories():
    """QEMU's firmware search path (-L help)."""
    out = subprocess.run([q.QEMU, "-L", "help"], capture_output=True, text=True, timeout=30).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


def rom_file(name):
    if name and os.path.isabs(name):
        return name
    for directory in data_directories():
        path = os.path.join(directory, name or "")
        if name and os.path.isfile(path):
            return os.path.realpath(path)
    return None


def kernel_roms(boot):
    roms = []
    for i in range(number(boot, "pcirom.count") or 0):
        field = lambda name: number(boot, "pcirom.%d.%s" % (i, name))  # noqa: E731
        roms.append({name: field(name) for name in ("vendor", "device", "rom_size", "segment", "bus", "slot",
                                                    "function", "signature", "crc32")})
    return roms


def case_option_roms(paths, tmp):
    """With the display adapter and an e1000e, one record each, in the
    kernel's setup_data chain, with the IDs and location QEMU reports and the
    bytes of the ROM file QEMU loaded for the device."""
    owners = {"display": "VGA,id=display", "nic": "e1000e,id=nic"}
    boot, held = held_boot(paths.image, tmp, "option-roms", rom_owners=tuple(owners),
                           devices=tuple(owners.values()), extra_args=("-vga", "none"))
    c = Checker(boot)
    kernel_ran(c, boot)
    no_image_messages(c, boot)
    functions = pci_functions(held.pci or [])
    by_id = {device.get("qdev_id"): (at, device) for at, device in functions.items()}
    roms = kernel_roms(boot)
    c.equal(len(roms), 2, "option-ROM records")
    c.equal(number(boot, "setup.count"), len(roms), "setup_data records (no other kind)")
    for owner in owners:
        if owner not in by_id:
            c.expect(False, "QEMU does not show the device %s" % owner)
            continue
        (bus, slot, function), device = by_id[owner]
        mine = [r for r in roms if (r["bus"], r["slot"], r["function"]) == (bus, slot, function)]
        c.equal(len(mine), 1, "records of %s at %02x:%02x.%x" % (owner, bus, slot, function))
        if len(mine) != 1:
            continue
        r = mine[0]
        c.equal((r["vendor"], r["device"]), (device["id"]["vendor"], device["id"]["device"]),
                "vendor and device of %s" % owner)
        c.equal(r["segment"], 0, "segment of %s" % owner)
        c.equal(r["signature"], 0x55AA, "ROM signature of %s" % owner)
        path = rom_file(held.romfiles.get(owner))
        c.expect(path is not None, "no ROM file of %s (%r)" % (owner, held.romfiles.get(owner)))
        if path:
            with open(path, "rb") as f:
                data = f.read()
            c.expect(0 < r["rom_size"] <= len(data), "rom_size of %s 0x%x, file 0x%x" % (owner, r["rom_size"],
                                                                                         len(data)))
            c.equal(r["crc32"], zlib.crc32(data[:r["rom_size"]]), "CRC-32 of %s's ROM against %s" % (owner, path))
    c.done()
    print("records: %r" % [(hex(r["vendor"]), hex(r["device"]), hex(r["rom_size"])) for r in roms])


def pci_words(boot):
    """The kernel's PCI lines: {"BB:SS.F": (vendor:device, class, command)}."""
    words = {}
    for key, value in boot.kernel.items():
        if key.startswith("pci.") and ":" in key:
            ident, cls, command = value.split()
            words[key[4:]] = (ident, int(cls, 16), int(command, 16))
    return words


def case_quiesce(paths, tmp):
    """A PCI-to-PCI bridge with a network card behind it: with
    efi=disable_early_pci_dma its Bus Master Enable is clear when the kernel
    starts; without it the bridge is as the firmware left it (enabled);
    nothing else differs."""
    boots = {}
    for name, cmdline in (("asked", "efi=disable_early_pci_dma"), ("left", "efi=nochunk"),
                          ("withdrawn", "efi=disable_early_pci_dma,no_disable_early_pci_dma")):
        boots[name] = o.run_ovmf(paths.image, append=cmdline, devices=PCI_BRIDGE, timeout=60)
    c = Checker(boots["asked"])
    words = {}
    for name, boot in boots.items():
        c.run = boot
        c.kernel_passed()
        no_image_messages(c, boot)
        words[name] = pci_words(boot)
    bridges = [at for at, (_, cls, _) in words["left"].items() if cls == 0x0604]
    c.equal(len(bridges), 1, "PCI-to-PCI bridges")
    c.expect(any(at.startswith("01:") for at in words["left"]), "nothing behind the bridge")
    for at in bridges:
        c.expect(words["left"][at][2] & BUS_MASTER, "the firmware left the bridge's bus mastering off")
        c.equal(words["withdrawn"][at][2], words["left"][at][2], "bridge command word with the option withdrawn")
        c.equal(words["asked"][at][2], words["left"][at][2] & ~BUS_MASTER, "bridge command word when asked")
    for at in words["left"]:
        if at not in bridges:
            c.equal(words["asked"].get(at), words["left"][at], "function %s" % at)
    c.done()
    print("bridge %s: command 0x%04x, quiesced 0x%04x" % (bridges[0], words["left"][bridges[0]][2],
                                                         words["asked"][bridges[0]][2]))


# ---- Secure Boot ----------------------------------------------------------------

def case_secure_boot_off(paths, tmp):
    """The empty variable store (setup mode): state 2, no message."""
    boot = o.run_ovmf(paths.image, append="secure-boot-off", timeout=60)
    c = Checker(boot)
    c.kernel_passed()
    c.equal(number(boot, "boot.secure_boot_state"), 2, "secure_boot_state")
    no_image_messages(c, boot)
    c.done()


def tool(*command, cwd):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise Failure("%s failed (%d):\n%s%s" % (" ".join(command), result.returncode, result.stdout,
                                                 result.stderr))


OWNER_GUID = "5f3ed2a4-6c41-4b7e-9e0d-0a6b1a2c3d4e"


def make_keys(tmp):
    """A test PK, KEK and db, their signature lists and the signed updates
    (PK by PK, KEK by PK, db by KEK)."""
    for name in ("PK", "KEK", "db"):
        tool("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=loader test %s/" % name, "-keyout", name + ".key", "-out", name + ".crt", cwd=tmp)
        tool("cert-to-efi-sig-list", "-g", OWNER_GUID, name + ".crt", name + ".esl", cwd=tmp)
    for name, signer in (("PK", "PK"), ("KEK", "PK"), ("db", "KEK")):
        tool("sign-efi-sig-list", "-g", OWNER_GUID, "-k", signer + ".key", "-c", signer + ".crt", name,
             name + ".esl", name + ".auth", cwd=tmp)


def build_enrolment(tmp):
    """The test suite's enrolment application, a PE32 EFI application with
    the three signed updates linked in."""
    with open(os.path.join(tmp, "updates.S"), "w") as f:
        for symbol, name in (("pk_auth", "PK"), ("kek_auth", "KEK"), ("db_auth", "db")):
            f.write(".section .rodata\n.globl %s, %s_end\n%s:\n.incbin \"%s.auth\"\n%s_end:\n"
                    % (symbol, symbol, symbol, name, symbol))
    cxx = os.environ.get("CXX", "g++")
    flags = ["-m32", "-march=i686", "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fno-stack-protector",
             "-fcf-protection=none", "-fno-asynchronous-unwind-tables", "-fno-ident", "-fno-pic", "-O2"]
    tool(cxx, *flags, "-I", os.path.join(SOURCE_DIR, "include"), "-I", SOURCE_DIR, "-c",
         os.path.join(SOURCE_DIR, "tests", "emulator", "key_enrolment.cpp"), "-o", "enrol.o", cwd=tmp)
    tool(cxx, "-m32", "-c", "updates.S", "-o", "updates.o", cwd=tmp)
    tool("ld", "-m", "i386pe", "--subsystem", "10", "-e", "efi_main", "-s", "-o", "enrol.efi", "enrol.o",
         "updates.o", cwd=tmp)
    return os.path.join(tmp, "enrol.efi")


def secure_store(tmp):
    """A copy of the firmware's variable store with the test keys enrolled."""
    make_keys(tmp)
    enrolment = build_enrolment(tmp)
    store = os.path.join(tmp, "secure-vars.fd")
    shutil.copyfile(o.OVMF_VARS, store)
    boot = o.run_ovmf(enrolment, removable=True, vars_file=store, timeout=60,
                      stop_on_serial=prompt_only)
    lines = [line.strip() for line in boot.console.splitlines() if line.strip().startswith("enrol ")]
    expected = ["enrol PK: 0x00000000", "enrol KEK: 0x00000000", "enrol db: 0x00000000", "enrol done"]
    if lines != expected:
        raise Failure("enrolment: %r\n%s" % (lines, boot.describe()))
    return store


def refused(serial):
    text = o.console_text(serial)
    return "No bootable option" in text or "report-end status=" in text or o.shows_prompt(text)


def case_secure_boot_on(paths, tmp):
    """Test keys enrolled: the image signed with the database key boots with
    state 3 and "UEFI Secure Boot is enabled."; the unsigned image is refused
    by the firmware."""
    for needed in ("openssl", "cert-to-efi-sig-list", "sign-efi-sig-list", "sbsign", "ld"):
        if shutil.which(needed) is None:
            print(needed + " not installed")
            return q.SKIP
    store = secure_store(tmp)
    signed = os.path.join(tmp, "signed.efi")
    tool("sbsign", "--key", "db.key", "--cert", "db.crt", "--output", signed, paths.image, cwd=tmp)

    # From the removable-media path: a direct kernel boot hands the firmware
    # a file whose boot-protocol header QEMU has filled in, so its
    # signature no longer matches (and the firmware boots it through that
    # header instead).
    run_store = os.path.join(tmp, "run-vars.fd")
    shutil.copyfile(store, run_store)
    boot = o.run_ovmf(signed, removable=True, vars_file=run_store, timeout=60)
    c = Checker(boot)
    c.kernel_passed()
    c.equal(boot.kernel.get("uefi.path"), "yes", "UEFI hand-off seen by the kernel")
    c.equal(number(boot, "boot.secure_boot_state"), 3, "secure_boot_state")
    c.equal(image_lines(boot), [SECURE_BOOT_ON], "messages")
    c.done()
    signed_seconds = boot.seconds

    shutil.copyfile(store, run_store)
    boot = o.run_ovmf(paths.image, removable=True, vars_file=run_store, timeout=60, stop_on_serial=refused)
    c = Checker(boot)
    c.expect("report-begin" not in boot.console, "the unsigned image reached the kernel")
    c.equal(image_lines(boot), [], "messages of the unsigned image")
    c.expect("Access Denied" in boot.console, "no refusal (\"Access Denied\") by the firmware")
    c.done()
    print("signed image: %.1f s; unsigned refused" % signed_seconds)


CASES = {
    "graphics_current": case_graphics_current,
    "graphics_resolution": case_graphics_resolution,
    "graphics_list": case_graphics_list,
    "graphics_mode": case_graphics_mode,
    "graphics_auto": case_graphics_auto,
    "option_roms": case_option_roms,
    "quiesce": case_quiesce,
    "secure_boot_off": case_secure_boot_off,
    "secure_boot_on": case_secure_boot_on,
}


if __name__ == "__main__":
    sys.exit(o.case_main(CASES, "uefi-devices-test-"))
