#!/usr/bin/env python3
"""Boots the image under OVMF ia32 (32-bit UEFI) for the emulator tests.

Three ways to start the image, as the firmware offers them:
  - direct kernel boot: `-kernel IMAGE -append TEXT -initrd FILE`;
  - from the UEFI shell: a FAT volume whose startup.nsh runs the image with
    arguments (the shell then prints the status the image gave Exit);
  - the removable-media path \\EFI\\BOOT\\BOOTIA32.EFI of a FAT volume.

Every run has an outer time bound and a fresh copy of the firmware's
variable store (unless the caller keeps one across runs). It ends as soon as
the sample kernel has reported, QEMU has exited, or the firmware's shell
prompt appears. OVMF copies its console to the serial port, so the image's
own messages are read there too.

  ovmf_run.py IMAGE [--append TEXT] [--initrd FILE] [--shell ARGS | --removable] [--tpm]

Other tests import it: run_ovmf(), Boot, shell_script(), ends_after(), and
case_main() for a script of cases.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_run as q  # noqa: E402

OVMF_CODE = os.environ.get("OVMF_CODE", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
OVMF_VARS = os.environ.get("OVMF_VARS", "/usr/share/OVMF/OVMF32_VARS_4M.fd")
SWTPM = os.environ.get("SWTPM", "swtpm")
SHELL_PROMPT = "Shell>"
# The shell's prompt: "Shell> " or the current directory ("FS0:\> ").
PROMPT_LINE = re.compile(r"^(Shell|[A-Za-z0-9]+:\\[^\n>]*)> ?$", re.MULTILINE)
IMAGE_NAME = "loader.efi"          # the image's file name on a shell volume
STATUS_MARK = "image-status="      # what startup.nsh prints before %lasterror%
ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z]|[=>78cDEHM])")
SKIP = q.SKIP


def available():
    """None when OVMF ia32 and QEMU are installed, else what is missing."""
    for path in (OVMF_CODE, OVMF_VARS):
        if not os.path.exists(path):
            return path + " not installed"
    if shutil.which(q.QEMU) is None:
        return q.QEMU + " not installed"
    return None


def console_text(serial):
    """The serial log without the terminal's escape sequences and carriage
    returns: the firmware's console as lines of plain text."""
    text = ANSI_ESCAPE.sub("", serial)
    return text.replace("\r\n", "\n").replace("\r", "\n")


def shell_script(lines):
    """startup.nsh bytes: CRLF line ends; ASCII, or UTF-16 with its byte
    order mark when a line holds anything else (the shell reads both)."""
    text = "".join(line + "\r\n" for line in lines)
    if text.isascii():
        return text.encode("ascii")
    return b"\xff\xfe" + text.encode("utf-16-le")


class Boot:
    """One OVMF run's outcome: the Run of qemu_run (status, serial, kernel
    report, seconds) plus the firmware console text, whether the shell prompt
    showed, and the status the shell read back from the image (%lasterror%)."""

    def __init__(self, run, tpm_log=None):
        self.run = run
        self.status = run.status
        self.serial = run.serial
        self.kernel = run.kernel
        self.kernel_status = run.kernel_status
        self.timed_out = run.timed_out
        self.seconds = run.seconds
        self.console = console_text(run.serial)
        self.shell_prompt = shows_prompt(self.console)
        found = re.findall(re.escape(STATUS_MARK) + r"(0x[0-9A-Fa-f]+)", self.console)
        self.image_status = int(found[-1], 16) if found else None
        self.tpm_log = tpm_log

    def before_kernel(self):
        """The console text before the sample kernel's report: what the
        firmware and the image printed."""
        text = self.console
        at = text.find("report-begin")
        return text if at < 0 else text[:at]

    def describe(self):
        return "%s\nseconds: %.1f image status: %s shell prompt: %s\n--- console (tail) ---\n%s" % (
            " ".join(self.run.command), self.seconds or 0, self.image_status, self.shell_prompt,
            "\n".join(line for line in self.console.splitlines()[-80:] if not line.startswith("block.")))


