"""Counting A32 instructions of the XZ decoder under qemu-arm, for tests/bench/a32-bench and
tests/bench/boot-instructions.

Two programs decode the same .xz stream (made with the options tools/build-image uses for
the payload) under qemu-arm with the counting plugin (tests/tools/insn_count_plugin.c):
  - xz-run: the image's decoder objects as the target build makes them (build/target);
  - lzma-run: Debian's armel liblzma (lzma_stream_buffer_decode), unpacked with
    `apt-get download` and `dpkg -x` into the build tree, never installed.
Each program brackets its decode call with bench_mark_start / bench_mark_stop; the plugin
counts only between them and reports a count per guest address. The counts are attributed
to functions by the programs' ELF symbols (and, for the decoder's inlined match copy, by the
inline chain of its debug information); both outputs are compared byte for byte with the
payload.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "boot"))
import harness  # noqa: E402  the target build, as the boot tests build it
import insn_count_plugin  # noqa: E402

ROOT = Path(__file__).resolve().parents[3]
WORK = ROOT / "build" / "bench-a32"
TARGET_BUILD = harness.target_build_dir()
A32_DIR = ROOT / "tests" / "bench" / "a32"

# As tools/build-image compresses the kernel.
XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB",
              "--threads=1", "-c"]
ARMEL_PACKAGES = ("liblzma5:armel", "libc6:armel")
# The armel port's library folder and its dynamic linker, as the unpacked packages lay them
# out (found there, so that no port name is written here).
ARMEL_LIB_GLOB = "lib/arm-*-gnueabi"
ARMEL_LOADER_GLOB = "lib/ld-*.so.*"
QEMU_TIME_LIMIT = 600

# A32 code for the second payload: the loadable images of the armel runtimes the tests use.
LIBRARY_GLOB = "/usr/arm-*-gnueabi/lib/"
LIBRARIES = ("libc.so.6", "libstdc++.so.6", "libgphobos.so.3", "libgdruntime.so.3",
             "libm.so.6")
MIN_LIBRARY_PAYLOAD = 8 << 20


class BenchError(Exception):
    pass


def run(cmd, **kw):
    kw.setdefault("check", True)
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([str(c) for c in cmd], **kw)


# ---- building -------------------------------------------------------------------------------

def target_programs():
    """Builds xz-run and xz-run-portable in the target build; returns their paths."""
    harness.build_target("tarvo_a32_programs")
    d = TARGET_BUILD / "tests" / "bench" / "a32"
    return d / "xz-run", d / "xz-run-portable"


def armel_libs(root):
    """The library folder of the unpacked armel packages under root, relative to root."""
    found = sorted(root.glob(ARMEL_LIB_GLOB))
    if len(found) != 1:
        raise BenchError("expected one %s in %s, found %d" % (ARMEL_LIB_GLOB, root, len(found)))
    return found[0].relative_to(root)


def armel_loader(root):
    """The dynamic linker of the unpacked armel C library, as the programs name it."""
    found = sorted(root.glob(ARMEL_LOADER_GLOB))
    if not found:
        raise BenchError("no %s in %s" % (ARMEL_LOADER_GLOB, root))
    return "/" + str(found[0].relative_to(root))


def armel_root():
    """The unpacked armel liblzma and C library (downloaded once, never installed)."""
    root = WORK / "armel-root"
    libs = sorted(root.glob(ARMEL_LIB_GLOB))
    if len(libs) == 1 and (libs[0] / "liblzma.so.5").exists() and (libs[0] / "libc.so.6").exists():
        return root
    debs = WORK / "debs"
    if debs.exists():
        shutil.rmtree(debs)
    debs.mkdir(parents=True)
    r = run(["apt-get", "download", *ARMEL_PACKAGES], cwd=debs, check=False,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found = sorted(debs.glob("*.deb"))
    if r.returncode != 0 or len(found) != len(ARMEL_PACKAGES):
        raise BenchError("apt-get download %s failed (the armel architecture must be known "
                         "to apt: tools/install-deps):\n%s" % (" ".join(ARMEL_PACKAGES),
                                                                 r.stdout))
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    for deb in found:
        run(["dpkg", "-x", deb, root])
    shutil.rmtree(debs)
    return root


def lzma_run(root):
    """Links lzma-run against the unpacked liblzma (again when a source is newer)."""
    out = WORK / "lzma-run"
    sources = [A32_DIR / "lzma_run.cpp", A32_DIR / "user_start.S", A32_DIR / "user_io.h"]
    if out.exists() and all(out.stat().st_mtime > s.stat().st_mtime for s in sources):
        return out
    objs = WORK / "obj"
    objs.mkdir(parents=True, exist_ok=True)
    gcc_include = run(["arm-none-eabi-gcc", "-print-file-name=include"],
                      stdout=subprocess.PIPE, text=True).stdout.strip()
    arch = ["-march=armv5te", "-marm", "-mfloat-abi=soft"]
    run(["arm-none-eabi-g++", *arch, "-ffreestanding", "-nostdinc", "-isystem", gcc_include,
         "-fno-stack-protector", "-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-O2",
         "-Wall", "-Wextra", "-I", ROOT, "-c", A32_DIR / "lzma_run.cpp",
         "-o", objs / "lzma_run.o"])
    run(["arm-none-eabi-gcc", *arch, "-c", A32_DIR / "user_start.S",
         "-o", objs / "user_start.o"])
    libs = root / armel_libs(root)
    run(["arm-none-eabi-gcc", *arch, "-nostdlib", "-nostartfiles",
         "-o", out, objs / "user_start.o", objs / "lzma_run.o", libs / "liblzma.so.5",
         "-Wl,-dynamic-linker," + armel_loader(root), "-Wl,-rpath-link," + str(libs),
         "-Wl,-z,now", "-Wl,-z,noexecstack"])
    return out


# ---- payloads -------------------------------------------------------------------------------

def library_payload(path):
    """>= 8 MiB of distinct A32 code: the runtimes' loadable images, each once."""
    parts, seen = [], set()
    for name in LIBRARIES:
        for candidate in sorted(Path("/").glob(LIBRARY_GLOB.lstrip("/") + name)):
            real = candidate.resolve()
            if real.is_file() and real not in seen:
                seen.add(real)
                binary = path.with_suffix(".part")
                run(["arm-none-eabi-objcopy", "-O", "binary", real, binary])
                parts.append(binary.read_bytes())
                binary.unlink()
                break
    data = b"".join(parts)
    if len(data) < MIN_LIBRARY_PAYLOAD:
        raise BenchError("only %d bytes of A32 code in %s{%s}; 8 MiB are needed "
                         "(tools/install-deps installs the armel runtimes)"
                         % (len(data), LIBRARY_GLOB, ",".join(LIBRARIES)))
    path.write_bytes(data)
    return path


