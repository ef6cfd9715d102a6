#!/usr/bin/env python3
"""Runs qemu-system-i386 for the emulator tests and collects what the guest
left behind: the serial log, the QEMU exit status, the VGA text screen and
the key=value report of the test loader and the sample kernel.

Every run has an outer time bound. A guest that halts without ending QEMU
(a fatal error of the boot image, a boot loader waiting at its prompt) is
recognised by its screen or by a serial log that has stopped changing, and
QEMU is then told to quit over QMP.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

QEMU = os.environ.get("QEMU", "qemu-system-i386")
EXIT_PASS = 33      # kernel wrote 0x10 to the isa-debug-exit port
EXIT_FAIL = 35      # kernel wrote 0x11
EXIT_LOADER = 37    # the test loader refused the request (0x12)
HALTED = " -- System halted"
SKIP = 77           # CTest SKIP_RETURN_CODE of the emulator tests


class Run:
    """What one QEMU run left: exit status (None when it had to be stopped),
    the serial log, the 25 rows of the text screen (None if never read) and
    the parsed reports."""

    def __init__(self, status, serial, screen, timed_out, command, seconds=None):
        self.status = status
        self.seconds = seconds
        self.serial = serial
        self.screen = screen
        self.timed_out = timed_out
        self.command = command
        self.kernel, self.kernel_status = parse_kernel_report(serial)
        self.loader = parse_loader_report(serial)

    def screen_text(self):
        return "\n".join(self.screen or [])

    def describe(self):
        return ("command: %s\nstatus: %s timed_out: %s\n--- serial (tail) ---\n%s\n--- screen ---\n%s"
                % (" ".join(self.command), self.status, self.timed_out,
                   "\n".join(line for line in self.serial.splitlines()[-60:] if ".block." not in line
                             and not line.startswith("block.")),
                   self.screen_text()))


class QmpClient:
    def __init__(self, path, deadline, process=None):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.settimeout(5)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline or (process is not None and process.poll() is not None):
                    raise
                time.sleep(0.05)
        self.buffer = b""
        self._reply()  # greeting
        self.command("qmp_capabilities")

    def _reply(self):
        while True:
            while b"\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise OSError("QMP connection closed")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\n", 1)
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        return self._reply()

    def close(self):
        self.sock.close()


def read_screen(qmp, workdir):
    """The 80x25 text screen at 0xb8000 as 25 strings (characters only)."""
    path = os.path.join(workdir, "screen.bin")
    reply = qmp.command("pmemsave", val=0xB8000, size=4000, filename=path)
    if "error" in reply:
        return None
    with open(path, "rb") as f:
        cells = f.read()
    chars = "".join(chr(c) if 0x20 <= c < 0x7F else " " for c in cells[0::2])
    return [chars[row * 80:(row + 1) * 80] for row in range(25)]


def screen_halted(screen):
    return any(row.startswith(HALTED) for row in screen)


def run_qemu(args, timeout=60.0, memory="1G", idle=None, stop_on_screen=screen_halted, extra_files=None,
             stop_on_serial=None, on_poll=None, read_text_screen=True):
    """Runs QEMU with `args` added to the fixed ones. Ends when QEMU exits,
    when `stop_on_screen(rows)` holds for the text screen, when
    `stop_on_serial(text)` holds for the serial log so far, when the serial
    log has not changed for `idle` seconds (if given), or after `timeout`
    seconds. `on_poll(qmp, serial)` runs at every poll while QMP is up; a
    true result ends the run.
    With `read_text_screen` False the VGA text screen is never read (a firmware whose
    console is a frame buffer)."""
    workdir = tempfile.mkdtemp(prefix="qemu-run-")
    log = os.path.join(workdir, "serial.log")
    sock = os.path.join(workdir, "qmp.sock")
    command = [QEMU, "-m", memory, "-display", "none", "-no-reboot",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-serial", "file:" + log, "-qmp", "unix:%s,server=on,wait=off" % sock] + list(args)
    start = time.monotonic()
    deadline = start + timeout
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    screen = None
    timed_out = False
    qmp = None
    try:
        try:
            qmp = QmpClient(sock, min(deadline, start + 10), process)
        except OSError:
            qmp = None
        last_size, last_change = -1, time.monotonic()
        while True:
            if process.poll() is not None:
                break
            now = time.monotonic()
            size = os.path.getsize(log) if os.path.exists(log) else 0
            if size != last_size:
                last_size, last_change = size, now
                if stop_on_serial is not None:
                    with open(log, "rb") as f:
                        if stop_on_serial(f.read().decode(errors="replace")):
                            break
            if qmp is not None and on_poll is not None:
                with open(log, "rb") as f:
                    if on_poll(qmp, f.read().decode(errors="replace")):
                        break
            if qmp is not None and read_text_screen:
                try:
                    rows = read_screen(qmp, workdir)
                except OSError:
                    rows = None
                if rows is not None:
                    screen = rows
                    if stop_on_screen and stop_on_screen(rows):
                        break
            if idle is not None and now - last_change > idle:
                break
            if now > deadline:
                timed_out = True
                break
            time.sleep(0.2)
        if process.poll() is None:
            if qmp is not None:
                try:
                    qmp.command("quit")
                except OSError:
                    pass
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            status = None
        else:
            status = process.returncode
        output = process.stdout.read().decode(errors="replace")
        with open(log, "rb") as f:
            serial = f.read().decode(errors="replace")
        if output.strip():
            serial = serial + "\n[qemu] " + output
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if qmp is not None:
            qmp.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return Run(status, serial, screen, timed_out, command, time.monotonic() - start)


def _key_value(line):
    if "=" not in line:
        return None
    key, value = line.split("=", 1)
    if not key or " " in key:
        return None
    return key, value


def parse_kernel_report(serial):
    """The sample kernel's lines between "report-begin" and "report-end";
    returns (dict, status) where status is "pass", "fail" or None when the
    report did not end."""
    report, status, inside = {}, None, False
    for raw in serial.splitlines():
        line = raw.rstrip("\r")
        if line.endswith("report-begin"):
            report, status, inside = {}, None, True
            continue
        if not inside:
            continue
        if line.startswith("report-end status="):
            status = line.split("=", 1)[1].strip()
            inside = False
            continue
        pair = _key_value(line)
        if pair:
            report[pair[0]] = pair[1]
    return report, status


def parse_loader_report(serial):
    report = {}
    for raw in serial.splitlines():
        line = raw.rstrip("\r")
        if line.startswith("loader."):
            pair = _key_value(line)
            if pair:
                report[pair[0]] = pair[1]
    return report


def block_bytes(report, prefix):
    """Reassembles a 4096-byte block dumped as prefix.OOO=<hex> lines."""
    data = bytearray()
    for offset in range(0, 4096, 64):
        data += bytes.fromhex(report["%s.%03x" % (prefix, offset)])
    return bytes(data)


def number(report, key):
    return int(report[key], 0)


# ---- ways to boot ------------------------------------------------------

def testloader_args(loader, image, options="", ramdisk=None):
    modules = image if ramdisk is None else "%s,%s" % (image, ramdisk)
    return ["-kernel", loader, "-append", options, "-initrd", modules]


def seabios_args(image, cmdline=None, ramdisk=None):
    args = ["-kernel", image]
    if cmdline is not None:
        args += ["-append", cmdline]
    if ramdisk is not None:
        args += ["-initrd", ramdisk]
    return args


def has_setup_program(image):
    """True when the real-mode part carries the setup program: its
    signature 0x5a5aaa55 inside the first 16 KiB after the header."""
    with open(image, "rb") as f:
        real_mode = f.read(0x4000)
    return b"\x55\xaa\x5a\x5a" in real_mode[0x26c:]


def print_report(run):
    for line in run.serial.splitlines():
        if line.startswith("block.") or line.startswith("loader.block."):
            continue
        print(line)
    if run.screen and screen_halted(run.screen):
        print("--- text screen ---")
        print("\n".join(row.rstrip() for row in run.screen).rstrip())


def main():
    parser = argparse.ArgumentParser(description="Boot a boot image in QEMU and print the sample kernel's report.")
    parser.add_argument("image")
    parser.add_argument("--append", default="", help="kernel command line")
    parser.add_argument("--initrd", help="initial RAM disk")
    parser.add_argument("--testloader", help="boot through this test loader instead of SeaBIOS")
    parser.add_argument("--loader-options", default="", help="test loader options (before the command line)")
    parser.add_argument("--timeout", type=float, default=60)
    a = parser.parse_args()
    if a.testloader:
        args = testloader_args(a.testloader, a.image, "%s -- %s" % (a.loader_options, a.append), a.initrd)
    else:
        args = seabios_args(a.image, a.append, a.initrd)
    run = run_qemu(args, timeout=a.timeout)
    print_report(run)
    if run.timed_out:
        print("qemu_run: time bound of %gs reached" % a.timeout, file=sys.stderr)
    return 0 if run.status == EXIT_PASS else 1


if __name__ == "__main__":
    sys.exit(main())
