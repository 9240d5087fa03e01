#!/usr/bin/python3
"""Tests of the built boot image and of tools/build-image.

Each test builds what it needs in its own temporary directory: kernels cut from the loadable
image of Debian's armel C (and C++) libraries, which are realistic A32 code, and images made by
tools/build-image around them. check_image.py parses the images on its own.

Run one test:  /usr/bin/python3 tests/image/test_image.py LayoutTests.test_small_kernel
(CTest runs each test as image.<Class>.<test>.)
"""

import fcntl
import glob
import lzma
import os
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True          # no __pycache__ in the source tree

import check_image  # noqa: E402

BUILD_IMAGE = os.path.join(TOP, "tools", "build-image")
SIGN_IMAGE = os.path.join(HERE, "sign-image")
# The armel cross runtimes (libc6-armel-cross, libstdc++6-armel-cross) under /usr/<triplet>/lib.
ARMEL_LIBRARIES = tuple(sorted(glob.glob("/usr/arm-*-gnueabi/lib/libc.so.6")) +
                        sorted(glob.glob("/usr/arm-*-gnueabi/lib/libstdc++.so.6")))
TARGET_CFLAGS = ["-march=armv5te", "-marm", "-mfloat-abi=soft", "-mno-unaligned-access",
                 "-ffreestanding", "-nostdlib", "-fPIC", "-fno-plt", "-O2",
                 "-ffunction-sections", "-fdata-sections"]
KIB = 1024
MIB = 1024 * KIB


def build_image(*arguments, env=None, command=BUILD_IMAGE, cwd=None, preexec_fn=None):
    """Runs tools/build-image; returns the completed process (never raises on failure)."""
    return subprocess.run([sys.executable, command, *arguments], capture_output=True,
                          text=True, env=env, stdin=subprocess.DEVNULL, cwd=cwd,
                          preexec_fn=preexec_fn)


def assert_one_error_line(test, result):
    """A refusal: non-zero exit, no traceback, the message on one build-image: error: line."""
    test.assertNotEqual(result.returncode, 0)
    test.assertNotIn("Traceback", result.stderr)
    lines = result.stderr.rstrip("\n").split("\n")
    test.assertEqual(len(lines), 1, result.stderr)
    test.assertTrue(lines[0].startswith("build-image: error: "), result.stderr)


