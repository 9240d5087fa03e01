"""The command line of tools/build-image and the build it drives: read and check the inputs,
build the target objects and the host decoder, compress the kernel, check the payload with the
image's own decoder, link twice, check the linked image, write the outputs atomically."""

import argparse
import lzma
import os
import re
import signal
import subprocess
import sys
import tempfile

from . import a32, build as builds, checks, elf as elf_reader, link as linking, outputs
from .common import U32_LIMIT, BuildError, run
from .layout import read_layout

XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB",
              # One thread: a multi-threaded encoder splits the stream into several blocks, and
              # newer xz versions make that the default.
              "--threads=1", "-c"]

EPILOG = (
    "Checks made on every linked image before it is written: the file size, the "
    "end-of-image header word and the magic words; the payload's place (directly "
    "after the read-only data), its bytes and its size word, and the extension "
    "table's size-word offset; the payload made from --kernel decodes with the image's own "
    "decoder (the host build of xz/, with the image's 64 KiB heap) to the kernel; every "
    "symbol reached through the GOT is one of the address-table symbols of "
    "start-up/image_layout.h or __stack_chk_guard, every slot holds the link address of one "
    "of them, __guard_got_slot names the stack guard's slot and the GOT header words are "
    "zero; no object whose code runs before the address-table fix-up (the libraries flagged "
    "so, libfdt, and the start-up objects before the join point) reaches anything through "
    "the GOT but __stack_chk_guard; no absolute link address is written anywhere outside "
    "the headers, the extension table and boot_entry's link-address constants; the "
    "code (disassembled with arm-none-eabi-objdump) is A32 only and holds no "
    "floating-point, Advanced SIMD or other coprocessor instruction besides cp14 "
    "and cp15; the merged build attributes record no floating-point or SIMD use "
    "and no unaligned-access permission (every object was compiled for aligned "
    "accesses only; accesses themselves are not proven aligned, which the boot "
    "tests cover with SCTLR.A set). With --baseline armv4 also: every object "
    "compiled from C or C++ records Tag_CPU_arch v4; no libgcc routine is linked "
    "(the compiler's libgcc has no ARMv4 multilib: its default one is ARMv4T code "
    "that returns with BX); and no instruction that ARMv4 lacks stands in the code "
    "(BX and BXJ, BLX, CLZ, BKPT, LDRD/STRD, PLD, QADD/QSUB/QDADD/QDSUB, "
    "SMLA<x><y>/SMLAW<y>/SMLAL<x><y>/SMUL<x><y>/SMULW<y>, MCRR/MRRC, "
    "LDC2/STC2/CDP2/MCR2/MRC2: what ARMv4T, ARMv5T, ARMv5TE and ARMv5TEJ add to "
    "ARMv4) except inside libfdt's code, inside the libraries that run only on ARMv7 "
    "(the EFI stub) and inside the routines that only ARMv7 processors reach (named in "
    "start-up/image_layout.h). libfdt's code is "
    "the whole .text of the libfdt.a members that the link pulls in (fdt.o and "
    "fdt_ro.o: fdt_path_offset, fdt_getprop, fdt_next_node and what they call); "
    "it is Debian's ARMv5TE build, which cannot be rebuilt, and returns with BX "
    "(fdt_ro_probe_, fdt_header_size_, fdt_check_header, fdt_mem_rsv) and uses CLZ "
    "(fdt_node_check_compatible). ARMv6 and ARMv7 instructions (the ISB, HVC and "
    "ERET of the HYP-mode paths in boot_entry and hyp_handler_install, say) are not "
    "looked for: the C and C++ code is compiled for ARMv4, and the start-up "
    "assembly selects them per routine with .arch. So with --baseline armv4 a boot "
    "on an ARMv4 or ARMv4T processor must be given ATAGs, not a device tree: "
    "resolve_ram_base calls libfdt only for a tree, and libfdt is ARMv5TE code. "
    "The EFI stub (the efi_stub library, compiled for ARMv7-A in both baselines; "
    "firmware_entry is its PE entry point) runs before the address table is fixed up and "
    "the BSS cleared: none of its objects may reach anything through the GOT or hold "
    "zero-initialised data (.bss or common symbols). "
    "No two of --kernel, --payload, --output, --elf and --map may name the same file; an "
    "existing output must be a regular file (a symbolic link is written through to its "
    "target). Environment: TARVO_TARGET_BUILD names another target build directory than "
    "build/target for armv5te; armv4 then uses that name with -armv4 appended; "
    "TARVO_DECODER_BUILD another host decoder build directory than build/decoder.")


