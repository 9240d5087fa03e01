"""The builds the image builder starts: the target objects (CMake + Ninja, one build
directory per architecture baseline), and the decoder-only host build (tools/decoder) whose
xz-unpack checks the payload with the image's own decoder. Both are configured on first use
and are a fast no-op when up to date, under the checkout's build lock.

The target libraries linked into the image are one table (TARGET_LIBRARIES)."""

import glob
import os
import re
import shutil
import tempfile
from dataclasses import dataclass

from .common import BUILD, LIBFDT, LIBFDT_DIR, TOP, BuildError, build_lock, run


@dataclass(frozen=True)
class TargetLibrary:
    name: str               # the CMake target; the archive is lib<name>.a
    baseline_flags: bool    # compiled from C/C++ with the baseline's flags (Tag_CPU_arch)
    before_fixup: bool      # its code runs before the address-table fix-up: it may reach
                            # nothing through the GOT but the device-tree library's stack guard
    armv7_only: bool        # runs only on ARMv7: exempt from the ARMv4 baseline's
                            # instruction check
    optional: bool          # linked only when the target build defines it


TARGET_LIBRARIES = (
    # name         baseline before  ARMv7  optional
    #              flags    fix-up  only
    TargetLibrary("startup_asm", False, False, False, False),
    TargetLibrary("startup_c", True, False, False, False),
    TargetLibrary("xz", True, False, False, False),
    # The string and memory functions: the device-tree library calls them from
    # resolve_ram_base, before the fix-up.
    TargetLibrary("tarvo_lib", True, True, False, False),
    # The EFI stub (efi-stub/*.cpp and *.S): the whole of it runs on the UEFI road before it
    # joins the boot-loader road, and only on ARMv7 processors with LPAE; it is compiled for
    # ARMv7-A whatever the baseline.
    TargetLibrary("efi_stub", False, True, True, False),
)

# The start-up objects whose code runs before the join point, where the address table is
# fixed up (the other members of their libraries run after it): (library, source file). The
# start-up assembly uses no GOT at all, before or after.
START_UP_BEFORE_FIXUP = (
    ("startup_asm", "boot.S"), ("startup_asm", "cache.S"), ("startup_asm", "hyp.S"),
    ("startup_asm", "guard_slot.S"),
    ("startup_c", "ram_base.cpp"), ("startup_c", "halt.cpp"), ("startup_c", "output_char.cpp"),
    ("startup_c", "output_text.cpp"),
)

# Architecture baselines: the value of the target build's TARVO_BASELINE cache option, the
# build directory under build/ (TARVO_TARGET_BUILD names another one for armv5te, and
# TARVO_TARGET_BUILD with "-armv4" appended for armv4), the architecture flag of libgcc's
# look-up and of the payload object, and the Tag_CPU_arch that every compiled object records.
BASELINES = {
    "armv5te": {"directory": "target", "suffix": "", "march": "armv5te", "cpu_arch": "v5TE"},
    "armv4": {"directory": "target-armv4", "suffix": "-armv4", "march": "armv4",
              "cpu_arch": "v4"},
}
DEFAULT_BASELINE = "armv5te"

TOOLS = ("xz", "cmake", "ninja", "arm-none-eabi-gcc", "arm-none-eabi-as",
         "arm-none-eabi-ld", "arm-none-eabi-objcopy", "arm-none-eabi-objdump",
         "arm-none-eabi-readelf")


def check_tools():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        raise BuildError(f"required tool(s) not found on PATH: {', '.join(missing)}; "
                         "run tools/install-deps")


def check_libfdt():
    """The target libfdt is unpacked per checkout by tools/install-deps."""
    if not os.path.isfile(LIBFDT) or not os.path.isfile(os.path.join(LIBFDT_DIR, "include",
                                                                     "libfdt.h")):
        raise BuildError(f"the target libfdt is not unpacked in this checkout ({LIBFDT_DIR}); "
                         "run tools/install-deps")


def target_build_directory(baseline):
    row = BASELINES[baseline]
    named = os.environ.get("TARVO_TARGET_BUILD")
    if named:
        return named + row["suffix"]
    return os.path.join(BUILD, row["directory"])