class WorkDirectory(unittest.TestCase):
    """A test case with a temporary directory and helpers that make kernels and images."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="image-test-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, name):
        with open(self.path(name), "rb") as handle:
            return handle.read()

    def make_kernel(self, name, size):
        """A kernel of `size` bytes of A32 code: the loadable images of the armel C library,
        then its C++ library, cut to size."""
        code = b""
        for library in ARMEL_LIBRARIES:
            binary = self.path(os.path.basename(library) + ".bin")
            subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", library, binary],
                           check=True)
            with open(binary, "rb") as handle:
                code += handle.read()
            if len(code) >= size:
                break
        self.assertGreaterEqual(len(code), size, "not enough armel library code for the kernel")
        with open(self.path(name), "wb") as handle:
            handle.write(code[:size])
        return self.path(name)

    def make_image(self, kernel, name, *extra):
        result = build_image("--kernel", kernel, "--output", self.path(name),
                             "--elf", self.path(name + ".elf"), *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path(name)

    def assert_image_ok(self, image, kernel, bss_size=0):
        with open(image, "rb") as handle:
            data = handle.read()
        with open(kernel, "rb") as handle:
            kernel_bytes = handle.read()
        failures = check_image.check_image(data, image + ".elf", kernel=kernel_bytes,
                                           bss_size=bss_size)
        self.assertEqual(failures, [], "\n".join(failures))


class LayoutTests(WorkDirectory):
    """Every header word, PE/COFF field, the extension table, payload and address table."""

    def test_small_kernel(self):
        # An odd length: the size word and the end of the stream land on any byte.
        kernel = self.make_kernel("kernel", 100 * KIB - 1)
        image = self.make_image(kernel, "image", "--bss-size", "0x38F7C")
        self.assert_image_ok(image, kernel, bss_size=0x38F7C)

    def test_large_kernel(self):
        kernel = self.make_kernel("kernel", 3 * MIB)
        image = self.make_image(kernel, "image", "--bss-size", "233340")
        self.assert_image_ok(image, kernel, bss_size=233340)


class CheckerTests(WorkDirectory):
    """The checker itself: a correct image passes (LayoutTests); each damaged copy fails on
    the rule it breaks."""

    def test_rejects_damaged_images(self):
        kernel = self.make_kernel("kernel", 100 * KIB)
        image = self.make_image(kernel, "image", "--bss-size", "4096")
        good = self.read("image")
        symbols = check_image.elf_symbols(image + ".elf")
        kernel_bytes = self.read("kernel")
        payload_end = symbols["payload_end"]
        ext = symbols["image_ext_table"]
        got = symbols["__got_start"]

        def put32(offset, value):
            return lambda d: d[:offset] + struct.pack("<I", value) + d[offset + 4:]

        def add32(offset, delta):
            return lambda d: put32(offset, (struct.unpack_from("<I", d, offset)[0] + delta)
                                   & 0xFFFFFFFF)(d)

        cases = [
            # (what is damaged, change, text expected in a failure)
            ("second MZ word", put32(0x04, 0xE1A00000), "word 0x04"),
            ("branch to boot_entry", put32(0x20, 0xEA0003F7), "branch target"),
            ("end-of-image word", add32(0x2C, 0x200), "image end"),
            ("byte-order word", put32(0x30, 0x01020304), "byte-order"),
            ("extension table offset", add32(0x38, 4), "extension table offset"),
            ("Machine", lambda d: d[:0x44] + b"\xc0\x01" + d[0x46:], "PE Machine"),
            ("Characteristics", lambda d: d[:0x56] + b"\x07\x03" + d[0x58:], "PE Characteristics"),
            ("SizeOfImage", add32(0x90, -0x200), "PE SizeOfImage"),
            ("AddressOfEntryPoint", add32(0x68, 4), "PE AddressOfEntryPoint"),
            ("a data directory", put32(0xB8 + 5 * 8, 0x1000), "PE DataDirectories"),
            (".data raw size", add32(0x120, 0x200), "PE Sections"),
            ("fill word", put32(0x13C, 0), "fill words"),
            ("zero fill", lambda d: d[:0x800] + b"\x01" + d[0x801:], "zero bytes from 0x140"),
            ("extension table BSS size", add32(ext + 12, 1), "extension table"),
            ("extension table tag", put32(ext + 4, 0x5A534C4C), "extension table tag"),
            ("size word", add32(payload_end - 4, 1), "size word"),
            ("stream byte", lambda d: d[:payload_end - 40] + bytes([d[payload_end - 40] ^ 1])
             + d[payload_end - 39:], "payload"),
            ("address-table slot", add32(got + 4, 4), "address-table slot"),
            ("padding after the size word", lambda d: d[:payload_end] + b"\x01"
             + d[payload_end + 1:], "zero bytes from the size word"),
            ("file length", lambda d: d + bytes(0x200), "file size"),
        ]
        self.assertEqual(check_image.check_image(good, image + ".elf", kernel=kernel_bytes,
                                                 bss_size=4096), [])
        for what, change, expected in cases:
            with self.subTest(damaged=what):
                failures = check_image.check_image(change(good), image + ".elf",
                                                   kernel=kernel_bytes, bss_size=4096)
                self.assertTrue(any(expected in f for f in failures),
                                f"no failure naming {expected!r}: {failures}")


class ReproducibilityTests(WorkDirectory):

    def test_same_inputs_same_image(self):
        kernel = self.make_kernel("kernel", 100 * KIB + 3)
        first = self.make_image(kernel, "first.img", "--bss-size", "0x1000")
        # Another output name, another directory, another working directory and a copy of the
        # kernel under another name: none of these may leak into the image.
        os.mkdir(self.path("elsewhere"))
        shutil.copy(kernel, self.path("elsewhere/other-name"))
        result = subprocess.run([sys.executable, BUILD_IMAGE, "--kernel", "other-name",
                                 "--output", "second.img", "--bss-size", "4096"],
                                cwd=self.path("elsewhere"), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("first.img"), self.read("elsewhere/second.img"))


class BuilderErrorTests(WorkDirectory):
    """Each refused input gives a non-zero exit, a clear message and no output file; an
    output file that existed before stays as it was."""

    def restricted_path(self, without):
        """A PATH directory with the tools build-image needs, less those in `without`."""
        directory = self.path("bin-without-" + "-".join(without))
        os.mkdir(directory)
        for tool in ("xz", "cmake", "ninja", "arm-none-eabi-gcc", "arm-none-eabi-as",
                     "arm-none-eabi-ld", "arm-none-eabi-objcopy", "arm-none-eabi-objdump",
                     "arm-none-eabi-nm", "arm-none-eabi-readelf"):
            if tool not in without:
                os.symlink(shutil.which(tool), os.path.join(directory, tool))
        return dict(os.environ, PATH=directory)

    def test_refused_inputs(self):
        kernel = self.make_kernel("kernel", 64 * KIB)
        open(self.path("empty"), "wb").close()
        os.mkdir(self.path("a-directory"))
        os.mkfifo(self.path("a-fifo"))
        with open(self.path("huge"), "wb") as handle:          # sparse: no disk space used
            handle.truncate(1 << 32)
        cases = [
            # (case, arguments, environment, text expected in the message)
            ("missing kernel", ["--kernel", self.path("no-such-file")], None,
             "No such file"),
            ("empty kernel", ["--kernel", self.path("empty")], None, "empty"),
            ("kernel is a directory", ["--kernel", self.path("a-directory")], None,
             "not a regular file"),
            ("kernel is a FIFO", ["--kernel", self.path("a-fifo")], None,
             "not a regular file"),
            ("kernel of 4 GiB", ["--kernel", self.path("huge")], None, "4 GiB"),
            ("xz missing", ["--kernel", kernel], self.restricted_path(["xz"]),
             "run tools/install-deps"),
            ("linker missing", ["--kernel", kernel],
             self.restricted_path(["arm-none-eabi-ld"]), "arm-none-eabi-ld"),
            ("BSS size too large", ["--kernel", kernel, "--bss-size", "0x100000000"], None,
             "32 bits"),
            ("BSS size not a number", ["--kernel", kernel, "--bss-size", "lots"], None,
             "not a number"),
            ("undecodable payload without size word", ["--payload", kernel], None,
             "--size-word"),
        ]
        if os.geteuid() != 0:
            shutil.copy(kernel, self.path("unreadable"))
            os.chmod(self.path("unreadable"), 0)
            cases.append(("unreadable kernel", ["--kernel", self.path("unreadable")], None,
                          "Permission denied"))
        for case, arguments, env, expected in cases:
            with self.subTest(case=case):
                output = self.path("out-" + case.replace(" ", "-"))
                result = build_image(*arguments, "--output", output, "--elf", output + ".elf",
                                     env=env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(output), "output written on error")
                self.assertFalse(os.path.exists(output + ".elf"), "ELF written on error")
                leftovers = [n for n in os.listdir(self.work) if n.startswith(".build-image-")]
                self.assertEqual(leftovers, [])

    def test_existing_output_untouched_on_error(self):
        with open(self.path("image"), "wb") as handle:
            handle.write(b"previous image")
        result = build_image("--kernel", self.path("no-such-file"), "--output",
                             self.path("image"))
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(self.read("image"), b"previous image")

    def test_help_names_test_options(self):
        result = build_image("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--kernel", "--output", "--bss-size", "--elf", "--payload",
                       "--size-word", "--extra-object"):
            self.assertIn(option, result.stdout)


class BuilderPathTests(WorkDirectory):
    """Paths that would lose data, file-system errors, the xz that the builder runs, signals,
    option forms, calls through a symbolic link and from a checkout without the target
    libfdt: each refused case is one build-image: error: line, a non-zero exit, no output
    written or changed and nothing staged in the output directory or the temporary one."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("tmp"))
        self.env = dict(os.environ, TMPDIR=self.path("tmp"))

    def leftovers(self):
        """Staged files anywhere in the work directory, and anything in the temporary one."""
        staged = [os.path.join(d, n) for d, _, names in os.walk(self.work) for n in names
                  if n.startswith(".build-image-")]
        return staged + os.listdir(self.path("tmp"))

    def fake_tool(self, name, text):
        """An environment whose PATH finds this script as `name` first (one directory per
        fake)."""
        directory = tempfile.mkdtemp(prefix="fake-bin-", dir=self.work)
        with open(os.path.join(directory, name), "w") as handle:
            handle.write(text)
        os.chmod(os.path.join(directory, name), 0o755)
        return dict(self.env, PATH=directory + os.pathsep + os.environ["PATH"])

    def test_refused_paths(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        original = self.read("kernel")
        os.link(kernel, self.path("kernel-hard-link"))
        os.symlink(kernel, self.path("kernel-symlink"))
        with open(self.path("image"), "wb") as handle:
            handle.write(b"earlier image")
        os.mkdir(self.path("a-directory"))
        os.mkfifo(self.path("a-fifo"))
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(self.path("a-socket"))
        image = self.path("image")
        cases = [
            # (case, options after --kernel KERNEL, text expected in the message)
            ("output is the kernel", ["--output", kernel],
             f"--kernel {kernel} and --output {kernel} are the same file"),
            ("output names the kernel through another path",
             ["--output", os.path.join(self.work, ".", "kernel")], "are the same file"),
            ("output is a hard link to the kernel", ["--output", self.path("kernel-hard-link")],
             "are the same file"),
            ("output is a symbolic link to the kernel", ["--output", self.path("kernel-symlink")],
             "are the same file"),
            ("ELF is the kernel", ["--output", image, "--elf", kernel], "are the same file"),
            ("map is the kernel", ["--output", image, "--map", kernel], "are the same file"),
            ("ELF is the output", ["--output", image, "--elf", image], "are the same file"),
            ("map is the ELF", ["--output", self.path("new"), "--elf", self.path("e"),
                                "--map", self.path("e")], "are the same file"),
            ("output is a directory", ["--output", self.path("a-directory")],
             "is a directory, not a regular file"),
            ("output is a FIFO", ["--output", self.path("a-fifo")], "is a FIFO"),
            ("output is a socket", ["--output", self.path("a-socket")], "is a socket"),
            ("output is a device node", ["--output", "/dev/null"], "is a character device"),
            ("ELF is a directory", ["--output", self.path("new"), "--elf",
                                    self.path("a-directory")], "is a directory"),
            ("output directory missing", ["--output", self.path("no-such-dir/image")],
             "does not exist"),
        ]
        for case, arguments, expected in cases:
            with self.subTest(case=case):
                result = build_image("--kernel", kernel, *arguments, env=self.env)
                assert_one_error_line(self, result)
                self.assertIn(expected, result.stderr)
                self.assertEqual(self.read("kernel"), original)
                self.assertEqual(self.read("image"), b"earlier image")
                self.assertFalse(os.path.exists(self.path("new")))
                self.assertTrue(stat.S_ISFIFO(os.stat(self.path("a-fifo")).st_mode))
                self.assertTrue(stat.S_ISSOCK(os.stat(self.path("a-socket")).st_mode))
                self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
                self.assertEqual(os.listdir(self.path("a-directory")), [])
                self.assertEqual(self.leftovers(), [])

    def test_symbolic_link_output_is_written_through(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        with open(self.path("real-image"), "wb") as handle:
            handle.write(b"earlier image")
        os.symlink("real-image", self.path("link.img"))
        result = build_image("--kernel", kernel, "--output", self.path("link.img"),
                             "--elf", self.path("real-image.elf"), env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.islink(self.path("link.img")))
        self.assert_image_ok(self.path("real-image"), kernel)
        self.assertEqual(self.leftovers(), [])

    def test_clean_errors(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        rewrite_xz = """#!/usr/bin/python3
import os, sys
xz = [p for p in (os.path.join(d, "xz") for d in os.environ["REAL_PATH"].split(":"))
      if os.access(p, os.X_OK)][0]
os.execv(xz, [xz] + [a.replace(%r, %r) for a in sys.argv[1:]])
"""
        real_path = dict(REAL_PATH=os.environ["PATH"])

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * KIB, 64 * KIB))

        cases = [
            # (case, output, environment, before the build, text expected in the message)
            ("unwritable output directory", "/proc/tarvo-image", self.env, None,
             "cannot write /proc/tarvo-image"),
            ("unwritable target build directory", self.path("image"),
             dict(self.env, TARVO_TARGET_BUILD="/proc/tarvo-target"), None,
             "cannot write the target build directory /proc/tarvo-target"),
            ("xz output that is no stream", self.path("image"),
             self.fake_tool("xz", "#!/bin/sh\necho not a stream\n"), None,
             "Input is not in the XZ format (wrong magic bytes)"),
            ("xz stream with a check type the image's decoder lacks", self.path("image"),
             dict(self.fake_tool("xz", rewrite_xz % ("--check=crc32", "--check=sha256")),
                  **real_path), None,
             "Input was encoded with settings that are not supported by this XZ decoder"),
            ("xz stream with a filter the image's decoder lacks", self.path("image"),
             dict(self.fake_tool("xz", rewrite_xz % ("--arm", "--x86")), **real_path), None,
             "Input was encoded with settings that are not supported by this XZ decoder"),
            # A file-size limit stands in for a full disk: the first file that passes it fails.
            ("file-size limit", self.path("image"), self.env, limit_file_size,
             "linking the image failed"),
        ]
        for case, output, env, before, expected in cases:
            with self.subTest(case=case):
                result = build_image("--kernel", kernel, "--output", output, "--elf",
                                     self.path("image.elf"), env=env, preexec_fn=before)
                assert_one_error_line(self, result)
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(self.path("image")))
                self.assertFalse(os.path.exists(self.path("image.elf")))
                self.assertEqual(self.leftovers(), [])

    def test_failed_write_leaves_nothing(self):
        """The outputs' writer, given more bytes than the file-size limit lets through (a full
        disk, as the writer sees it): a clear error, the earlier file unchanged, nothing
        staged."""
        with open(self.path("image"), "wb") as handle:
            handle.write(b"earlier image")
        script = ("import resource, sys\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "from tarvo_image import outputs\n"
                  "from tarvo_image.common import BuildError\n"
                  "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
                  "try:\n"
                  "    outputs.write_outputs([(sys.argv[2], bytes(100000))])\n"
                  "except BuildError as error:\n"
                  "    print(error)\n"
                  "    sys.exit(1)\n")
        result = subprocess.run([sys.executable, "-B", "-c", script, os.path.join(TOP, "tools"),
                                 self.path("image")], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout.strip(), f"cannot write {self.path('image')}: "
                                                "File too large")
        self.assertEqual(self.read("image"), b"earlier image")
        self.assertEqual(self.leftovers(), [])

    def test_terminated_while_building(self):
        kernel = self.make_kernel("kernel", 3 * MIB)
        process = subprocess.Popen([sys.executable, BUILD_IMAGE, "--kernel", kernel,
                                    "--output", self.path("image")], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60          # a hang guard, not a speed test
        while not any(n.startswith("build-image-") for n in os.listdir(self.path("tmp"))):
            self.assertIsNone(process.poll(), "build-image ended before its work began")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, stderr)
        self.assertEqual(stderr.strip(), "build-image: error: terminated by signal 15; "
                                         "nothing was written")
        self.assertFalse(os.path.exists(self.path("image")))
        self.assertEqual(self.leftovers(), [])

    def test_option_forms(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        accepted = [("31", 31), ("0x1F", 31), ("0X1f", 31), ("0", 0), ("4096", 4096)]
        for text, value in accepted:
            with self.subTest(bss_size=text):
                output = self.path("image-" + text)
                result = build_image("--kernel", kernel, "--output", output, "--bss-size", text)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(output, "rb") as handle:
                    image = handle.read()
                ext = struct.unpack_from("<I", image, 0x38)[0]
                self.assertEqual(struct.unpack_from("<I", image, ext + 12)[0], value)
        refused = [
            # (case, options, text expected in the message)
            ("octal", ["--bss-size", "0o17"], "decimal or 0x-hexadecimal"),
            ("binary", ["--bss-size", "0b11"], "decimal or 0x-hexadecimal"),
            ("leading zero", ["--bss-size", "017"], "decimal or 0x-hexadecimal"),
            ("digit separator", ["--bss-size", "1_000"], "decimal or 0x-hexadecimal"),
            ("negative", ["--bss-size", "-1"], "--bss-size"),
            ("exponent", ["--bss-size", "1e3"], "decimal or 0x-hexadecimal"),
            ("size word in octal", ["--size-word", "0o7"], "decimal or 0x-hexadecimal"),
            ("abbreviated --bss-size", ["--bss", "4"], "unrecognized arguments: --bss"),
            ("abbreviated --elf", ["--el", self.path("e")], "unrecognized arguments: --el"),
        ]
        for case, options, expected in refused:
            with self.subTest(case=case):
                result = build_image("--kernel", kernel, "--output", self.path("refused"),
                                     *options)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(expected, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(self.path("refused")))
                self.assertFalse(os.path.exists(self.path("e")))
        result = build_image("--kern", kernel, "--output", self.path("refused"))
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(self.path("refused")))

    def test_called_through_a_symbolic_link(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        os.mkdir(self.path("elsewhere"))
        os.symlink(BUILD_IMAGE, self.path("elsewhere/bi"))
        result = build_image("--kernel", "../kernel", "--output", "linked.img",
                             command=self.path("elsewhere/bi"), cwd=self.path("elsewhere"))
        self.assertEqual(result.returncode, 0, result.stderr)
        direct = build_image("--kernel", kernel, "--output", self.path("direct.img"))
        self.assertEqual(direct.returncode, 0, direct.stderr)
        self.assertEqual(self.read("elsewhere/linked.img"), self.read("direct.img"))

    def test_checkout_without_target_libfdt(self):
        """A checkout where tools/install-deps has not run: build-image and run-demo say so
        and name the command (a copy of the tools in a checkout of their own)."""
        kernel = self.make_kernel("kernel", 32 * KIB)
        checkout = self.path("checkout")
        shutil.copytree(os.path.join(TOP, "tools"), os.path.join(checkout, "tools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        for command, arguments in (("build-image", ["--kernel", kernel, "--output",
                                                    self.path("image")]),
                                   ("run-demo", [])):
            with self.subTest(command=command):
                result = subprocess.run([os.path.join(checkout, "tools", command), *arguments],
                                        capture_output=True, text=True, env=self.env,
                                        stdin=subprocess.DEVNULL)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("target libfdt is not unpacked in this checkout", result.stderr)
                self.assertIn("run tools/install-deps", result.stderr)
                self.assertNotIn("No such file", result.stderr + result.stdout)
                self.assertFalse(os.path.exists(os.path.join(checkout, "build", "target")))
        self.assertFalse(os.path.exists(self.path("image")))

    def test_two_first_uses_at_once(self):
        """Two build-images on a cold target build and a cold decoder build: both succeed
        (configuring and building are serialised by the checkout's build lock) and give the
        same image."""
        kernel = self.make_kernel("kernel", 32 * KIB)
        env = dict(self.env, TARVO_TARGET_BUILD=self.path("target-cold"),
                   TARVO_DECODER_BUILD=self.path("decoder-cold"))
        processes = [subprocess.Popen([sys.executable, BUILD_IMAGE, "--kernel", kernel,
                                       "--output", self.path(name)], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
                     for name in ("first.img", "second.img")]
        for process in processes:
            _, stderr = process.communicate(timeout=600)
            self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(self.read("first.img"), self.read("second.img"))


class BuildLockTests(WorkDirectory):
    """Every command that configures or builds a build tree of the checkout takes the
    checkout's build lock (build/.build-image.lock) around configuring and building: while
    the test holds it, a first use on a cold build tree does not configure that tree; once
    the lock is free the command finishes and succeeds."""

    def test_first_uses_wait_for_the_lock(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        stream = lzma.compress(b"payload\n" * 100, format=lzma.FORMAT_XZ,
                               check=lzma.CHECK_CRC32)
        with open(self.path("payload.xz"), "wb") as handle:
            handle.write(stream)
        cases = [
            # (case, command, environment, the build tree that must stay cold meanwhile)
            ("build-image, cold target build",
             [sys.executable, BUILD_IMAGE, "--kernel", kernel, "--output", self.path("image")],
             {"TARVO_TARGET_BUILD": self.path("target-cold")}, self.path("target-cold")),
            ("build-image, cold decoder build",
             [sys.executable, BUILD_IMAGE, "--kernel", kernel, "--output", self.path("image2")],
             {"TARVO_DECODER_BUILD": self.path("decoder-cold")}, self.path("decoder-cold")),
            ("xz-unpack, cold decoder build",
             [os.path.join(TOP, "tools", "xz-unpack"), self.path("payload.xz"),
              self.path("payload")],
             {"TARVO_DECODER_BUILD": self.path("decoder-cold-2")}, self.path("decoder-cold-2")),
        ]
        os.makedirs(os.path.join(TOP, "build"), exist_ok=True)
        for case, command, env, tree in cases:
            with self.subTest(case=case):
                with open(os.path.join(TOP, "build", ".build-image.lock"), "a") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    process = subprocess.Popen(command, env=dict(os.environ, **env),
                                               stdin=subprocess.DEVNULL,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               text=True)
                    # Long enough for a command that ignored the lock to have configured the
                    # tree (a hang guard bounds the wait below, not a speed test).
                    time.sleep(2)
                    configured = os.path.exists(os.path.join(tree, "build.ninja"))
                    still_running = process.poll() is None
                    fcntl.flock(lock, fcntl.LOCK_UN)
                _, stderr = process.communicate(timeout=600)
                self.assertFalse(configured, "the tree was configured while the lock was held")
                self.assertTrue(still_running, "the command ended while the lock was held")
                self.assertEqual(process.returncode, 0, stderr)
                self.assertTrue(os.path.exists(os.path.join(tree, "build.ninja")))


class InstallDepsTests(WorkDirectory):
    """tools/install-deps against stand-ins for dpkg-query (every package missing), id and
    apt-get (which records its calls), on a PATH without sudo: it never lets apt remove a
    package, and says in one line that it needs root or sudo, or that the package archive
    cannot be reached. Nothing is installed: apt-get is the stand-in."""

    BASE_TOOLS = ("bash", "env", "dirname", "readlink", "grep", "mktemp", "rm", "cat", "dpkg",
                  "sed", "true")

    def run_install_deps(self, uid, apt_get, through_link=False):
        bin_dir = self.path(f"bin-{uid}-{abs(hash(apt_get))}-{through_link}")
        os.mkdir(bin_dir)
        for tool in self.BASE_TOOLS:
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        scripts = {
            "dpkg-query": "#!/bin/sh\nexit 1\n",
            "id": f"#!/bin/sh\necho {uid}\n",
            "apt-get": "#!/bin/sh\necho \"$@\" >> \"$APT_LOG\"\n" + apt_get,
        }
        for name, text in scripts.items():
            with open(os.path.join(bin_dir, name), "w") as handle:
                handle.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        log = os.path.join(bin_dir, "apt.log")
        open(log, "w").close()
        command = os.path.join(TOP, "tools", "install-deps")
        if through_link:
            os.symlink(command, os.path.join(bin_dir, "linked-install-deps"))
            command = os.path.join(bin_dir, "linked-install-deps")
        result = subprocess.run([command], capture_output=True, text=True, cwd=bin_dir,
                                stdin=subprocess.DEVNULL,
                                env={"PATH": bin_dir, "APT_LOG": log, "TMPDIR": self.work})
        with open(log) as handle:
            return result, handle.read().splitlines()

    def test_refusals(self):
        unreachable_update = ("echo \"W: Failed to fetch http://deb.debian.org/debian/dists/"
                              "bookworm/InRelease  Temporary failure resolving "
                              "'deb.debian.org'\"\nexit 0\n")
        unreachable_install = ("[ \"$1\" = update ] && exit 0\necho \"E: Failed to fetch "
                               "http://deb.debian.org/debian/pool/main/q/qemu/x.deb  Could not "
                               "resolve 'deb.debian.org'\"\nexit 100\n")
        conflict = ("[ \"$1\" = update ] && exit 0\necho \"The following packages have "
                    "unmet dependencies: gcc-multilib : Conflicts: gcc-arm-linux-gnueabi\"\n"
                    "echo \"E: Packages need to be removed but remove is disabled.\"\n"
                    "exit 100\n")
        cases = [
            # (case, uid, apt-get body, stderr lines expected (text in each), apt calls)
            ("not root and no sudo", 1000, "exit 0\n",
             ["needs root or sudo: run it as root, or install sudo"], 0),
            ("not root and no sudo, called through a symbolic link", 1000, "exit 0\n",
             ["needs root or sudo: run it as root, or install sudo"], 0),
            ("archive unreachable at update", 0, unreachable_update,
             ["install-deps: the package archive cannot be reached (W: Failed to fetch"], 1),
            ("archive unreachable at install", 0, unreachable_install,
             ["install-deps: the package archive cannot be reached (E: Failed to fetch"], 2),
            ("a conflict", 0, conflict,
             ["unmet dependencies", "remove is disabled", "without removing a package",
              "nothing was removed"], 2),
        ]
        for case, uid, apt_get, expected, calls in cases:
            with self.subTest(case=case):
                result, apt_calls = self.run_install_deps(uid, apt_get,
                                                          "symbolic link" in case)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.rstrip("\n").split("\n")
                self.assertEqual(len(lines), len(expected), result.stderr)
                for line, text in zip(lines, expected):
                    self.assertIn(text, line)
                self.assertEqual(len(apt_calls), calls, apt_calls)
                installs = [c for c in apt_calls if c.startswith("install")]
                for call in installs:
                    self.assertIn("--no-remove", call.split())
                self.assertEqual([n for n in os.listdir(self.work)
                                  if n.startswith("install-deps.")], [])


class DemoCommandTests(WorkDirectory):
    """tools/run-demo reports success only when the kernel's report ended; a CPU model that
    QEMU refuses, that `virt` cannot run, or `--cpu help` is QEMU not starting, with QEMU's
    own message and the models that work; `--cpu` without a model is a usage error."""

    def test_cpu_models(self):
        cases = [
            # (case, options, exit status, texts expected in the output, texts never in it)
            ("--cpu without a model", ["--cpu"], 2,
             ["--cpu needs a model (cortex-a7, cortex-a15)"], []),
            ("--cpu followed by an option", ["--cpu", "--hyp"], 2, ["--cpu needs a model"], []),
            ("a model QEMU does not know", ["--cpu", "no-such-cpu"], 1,
             ["QEMU did not start the demo on virt with -cpu no-such-cpu",
              "unable to find CPU model 'no-such-cpu'",
              "the models that boot on virt: cortex-a7, cortex-a15"], []),
            ("a model virt cannot run", ["--cpu", "arm926"], 1,
             ["QEMU did not start", "not supported", "cortex-a7, cortex-a15"], []),
            ("the model list", ["--cpu", "help"], 1, ["QEMU did not start"], []),
            ("a model that boots", ["--cpu", "cortex-a7"], 0,
             ["TK end=", "the kernel ran and its self checks passed"], []),
            ("called through a symbolic link from elsewhere", [], 0,
             ["TK end=", "the kernel ran and its self checks passed"], []),
        ]
        os.symlink(os.path.join(TOP, "tools", "run-demo"), self.path("linked-run-demo"))
        never = ["the kernel's failed checks"]
        for case, options, status, expected, _ in cases:
            with self.subTest(case=case):
                command = os.path.join(TOP, "tools", "run-demo")
                if "symbolic link" in case:
                    command = self.path("linked-run-demo")
                result = subprocess.run([command, *options], capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, timeout=300, cwd=self.work)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output[-3000:])
                for text in expected:
                    self.assertIn(text, output)
                for text in never + ([] if status == 0 else ["self checks passed"]):
                    self.assertNotIn(text, output)


class BuilderCheckTests(WorkDirectory):
    """The builder refuses a linked image that would not boot. Each case links one extra
    object that breaks one invariant."""

    def compile(self, name, source, flags):
        path = self.path(name + ".c")
        with open(path, "w") as handle:
            handle.write(source)
        subprocess.run(["arm-none-eabi-gcc", *flags, "-c", path, "-o", self.path(name + ".o")],
                       check=True)
        return self.path(name + ".o")

    def assemble(self, name, source):
        path = self.path(name + ".S")
        with open(path, "w") as handle:
            handle.write(source)
        subprocess.run(["arm-none-eabi-gcc", "-c", path, "-o", self.path(name + ".o")],
                       check=True)
        return self.path(name + ".o")

    def test_refused_objects(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        cases = [
            # (invariant, object, text expected in the message)
            ("no VFP instruction", self.assemble("vfp", """
                .arch armv7-a
                .fpu vfpv3
                .arm
                .section .text.uses_vfp, "ax"
                .global uses_vfp
            uses_vfp:
                vadd.f64 d0, d0, d1
                bx lr
            """), "coprocessor 11"),
            ("no Advanced SIMD instruction", self.assemble("neon", """
                .arch armv7-a
                .fpu neon
                .arm
                .section .text.uses_neon, "ax"
                .global uses_neon
            uses_neon:
                vadd.i32 q0, q0, q1
                bx lr
            """), "Advanced SIMD"),
            ("no Thumb code", self.assemble("thumb", """
                .syntax unified
                .thumb
                .section .text.uses_thumb, "ax"
                .global uses_thumb
                .thumb_func
            uses_thumb:
                bx lr
            """), "Thumb"),
            ("only allowed GOT slots", self.compile("got", """
                int extra_global;
                int reads_extra_global(void) { return extra_global; }
            """, TARGET_CFLAGS), "file-local): extra_global"),
            ("no unrelocated absolute addresses", self.compile("table", """
                __attribute__((visibility("hidden"))) extern const char *const names[];
                const char *const names[] __attribute__((visibility("hidden"))) = {"a", "b"};
                __attribute__((visibility("hidden"))) const char *pick(int i) { return names[i]; }
            """, TARGET_CFLAGS), "written at"),
            ("compiled for aligned accesses", self.compile("unaligned", """
                __attribute__((visibility("hidden"))) int add_one(int x) { return x + 1; }
            """, [f for f in TARGET_CFLAGS if f not in ("-march=armv5te",
                                                        "-mno-unaligned-access")]
                 + ["-march=armv7-a"]), "unaligned"),
        ]
        for invariant, extra, expected in cases:
            with self.subTest(invariant=invariant):
                output = self.path("image-" + os.path.basename(extra))
                result = build_image("--kernel", kernel, "--output", output,
                                     "--extra-object", extra)
                self.assertNotEqual(result.returncode, 0, "image with a broken invariant built")
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(output))

    def test_library_rows(self):
        """The table of target libraries at work, through --library (an archive in a row's
        place, as a target build that defines it would give): code of a library whose code
        runs before the address-table fix-up may reach nothing through the GOT but the stack
        guard; the code of a library that runs only on ARMv7 may hold instructions that ARMv4
        lacks in the ARMv4 build, which the same code elsewhere may not."""
        kernel = self.make_kernel("kernel", 32 * KIB)
        reads_slot = self.compile("stub_slot", """
            extern unsigned char *heap_start;
            __attribute__((visibility("hidden"))) unsigned char *stub_reads_heap(void)
            { return heap_start; }
        """, TARGET_CFLAGS)
        reads_guard = self.compile("stub_guard", """
            extern unsigned int __stack_chk_guard;
            __attribute__((visibility("hidden"))) unsigned int stub_reads_guard(void)
            { return __stack_chk_guard; }
        """, TARGET_CFLAGS)
        returns_bx = self.assemble("stub_bx", """
                .arch armv5te
                .arm
                .section .text.stub_returns, "ax"
                .global stub_returns
                .hidden stub_returns
                .type stub_returns, %function
            stub_returns:
                bx lr
                .size stub_returns, . - stub_returns
        """)
        cases = [
            # (case, library row (None: --extra-object), object, baseline, refusal or None)
            ("EFI stub reaches an address-table slot", "efi_stub", reads_slot, "armv5te",
             "stub_slot.o (efi_stub) runs before the address-table fix-up but reaches "
             "heap_start through the GOT"),
            ("string functions reach an address-table slot", "tarvo_lib", reads_slot,
             "armv5te", "(tarvo_lib) runs before the address-table fix-up"),
            ("EFI stub reaches the stack guard", "efi_stub", reads_guard, "armv5te", None),
            ("ARMv7-only EFI stub holds BX, ARMv4 build", "efi_stub", returns_bx, "armv4", None),
            ("the same BX in the image's own code, ARMv4 build", None, returns_bx, "armv4",
             "BX, ARMv4T at"),
        ]
        for case, row, extra, baseline, refusal in cases:
            with self.subTest(case=case):
                output = self.path("image-" + case.replace(" ", "-"))
                if row is None:
                    options = ["--extra-object", extra]
                else:
                    archive = self.path(f"{row}-{os.path.basename(extra)}.a")
                    if os.path.exists(archive):
                        os.unlink(archive)
                    subprocess.run(["arm-none-eabi-ar", "rcs", archive, extra], check=True)
                    options = ["--library", f"{row}={archive}"]
                if row is not None:
                    # The row's own archive must stay in the link (the EFI stub holds the PE
                    # entry point): the object goes in beside its members.
                    directory = "target" if baseline == "armv5te" else "target-armv4"
                    own = glob.glob(os.path.join(TOP, "build", directory, "**", f"lib{row}.a"),
                                    recursive=True)
                    self.assertEqual(len(own), 1)
                    shutil.copy(own[0], archive)
                    subprocess.run(["arm-none-eabi-ar", "rs", archive, extra], check=True)
                result = build_image("--kernel", kernel, "--output", output, "--baseline",
                                     baseline, *options)
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0, "image built")
                    self.assertIn(refusal, result.stderr)
                    self.assertFalse(os.path.exists(output))

    def test_harmless_object_accepted(self):
        # The same mechanism with an object that breaks nothing: the checks above fail for
        # their own reason, not because of --extra-object.
        kernel = self.make_kernel("kernel", 32 * KIB)
        extra = self.compile("fine", """
            __attribute__((visibility("hidden"))) int add_one(int x) { return x + 1; }
        """, TARGET_CFLAGS)
        result = build_image("--kernel", kernel, "--output", self.path("image"),
                             "--extra-object", extra)
        self.assertEqual(result.returncode, 0, result.stderr)


