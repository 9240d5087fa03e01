"""The project's instruction-counting QEMU plugin (tests/tools/insn_count_plugin.c) as the boot
tests and the stub figures use it, built into the boot tests' work folder, and the models of
the set/way operations that it counts. Used by the UEFI boot tests (set/way operations
counted, the image's run base found) and the stub figures (instructions from the PE entry
point to the kernel entry)."""

import sys
from pathlib import Path

import harness as h

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import insn_count_plugin as plugin  # noqa: E402

# DCCISW, MCR p15, 0, Rt, c7, c14, 2 (any condition, any register): data cache line clean and
# invalidate by set/way.
DCCISW_MASK, DCCISW_VALUE = 0x0FFF0FFF, 0x0E070F5E

read_counts = plugin.read_counts


def plugin_args(out_file, **options):
    """-plugin arguments (insn_count_plugin.plugin_args) with the plugin of the work folder."""
    return plugin.plugin_args(h.work_dir(), out_file, **options)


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