def compress(raw, stream):
    with open(stream, "wb") as f:
        run([*XZ_COMMAND, "--", raw], stdout=f)
    return stream


# ---- counting -------------------------------------------------------------------------------

def symbol_address(elf, name):
    out = run(["arm-none-eabi-nm", elf], stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise BenchError("%s has no symbol %s" % (elf, name))


def counted_run(program, args, counts_file, qemu_extra=()):
    """Runs program under qemu-arm with the plugin between its two markers; returns
    ({address: count}, stdout)."""
    start = symbol_address(program, "bench_mark_start")
    stop = symbol_address(program, "bench_mark_stop")
    cmd = ["qemu-arm", *qemu_extra,
           *insn_count_plugin.plugin_args(WORK, counts_file, start_addr=start, stop_addr=stop,
                                          profile=True),
           program, *args]
    r = run(cmd, check=False, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=QEMU_TIME_LIMIT)
    if r.returncode != 0:
        raise BenchError("%s failed (status %d):\n%s" % (program.name, r.returncode, r.stdout))
    found = insn_count_plugin.read_counts(counts_file)
    counts_file.unlink(missing_ok=True)
    if found is None or "window" not in found:
        raise BenchError("%s: the markers were not both reached" % program.name)
    return found["count_at"], r.stdout


def function_ranges(elf, dynamic=False, base=0):
    """Sorted (start, end, name) of the sized function symbols."""
    cmd = ["arm-none-eabi-nm", "-S", "-C", "--defined-only"] + (["-D"] if dynamic else [])
    out = run(cmd + [elf], stdout=subprocess.PIPE, text=True).stdout
    ranges = []
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]+) ([0-9a-f]+) [tTwW] (.+)$", line)
        if m and not m.group(3).startswith("$"):
            start = int(m.group(1), 16) + base
            ranges.append((start, start + int(m.group(2), 16), m.group(3).split("@")[0]))
    return sorted(ranges)


def name_of(ranges, address):
    lo, hi = 0, len(ranges)
    while lo < hi:
        mid = (lo + hi) // 2
        if ranges[mid][0] <= address:
            lo = mid + 1
        else:
            hi = mid
    if lo > 0 and ranges[lo - 1][0] <= address < ranges[lo - 1][1]:
        return ranges[lo - 1][2]
    return None


def inline_chains(elf, addresses):
    """{address: [function names of the inline chain]} from the debug information."""
    if not addresses:
        return {}
    r = run(["arm-none-eabi-addr2line", "-a", "-f", "-i", "-C", "-e", elf,
             *["%#x" % a for a in addresses]], stdout=subprocess.PIPE, text=True)
    chains, current = {}, None
    lines = r.stdout.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if re.match(r"^0x[0-9a-f]+$", line):
            current = int(line, 16)
            chains[current] = []
            i += 1
            continue
        if current is not None:
            chains[current].append(line.split("(")[0])
        i += 2      # function line, then its file:line
    return chains


