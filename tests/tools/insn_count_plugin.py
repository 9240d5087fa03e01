"""The project's instruction-counting QEMU plugin (insn_count_plugin.c beside this file): built
with the host compiler into a work folder on first use (again when the source is newer), the
-plugin arguments that go with it and the reader of what it writes. Used by the boot tests and
the stub figures (through tests/boot/insn_count.py) and by the A32 benchmarks
(tests/bench/a32/a32lib.py), each with a work folder of its own."""

import fcntl
import os
import subprocess
from pathlib import Path

SOURCE = Path(__file__).resolve().parent / "insn_count_plugin.c"


def plugin_path(work):
    """The plugin's shared object in the folder `work`, (re)built when the source is newer."""
    work = Path(work)
    work.mkdir(parents=True, exist_ok=True)
    out = work / "insn-count.so"
    with open(work / ".insn-count.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not out.exists() or out.stat().st_mtime < SOURCE.stat().st_mtime:
            tmp = out.with_suffix(".so.tmp")
            subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra",
                            "-fvisibility=hidden", "-o", str(tmp), str(SOURCE)], check=True,
                           stdin=subprocess.DEVNULL)
            os.replace(tmp, out)
    return out


def plugin_args(work, out_file, match=None, start=None, start_offset=0, stop=None,
                image_size=0, start_addr=None, stop_addr=None, profile=False):
    """-plugin arguments for qemu-system-arm or qemu-arm, the plugin built in `work`:
    match = (mask, value); start/stop = lists of instruction words that a translation block
    begins with; start_addr/stop_addr = instruction addresses; profile: counts per address."""
    parts = ["file=%s" % plugin_path(work), "out=%s" % out_file]
    if match:
        parts.append("match=%x:%x" % match)
    if start:
        parts.append("start=" + ":".join("%x" % w for w in start))
        parts.append("start_offset=%x" % start_offset)
    if start_addr is not None:
        parts.append("start_addr=%x" % start_addr)
    if stop:
        parts.append("stop=" + ":".join("%x" % w for w in stop))
    if stop_addr is not None:
        parts.append("stop_addr=%x" % stop_addr)
    if image_size:
        parts.append("image_size=%x" % image_size)
    if profile:
        parts.append("profile=1")
    return ["-plugin", ",".join(parts)]


ADDRESS_KEYS = ("image_base", "start_at", "stop_at")
PER_ADDRESS_KEYS = ("match_at", "count_at")


def read_counts(out_file):
    """The plugin's output: {"total": n, "window": n, "image_base": address, ...}, with
    "match_at" and "count_at" as {address: n}; None when the plugin wrote nothing."""
    path = Path(out_file)
    if not path.exists():
        return None
    counts = {key: {} for key in PER_ADDRESS_KEYS}
    for line in path.read_text().splitlines():
        fields = line.split()
        if fields[0] in PER_ADDRESS_KEYS:
            counts[fields[0]][int(fields[1], 16)] = int(fields[2])
        elif fields[0] in ADDRESS_KEYS:
            counts[fields[0]] = int(fields[1], 16)
        else:
            counts[fields[0]] = int(fields[1])
    return counts