class EfiStubCheckTests(WorkDirectory):
    """The builder's checks of the EFI stub's archive: the stub runs before the address table
    is fixed up and before the BSS is cleared, so an object of it with zero-initialised data
    or a common symbol is refused (its GOT use is covered by BuilderCheckTests); and a symbol
    that two archive members define is refused before the link. Each row is an archive of one
    object, compiled as the stub is (ARMv7-A)."""

    STUB_CFLAGS = [f for f in TARGET_CFLAGS if f != "-march=armv5te"] + ["-march=armv7-a"]

    def builder(self):
        sys.path.insert(0, os.path.join(TOP, "tools"))
        import tarvo_image.build
        import tarvo_image.checks
        import tarvo_image.common
        return tarvo_image

    def archive(self, name, source, flags):
        obj = BuilderCheckTests.compile(self, name, source, flags)
        path = self.path("lib" + name + ".a")
        subprocess.run(["arm-none-eabi-ar", "rc", path, obj], check=True)
        return path

    def test_efi_stub_objects_checked(self):
        builder = self.builder()
        hidden = '#pragma GCC visibility push(hidden)\n'
        rows = [
            # (what, source, extra flags, text expected in the one problem, or None)
            ("zero-initialised global", hidden + "int counter; int get(void) { return counter; }",
             [], ".bss.counter"),
            ("common symbol", hidden + "int counter; int get(void) { return counter; }",
             ["-fcommon"], "common symbol counter"),
            ("global in .data", hidden + '__attribute__((section(".data"))) int counter = 0;\n'
             "int get(void) { return counter; }", [], None),
        ]
        for what, source, flags, expected in rows:
            with self.subTest(what=what):
                archive = self.archive("stub_" + str(rows.index((what, source, flags, expected))),
                                       source, self.STUB_CFLAGS + flags)
                problems = builder.checks.check_no_zero_initialised_data({"efi_stub": archive})
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_symbol_defined_twice_refused(self):
        # An archive keeps the object of a deleted source: the same routine in two libraries
        # (or twice in one) is refused before the link could pick the stale one.
        builder = self.builder()
        source = '__attribute__((visibility("hidden"))) int entry_point(void) { return 3; }'
        first = self.archive("first", source, TARGET_CFLAGS)
        second = self.archive("second", source, TARGET_CFLAGS)
        builder.build.check_one_definition({"first": first})
        with self.assertRaises(builder.common.BuildError) as caught:
            builder.build.check_one_definition({"first": first, "second": second})
        self.assertIn("entry_point in", str(caught.exception))


