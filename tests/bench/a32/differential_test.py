#!/usr/bin/env python3
"""Differential test of the decoder's A32 assembly against its portable C++ path, under
qemu-arm.

Two builds of the same driver (xz_run.cpp) decode the same corpus: xz-run, the image's
decoder objects with the A32 symbol loop, and xz-run-portable, the decoder built with
XZ_PORTABLE_ONLY. The corpus is generated from a seed: streams of many shapes (random bytes
over small and large alphabets, runs, repeats at every distance from 1 on, text-like data,
slices of real A32 code), encoded by Python's lzma with varied lc/lp/pb, presets and
dictionary sizes, with and without the BCJ ARM filter; for each valid stream also a few
corrupted copies (bit flips and cut tails in the LZMA data) and runs with too little output
room. Every record must give the same line from both programs (result, bytes written,
CRC32 of the output, live heap blocks, message), and a valid stream with room enough must
decode to its input.

usage: differential_test.py [--seed N] [--streams N]
"""
import argparse
import lzma
import random
import struct
import subprocess
import sys
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import a32lib as a  # noqa: E402

# The armel libc of the cross runtimes the tests use, where a.LIBRARY_GLOB finds it.
A32_SAMPLES = sorted(Path("/").glob(a.LIBRARY_GLOB.lstrip("/") + "libc.so.6"))


def sample_code(rng, n):
    """n bytes of real A32 code (a slice of the armel libc's file), or random words."""
    try:
        data = A32_SAMPLES[0].read_bytes()
        start = rng.randrange(0, max(1, len(data) - n)) & ~3
        return data[start:start + n]
    except (IndexError, OSError):
        return bytes(rng.getrandbits(8) for _ in range(n))


def make_data(rng):
    kind = rng.randrange(8)
    n = rng.choice([0, 1, 2, 3, 7, 100, 1000, 5000, 30000, 70000, 200000])
    if kind == 0:
        return bytes(rng.getrandbits(8) for _ in range(n))
    if kind == 1:
        alphabet = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 5)))
        return bytes(rng.choice(alphabet) for _ in range(n))
    if kind == 2:   # runs and repeats at short distances
        out = bytearray()
        while len(out) < n:
            d = rng.randrange(1, 40)
            piece = bytes(rng.getrandbits(8) for _ in range(d))
            out += piece * rng.randrange(1, 30)
        return bytes(out[:n])
    if kind == 3:   # text-like
        words = [bytes(rng.choice(b"etaoinshrdlu ") for _ in range(rng.randrange(1, 9)))
                 for _ in range(50)]
        out = bytearray()
        while len(out) < n:
            out += rng.choice(words) + b" "
        return bytes(out[:n])
    if kind == 4:   # far repeats: a block, noise, the block again
        block = bytes(rng.getrandbits(8) for _ in range(max(1, n // 4)))
        noise = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, max(1, n // 2))))
        return (block + noise + block + block[: n // 8])[:max(n, 1)]
    return sample_code(rng, n)


def make_stream(rng, data):
    lc = rng.randrange(0, 5)
    lp = rng.randrange(0, 5 - lc)
    pb = rng.randrange(0, 5)
    lz = {"id": lzma.FILTER_LZMA2, "preset": rng.choice([0, 1, 6, 9 | lzma.PRESET_EXTREME]),
          "lc": lc, "lp": lp, "pb": pb,
          "dict_size": rng.choice([4096, 1 << 16, 1 << 20, 32 << 20])}
    filters = ([{"id": lzma.FILTER_ARM}] if rng.randrange(2) else []) + [lz]
    return lzma.compress(data, format=lzma.FORMAT_XZ,
                         check=rng.choice([lzma.CHECK_CRC32, lzma.CHECK_NONE]),
                         filters=filters)


def corrupt(rng, stream):
    b = bytearray(stream)
    if rng.randrange(3) == 0 and len(b) > 40:
        return bytes(b[:rng.randrange(12, len(b))])
    # Flip bits in the block's data (after the 12-byte header and the block header).
    lo, hi = 24, max(25, len(b) - 40)
    for _ in range(rng.randrange(1, 4)):
        i = rng.randrange(lo, hi) if hi > lo else rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
    return bytes(b)


def build_corpus(seed, count):
    rng = random.Random(seed)
    records, expected = [], []
    for _ in range(count):
        data = make_data(rng)
        stream = make_stream(rng, data)
        room = len(data) + rng.randrange(0, 64)
        records.append((stream, room))
        expected.append((len(data), zlib.crc32(data)))
        if len(data) > 1:
            records.append((stream, rng.randrange(0, len(data))))     # too little room
            expected.append(None)
        for _ in range(2):
            records.append((corrupt(rng, stream), len(data) + 64))
            expected.append(None)
    blob = bytearray()
    for stream, room in records:
        blob += struct.pack("<II", len(stream), room) + stream
        blob += b"\0" * (-len(stream) % 4)
    return bytes(blob), expected


def run_corpus(program, corpus):
    r = a.run(["qemu-arm", program, "corpus", corpus], check=False,
              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
    if r.returncode != 0:
        raise SystemExit("%s failed (status %d):\n%s" % (program.name, r.returncode,
                                                         r.stdout[-2000:]))
    return r.stdout.splitlines()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=20270101)
    ap.add_argument("--streams", type=int, default=300)
    args = ap.parse_args()

    image, portable = a.target_programs()
    work = a.WORK / "differential"
    work.mkdir(parents=True, exist_ok=True)
    corpus = work / ("corpus-%d.bin" % args.seed)
    try:
        blob, expected = build_corpus(args.seed, args.streams)
        corpus.write_bytes(blob)
        ours = run_corpus(image, corpus)
        reference = run_corpus(portable, corpus)
    finally:
        if corpus.exists():
            corpus.unlink()
    failures = []
    if len(ours) != len(expected) or len(reference) != len(expected):
        failures.append("record count: %d expected, xz-run %d, xz-run-portable %d"
                        % (len(expected), len(ours), len(reference)))
    for i, (o, r, e) in enumerate(zip(ours, reference, expected)):
        if o != r:
            failures.append("record %d: assembly '%s', portable '%s'" % (i, o, r))
        elif e is not None and o.split()[1:4] != ["ok", str(e[0]), str(e[1])]:
            failures.append("record %d: '%s', expected %d bytes with CRC32 %d"
                            % (i, o, e[0], e[1]))
    valid = sum(1 for e in expected if e is not None)
    failed = sum(1 for line in ours if " fail " in line)
    print("differential: seed %d, %d records (%d valid streams), %d decodes refused; "
          "%d mismatches" % (args.seed, len(expected), valid, failed, len(failures)))
    for f in failures[:20]:
        print("  " + f)
    return 1 if failures or failed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