class Terminated(BaseException):
    """A termination signal: unwinds like an interrupt, so that every staged file and the
    work directory are removed."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def parse_number(text):
    """Decimal or 0x-hexadecimal, below 2^32."""
    if not re.fullmatch(r"0[xX][0-9a-fA-F]+|0|[1-9][0-9]*", text):
        raise argparse.ArgumentTypeError(f"not a number: {text!r} (decimal or 0x-hexadecimal)")
    value = int(text, 0)
    if value >= U32_LIMIT:
        raise argparse.ArgumentTypeError(f"{text} does not fit in 32 bits")
    return value


def parse_library(text):
    name, separator, path = text.partition("=")
    rows = [row.name for row in builds.TARGET_LIBRARIES]
    if not separator or name not in rows or not path:
        raise argparse.ArgumentTypeError(f"{text!r}: NAME=FILE.a with NAME one of "
                                         + ", ".join(rows))
    return name, path


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="build-image", allow_abbrev=False,
        description="Wrap a raw kernel binary into the self-decompressing boot image "
                    "(raw boot image and PE/COFF EFI application in one file).",
        epilog=EPILOG)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--kernel", metavar="FILE",
                        help="the raw kernel binary to carry (non-empty, under 4 GiB)")
    source.add_argument("--payload", metavar="FILE.xz",
                        help="test only: wrap this .xz stream as it is instead of compressing a "
                             "kernel (it is not decoded with the image's decoder); the size "
                             "word is its decoded length (found with Python's lzma) unless "
                             "--size-word is given")
    parser.add_argument("--output", metavar="FILE", required=True, help="the image to write")
    parser.add_argument("--bss-size", metavar="N", type=parse_number, default=0,
                        help="the kernel's zero-initialised data size for the extension table, "
                             "decimal or 0x-hexadecimal (default 0)")
    parser.add_argument("--elf", metavar="FILE",
                        help="also keep the linked ELF (symbols, debug information)")
    parser.add_argument("--size-word", metavar="N", type=parse_number,
                        help="test only: write N as the payload size word instead of the decoded "
                             "length")
    parser.add_argument("--extra-object", metavar="FILE.o", action="append", default=[],
                        help="test only: link this object too, with every global symbol it "
                             "defines kept (to test the builder's own checks); repeatable")
    parser.add_argument("--library", metavar="NAME=FILE.a", type=parse_library,
                        action="append", default=[],
                        help="test only: link FILE.a in the place of the target library NAME "
                             "(as if the target build made it), with every global symbol it "
                             "defines kept; repeatable")
    parser.add_argument("--map", metavar="FILE", help="also keep the linker map")
    parser.add_argument("--baseline", choices=sorted(builds.BASELINES),
                        default=builds.DEFAULT_BASELINE,
                        help="architecture baseline of the image's code (default "
                             f"{builds.DEFAULT_BASELINE}). armv5te runs on ARMv5TE and later "
                             "processors; armv4 also on the ARMv4 and ARMv4T rows of the "
                             "CPU-type table (SA-110, SA-1100, SA-1110, ARM720T, TI925T) when "
                             "they are booted with ATAGs, not a device tree (libfdt is ARMv5TE "
                             "code). Each baseline has its own target build directory "
                             "(build/target, build/target-armv4), configured with "
                             "-DTARVO_BASELINE=<baseline> on first use")
    return parser.parse_args(argv)


# ----------------------------------------------------------------------------------------------

def compress_kernel(kernel_path, work):
    stream_path = os.path.join(work, "payload.xz")
    with open(stream_path, "wb") as stream:
        run([*XZ_COMMAND, "--", os.path.abspath(kernel_path)], "compressing the kernel",
            stdout=stream)
    with open(stream_path, "rb") as stream:
        return stream.read()


def decoded_length(stream):
    try:
        return len(lzma.decompress(stream, format=lzma.FORMAT_XZ))
    except lzma.LZMAError as error:
        raise BuildError(f"the payload does not decode ({error}); give --size-word")


def check_with_image_decoder(decoder, stream, kernel, work):
    """The payload as the image carries it (stream and size word) through the image's own
    decoder with the image's heap: it must decode to the kernel."""
    payload = os.path.join(work, "payload-check.bin")
    decoded = os.path.join(work, "payload-check.out")
    with open(payload, "wb") as handle:
        handle.write(stream + len(kernel).to_bytes(4, "little"))
    try:
        result = subprocess.run([decoder, payload, decoded], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        raise BuildError(f"cannot run the host decoder {decoder}: {error.strerror}")
    message = "; ".join(line.strip() for line in result.stderr.decode(errors="replace")
                        .splitlines() if line.strip())
    if result.returncode != 0:
        raise BuildError("the image's decoder refuses the payload that xz made, so the image "
                         f"would not boot: {message or 'exit status %d' % result.returncode}")
    try:
        with open(decoded, "rb") as handle:
            same = handle.read() == kernel
    finally:
        for path in (payload, decoded):
            os.unlink(path)
    if not same:
        raise BuildError("the payload that xz made does not decode to the kernel with the "
                         "image's decoder")


def build(args, work):
    builds.check_tools()
    outputs.check_paths([("--kernel", args.kernel), ("--payload", args.payload)]
                        + [("--extra-object", path) for path in args.extra_object]
                        + [("--library", path) for _, path in args.library],
                        [("--output", args.output), ("--elf", args.elf), ("--map", args.map)])
    if args.kernel is not None:
        kernel = outputs.read_regular_file(args.kernel, "kernel")
        stream = None
    else:
        stream = outputs.read_regular_file(args.payload, "payload")
    extra_objects = []
    for path in args.extra_object:
        outputs.read_regular_file(path, "extra object")
        extra_objects.append(os.path.abspath(path))
    for _, path in args.library:
        outputs.read_regular_file(path, "library")

    baseline = args.baseline
    libraries = builds.build_target_objects(baseline)
    for name, path in args.library:
        libraries[name] = os.path.abspath(path)
    libgcc = builds.libgcc_path(baseline)

    if stream is None:
        decoder = builds.build_decoder()
        stream = compress_kernel(args.kernel, work)
        check_with_image_decoder(decoder, stream, kernel, work)
        size = len(kernel)
    elif args.size_word is None:
        size = decoded_length(stream)
    if args.size_word is not None:
        size = args.size_word
    if len(stream) + 4 >= U32_LIMIT:
        raise BuildError("the compressed payload does not fit in the image")

    objects = [linking.write_payload_source(work, stream, size, baseline), *extra_objects]
    undefined = [name for path in extra_objects for name in linking.defined_globals(path)]
    undefined += [name for _, path in args.library for name in linking.archive_globals(path)]
    map_path = os.path.join(work, "image.map")

    # The slot order of the address table is the linker's. A first link finds the stack
    # guard's slot (and names any symbol that does not belong in the table); the final link
    # names the slot through __guard_got_slot. The value is only a constant in the code, so
    # both links lay the image out the same way.
    archives = [libraries[row.name] for row in builds.TARGET_LIBRARIES if row.name in libraries]
    elf = linking.link(work, objects, archives, libgcc, args.bss_size, 0, undefined, map_path,
                       first=True)
    layout = read_layout(elf)
    foreign = checks.got_symbols(checks.read_relocations(elf)) - layout.allowed_got_symbols
    if foreign:
        raise BuildError("symbols reached through the GOT that may not be (give them hidden "
                         "visibility or make them file-local): " + ", ".join(sorted(foreign)))
    image_elf = elf_reader.Elf(elf)
    index = linking.guard_slot_index(linking.to_binary(elf, work), image_elf.values())
    elf = linking.link(work, objects, archives, libgcc, args.bss_size, index, undefined,
                       map_path)
    image = linking.to_binary(elf, work)
    image_elf = elf_reader.Elf(elf)
    layout = read_layout(image_elf)
    symbols = image_elf.values()

    relocations = checks.read_relocations(elf)
    code = a32.disassemble_code(elf, image_elf.value("__text_start"),
                                image_elf.value("__code_end"))
    problems = (checks.check_layout(image, symbols, stream, size)
                + checks.check_address_table(image, symbols, relocations, layout)
                + checks.check_absolute_addresses(image_elf, symbols, relocations)
                + checks.check_before_fixup(libraries)
                + checks.check_no_zero_initialised_data(libraries)
                + a32.check_code(code)
                + checks.check_attributes(elf))
    if baseline == "armv4":
        problems += (checks.check_compiled_for(libraries, baseline)
                     + checks.check_armv4_code(code, image_elf, map_path, libgcc, libraries,
                                               layout))
    if problems:
        raise BuildError("the linked image is not bootable:\n  " + "\n  ".join(problems))

    written = [(args.output, image)]
    if args.elf:
        with open(elf, "rb") as handle:
            written.append((args.elf, handle.read()))
    if args.map:
        with open(map_path, "rb") as handle:
            written.append((args.map, handle.read()))
    outputs.write_outputs(written)


def on_signal(number, _frame):
    raise Terminated(number)


def main(argv):
    args = parse_arguments(argv)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    try:
        try:
            with tempfile.TemporaryDirectory(prefix="build-image-") as work:
                build(args, work)
        except (elf_reader.ElfError, KeyError) as error:
            # A linked image without a symbol or section that the checks need.
            if isinstance(error, KeyError):
                error = f"symbol {error.args[0]} is not defined in the linked image"
            raise BuildError(str(error))
        except OSError as error:
            where = f"{error.filename}: " if error.filename else ""
            raise BuildError(f"{where}{error.strerror or error}")
    except BuildError as error:
        print(f"build-image: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("build-image: error: interrupted; nothing was written", file=sys.stderr)
        return 130
    except Terminated as signal_:
        print(f"build-image: error: terminated by signal {signal_.number}; nothing was "
              "written", file=sys.stderr)
        return 128 + signal_.number
    return 0