class ElfReaderTests(WorkDirectory):
    """The ELF reader and the layout that the builder and the tests share: a symbol or a
    layout that a file lacks is an error that names it, not a KeyError."""

    def test_missing_names_are_clear_errors(self):
        kernel = self.make_kernel("kernel", 32 * KIB)
        image = self.make_image(kernel, "image")
        source = self.path("plain.c")
        with open(source, "w") as handle:
            handle.write("int plain(void) { return 1; }\n")
        subprocess.run(["arm-none-eabi-gcc", *TARGET_CFLAGS, "-c", source, "-o",
                        self.path("plain.o")], check=True)
        found = check_image.elf_reader.Elf(image + ".elf")
        layout = check_image.read_layout(found)
        self.assertEqual((layout.kernel_load_offset, layout.stack_size, layout.heap_size,
                          layout.flat_map_size), (0x8000, 0x1000, 0x10000, 0x4000))
        self.assertIn("halt_with_message", layout.address_table_symbols)
        self.assertIn("uefi_reentry", layout.armv7_only_routines)
        cases = [
            # (case, call, text expected in the error)
            ("missing symbol", lambda: found.value("no_such_symbol"),
             f"symbol no_such_symbol is not defined in {image}.elf"),
            ("no layout in an object", lambda: check_image.read_layout(self.path("plain.o")),
             "has no section .image_layout.address_table"),
            ("not an ELF file", lambda: check_image.elf_reader.Elf(kernel),
             "not an ELF32 little-endian file"),
        ]
        for case, call, expected in cases:
            with self.subTest(case=case):
                with self.assertRaises(check_image.elf_reader.ElfError) as caught:
                    call()
                self.assertIn(expected, str(caught.exception))