def configured_baseline(build_directory):
    """TARVO_BASELINE in the build directory's CMake cache; None when it is not configured.
    A cache from before the option existed holds no entry: that build is the default."""
    try:
        with open(os.path.join(build_directory, "CMakeCache.txt")) as cache:
            text = cache.read()
    except OSError:
        return None
    match = re.search(r"^TARVO_BASELINE:[A-Z]+=(.*)$", text, re.M)
    return match.group(1).strip() if match else DEFAULT_BASELINE


def writable_directory(path, what):
    """Makes the build directory path when it is missing; a clear error when it cannot be
    made or written."""
    try:
        os.makedirs(path, exist_ok=True)
        descriptor, probe = tempfile.mkstemp(dir=path, prefix=".write-probe-")
        os.close(descriptor)
        os.unlink(probe)
    except OSError as error:
        raise BuildError(f"cannot write the {what} {path}: {error.strerror}")


def build_target_objects(baseline):
    """Builds the target objects; returns {library name: archive path} for the table's rows
    (an optional row only when the target build made its archive)."""
    check_libfdt()
    build_directory = target_build_directory(baseline)
    writable_directory(build_directory, "target build directory")
    with build_lock():
        if not os.path.exists(os.path.join(build_directory, "build.ninja")) or \
                configured_baseline(build_directory) != baseline:
            run(["cmake", "-S", TOP, "-B", build_directory, "-G", "Ninja",
                 "-DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake",
                 f"-DTARVO_BASELINE={baseline}"],
                f"configuring the target build ({baseline})", cwd=TOP)
        run(["ninja", "-C", build_directory], "building the target objects", cwd=TOP)
    libraries = {}
    for row in TARGET_LIBRARIES:
        found = sorted(glob.glob(os.path.join(build_directory, "**", f"lib{row.name}.a"),
                                 recursive=True))
        if not found and row.optional:
            continue
        if len(found) != 1:
            raise BuildError(f"expected one lib{row.name}.a in {build_directory}, found "
                             f"{len(found)}")
        libraries[row.name] = found[0]
    check_one_definition(libraries)
    return libraries


def check_one_definition(libraries):
    """Every global symbol is defined once over the target libraries. The archives are
    updated in place, so the object of a source file that was deleted may stay in its
    archive, and the link would take whichever definition it meets first."""
    out = run(["arm-none-eabi-nm", "--defined-only", "--extern-only", "-A",
               *libraries.values()], "reading the target libraries' symbols")
    where = {}
    for line in out.splitlines():
        fields = line.split()       # "ARCHIVE:MEMBER:VALUE TYPE NAME"
        if len(fields) == 3 and fields[1] in "TDRB":
            where.setdefault(fields[2], []).append(fields[0].rsplit(":", 1)[0])
    twice = {name: places for name, places in where.items() if len(places) > 1}
    if twice:
        raise BuildError("symbols defined more than once in the target libraries (an object "
                         "of a deleted source left in its archive? remove the archive and "
                         "build again): " + "; ".join(f"{name} in {', '.join(places)}"
                                                      for name, places in sorted(twice.items())))


def decoder_build_directory():
    return os.environ.get("TARVO_DECODER_BUILD") or os.path.join(BUILD, "decoder")


def build_decoder():
    """The host program xz-unpack from the decoder-only build (tools/decoder: the decoder and
    the heap, nothing of the test tree); returns its path."""
    directory = decoder_build_directory()
    writable_directory(directory, "host decoder build directory")
    with build_lock():
        if not os.path.exists(os.path.join(directory, "build.ninja")):
            run(["cmake", "-S", os.path.join(TOP, "tools", "decoder"), "-B", directory,
                 "-G", "Ninja"], "configuring the host decoder build", cwd=TOP)
        run(["ninja", "-C", directory, "xz-unpack"], "building the host decoder", cwd=TOP)
    return os.path.join(directory, "xz-unpack")


def arch_flags(baseline):
    return [f"-march={BASELINES[baseline]['march']}", "-marm", "-mfloat-abi=soft"]


def libgcc_path(baseline):
    return run(["arm-none-eabi-gcc", *arch_flags(baseline), "-print-libgcc-file-name"],
               "locating libgcc").strip()