def shows_prompt(console):
    return PROMPT_LINE.search(console) is not None


def _stop(serial):
    return shows_prompt(console_text(serial))


def ends_after(text, seconds=2.0):
    """An on_poll that ends the run `seconds` after `text` has appeared on
    the console: for an image that halts instead of returning."""
    seen = []

    def poll(qmp, serial):
        if not seen and text in console_text(serial):
            seen.append(time.monotonic())
        return bool(seen) and time.monotonic() - seen[0] >= seconds
    return poll


def _start_swtpm(directory):
    """swtpm as a TPM 2.0 on a socket in `directory`; returns the process."""
    state = os.path.join(directory, "tpm")
    os.makedirs(state)
    sock = os.path.join(state, "sock")
    log = os.path.join(state, "swtpm.log")
    process = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", "dir=" + state,
                                "--ctrl", "type=unixio,path=" + sock, "--log", "file=" + log],
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("swtpm did not start (status %s)" % process.poll())
        time.sleep(0.05)
    return process, sock, log


def _stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run_ovmf(image, append=None, initrd=None, shell_args=None, removable=False, startup=None, files=None,
             tpm=False, devices=(), extra_args=(), vars_file=None, memory="512M", timeout=60.0,
             stop_on_serial=_stop, on_poll=None, skip_countdown=True):
    """Boots OVMF ia32 once and returns a Boot.

    image       the image file (a PE32 EFI application)
    append, initrd
                with neither shell_args nor removable: direct kernel boot of
                `image` with -append / -initrd (each only when given)
    shell_args  the image is copied to a FAT volume as \\loader.efi and a
                startup.nsh runs `\\loader.efi <shell_args>` (an empty string
                runs it without arguments), then prints image-status=%lasterror%
    removable   the image is \\EFI\\BOOT\\BOOTIA32.EFI of a FAT volume
    startup     startup.nsh lines of the caller's own (instead of the above)
    files       {path on the volume: source file or bytes} added to the volume
    tpm         a swtpm TPM 2.0 on the TIS interface
    devices     extra -device values; extra_args: further QEMU arguments
    vars_file   a variable store to use and keep (else a fresh copy per run)
    on_poll     on_poll(qmp, serial) at every poll (QMP commands, key presses);
                a true result ends the run
    stop_on_serial
                stop_on_serial(serial) ends the run when true; by default at
                the shell prompt (the kernel ends QEMU after its report, or
                the run is ended 2 s after it)
    skip_countdown
                press a key when the shell offers to skip startup.nsh, which
                saves its 5-second count-down
    """
    missing = available()
    if missing:
        raise RuntimeError(missing)
    work = tempfile.mkdtemp(prefix="ovmf-run-")
    swtpm = None
    tpm_log = None
    try:
        variables = vars_file
        if variables is None:
            variables = os.path.join(work, "vars.fd")
            shutil.copyfile(OVMF_VARS, variables)
        args = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
                "-drive", "if=pflash,format=raw,unit=1,file=" + variables,
                "-nic", "none"]
        volume = None
        if shell_args is not None or removable or startup is not None or files:
            volume = os.path.join(work, "volume")
            os.makedirs(volume)
            if removable:
                os.makedirs(os.path.join(volume, "EFI", "BOOT"))
                shutil.copyfile(image, os.path.join(volume, "EFI", "BOOT", "BOOTIA32.EFI"))
            if shell_args is not None or startup is not None:
                lines = startup
                if lines is None:
                    shutil.copyfile(image, os.path.join(volume, IMAGE_NAME))
                    command = "\\" + IMAGE_NAME + (" " + shell_args if shell_args else "")
                    lines = ["@echo -off", "fs0:", command, "echo " + STATUS_MARK + "%lasterror%"]
                with open(os.path.join(volume, "startup.nsh"), "wb") as f:
                    f.write(shell_script(lines))
            for name, source in (files or {}).items():
                target = os.path.join(volume, *name.replace("\\", "/").strip("/").split("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                if isinstance(source, (bytes, bytearray)):
                    with open(target, "wb") as f:
                        f.write(source)
                else:
                    shutil.copyfile(source, target)
            args += ["-drive", "format=raw,file=fat:rw:" + volume]
        if shell_args is None and not removable and startup is None:
            args += ["-kernel", image]
            if append is not None:
                args += ["-append", append]
            if initrd is not None:
                args += ["-initrd", initrd]
        if tpm:
            swtpm, sock, tpm_log = _start_swtpm(work)
            args += ["-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                     "-device", "tpm-tis,tpmdev=tpm0"]
        for device in devices:
            args += ["-device", device]
        args += list(extra_args)

        pressed = []
        # The kernel ends QEMU itself right after its report; one that does
        # not (held on purpose, or hung) is stopped a little later.
        reported = ends_after("report-end status=", 2.0)

        def poll(qmp, serial):
            if skip_countdown and not pressed and "startup.nsh" in serial and "Press" in serial:
                qmp.command("send-key", keys=[{"type": "qcode", "data": "spc"}])
                pressed.append(True)
            if reported(qmp, serial):
                return True
            if on_poll is not None:
                return on_poll(qmp, serial)
            return False

        run = q.run_qemu(args, timeout=timeout, memory=memory, stop_on_screen=None, read_text_screen=False,
                         stop_on_serial=stop_on_serial, on_poll=poll)
        log_text = None
        if tpm_log and os.path.exists(tpm_log):
            with open(tpm_log, errors="replace") as f:
                log_text = f.read()
        return Boot(run, log_text)
    finally:
        if swtpm is not None:
            _stop_process(swtpm)
        shutil.rmtree(work, ignore_errors=True)


def case_main(cases, scratch):
    """The command line of a script of OVMF cases: --image IMG --kernel ELF
    CASE; runs `cases[CASE](paths, tmp)` with a scratch directory and
    returns CTest's status (0 pass, 1 fail, 77 skipped without OVMF, QEMU
    or the image)."""
    from emulator_tests import run_case
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("case", choices=sorted(cases))
    paths = parser.parse_args()
    missing = available()
    if missing:
        print(missing)
        return SKIP
    if not os.path.exists(paths.image):
        print("no boot image built")
        return SKIP
    return run_case(paths.case, cases[paths.case], paths, scratch=scratch)


def main():
    parser = argparse.ArgumentParser(description="Boot the image under OVMF ia32 and print what it left.")
    parser.add_argument("image")
    parser.add_argument("--append", help="direct kernel boot: the command line")
    parser.add_argument("--initrd", help="direct kernel boot: the initial RAM disk")
    parser.add_argument("--shell", metavar="ARGS", help="start the image from startup.nsh with these arguments")
    parser.add_argument("--removable", action="store_true", help="boot \\EFI\\BOOT\\BOOTIA32.EFI")
    parser.add_argument("--tpm", action="store_true", help="attach swtpm as a TPM 2.0")
    parser.add_argument("--device", action="append", default=[], help="extra -device value")
    parser.add_argument("--timeout", type=float, default=60)
    a = parser.parse_args()
    boot = run_ovmf(a.image, append=a.append, initrd=a.initrd, shell_args=a.shell, removable=a.removable,
                    tpm=a.tpm, devices=a.device, timeout=a.timeout)
    # Hex dumps of tables and of the RAM disk are for the tests; show the rest.
    dump_row = re.compile(r"^[a-z_]+(\.[a-z_]+)*\.[0-9a-f]{6}=")
    for line in boot.console.splitlines():
        if not line.startswith("block.") and not dump_row.match(line):
            print(line)
    print("ovmf_run: %.1f s, QEMU status %s, image status %s, shell prompt %s%s"
          % (boot.seconds, boot.status, None if boot.image_status is None else hex(boot.image_status),
             boot.shell_prompt, ", time bound reached" if boot.timed_out else ""), file=sys.stderr)
    return 0 if boot.status == q.EXIT_PASS else 1


if __name__ == "__main__":
    sys.exit(main())