class PayloadOptionTests(WorkDirectory):
    """Test-only options: a given stream is wrapped as it is, with the size word given."""

    def test_given_stream_and_size_word(self):
        stream = lzma.compress(b"not a kernel, just bytes\n" * 50, format=lzma.FORMAT_XZ,
                               check=lzma.CHECK_NONE)
        with open(self.path("given.xz"), "wb") as handle:
            handle.write(stream)
        cases = [
            # (size-word option, expected size word)
            ([], 25 * 50),                          # decoded by Python's lzma
            (["--size-word", "0x12345"], 0x12345),  # as given
        ]
        for option, size_word in cases:
            with self.subTest(option=option):
                output = self.path(f"image-{size_word}")
                result = build_image("--payload", self.path("given.xz"), "--output", output,
                                     "--elf", output + ".elf", *option)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(output, "rb") as handle:
                    image = handle.read()
                symbols = check_image.elf_symbols(output + ".elf")
                start, end = symbols["payload_start"], symbols["payload_end"]
                self.assertEqual(image[start:end - 4], stream)
                self.assertEqual(struct.unpack_from("<I", image, end - 4)[0], size_word)
                self.assertEqual(struct.unpack_from("<I", image, image.find(b"KLSZ") + 4)[0],
                                 end - 4)


