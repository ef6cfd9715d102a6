#!/usr/bin/env python3
"""Checks of tools/make-image as a user meets it: a build directory of its
own holds the builder alone; one that a failed or interrupted configure left
behind is put right; runs at once share the build step without breaking each
other; missing Debian packages are named in one line.

usage: make_image_tool_test.py TOP KERNEL
TOP is the work tree (tools/make-image), KERNEL a kernel image to build."""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOP = None
KERNEL = None


def make_image(build, output, env_extra=None):
    env = dict(os.environ, BUILD_DIR=build)
    env.update(env_extra or {})
    return subprocess.run([os.path.join(TOP, "tools", "make-image"), "--kernel", KERNEL, "--output", output],
                          env=env, capture_output=True, text=True, timeout=600)


def boot_image(path):
    """A whole boot image: its headers, and a file as long as the boot
    header says."""
    with open(path, "rb") as f:
        data = f.read()
    protected_paras = struct.unpack_from("<I", data, 0x1F4)[0]
    return (data[:2] == b"MZ" and data[0x202:0x206] == b"HdrS" and data[0x1FE:0x200] == b"\x55\xaa"
            and len(data) == (data[0x1F1] + 1) * 512 + 16 * protected_paras)


class make_image_tool(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        self.build = os.path.join(self.dir, "build")

    def tearDown(self):
        self.scratch.cleanup()

    def built(self, name="image.efi"):
        output = os.path.join(self.dir, name)
        result = make_image(self.build, output)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(boot_image(output))
        return output

    def test_a_fresh_directory_holds_the_builder_alone(self):
        self.built()
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            self.assertTrue("LOADER_TESTS:BOOL=OFF" in f.read(), "the tests are on")
        self.assertFalse(os.path.exists(os.path.join(self.build, "tests")), "the tests were configured")
        self.assertFalse(os.path.exists(os.path.join(self.build, "googletest")), "GoogleTest was configured")

    def test_a_failed_first_configure_is_put_right(self):
        # A failure the cache keeps, as a compiler or a library not found at
        # the time of the first run: every later configure of that cache
        # fails the same way.
        failing = os.path.join(self.dir, "fail.cmake")
        with open(failing, "w") as f:
            f.write('message(FATAL_ERROR "a package is missing")\n')
        first = subprocess.run(["cmake", "-S", TOP, "-B", self.build, "-DCMAKE_PROJECT_INCLUDE=" + failing],
                               capture_output=True, text=True)
        self.assertNotEqual(first.returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(self.build, "CMakeCache.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.build, "Makefile")))
        self.built()
        self.built("again.efi")

    def test_an_interrupted_configure_is_put_right(self):
        configure = subprocess.Popen(["cmake", "-S", TOP, "-B", self.build], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        # Stopped once the cache is written, while the build files are
        # generated: what a Ctrl-C at the end of a first run leaves.
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(self.build, "CMakeCache.txt")) and time.time() < deadline:
            time.sleep(0.001)
        os.killpg(configure.pid, signal.SIGKILL)
        configure.wait()
        self.built()

    def test_runs_at_once_do_not_break_each_other(self):
        outputs = [os.path.join(self.dir, "image%d.efi" % i) for i in range(3)]
        env = dict(os.environ, BUILD_DIR=self.build)
        runs = [subprocess.Popen([os.path.join(TOP, "tools", "make-image"), "--kernel", KERNEL, "--output", out],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for out in outputs]
        for run in runs:
            _, err = run.communicate(timeout=600)
            self.assertEqual(run.returncode, 0, err)
        for out in outputs:
            self.assertTrue(boot_image(out), out)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".make-image")], [])

    def test_missing_packages_are_named_in_one_line(self):
        # dpkg-query says liblzma-dev is not installed, and the run is not
        # root's: nothing is configured, and one line names the command.
        stubs = os.path.join(self.dir, "stubs")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "dpkg-query"), "w") as f:
            f.write('#!/bin/sh\nfor a; do p=$a; done\n'
                    '[ "$p" = liblzma-dev ] && { echo "unknown ok not-installed"; exit 0; }\n'
                    'echo "install ok installed"\n')
        with open(os.path.join(stubs, "id"), "w") as f:
            f.write("#!/bin/sh\necho 1000\n")
        for name in ("dpkg-query", "id"):
            os.chmod(os.path.join(stubs, name), 0o755)
        output = os.path.join(self.dir, "image.efi")
        result = make_image(self.build, output, {"PATH": stubs + os.pathsep + os.environ["PATH"]})
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("apt-get install", lines[0])
        self.assertTrue(lines[0].endswith(" liblzma-dev"), lines[0])
        self.assertFalse(os.path.exists(self.build))
        self.assertFalse(os.path.exists(output))


def main():
    global TOP, KERNEL
    TOP, KERNEL = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()


if __name__ == "__main__":
    main()
