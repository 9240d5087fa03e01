"""The project's instruction-counting QEMU plugin (insn_plugin.c): built with the host compiler
into the boot tests' work folder on first use, and the QEMU arguments and result reader that go
with it. Used by the UEFI boot tests (set/way operations counted) and the boot benchmark
(instructions from the PE entry point to the kernel entry)."""

import fcntl
import os
import subprocess
from pathlib import Path

import harness as h

SOURCE = Path(__file__).resolve().parent / "insn_plugin.c"

# DCCISW, MCR p15, 0, Rt, c7, c14, 2 (any condition, any register): data cache line clean and
# invalidate by set/way.
DCCISW_MASK, DCCISW_VALUE = 0x0FFF0FFF, 0x0E070F5E


def plugin_path():
    """The plugin's shared object, (re)built when the source is newer."""
    out = h.work_dir() / "insn-plugin.so"
    with open(h.work_dir() / ".insn-plugin.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not out.exists() or out.stat().st_mtime < SOURCE.stat().st_mtime:
            tmp = out.with_suffix(".so.tmp")
            subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", str(tmp),
                            str(SOURCE)], check=True, stdin=subprocess.DEVNULL)
            os.replace(tmp, out)
    return out


def plugin_args(out_file, match=None, start=None, start_offset=0, stop=None, image_size=0):
    """-plugin arguments: match = (mask, value); start/stop = lists of instruction words."""
    parts = ["file=%s" % plugin_path(), "out=%s" % out_file]
    if match:
        parts.append("match=%x:%x" % match)
    if start:
        parts.append("start=" + ":".join("%x" % w for w in start))
        parts.append("start_offset=%x" % start_offset)
    if stop:
        parts.append("stop=" + ":".join("%x" % w for w in stop))
    if image_size:
        parts.append("image_size=%x" % image_size)
    return ["-plugin", ",".join(parts)]


def read_counts(out_file):
    """The plugin's output: {"total": n, ...}, "match_at" as {address: n}."""
    counts, sites = {}, {}
    path = Path(out_file)
    if not path.exists():
        return None
    for line in path.read_text().splitlines():
        fields = line.split()
        if fields[0] == "match_at":
            sites[int(fields[1], 16)] = int(fields[2])
        elif fields[0] in ("image_base", "start_at", "stop_at"):
            counts[fields[0]] = int(fields[1], 16)
        else:
            counts[fields[0]] = int(fields[1])
    counts["match_at"] = sites
    return counts


def set_way_operations(clidr, ccsidr_by_level):
    """Sets x ways summed over the data and unified cache levels below CLIDR's LoC, from the
    CCSIDR of each such level ({level: CCSIDR}, levels counted from 1)."""
    loc = (clidr >> 24) & 7
    total = 0
    for level in range(1, loc + 1):
        ctype = (clidr >> (3 * (level - 1))) & 7
        if ctype < 2:
            continue
        ccsidr = ccsidr_by_level[level]
        ways = ((ccsidr >> 3) & 0x3FF) + 1
        sets = ((ccsidr >> 13) & 0x7FFF) + 1
        total += ways * sets
    return total


def set_way_operand(level, set_index, way, ccsidr):
    """The DCCISW operand for (level from 1, set, way) of a cache described by ccsidr."""
    ways = ((ccsidr >> 3) & 0x3FF) + 1
    line_shift = (ccsidr & 7) + 4
    way_shift = 32 - (ways - 1).bit_length() if ways > 1 else 32
    way_bits = (way << way_shift) & 0xFFFFFFFF if way_shift < 32 else 0
    return way_bits | (set_index << line_shift) | ((level - 1) << 1)