class SigningTests(WorkDirectory):

    def test_sbverify_lists_unsigned_image(self):
        image = self.make_image(self.make_kernel("kernel", 100 * KIB), "image")
        result = subprocess.run(["sbverify", "--list", image], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("No signature table present", result.stdout + result.stderr)

    def test_signed_image_verifies_and_keeps_its_layout(self):
        image = self.make_image(self.make_kernel("kernel", 100 * KIB), "image")
        signed = self.path("signed.img")
        subprocess.run([SIGN_IMAGE, image, signed, self.path("keys")], check=True)
        cert = self.path("keys/test-signing.crt")
        result = subprocess.run(["sbverify", "--cert", cert, signed], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        # A certificate that did not sign it does not verify it.
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-days", "1", "-subj", "/CN=someone else/", "-keyout",
                        self.path("other.key"), "-out", self.path("other.crt")],
                       check=True, capture_output=True)
        result = subprocess.run(["sbverify", "--cert", self.path("other.crt"), signed],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)

        # What a loader and the image read is unchanged: signing only appends the certificate
        # table and fills in CheckSum (0x98) and the certificate directory (0xD8).
        original, signed_bytes = self.read("image"), self.read("signed.img")
        self.assertGreater(len(signed_bytes), len(original))
        masked = [(0x98, 4), (0xD8, 8)]

        def mask(data):
            data = bytearray(data[:len(original)])
            for offset, size in masked:
                data[offset:offset + size] = bytes(size)
            return bytes(data)

        self.assertEqual(mask(signed_bytes), mask(original))
        self.assertEqual(struct.unpack_from("<II", signed_bytes, 0xD8)[0], len(original))


