#!/usr/bin/env python3
"""Emulator tests of the setup program's video selection.

  test_video_modes.py --image IMG CASE

Boots the image through QEMU's own loader (SeaBIOS, `-kernel`, `vga=` on the
command line), types at the video menu through QMP send-key, reads the text
screen (pmemsave of 0xb8000) and the serial console, and checks what the
sample kernel reports about screen_info and video_mode_request. Every run is
time-bounded. Exit status 0 = pass, 1 = fail, 77 = skipped.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run as q  # noqa: E402
from emulator_tests import Checker, Failure, run_case  # noqa: E402

SERIAL = "earlyprintk=serial,ttyS0,115200"
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
LIST_HEADER = "Mode: Resolution:  Type: "
ENTER_LINE = 'Enter a video mode or "scan" to scan for additional modes: '
ENTRY = re.compile(r"(.) ([0-9A-F]{3}) +(\d+)x(\d+)(?:x(\d+))? +(VGA|EGA|CGA/MDA/HGC|VESA|BIOS)")
KEYS = {" ": "spc", "\r": "ret", "\b": "backspace"}


def qcodes(text):
    for c in text:
        if c in KEYS:
            yield [KEYS[c]]
        elif c.isupper():
            yield ["shift", c.lower()]
        else:
            yield [c]


class Guest:
    """One QEMU run that a test steers: screen and serial can be read while
    it runs, keys typed, the display dumped."""

    def __init__(self, args, timeout):
        self.workdir = tempfile.mkdtemp(prefix="video-test-")
        self.log = os.path.join(self.workdir, "serial.log")
        sock = os.path.join(self.workdir, "qmp.sock")
        self.command = [q.QEMU, "-m", "256M", "-display", "none", "-no-reboot",
                        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                        "-serial", "file:" + self.log,
                        "-qmp", "unix:%s,server=on,wait=off" % sock] + list(args)
        self.deadline = time.monotonic() + timeout
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.qmp = q.QmpClient(sock, min(self.deadline, time.monotonic() + 10))
        self.rows = []
        self.status = None

    def serial(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace").replace("\r", "")

    def text_rows(self, count):
        """`count` rows of 80 characters of the text screen at 0xb8000."""
        path = os.path.join(self.workdir, "text.bin")
        self.qmp.command("pmemsave", val=0xB8000, size=160 * count, filename=path)
        with open(path, "rb") as f:
            cells = f.read()
        chars = "".join(chr(c) if 0x20 <= c < 0x7F else " " for c in cells[0::2])
        return [chars[row * 80:(row + 1) * 80].rstrip() for row in range(count)]

    def screen(self):
        rows = q.read_screen(self.qmp, self.workdir)
        if rows is not None:
            self.rows = rows
        return self.rows

    def wait_for(self, condition, what):
        """Polls until condition() holds; fails at the run's time bound or
        when QEMU ends first."""
        while True:
            if self.process.poll() is None:
                self.screen()
            if condition():
                return
            if self.process.poll() is not None:
                raise Failure("QEMU ended while waiting for %s\n%s" % (what, self.describe()))
            if time.monotonic() > self.deadline:
                raise Failure("time bound reached while waiting for %s\n%s" % (what, self.describe()))
            time.sleep(0.1)

    def wait_text(self, text, count=1):
        """Waits until text stands `count` times in the serial log."""
        self.wait_for(lambda: self.serial().count(text) >= count, repr(text))

    def type(self, text):
        for keys in qcodes(text):
            self.qmp.command("send-key", keys=[{"type": "qcode", "data": k} for k in keys])
            time.sleep(0.12)

    def screendump(self):
        path = os.path.join(self.workdir, "screen.ppm")
        reply = self.qmp.command("screendump", filename=path)
        if "error" in reply:
            raise Failure("screendump: %s" % reply["error"])
        return read_ppm(path)

    def finish(self, wait=True):
        """Waits for QEMU to end (the kernel's exit) unless told not to, then
        the kernel report."""
        while wait and self.process.poll() is None and time.monotonic() < self.deadline:
            time.sleep(0.1)
        self.stop()
        return q.Run(self.status, self.serial(), self.rows, self.status is None, self.command)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.qmp.command("quit")
            except OSError:
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        else:
            self.status = self.process.returncode
        self.qmp.close()

    def describe(self):
        return "command: %s\n--- serial ---\n%s\n--- screen ---\n%s" % (
            " ".join(self.command), "\n".join(l for l in self.serial().splitlines() if not l.startswith("block."))[-3000:],
            "\n".join(r.rstrip() for r in self.rows))

    def close(self):
        if self.process.poll() is None:
            self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    if parts[0] != b"P6":
        raise Failure("screendump is not a P6 image")
    width, height = (int(v) for v in parts[1].split())
    pixels = parts[3]
    return width, height, lambda x, y: tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])


def boot(image, cmdline, extra=(), timeout=40):
    return Guest(["-kernel", image, "-append", cmdline] + list(extra), timeout)


def check_report(run, request, columns=None, lines=None, mode=None, display_kind=0x01, held=False):
    """The kernel ran and reports the request written back and the screen;
    a held run (video-hold) ends in a halt instead of the exit port."""
    c = Checker(run)
    k = run.kernel
    if not held:
        c.equal(run.status, q.EXIT_PASS, "QEMU exit status")
    c.equal(run.kernel_status, "pass", "kernel verdict")
    if not k:
        c.done()
    c.equal(q.number(k, "boot.video_mode_request"), request, "video_mode_request")
    c.equal(q.number(k, "screen.display_kind"), display_kind, "display_kind")
    if columns is not None:
        c.equal(q.number(k, "screen.columns"), columns, "text_columns")
    if lines is not None:
        c.equal(q.number(k, "screen.lines"), lines, "text_lines")
    if mode is not None:
        c.equal(q.number(k, "screen.mode"), mode, "video_mode_number")
    c.done()
    return k


def run_to_end(image, cmdline, extra=()):
    guest = boot(image, cmdline, extra)
    try:
        return guest.finish()
    finally:
        guest.close()


# ---- the cases --------------------------------------------------------------

def case_normal(image):
    check_report(run_to_end(image, "vga=normal"), 0xFFFF, 80, 25, 0x03)


def case_extended(image):
    check_report(run_to_end(image, "vga=ext"), 0xFFFE, 80, 50, 0x03)


def case_text_ids(image):
    for request, lines in ((0x0F00, 25), (0x0F02, 43), (0x0F03, 28), (0x0F05, 30), (0x0F06, 34), (0x0F07, 60)):
        run = run_to_end(image, "vga=0x%04x" % request)
        k = check_report(run, request, 80, lines, 0x03)
        expected_font = {0x0F00: 16, 0x0F02: 8, 0x0F03: 14, 0x0F05: 16, 0x0F06: 14, 0x0F07: 8}[request]
        c = Checker(run)
        c.equal(q.number(k, "screen.font_height"), expected_font, "font_height of 0x%04x" % request)
        c.done()


def menu_entries(text):
    """The entries of the last mode list in text: (selector, id, x, y, depth, type)."""
    start = text.rfind(LIST_HEADER)
    end = text.find(ENTER_LINE, start)
    block = text[start:end if end >= 0 else len(text)]
    return [(m.group(1), int(m.group(2), 16), int(m.group(3)), int(m.group(4)),
             int(m.group(5) or 0), m.group(6)) for m in ENTRY.finditer(block)]


def open_menu(image, cmdline="vga=ask", extra=()):
    guest = boot(image, "%s %s" % (cmdline, SERIAL), extra)
    guest.wait_text(PROMPT)
    guest.before_menu = [row.rstrip() for row in guest.screen()]
    guest.wait_for(lambda: any(PROMPT in row for row in guest.rows), "the prompt on the screen")
    guest.type("\r")
    guest.wait_text(ENTER_LINE)
    return guest


def case_menu(image):
    guest = open_menu(image, "vga=ask video-hold")
    try:
        guest.wait_for(lambda: any(row.startswith(ENTER_LINE.rstrip()) for row in guest.rows), "the list on the screen")
        rows = [row.rstrip() for row in guest.rows]
        serial = guest.serial()
        c = Checker(guest)
        entries = menu_entries(serial)
        c.equal([e[:5] for e in entries if e[5] == "VGA"],
                [("0", 0xF00, 80, 25, 0), ("1", 0xF01, 80, 50, 0), ("2", 0xF02, 80, 43, 0), ("3", 0xF03, 80, 28, 0),
                 ("4", 0xF05, 80, 30, 0), ("5", 0xF06, 80, 34, 0), ("6", 0xF07, 80, 60, 0)], "VGA entries on serial")
        c.expect(any(e[5] == "VESA" and e[4] for e in entries), "VESA graphics entries listed")
        columns = 3 if len(entries) > 19 else 1
        c.expect(LIST_HEADER * columns + "\n" in serial, "list header for %d columns" % columns)
        # The selectors run 0-9, a-z, then blank.
        selectors = "0123456789abcdefghijklmnopqrstuvwxyz"
        c.equal("".join(e[0] for e in entries[:36]), selectors[:len(entries[:36])], "selectors")
        c.expect(all(e[0] == " " for e in entries[36:]), "blank selectors after the 36th entry")
        # The screen shows the end of the same list, the input line last.
        shown = [row for row in rows if row]
        c.expect(shown and shown[-1] == ENTER_LINE.rstrip(), "input line last on the screen")
        list_lines = [line.rstrip() for line in serial[serial.rfind(LIST_HEADER):].splitlines()]
        tail = shown[-min(len(shown), len(list_lines)) : -1]
        c.expect(tail and all(row in list_lines for row in tail), "screen rows are lines of the list")
        c.done()
        # Selector 1: the second entry, 80x50.
        guest.type("1\r")
        guest.wait_text("report-end")
        after = guest.text_rows(50)
        run = guest.finish(wait=False)   # the kernel halts (video-hold)
    finally:
        guest.close()
    k = check_report(run, 0x0001, 80, 50, 0x03, held=True)
    c = Checker(run)
    c.equal(q.number(k, "screen.font_height"), 8, "font_height")
    # The text from before the menu comes back on the 80x50 screen, the
    # rest blank, the cursor where it was before the prompt.
    prompt_row = guest.before_menu.index(PROMPT)
    c.equal(after[:prompt_row], guest.before_menu[:prompt_row], "restored rows")
    c.equal(after[prompt_row:], [""] * (50 - prompt_row), "rows below the restored text")
    c.equal((q.number(k, "screen.cursor_column"), q.number(k, "screen.cursor_row")), (0, prompt_row), "cursor")
    c.done()


def case_menu_id(image):
    guest = open_menu(image)
    try:
        guest.type("f07\r")
        run = guest.finish()
    finally:
        guest.close()
    check_report(run, 0x0F07, 80, 60, 0x03)


def keep_at_prompt(image, keys):
    """vga=ask answered at the prompt with keys (none: the time-out); the
    mode stays and 0x0F04 is written back. Returns the seconds waited."""
    guest = boot(image, "vga=ask " + SERIAL, timeout=70)
    try:
        guest.wait_text(PROMPT)
        shown = time.monotonic()
        guest.type(keys)
        run = guest.finish()
        waited = time.monotonic() - shown
    finally:
        guest.close()
    check_report(run, 0x0F04, 80, 25, 0x03)
    return run, waited


def case_menu_space(image):
    keep_at_prompt(image, " ")


def case_menu_timeout(image):
    # No key: the prompt waits for 30 changes of the clock's seconds.
    run, waited = keep_at_prompt(image, "")
    c = Checker(run)
    c.expect(28 <= waited, "the prompt ended after %.1f s, before 30 clock seconds" % waited)
    c.done()


def case_unknown_id(image):
    # From the command line: the message, then the prompt.
    guest = boot(image, "vga=0x0abc " + SERIAL)
    try:
        guest.wait_text("Undefined video mode number: abc\n" + PROMPT)
        guest.wait_for(lambda: any("Undefined video mode number: abc" in row for row in guest.rows),
                       "the message on the screen")
        guest.type(" ")
        run = guest.finish()
    finally:
        guest.close()
    check_report(run, 0x0F04, 80, 25)
    # Typed at the menu: the message and the prompt come back.
    guest = open_menu(image)
    try:
        guest.type("abc\r")
        guest.wait_text("Undefined video mode number: abc\n" + PROMPT)
        guest.type("\r")
        guest.wait_text(ENTER_LINE, 2)
        guest.type("f00\r")
        run = guest.finish()
    finally:
        guest.close()
    check_report(run, 0x0F00, 80, 25)


def case_scan(image):
    guest = open_menu(image)
    try:
        before = menu_entries(guest.serial())
        guest.type("scan\r")
        guest.wait_text(ENTER_LINE, 2)
        after = menu_entries(guest.serial())
        c = Checker(guest)
        c.equal(after[:len(before)], before, "entries before the scan stay")
        bios = [e for e in after if e[5] == "BIOS"]
        c.expect(len(after) == len(before) + len(bios), "the scan adds only BIOS entries")
        for e in bios:
            c.expect(0x114 <= e[1] <= 0x17F, "BIOS entry id 0x%x in 0x114-0x17f" % e[1])
        # A second scan lists again without probing.
        guest.type("SCAN\r")
        guest.wait_text(ENTER_LINE, 3)
        c.equal(menu_entries(guest.serial()), after, "second scan")
        c.done()
        guest.type("0\r")
        run = guest.finish()
    finally:
        guest.close()
    check_report(run, 0x0000, 80, 25, 0x03)
    print("BIOS scan found %d modes" % len(bios))


def pick_graphics_mode(entries):
    for depth in (32, 24, 16):
        for e in entries:
            if e[5] == "VESA" and e[2:5] == (640, 480, depth):
                return e
    return None


def check_pixels(dump, run):
    width, height, pixel = dump
    c = Checker(run)
    c.equal((width, height), (640, 480), "display size")
    for x, colour in ((8, (255, 0, 0)), (24, (0, 255, 0)), (40, (0, 0, 255)), (56, (255, 255, 255))):
        c.equal(pixel(x, 8), colour, "pixel at %d,8" % x)
    c.equal(pixel(100, 100), (0, 0, 0), "pixel outside the squares")
    c.done()


def graphics_boot(image, cmdline, typed=None):
    guest = boot(image, cmdline + " video-hold", ["-vga", "std"])
    try:
        entry = None
        if typed is not None:
            guest.wait_text(PROMPT)
            guest.type("\r")
            guest.wait_text(ENTER_LINE)
            entry = pick_graphics_mode(menu_entries(guest.serial()))
            if entry is None:
                raise Failure("no 640x480 VESA graphics mode listed\n" + guest.describe())
            guest.type("%x\r" % entry[1])
        guest.wait_text("report-end")
        memory_bar = vga_memory_bar(guest)
        dump = guest.screendump()
        run = guest.finish(wait=False)   # the kernel halts (video-hold)
    finally:
        guest.close()
    return run, dump, entry, memory_bar


def vga_memory_bar(guest):
    """(address, size) of the VGA controller's frame-buffer BAR, from QEMU."""
    for bus in guest.qmp.command("query-pci")["return"]:
        for device in bus["devices"]:
            if device["class_info"]["class"] == 0x0300:
                for region in device.get("regions", []):
                    if region["bar"] == 0:
                        return region["address"], region["size"]
    raise Failure("no VGA controller on the PCI bus\n" + guest.describe())


def case_vesa_graphics(image):
    # Listed at the menu and typed there, then asked for on the command line.
    run, dump, entry, bar = graphics_boot(image, "vga=ask " + SERIAL, typed=True)
    check_frame_buffer(run, entry, entry[1], bar)
    check_pixels(dump, run)
    run, dump, _, bar = graphics_boot(image, "vga=0x%x" % entry[1])
    check_frame_buffer(run, entry, entry[1], bar)
    check_pixels(dump, run)


def check_frame_buffer(run, entry, request, memory_bar):
    """A graphics run that the kernel ended by halting (video-hold)."""
    k = check_report(run, request, display_kind=0x23, held=True)
    c = Checker(run)
    block = q.block_bytes(k, "block")
    width, height, bpp, base, size = struct.unpack_from("<HHHII", block, 0x12)
    stride, = struct.unpack_from("<H", block, 0x24)
    colours = block[0x26:0x2E]
    pages, attributes = struct.unpack_from("<HH", block, 0x32)
    c.equal((width, height, bpp), entry[2:5], "frame-buffer size and depth")
    c.equal(stride, width * ((bpp + 7) // 8), "fb_stride")
    c.equal(base, memory_bar[0], "fb_base: the adapter's frame-buffer BAR")
    c.equal(size, memory_bar[1] // 65536, "fb_bytes: the adapter's memory in 64 KiB units")
    expected_colours = {32: bytes([8, 16, 8, 8, 8, 0, 8, 24]), 24: bytes([8, 16, 8, 8, 8, 0, 0, 0]),
                        16: bytes([5, 11, 6, 5, 5, 0, 0, 0])}[bpp]
    c.equal(colours, expected_colours, "colour fields (width, shift of red, green, blue, pad)")
    c.expect(attributes & 0x99 == 0x99, "vbe_mode_attributes 0x%x" % attributes)
    c.expect(pages >= 1, "fb_page_count")
    c.equal(q.number(k, "pixels.drawn"), 4, "pixels drawn by the kernel")
    c.done()


CASES = {
    "normal": case_normal,
    "extended": case_extended,
    "text_ids": case_text_ids,
    "menu": case_menu,
    "menu_id": case_menu_id,
    "menu_space": case_menu_space,
    "menu_timeout": case_menu_timeout,
    "unknown_id": case_unknown_id,
    "scan": case_scan,
    "vesa_graphics": case_vesa_graphics,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image")
    parser.add_argument("case", choices=sorted(CASES))
    a = parser.parse_args()
    if not (a.image and os.path.exists(a.image)):
        print("no boot image built")
        return q.SKIP
    if not q.has_setup_program(a.image):
        print("the image carries no setup program yet")
        return q.SKIP
    return run_case(a.case, CASES[a.case], a.image)


if __name__ == "__main__":
    sys.exit(main())