# Figures of the table, in order.
COLUMNS = ("whole decode", "CRC32", "BCJ", "LZMA loop", "match copies", "memcpy", "memset",
           "other")


def decoder_category(name, chain):
    if any("dictionary_copy" in f or "copy_eight" in f or "copy_sixteen" in f
           for f in chain) or (name and ("match_copy" in name or
                                         "copy_match_from_window" in name)):
        return "match copies"
    if name is None:
        return "other"
    if "crc32" in name:
        return "CRC32"
    if "arm_branch" in name or "run_arm_filter" in name:
        return "BCJ"
    if "lzma_decode_symbols" in name:
        return "LZMA loop"
    if name in ("memcpy", "memmove") or "copy_forward" in name or "copy_backward" in name:
        return "memcpy"     # with lib's copy loops behind them
    if name == "memset":
        return "memset"
    return "other"


def attribute_decoder(elf, counts):
    ranges = function_ranges(elf)
    names = {a: name_of(ranges, a) for a in counts}
    hot = [a for a, n in names.items() if n is not None and "lzma_decode_symbols" in n]
    chains = inline_chains(elf, hot)
    figures = dict.fromkeys(COLUMNS, 0)
    by_function = {}
    for a, n in counts.items():
        figures[decoder_category(names[a], chains.get(a, []))] += n
        by_function[names[a] or "?"] = by_function.get(names[a] or "?", 0) + n
    figures["whole decode"] = sum(counts.values())
    return figures, by_function


def attribute_liblzma(root, counts, maps_text):
    """Attributes liblzma's decode: its exported CRC32, the C library's memory functions;
    Debian strips liblzma's local symbols, so its LZMA decoder, BCJ filter and container
    code stay together as 'other'."""
    bases = {}
    for line in maps_text.splitlines():
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) ([0-9a-f]+) \S+ \S+\s+(\S+)$", line)
        if m and "x" in m.group(3):
            name = os.path.basename(m.group(5))
            bases[name] = (int(m.group(1), 16) - int(m.group(4), 16),
                           int(m.group(1), 16), int(m.group(2), 16))
    if "liblzma.so.5.4.1" not in bases and not any(k.startswith("liblzma") for k in bases):
        raise BenchError("lzma-run: liblzma not found in the process map:\n" + maps_text)
    libs = root / armel_libs(root)
    ranges = []
    for key, (base, _, _) in bases.items():
        if key.startswith("liblzma"):
            ranges += [(s, e, "liblzma:" + n) for s, e, n in
                       function_ranges(libs / "liblzma.so.5", dynamic=True, base=base)]
        elif key.startswith("libc.so"):
            ranges += [(s, e, "libc:" + n) for s, e, n in
                       function_ranges(libs / "libc.so.6", dynamic=True, base=base)]
    ranges.sort()
    figures = dict.fromkeys(COLUMNS, 0)
    for a, n in counts.items():
        name = name_of(ranges, a) or ""
        if "crc32" in name:
            figures["CRC32"] += n
        elif name in ("libc:memcpy", "libc:memmove"):
            figures["memcpy"] += n
        elif name == "libc:memset":
            figures["memset"] += n
        else:
            figures["other"] += n
    figures["whole decode"] = sum(counts.values())
    figures["BCJ"] = figures["LZMA loop"] = figures["match copies"] = None
    return figures


def measure_decoder(xz_run, stream, raw_bytes, work, label):
    out = work / (label + ".xz-run.out")
    counts, text = counted_run(xz_run, ["decode", stream, out], work / (label + ".counts"))
    ok = out.read_bytes() == raw_bytes
    out.unlink()
    if not ok:
        raise BenchError("xz-run's output of %s differs from the payload" % label)
    return attribute_decoder(xz_run, counts)


def measure_liblzma(stream, raw_bytes, work, label):
    root = armel_root()
    program = lzma_run(root)
    out = work / (label + ".lzma-run.out")
    counts, maps = counted_run(program, [stream, out], work / (label + ".lcounts"),
                               qemu_extra=["-L", root, "-E", "LD_LIBRARY_PATH=/" + str(armel_libs(root)),
                                           "-E", "LD_BIND_NOW=1"])
    ok = out.read_bytes() == raw_bytes
    out.unlink()
    if not ok:
        raise BenchError("lzma-run's output of %s differs from the payload" % label)
    return attribute_liblzma(root, counts, maps)


def liblzma_instructions(stream, raw_bytes):
    """liblzma's A32 instructions for decoding stream (raw_bytes expected)."""
    WORK.mkdir(parents=True, exist_ok=True)
    return measure_liblzma(stream, raw_bytes, WORK, "peer")["whole decode"]
