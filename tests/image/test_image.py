#!/usr/bin/python3
"""Tests of the built boot image and of tools/build-image.

Each test builds what it needs in its own temporary directory: kernels cut from the loadable
image of Debian's armel C (and C++) libraries, which are realistic A32 code, and images made by
tools/build-image around them. check_image.py parses the images on its own.

Run one test:  /usr/bin/python3 tests/image/test_image.py LayoutTests.test_small_kernel
(CTest runs each test as image.<Class>.<test>.)
"""

import glob
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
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


def build_image(*arguments, env=None):
    """Runs tools/build-image; returns the completed process (never raises on failure)."""
    return subprocess.run([sys.executable, BUILD_IMAGE, *arguments], capture_output=True,
                          text=True, env=env, stdin=subprocess.DEVNULL)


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
    """The builder's check of the EFI stub's archive (check_efi_stub in tools/build-image):
    the stub runs before the address table is fixed up and before the BSS is cleared, so an
    object of it with zero-initialised data, a common symbol or a GOT reference is refused.
    Each row is an archive of one object, compiled as the stub is (ARMv7-A)."""

    STUB_CFLAGS = [f for f in TARGET_CFLAGS if f != "-march=armv5te"] + ["-march=armv7-a"]

    def builder(self):
        import importlib.machinery
        import importlib.util
        loader = importlib.machinery.SourceFileLoader("build_image", BUILD_IMAGE)
        found = importlib.util.spec_from_loader("build_image", loader)
        module = importlib.util.module_from_spec(found)
        loader.exec_module(module)
        return module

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
            ("global reached through the GOT",
             'extern __attribute__((visibility("default"))) int shared;\n'
             "int get(void) { return shared; }", [], "reaches shared through the GOT"),
            ("global in .data", hidden + '__attribute__((section(".data"))) int counter = 0;\n'
             "int get(void) { return counter; }", [], None),
        ]
        for what, source, flags, expected in rows:
            with self.subTest(what=what):
                archive = self.archive("stub_" + str(rows.index((what, source, flags, expected))),
                                       source, self.STUB_CFLAGS + flags)
                problems = builder.check_efi_stub(archive)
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
        builder.check_one_definition({"first": first})
        with self.assertRaises(builder.BuildError) as caught:
            builder.check_one_definition({"first": first, "second": second})
        self.assertIn("entry_point in", str(caught.exception))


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