class FirmwareTests(WorkDirectory):
    """EDK2's own PE/COFF loader takes the image, unsigned and signed with sbsign, and starts
    it through QEMU's kernel loader: the EFI stub runs to the hand-over and the project's test
    kernel (tests/kernel/), unpacked from the payload, reports and ends QEMU with its status.
    One firmware run per image, each ended by the kernel."""

    FIRMWARE = "/usr/share/AAVMF/AAVMF32_CODE.fd"

    def test_edk2_boots_unsigned_and_signed_image(self):
        sys.path.insert(0, os.path.join(TOP, "tests", "boot"))
        import harness  # noqa: E402  (builds the test kernel in the target build)
        kernel = harness.build_test_programs()["kernel"]
        with open(kernel, "rb") as handle:
            kernel_crc = zlib.crc32(handle.read()[:-4])
        image = self.make_image(kernel, "image")
        subprocess.run([SIGN_IMAGE, image, self.path("signed"), self.path("keys")], check=True)
        for which, path in (("unsigned", image), ("signed", self.path("signed"))):
            with self.subTest(image=which):
                try:
                    run = subprocess.run(
                        ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512",
                         "-display", "none", "-monitor", "none", "-serial", "stdio",
                         "-semihosting", "-nic", "none", "-bios", self.FIRMWARE,
                         "-kernel", path, "-append", "console=ttyAMA0"],
                        capture_output=True, stdin=subprocess.DEVNULL, timeout=240)
                    console = (run.stdout + run.stderr).decode(errors="replace")
                    status = run.returncode
                except subprocess.TimeoutExpired as expired:   # a hang guard, not a speed test
                    console = (expired.stdout or b"").decode(errors="replace")
                    status = None
                self.assertIn("EFI stub: Booting Tarvo Kernel...", console,
                              f"the {which} image's stub did not run:\n{console[-2000:]}")
                self.assertIn("TK status=00", console,
                              f"the {which} image's kernel did not pass:\n{console[-2000:]}")
                self.assertIn(f"TK crc_body={kernel_crc:08x}", console,
                              f"the {which} image unpacked another kernel")
                self.assertEqual(status, 0, f"QEMU's exit status after the {which} image")


if __name__ == "__main__":
    unittest.main(verbosity=2)
