#!/usr/bin/env python3
"""Boot tests: the boot image built around the test kernel (tests/kernel/), booted on the real
loaders (QEMU's own loader, U-Boot's bootz) and on the test loader, on QEMU's CPU models.

Each case boots once or a few times, each QEMU run under a time limit, reads the test kernel's
"TK key=value" report and QEMU's exit status (the kernel's self checks), and compares what the
kernel received with what the loader passed and with a model of the image's decisions
(harness.py): kernel run address, cache decision, self-copy, flat section map, CPU-type row.

    boot_tests.py --prepare          build the test programs and the images (once)
    boot_tests.py --list             the case names
    boot_tests.py --case NAME...     run cases (exit 1 when one fails)
    boot_tests.py --all [-j N]       prepare, then run every case in parallel

CTest (tests/boot/CMakeLists.txt) registers --prepare as a fixture and every case on its own.
"""

import json
import re
import shutil
import struct
import subprocess
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path

sys.dont_write_bytecode = True     # keep the source folder clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB",
              "--threads=1", "-c"]

VIRT_RAM = 0x40000000
VIRT_KERNEL_LOAD = 0x40010000       # QEMU's loader: RAM + 0x10000
VIRT_DTB_256M = 0x48000000          # RAM + min(RAM / 2, 128 MiB)
SMALL_BOARD_KERNEL_LOAD = 0x10000   # versatilepb, integratorcp: RAM at 0
ATAGS_ADDRESS = 0x100
BOARD_IDS = {"versatilepb": 0x183, "integratorcp": 0x113}
QEMU_TIMEOUT = 20.0


CaseFailure, expect = h.CaseFailure, h.expect


def note(message):
    print("  " + message, flush=True)


# ---- prepared artifacts -----------------------------------------------------------------

def images_dir():
    d = h.work_dir() / "images"
    d.mkdir(parents=True, exist_ok=True)
    return d


def flip_byte(data, offset, mask=0x01):
    b = bytearray(data)
    b[offset] ^= mask
    return bytes(b)


def prepare():
    """Builds everything the cases use into the work folder and writes manifest.json. The test
    programs and the demo image are required; the other artifacts record their error in the
    manifest, so that only the cases that need them fail."""
    d = images_dir()
    manifest = {"errors": {}}
    progs = h.build_test_programs()
    for key in ("kernel", "reporter", "loader", "kernel_elf"):
        shutil.copyfile(progs[key], d / progs[key].name)
        manifest[key] = str(d / progs[key].name)
    kernel = d / progs["kernel"].name
    reporter = d / progs["reporter"].name
    bss = h.kernel_bss_size(progs["kernel_elf"])
    manifest["kernel_bss_size"] = bss

    def step(name, fn):
        try:
            fn()
            return True
        except Exception as e:   # recorded for the cases that need this artifact
            detail = e.stderr.decode(errors="replace") if getattr(e, "stderr", None) else ""
            manifest["errors"][name] = "%s: %s\n%s" % (type(e).__name__, e, detail)
            print("prepare: %s failed: %s" % (name, e), file=sys.stderr)
            return False

    def image(name, kernel_file, *extra):
        h.build_image(kernel_file, d / (name + ".img"), elf=d / (name + ".elf"), bss_size=bss,
                      extra=extra)
        manifest[name] = {"image": str(d / (name + ".img")), "elf": str(d / (name + ".elf"))}

    step("demo", lambda: image("demo", kernel))
    step("reporter-image", lambda: image("reporter-image", reporter))
    # The same kernel in the image built for the ARMv4 baseline (build/target-armv4).
    step("armv4", lambda: image("armv4", kernel, "--baseline", "armv4"))
    if "demo" not in manifest:
        json.dump(manifest, open(d / "manifest.json", "w"), indent=1)
        raise SystemExit("prepare: the demo image could not be built:\n"
                         + manifest["errors"].get("demo", ""))

    demo = h.ImageFacts.load(d / "demo.img", d / "demo.elf")

    def bad_flip():
        # One byte in the middle of the compressed data.
        off = (demo.payload_start + demo.payload_end - 4) // 2
        (d / "bad-flip.img").write_bytes(flip_byte(demo.data, off, 0x10))
        manifest["bad-flip"] = {"image": str(d / "bad-flip.img"), "elf": str(d / "demo.elf"),
                                "offset": off}

    def bad_magic():
        off = demo.payload_start + 1          # the stream magic: FD 37 7A 58 5A 00
        (d / "bad-magic.img").write_bytes(flip_byte(demo.data, off, 0x01))
        manifest["bad-magic"] = {"image": str(d / "bad-magic.img"), "elf": str(d / "demo.elf"),
                                 "offset": off}

    def padded():
        # The kernel with zero bytes after it, so that K + decoded length - boot_join is a
        # multiple of 32 for K = 0x40008000: an image at that (32-byte aligned) address has
        # its unpacked kernel end exactly at the join point.
        join = demo.sym("boot_join")
        length = kernel.stat().st_size
        pad = (join - (VIRT_RAM + 0x8000) - length) % 32
        (d / "padded-kernel.bin").write_bytes(kernel.read_bytes() + bytes(pad))
        image("padded", d / "padded-kernel.bin")
        manifest["padded"]["pad"] = pad

    step("padded", padded)
    step("bad-flip", bad_flip)
    step("bad-magic", bad_magic)
    step("bad-truncated", lambda: build_truncated(d, kernel, bss, manifest))
    step("signed", lambda: sign(d, manifest))
    json.dump(manifest, open(d / "manifest.json", "w"), indent=1)
    print("prepare: artifacts in %s" % d)


def build_truncated(d, kernel, bss, manifest):
    stream = subprocess.run(XZ_COMMAND + [str(kernel)], check=True,
                            stdout=subprocess.PIPE).stdout
    cut = stream[:len(stream) * 2 // 3]
    (d / "truncated.xz").write_bytes(cut)
    cmd = [h.ROOT / "tools" / "build-image", "--payload", d / "truncated.xz",
           "--size-word", str(kernel.stat().st_size), "--output", d / "bad-truncated.img",
           "--elf", d / "bad-truncated.elf", "--bss-size", str(bss)]
    h.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    manifest["bad-truncated"] = {"image": str(d / "bad-truncated.img"),
                                 "elf": str(d / "bad-truncated.elf"),
                                 "stream_length": len(stream), "kept": len(cut)}


def sign(d, manifest):
    signer = h.ROOT / "tests" / "image" / "sign-image"
    if not signer.exists():
        raise FileNotFoundError("tests/image/sign-image is missing")
    h.run([signer, d / "demo.img", d / "signed.img", d / "keys"], stdout=subprocess.DEVNULL,
          stderr=subprocess.PIPE)
    manifest["signed"] = {"image": str(d / "signed.img"), "elf": str(d / "demo.elf")}


class Context:
    def __init__(self):
        path = images_dir() / "manifest.json"
        if not path.exists():
            raise CaseFailure("no prepared artifacts: run boot_tests.py --prepare first")
        self.m = json.load(open(path))
        self.kernel = Path(self.m["kernel"]).read_bytes()
        self.reporter = Path(self.m["reporter"]).read_bytes()
        self._images = {}

    def path(self, key):
        return Path(self.m[key])

    def image(self, name):
        if name not in self.m:
            raise CaseFailure("artifact %s was not built: %s"
                              % (name, self.m["errors"].get(name, "unknown error")))
        if name not in self._images:
            self._images[name] = h.ImageFacts.load(self.m[name]["image"], self.m[name]["elf"])
        return self._images[name]


# ---- checks shared by the cases ---------------------------------------------------------

def check_kernel_ran(r, kernel_bytes, want_status=0):
    """The test kernel ran once to its end, its file arrived intact and its self checks
    gave want_status, which is also QEMU's exit code."""
    expect(not r.timed_out, "QEMU did not finish in time", r)
    expect("end" in r.tk, "the kernel did not finish its report", r)
    begins = [l for l in r.tk_lines if l.startswith("TK begin=")]
    expect(len(begins) == 1, "the kernel started %d times" % len(begins), r)
    expect(r.tk.get("seal") == "ok", "the kernel's body does not match its seal", r)
    expect(r.hex("len") == len(kernel_bytes),
           "kernel length %#x, file %#x" % (r.hex("len"), len(kernel_bytes)), r)
    expect(r.hex("crc") == zlib.crc32(kernel_bytes),
           "kernel CRC32 %#010x, file %#010x" % (r.hex("crc"), zlib.crc32(kernel_bytes)), r)
    expect(r.hex("crc_body") == zlib.crc32(kernel_bytes[:-4]),
           "kernel CRC32 up to the seal %#010x, file %#010x"
           % (r.hex("crc_body"), zlib.crc32(kernel_bytes[:-4])), r)
    status = r.hex("status")
    failed = [t for bit, t in h.TK_FAIL_BITS.items() if status & bit]
    expect(status == want_status, "kernel self checks failed: %s" % ", ".join(failed), r)
    expect(r.returncode == want_status,
           "QEMU exit code %s, kernel status %#x" % (r.returncode, status), r)


def check_entry_registers(r, r1, r2, mode):
    expect(r.hex("r0") == 0, "r0 = %#x" % r.hex("r0"), r)
    expect(r.hex("r1") == r1, "r1 = %#010x, expected %#010x" % (r.hex("r1"), r1), r)
    expect(r.hex("r2") == r2, "r2 = %#010x, expected %#010x" % (r.hex("r2"), r2), r)
    expect(r.hex("mode") == mode, "mode %#x, expected %#x" % (r.hex("mode"), mode), r)
    sctlr = r.hex("sctlr")
    expect(sctlr & 1 == 0, "MMU on at kernel entry (SCTLR %#010x)" % sctlr, r)
    expect(sctlr & 4 == 0, "data cache on at kernel entry (SCTLR %#010x)" % sctlr, r)
    if mode == h.MODE_HYP:
        hs = r.hex("hsctlr")
        expect(hs & 5 == 0, "HYP MMU or data cache on (HSCTLR %#010x)" % hs, r)
    if mode == h.MODE_SVC:
        expect(r.hex("cpsr") & 0xC0 == 0xC0, "IRQ/FIQ not masked (CPSR %#010x)"
               % r.hex("cpsr"), r)


def check_tree(r, tree_bytes, where):
    expect(r.tk.get("dtb") == "magic-ok", "the kernel found no device tree at r2", r)
    size = h.fdt_totalsize(tree_bytes)
    expect(r.hex("dtb_totalsize") == size,
           "tree totalsize %#x, %s says %#x" % (r.hex("dtb_totalsize"), where, size), r)
    want = zlib.crc32(tree_bytes[:size])
    expect(r.hex("dtb_crc") == want,
           "tree CRC32 %#010x, %s %#010x" % (r.hex("dtb_crc"), where, want), r)


def check_map(r, img, kernel, bits, code_address):
    map_size = img.layout.flat_map_size
    want = h.flat_section_map(map_size, kernel, bits, code_address)
    expect(r.hex("map_addr") == (kernel - map_size) & ~(map_size - 1),
           "map at %#x" % r.hex("map_addr"), r)
    expect(r.hex("map_crc") == zlib.crc32(want),
           "flat section map differs from the model (K %#x, bits %#x, code at %#x); "
           "kernel saw entry 0 %s, window entry %s, odd %s"
           % (kernel, bits, code_address, r.tk.get("map_e0"), r.tk.get("map_ews"),
              r.tk.get("map_odd")), r)


def odd_indices(r):
    text = r.tk.get("map_odd", "-")
    if text == "-":
        return []
    return [int(item.split(":")[0], 16) for item in text.split(",")]


def copy_restart_offset(image, plan, hvbar):
    """From HVBAR in the copy: the restart point rounded down to 32 (S), checked against the
    range where the restart point lies (exact when the ELF names it)."""
    s = plan.copy_dest + image.sym("hyp_handover_vectors") - hvbar
    lo, hi = image.restart_range()
    return s, (s % 32 == 0 and (lo & ~31) <= s <= (hi & ~31))


def code_address_of_map(image, plan, restart_offset=None):
    """Where build_flat_section_map ran: in the loaded image when the caches went on at once,
    in the copy when they were deferred past a self-copy."""
    bfsm = image.sym("build_flat_section_map")
    if plan.deferred and plan.copy:
        s = restart_offset if restart_offset is not None else image.restart_range()[0]
        return plan.copy_dest - (s & ~31) + bfsm
    return plan.load + bfsm


def tree_reference(args, address, scratch):
    """The device tree as it lies in guest memory when the machine starts (same command line,
    stopped before the first instruction)."""
    head = h.read_guest_memory(args, address, 0x40, scratch)
    size = h.fdt_totalsize(head)
    return h.read_guest_memory(args, address, size, scratch)


def strip_seeds(dts):
    return "\n".join(l for l in dts.splitlines() if "rng-seed" not in l and "kaslr-seed" not in l)


# ---- cases ------------------------------------------------------------------------------

CASES = {}
case = h.case_decorator(CASES)


def register_table(prefix, rows, fn):
    for row in rows:
        CASES["%s.%s" % (prefix, row[0])] = (lambda row=row: lambda ctx: fn(ctx, *row))()


@case("kernel.direct_virt")
def kernel_direct_virt(ctx):
    """The test kernel itself, entered directly by QEMU: its report and checks stand."""
    args = h.base_qemu_args("virt", "cortex-a15", 256) + ["-kernel", ctx.path("kernel")]
    r = h.run_qemu(args, QEMU_TIMEOUT)
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, 0xFFFFFFFF, VIRT_DTB_256M, h.MODE_SVC)
    expect(r.hex("run") == VIRT_KERNEL_LOAD, "run %#x" % r.hex("run"), r)


def qemu_virt(ctx, name, image_name, hyp, want_copy):
    """QEMU's own loader on virt: image at RAM + 0x10000, r1 = ~0, r2 = the tree."""
    img = ctx.image(image_name)
    kernel = ctx.kernel if image_name == "demo" else ctx.reporter
    scratch = h.scratch_dir("qemu_virt." + name)
    machine = "virt,virtualization=on" if hyp else "virt"
    args = h.base_qemu_args(machine, "cortex-a15", 256) + [
        "-kernel", img.path, "-append", "console=ttyAMA0 tarvo-boot-test"]
    plan = h.plan_bootloader_road(img, VIRT_KERNEL_LOAD, VIRT_RAM)
    expect(plan.copy == want_copy and not plan.deferred,
           "the addresses do not give the intended branch: %s" % plan)
    note("K %#x, %s, caches %s" % (plan.kernel, plan.why,
                                   "deferred" if plan.deferred else "at once"))
    r = h.run_qemu(args, QEMU_TIMEOUT)
    check_kernel_ran(r, kernel)
    check_entry_registers(r, 0xFFFFFFFF, VIRT_DTB_256M, h.MODE_HYP if hyp else h.MODE_SVC)
    expect(r.hex("run") == plan.kernel, "kernel run at %#x, expected %#x"
           % (r.hex("run"), plan.kernel), r)
    expect(r.hex("sctlr") & 0x1000, "I-cache off although the ARMv7 row turns it on", r)

    tree = tree_reference(args, VIRT_DTB_256M, scratch)
    check_tree(r, tree, "QEMU's tree in memory")
    h.dump_qemu_dtb(args, scratch / "dumped.dtb")
    (scratch / "memory.dtb").write_bytes(tree)
    expect(strip_seeds(h.dtb_to_dts(scratch / "dumped.dtb"))
           == strip_seeds(h.dtb_to_dts(scratch / "memory.dtb")),
           "the tree in memory differs from QEMU's dumpdtb beyond its random seeds")

    restart = None
    if hyp:
        hvbar = r.hex("hvbar")
        if plan.copy:
            restart, ok = copy_restart_offset(img, plan, hvbar)
            expect(ok, "HVBAR %#x does not name the hand-over vectors in the copy at %#x "
                   "(restart point would be %#x)" % (hvbar, plan.copy_dest, restart), r)
            note("HVBAR %#x: hand-over vectors in the copy (restart point & ~31 = %#x)"
                 % (hvbar, restart))
        else:
            want = plan.load + img.sym("hyp_handover_vectors")
            expect(hvbar == want, "HVBAR %#x, hand-over vectors at %#x" % (hvbar, want), r)
    check_map(r, img, plan.kernel, 0x0E, code_address_of_map(img, plan, restart))


register_table("qemu_virt", [
    ("svc_copy", "demo", False, True),
    ("hyp_copy", "demo", True, True),
    ("svc_small_kernel_no_copy", "reporter-image", False, False),
    ("hyp_small_kernel_no_copy", "reporter-image", True, False),
], qemu_virt)


# U-Boot bootz on virt: load addresses for each branch of the cache decision and copy tests.
UBOOT_ROWS = [
    # name, kernel_addr_r, deferred, copy
    ("at_once_copy", 0x40200000, False, True),
    ("at_once_no_copy", 0x40800000, False, False),
    ("deferred_copy", 0x40000000, True, True),
]
UBOOT_MACHID = 0x00000F00


def uboot_bootz(ctx, name, load, want_deferred, want_copy, hyp):
    img = ctx.image("demo")
    scratch = h.scratch_dir("uboot." + name + (".hyp" if hyp else ".svc"))
    plan = h.plan_bootloader_road(img, load, VIRT_RAM)
    expect((plan.deferred, plan.copy) == (want_deferred, want_copy),
           "load address %#x gives %s, not the row's branch" % (load, plan))
    note("load %#x: K %#x, caches %s, %s" % (load, plan.kernel,
         "deferred" if plan.deferred else "at once", plan.why))
    flash = h.write_uboot_flash(scratch / "env.bin", [
        ("bootdelay", "0"),
        ("kernel_addr_r", "%#x" % load),
        ("ramdisk_addr_r", "0x44000000"),
        ("machid", "%x" % UBOOT_MACHID),
        ("bootargs", "console=ttyAMA0"),
        ("bootcmd", "qfw load ${kernel_addr_r} ${ramdisk_addr_r}; "
                    "bootz ${kernel_addr_r} - ${fdtcontroladdr}"),
    ])
    machine = "virt,virtualization=on" if hyp else "virt"
    args = h.base_qemu_args(machine, "cortex-a15", 256) + [
        "-bios", h.UBOOT_BIN, "-drive", "if=pflash,unit=1,format=raw,file=%s" % flash,
        "-kernel", img.path]
    r = h.run_qemu(args, QEMU_TIMEOUT, stop_patterns=("\n=> ", "Bad magic"))
    m = re.search(r"Kernel image @ (0x[0-9a-f]+)", r.output)
    expect(m and int(m.group(1), 16) == load, "U-Boot did not take the image at %#x" % load, r)
    m = re.search(r"Loading Device Tree to ([0-9a-f]+)", r.output)
    expect(m, "U-Boot did not say where it put the tree", r)
    tree_at = int(m.group(1), 16)
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, UBOOT_MACHID, tree_at, h.MODE_HYP if hyp else h.MODE_SVC)
    expect(r.hex("run") == plan.kernel, "kernel at %#x, expected %#x"
           % (r.hex("run"), plan.kernel), r)
    expect(r.tk.get("dtb") == "magic-ok", "no device tree at r2", r)
    restart = None
    if hyp:
        hvbar = r.hex("hvbar")
        if plan.copy:
            restart, ok = copy_restart_offset(img, plan, hvbar)
            expect(ok, "HVBAR %#x: hand-over vectors not in the copy at %#x"
                   % (hvbar, plan.copy_dest), r)
        else:
            want = load + img.sym("hyp_handover_vectors")
            expect(hvbar == want, "HVBAR %#x, hand-over vectors in place at %#x"
                   % (hvbar, want), r)
    check_map(r, img, plan.kernel, 0x0E, code_address_of_map(img, plan, restart))


for _hyp in (False, True):
    register_table("uboot_bootz_" + ("hyp" if _hyp else "svc"),
                   [row + (_hyp,) for row in UBOOT_ROWS], uboot_bootz)


# CPU models. Rows from ARMv5TE up must boot; what each must show is stated literally below,
# worked out by hand from the CPU-type table's rules (the row that the MIDR takes, what that
# row's enable and disable routines do to SCTLR, which cacheable-section bits its flat map
# gets) and from the model's SCTLR at reset, never from a run of the image and never from a
# copy of the table or of the start-up code. A boot checks the model against the row first
# (its MIDR, its reset SCTLR from a direct boot of the reporter), so a QEMU whose model
# changed fails as such.
#
# The routines' effect on SCTLR, from the CPU-type table's rules:
#   enable_caches_mmu_v4 ORs 0x5030 (I-cache, round-robin, bits 4 and 5), then
#     enable_mmu_with_table ORs 0xD (M, C, W); disable_caches_mmu_v4 clears 0xD again.
#     At the kernel: (reset | 0x5030) & ~0xD.
#   enable_caches_v6 first clears A (bit 1) and sets U (bit 22), then as mmu_v4; its disable is
#     disable_caches_mmu_v4: ((reset & ~0x2) | 0x400000 | 0x5030) & ~0xD.
#   enable_caches_pu_v4 ORs 0x102D; disable_caches_pu_v4 clears 0xD: (reset | 0x102D) & ~0xD.
#   enable_caches_v7 sets CP15BEN (bit 5) when clear, then writes SCTLR with TRE (bit 28) and
#     A (bit 1) cleared, 0x5000, 0x3C and U (bit 22) set, and M (bit 0) only with VMSA
#     (ID_MMFR0 bits 3:0 not 0); disable_caches_v7 clears 0x5 (M, C):
#     ((reset & ~0x10000002) | 0x40503C) & ~0x5 (M set and cleared again, or never set).
# The flat map's cacheable-section bits: 0x1E from mmu_v4 and v6, 0x0E from v7 with VMSA, no
# map from pu_v4 and from v7 without VMSA.
# The run address on versatilepb and integratorcp (RAM at 0, ATAGs, QEMU's loader at 0x10000):
#   no device tree, so the RAM base is the guess pc AND 0xF8000000 = 0 and K = 0 + 0x8000.
@dataclass(frozen=True)
class CpuModel:
    midr: int               # QEMU's MIDR for the model
    reset_sctlr: int        # SCTLR when the image is entered
    row: int                # the CPU-type table's row that the MIDR takes
    map_bits: object        # cacheable-section bits of the flat map, or None (no map)
    kernel_sctlr: int       # SCTLR at the kernel entry
    run: int                # the kernel's run address


SMALL_BOARD_K = 0x00008000
CPU_MODELS = {
    # ARM926EJ-S: row 5 (0x41069265 ^ 0x41069260 = 0x5, outside mask 0xFF0FFFF0; rows 0 to 4
    # differ in the part or the ID format). (0x00090078 | 0x5030) & ~0xD = 0x00095070.
    "arm926": CpuModel(0x41069265, 0x00090078, 5, 0x1E, 0x00095070, SMALL_BOARD_K),
    # ARM946E-S: part 0x946 under mask 0xFF00FF00 is 0x41009400, row 4 (protection unit).
    # (0x00000078 | 0x102D) & ~0xD = 0x00001070; no map.
    "arm946": CpuModel(0x41059461, 0x00000078, 4, None, 0x00001070, SMALL_BOARD_K),
    # ARM1026EJ-S: part 0xA26 matches no ARM-specific row; architecture 6: row 15.
    # (0x00090078 | 0x5030) & ~0xD = 0x00095070.
    "arm1026": CpuModel(0x4106A262, 0x00090078, 15, 0x1E, 0x00095070, SMALL_BOARD_K),
    # ARM1136: architecture 7, part 0xB36: row 16 (v6).
    # ((0x00050078 & ~0x2) | 0x400000 | 0x5030) & ~0xD = 0x00455070.
    "arm1136": CpuModel(0x4117B363, 0x00050078, 16, 0x1E, 0x00455070, SMALL_BOARD_K),
    # ARM1176: architecture 0xF (ID scheme of ARMv7): row 17, VMSA (ID_MMFR0 bits 3:0 = 3).
    # ((0x00050078 & ~0x10000002) | 0x40503C) & ~0x5 = 0x00455078.
    "arm1176": CpuModel(0x410FB767, 0x00050078, 17, 0x0E, 0x00455078, SMALL_BOARD_K),
    # Cortex-A8: row 17, VMSA. ((0x00C50078 & ~0x10000002) | 0x40503C) & ~0x5 = 0x00C55078.
    "cortex-a8": CpuModel(0x410FC080, 0x00C50078, 17, 0x0E, 0x00C55078, SMALL_BOARD_K),
    # Cortex-A9: row 17, VMSA; the same reset value: 0x00C55078.
    "cortex-a9": CpuModel(0x410FC090, 0x00C50078, 17, 0x0E, 0x00C55078, SMALL_BOARD_K),
    # Cortex-R5: row 17 without VMSA (ID_MMFR0 bits 3:0 = 0: a protection unit), no map, M
    # never set; QEMU resets SCTLR to 0, so CP15BEN is set first:
    # ((0x00000000 | 0x20 | 0x40503C) & ~0x10000002) & ~0x5 = 0x00405038.
    "cortex-r5": CpuModel(0x411FC153, 0x00000000, 17, None, 0x00405038, SMALL_BOARD_K),
    # XScale PXA25x/PXA26x/PXA27x: implementer 0x69, architecture 5, no Intel-specific row
    # matches (row 8 wants part 0xB11): row 14. (0x00000078 | 0x5030) & ~0xD = 0x00005070.
    "pxa250": CpuModel(0x69052100, 0x00000078, 14, 0x1E, 0x00005070, SMALL_BOARD_K),
    "pxa255": CpuModel(0x69052D00, 0x00000078, 14, 0x1E, 0x00005070, SMALL_BOARD_K),
    "pxa260": CpuModel(0x69052903, 0x00000078, 14, 0x1E, 0x00005070, SMALL_BOARD_K),
    "pxa270": CpuModel(0x69054110, 0x00000078, 14, 0x1E, 0x00005070, SMALL_BOARD_K),
    # ARM11 MPCore, entered by the test loader with SCTLR as the hardware resets it (bits 6:4
    # set; QEMU's model resets it to 0): architecture 0xF, row 17, VMSA.
    # ((0x00000070 & ~0x10000002) | 0x40503C) & ~0x5 = 0x00405078.
    "arm11mpcore": CpuModel(0x410FB022, 0x00000070, 17, 0x0E, 0x00405078, SMALL_BOARD_K),
    # The ARMv4 rows (the image built for the ARMv4 baseline). SA-1100: 0x4401A11B under
    # 0xFFFFFFE0 is 0x4401A100, row 7; SA-1110: 0x6901B119 under 0xFFFFFFF0 is 0x6901B110,
    # row 8; TI925T: implementer 0x54, architecture 2: row 13. All three mmu_v4:
    # (0x00000070 | 0x5030) & ~0xD = 0x00005070.
    "sa1100": CpuModel(0x4401A11B, 0x00000070, 7, 0x1E, 0x00005070, SMALL_BOARD_K),
    "sa1110": CpuModel(0x6901B119, 0x00000070, 8, 0x1E, 0x00005070, SMALL_BOARD_K),
    "ti925t": CpuModel(0x54029252, 0x00000070, 13, 0x1E, 0x00005070, SMALL_BOARD_K),
    # virt (QEMU's loader at 0x40010000, the tree's RAM at 0x40000000: K = 0x40008000).
    # Cortex-A15 and Cortex-A7: row 17, VMSA: 0x00C55078.
    "cortex-a15": CpuModel(0x414FC0F0, 0x00C50078, 17, 0x0E, 0x00C55078, 0x40008000),
    "cortex-a7": CpuModel(0x410FC075, 0x00C50078, 17, 0x0E, 0x00C55078, 0x40008000),
}
CPU_ROWS = [(m, c) for m in ("versatilepb", "integratorcp")
            for c in ("arm926", "arm946", "arm1026", "arm1136", "arm1176",
                      "cortex-a8", "cortex-a9", "cortex-r5", "pxa250", "pxa255", "pxa260",
                      "pxa270")]


def direct_baseline(ctx, machine, cpu, memory=None):
    args = h.base_qemu_args(machine, cpu, memory) + ["-kernel", ctx.path("reporter")]
    r = h.run_qemu(args, QEMU_TIMEOUT)
    check_kernel_ran(r, ctx.reporter)
    return r


def check_model(r, cpu, midr, sctlr):
    """The QEMU model is the one the table states: its MIDR, and SCTLR at the image entry."""
    model = CPU_MODELS[cpu]
    expect(midr == model.midr, "%s's MIDR is %#010x, the table says %#010x"
           % (cpu, midr, model.midr), r)
    expect(sctlr == model.reset_sctlr, "%s's SCTLR at the image entry is %#010x, the table "
           "says %#010x" % (cpu, sctlr, model.reset_sctlr), r)


def check_cpu_row_boot(ctx, r, img, plan, machine, cpu, ram_bytes=None):
    """What every CPU-row boot must show: the kernel intact with the board's ATAG list (of
    ram_bytes at 0, when given), at the table's run address, the MIDR unchanged, the table's
    SCTLR at the kernel entry, and the flat map of the table's cacheable-section bits."""
    model = CPU_MODELS[cpu]
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, BOARD_IDS[machine], ATAGS_ADDRESS, h.MODE_SVC)
    expect(r.tk.get("atags") == "core", "no ATAG list at r2", r)
    if ram_bytes is not None:
        expect(r.hex("atag_mem_size") == ram_bytes and r.hex("atag_mem_start") == 0,
               "the kernel's ATAG list gives %s bytes at %s, not %#x bytes at 0"
               % (r.tk.get("atag_mem_size"), r.tk.get("atag_mem_start"), ram_bytes), r)
    expect(r.hex("run") == model.run, "kernel at %#x, the table says %#x"
           % (r.hex("run"), model.run), r)
    expect(r.hex("midr") == model.midr, "MIDR changed", r)
    expect(r.hex("sctlr") == model.kernel_sctlr, "SCTLR %#010x at the kernel entry, the table "
           "says %#010x (row %d, reset %#010x)" % (r.hex("sctlr"), model.kernel_sctlr,
                                                   model.row, model.reset_sctlr), r)
    if model.map_bits is not None:
        check_map(r, img, model.run, model.map_bits, code_address_of_map(img, plan))
    else:
        expect(r.hex("sctlr") & 1 == 0, "MMU on", r)


def cpu_model(ctx, name, machine, cpu, image_name="demo", memory_mib=None):
    """QEMU's loader boots the image on a CPU model with ATAGs; what it must show is the CPU
    model table's row. With memory_mib the machine gets that much RAM and the kernel's ATAG
    list must describe it."""
    img = ctx.image(image_name)
    model = CPU_MODELS[cpu]
    base = direct_baseline(ctx, machine, cpu, memory_mib)
    check_model(base, cpu, base.hex("midr"), base.hex("sctlr"))
    plan = h.plan_bootloader_road(img, SMALL_BOARD_KERNEL_LOAD, 0)
    note("MIDR %#010x: row %d, K %#x, SCTLR %#010x -> %#010x"
         % (model.midr, model.row, model.run, model.reset_sctlr, model.kernel_sctlr))
    args = h.base_qemu_args(machine, cpu, memory_mib) + ["-kernel", img.path]
    r = h.run_qemu(args, QEMU_TIMEOUT)
    check_cpu_row_boot(ctx, r, img, plan, machine, cpu,
                       None if memory_mib is None else memory_mib << 20)


register_table("cpu", [("%s_%s" % (m, c), m, c) for m, c in CPU_ROWS], cpu_model)


# ARM11 MPCore through the test loader. QEMU resets this model's SCTLR to 0, while the
# hardware reads SCTLR bits 6:4 as one from reset, so CP15BEN (bit 5) is set there. The MIDR's
# architecture field is 0xF, so the part takes the ARMv7 row, whose enable and clean routines
# set CP15BEN when it reads 0 and then execute the ISB instruction, which ARMv6 does not have.
# Under QEMU's -kernel loader that ISB is an undefined-instruction exception that lands in
# QEMU's boot stub at the vectors, which enters the image again, and the second run (bit 5
# now set) boots: a pass by accident. Here the test loader first sets the bits as the
# hardware's reset value has them (QEMU keeps them: the loader reports SCTLR as read back)
# and installs exception vectors at 0 that report any exception and end the run, so an
# exception fails the case instead of restarting the image. The loader sits high in RAM,
# started by QEMU's generic loader (no boot stub anywhere), out of reach of the unpacked
# kernel; the image lies where QEMU's loader puts it, with an ATAG list like QEMU's.
ARM11MPCORE_SCTLR_RESET_BITS = 0x70        # bits 6:4 read as one on the hardware
SMALL_BOARD_RAM = 128 * 1024 * 1024
SMALL_BOARD_LOADER_AT = 0x07F00000          # 1 MiB below the end of the 128 MiB of RAM


def atag_list(ram_size):
    """The ATAG list that QEMU's loader writes for these boards: core, one memory bank at 0,
    end."""
    return (struct.pack("<5I", 5, 0x54410001, 1, 4096, 0)
            + struct.pack("<4I", 4, 0x54410002, ram_size, 0) + struct.pack("<2I", 0, 0))


def small_board_loader_boot(ctx, scratch, machine, cpu, img, sctlr_set):
    """The test loader (high, started by the generic loader) with low vectors and sctlr_set,
    entering the image at offset 0 at SMALL_BOARD_KERNEL_LOAD with r1 = the board number and
    r2 = an ATAG list at ATAGS_ADDRESS."""
    (scratch / "atags.bin").write_bytes(atag_list(SMALL_BOARD_RAM))
    loader = h.test_loader_with(ctx.path("loader"), scratch / "loader.bin",
                                SMALL_BOARD_KERNEL_LOAD, r1=BOARD_IDS[machine],
                                r2=ATAGS_ADDRESS, flags=h.TL_LOW_VECTORS, sctlr_set=sctlr_set)
    args = h.base_qemu_args(machine, cpu, SMALL_BOARD_RAM // (1024 * 1024)) + [
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (loader, SMALL_BOARD_LOADER_AT),
        "-device", "loader,addr=%#x,cpu-num=0" % SMALL_BOARD_LOADER_AT,
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (img.path, SMALL_BOARD_KERNEL_LOAD),
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (scratch / "atags.bin",
                                                              ATAGS_ADDRESS)]
    r = h.run_qemu(args, QEMU_TIMEOUT)
    entries = r.output.count("TL magic=")
    expect(entries == 1, "the test loader was entered %d times" % entries, r)
    expect(r.tl.get("low_vectors") == "00000001", "the loader installed no vectors", r)
    return r


def check_no_exception(r):
    if "exception" in r.tl:
        raise CaseFailure("the image took exception %s (0 reset, 1 undefined, 2 SVC, 3 prefetch "
                          "abort, 4 data abort, 6 IRQ, 7 FIQ), lr %s, SPSR %s"
                          % (r.tl["exception"], r.tl.get("exception_lr"),
                             r.tl.get("exception_spsr")) + "\n" + r.describe())


def cpu_reset_value(ctx, name, machine, cpu, sctlr_set):
    img = ctx.image("demo")
    scratch = h.scratch_dir("cpu." + name)
    base = direct_baseline(ctx, machine, cpu)
    plan = h.plan_bootloader_road(img, SMALL_BOARD_KERNEL_LOAD, 0)
    note("QEMU's reset SCTLR %#010x, the hardware's has %#x set" % (base.hex("sctlr"), sctlr_set))
    r = small_board_loader_boot(ctx, scratch, machine, cpu, img, sctlr_set)
    check_no_exception(r)
    sctlr0 = r.hex("sctlr", "tl")
    expect(sctlr0 & sctlr_set == sctlr_set, "QEMU dropped SCTLR bits: %#x written, %#010x read"
           % (sctlr_set, sctlr0), r)
    expect(sctlr0 & (1 << 13) == 0, "SCTLR.V set: the loader's low vectors are not the ones "
           "in use (SCTLR %#010x)" % sctlr0, r)
    check_model(r, cpu, base.hex("midr"), sctlr0)
    check_cpu_row_boot(ctx, r, img, plan, machine, cpu, SMALL_BOARD_RAM)


register_table("cpu", [("%s_arm11mpcore" % m, m, "arm11mpcore", ARM11MPCORE_SCTLR_RESET_BITS)
                       for m in ("versatilepb", "integratorcp")], cpu_reset_value)


def expect_undefined_instruction_stop(r, when):
    """The test loader's vectors caught an undefined instruction and ended the run, and the
    kernel was never entered (`when` completes the message for that)."""
    expect(r.tl.get("exception") == "00000001", "no undefined-instruction exception was "
           "reported", r)
    expect(r.returncode == h.TL_STATUS_EXCEPTION | 1, "QEMU exit status %s" % r.returncode, r)
    expect(not r.tk_lines, "the kernel was entered " + when, r)
    expect(r.hex("exception_mode", "tl") == 0x1B, "not taken in undefined mode", r)


@case("cpu.versatilepb_arm11mpcore_exception_is_caught")
def arm11mpcore_exception_caught(ctx):
    """The control for the cases above: the same boot with SCTLR as QEMU resets it (CP15BEN
    clear) must end in the loader's undefined-instruction vector at the ISB after the CP15BEN
    write in enable_caches_v7, with the kernel never entered, so that those cases do fail when
    the image takes an exception."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("cpu.arm11mpcore_exception_is_caught")
    r = small_board_loader_boot(ctx, scratch, "versatilepb", "arm11mpcore", img, 0)
    expect_undefined_instruction_stop(r, "after the exception")
    at = r.hex("exception_lr", "tl") - 4 - SMALL_BOARD_KERNEL_LOAD
    isb = struct.pack("<I", 0xF57FF06F)      # isb sy
    fn = img.syms["enable_caches_v7"]
    expect(fn.value <= at < fn.value + fn.size and img.data[at:at + 4] == isb,
           "the exception is not the ISB in enable_caches_v7 (image offset %#x, %s)"
           % (at, locate_code(img, h.plan_bootloader_road(img, SMALL_BOARD_KERNEL_LOAD, 0),
                              at + SMALL_BOARD_KERNEL_LOAD,
                              img.data[at:at + 4][::-1].hex())), r)
    note("undefined instruction at image offset %#x (enable_caches_v7+%#x): ISB"
         % (at, at - fn.value))


def cpu_virt(ctx, name, cpu):
    img = ctx.image("demo")
    args = h.base_qemu_args("virt", cpu, 256) + ["-kernel", img.path]
    plan = h.plan_bootloader_road(img, VIRT_KERNEL_LOAD, VIRT_RAM)
    model = CPU_MODELS[cpu]
    r = h.run_qemu(args, QEMU_TIMEOUT)
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, 0xFFFFFFFF, VIRT_DTB_256M, h.MODE_SVC)
    expect(r.hex("midr") == model.midr, "MIDR %s, the table says %#010x"
           % (r.tk.get("midr"), model.midr), r)
    expect(r.hex("run") == model.run, "kernel at %#x, the table says %#x"
           % (r.hex("run"), model.run), r)
    expect(r.hex("sctlr") == model.kernel_sctlr, "SCTLR %#010x at the kernel entry, the table "
           "says %#010x" % (r.hex("sctlr"), model.kernel_sctlr), r)
    check_map(r, img, model.run, model.map_bits, code_address_of_map(img, plan))


register_table("cpu", [("virt_cortex-a15", "cortex-a15"), ("virt_cortex-a7", "cortex-a7")],
               cpu_virt)


# The line walk of clean_caches_v7, the real routine on virt's Cortex-A15 (ID_MMFR1[19:16] = 0,
# so it cleans by address): the test loader calls cache_op_clean_range in the image with r0, r1
# and r4 from its parameter block, and gdb, attached through QEMU's gdb stub, stops at the
# routine's one DCCIMVAC and records its address register on every line; the loader reports
# the return and ends the run. The expected lines come from the line size that CTR gives.
CLEAN_ROWS = [
    # name, start, end, deferred-cache flag, the lines for 64-byte lines
    ("straddles_2_gib", 0x7FFFFFC0, 0x80000040, False, [0x7FFFFFC0, 0x80000000]),
    ("unaligned_ends", 0x40000010, 0x40000081, False, [0x40000000, 0x40000040, 0x40000080]),
    ("empty_inside_a_line", 0x1004, 0x1004, False, [0x1000]),
    ("empty_on_a_line_boundary", 0x1000, 0x1000, False, []),
    # start = end = 0: an empty range, not the whole address space that end - 1 would give.
    ("empty_at_zero", 0, 0, False, []),
    # end = 0: the range reaches the top of the address space; the walk must stop after the
    # top line instead of wrapping to 0.
    ("top_line_only", 0xFFFFFFC0, 0, False, [0xFFFFFFC0]),
    ("up_to_the_top", 0xFFFFFF01, 0, False, [0xFFFFFF00, 0xFFFFFF40, 0xFFFFFF80, 0xFFFFFFC0]),
    ("deferred_cache_flag", 0x7FFFFFC0, 0x80000040, True, []),
]
CLEAN_IMAGE_AT = 0x40200000
CLEAN_KERNEL = 0x40008000           # r4 without the flag
CLEAN_HIT_LIMIT = 64


def dccimvac_in_clean_v7(img):
    """Image offset and address register of the one DCCIMVAC in clean_caches_v7."""
    found = [(a, t) for a, _w, t in h.function_instructions(img.elf, "clean_caches_v7")
             if re.fullmatch(r"mcr 15, 0, (\w+), cr7, cr14, \{1\}", t)]
    expect(len(found) == 1, "clean_caches_v7 holds %d DCCIMVAC instructions, not one: %s"
           % (len(found), found))
    offset, text = found[0]
    return offset, re.fullmatch(r"mcr 15, 0, (\w+), .*", text).group(1)


def clean_walk(ctx, name, start, end, deferred, lines_64):
    img = ctx.image("demo")
    scratch = h.scratch_dir("clean_range_v7." + name)
    offset, register = dccimvac_in_clean_v7(img)
    r4 = CLEAN_KERNEL | (1 if deferred else 0)
    loader = h.test_loader_with(ctx.path("loader"), scratch / "loader.bin",
                                CLEAN_IMAGE_AT + img.sym("cache_op_clean_range"),
                                r0=start, r1=end, r2=r4, flags=h.TL_CALL_ENTRY)
    args = h.base_qemu_args("virt", "cortex-a15", 256) + [
        "-kernel", loader,
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (img.path, CLEAN_IMAGE_AT)]
    g = h.run_with_breakpoint(args, CLEAN_IMAGE_AT + offset, register, QEMU_TIMEOUT,
                              CLEAN_HIT_LIMIT)
    r = g.run
    expect(not g.timed_out, "the run did not end in time", g)
    expect(not g.limit_reached, "the walk cleaned %d lines and was stopped" % len(g.hits), g)
    expect(r.tl.get("call_returned") == "00000001" and r.returncode == 0,
           "cache_op_clean_range did not return to the loader", g)
    expect(r.hex("call_r4", "tl") == r4, "r4 %#010x after the call, %#010x before"
           % (r.hex("call_r4", "tl"), r4), g)
    expect(r.hex("midr", "tl") == CPU_MODELS["cortex-a15"].midr, "MIDR %s is not the "
           "Cortex-A15 of the CPU model table (row 17, the ARMv7 row)" % r.tl.get("midr"), g)
    expect(r.hex("id_mmfr1", "tl") & 0xF0000 == 0, "ID_MMFR1 %s: this CPU cleans the whole "
           "cache, not by address" % r.tl.get("id_mmfr1"), g)
    ctr = r.hex("ctr", "tl")
    expect(ctr >> 29 == 0b100, "CTR %#010x is not in the ARMv7 format" % ctr, g)
    line = 4 << ((ctr >> 16) & 0xF)
    want = [] if deferred else h.clean_range_lines(start, end, line)
    if line == 64:
        expect(want == lines_64, "the model gives %s for 64-byte lines, the row %s"
               % (["%#x" % a for a in want], ["%#x" % a for a in lines_64]))
    expect(all(pc == CLEAN_IMAGE_AT + offset for pc, _ in g.hits), "stopped elsewhere", g)
    got = [value for _, value in g.hits]
    expect(got == want, "[%#x, %#x) with %d-byte lines%s cleaned %s, expected %s"
           % (start, end, line, " (deferred)" if deferred else "",
              ["%#x" % a for a in got], ["%#x" % a for a in want]), g)
    note("[%#x, %#x), %d-byte lines (CTR %#010x)%s: %s"
         % (start, end, line, ctr, ", flag set" if deferred else "",
            ", ".join("%#x" % a for a in got) or "no line"))


register_table("clean_range_v7", CLEAN_ROWS, clean_walk)


# ARMv4 and ARMv4T models boot the image built for the ARMv4 baseline (tools/build-image
# --baseline armv4) with ATAGs: QEMU's loader, the same checks as the other CPU rows, and the
# row of the CPU-type table that each MIDR must take (SA-1100: row 7, SA-1110: row 8, TI925T
# with architecture code 2: row 13). The machines get 128 MiB, which the ATAG list must say.
ARMV4_CPUS = ("sa1100", "sa1110", "ti925t")
ARMV4_MEMORY_MIB = 128

register_table("armv4_build", [("%s_%s" % (m, c), m, c, "armv4", ARMV4_MEMORY_MIB)
                               for m in ("versatilepb", "integratorcp")
                               for c in ARMV4_CPUS], cpu_model)


@case("armv4_build.versatilepb_arm926_device_tree")
def armv4_build_arm926_tree(ctx):
    """The ARMv4 build on an ARMv5TE processor with a device tree, so that its ARMv4 code
    calls Debian's ARMv5TE libfdt (which returns with BX) and back: the test loader (high,
    with vectors at 0 that end the run on any exception) enters the image at 0x10000 with
    r2 = a tree whose only bank starts at 0x01000000, far from the guess 0, so the kernel
    address K = 0x01008000 comes from the tree. The checks are those of the CPU rows plus the
    tree the kernel found."""
    img = ctx.image("armv4")
    scratch = h.scratch_dir("armv4_build.arm926_device_tree")
    machine, cpu = "versatilepb", "arm926"
    bank, size, tree_at = 0x01000000, 0x07000000, 0x07E00000
    base = direct_baseline(ctx, machine, cpu, SMALL_BOARD_RAM >> 20)
    model = CPU_MODELS[cpu]
    check_model(base, cpu, base.hex("midr"), base.hex("sctlr"))
    # The tree's bank at 0x01000000: K = 0x01000000 + 0x8000.
    K = 0x01008000
    plan = h.plan_bootloader_road(img, SMALL_BOARD_KERNEL_LOAD, bank)
    expect(not plan.copy and not plan.deferred, "the model gives %s" % plan)
    tree = h.dts_to_dtb(VERSATILE_TREE % (bank, bank, size), scratch / "tree.dtb")
    loader = h.test_loader_with(ctx.path("loader"), scratch / "loader.bin",
                                SMALL_BOARD_KERNEL_LOAD, r1=BOARD_IDS[machine], r2=tree_at,
                                flags=h.TL_LOW_VECTORS)
    args = h.base_qemu_args(machine, cpu, SMALL_BOARD_RAM >> 20) + [
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (loader, SMALL_BOARD_LOADER_AT),
        "-device", "loader,addr=%#x,cpu-num=0" % SMALL_BOARD_LOADER_AT,
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (img.path, SMALL_BOARD_KERNEL_LOAD),
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (scratch / "tree.dtb", tree_at)]
    r = h.run_qemu(args, QEMU_TIMEOUT)
    check_no_exception(r)
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, BOARD_IDS[machine], tree_at, h.MODE_SVC)
    check_tree(r, tree, "the tree passed")
    expect(r.hex("run") == K, "kernel at %#x, expected %#x (from the tree's bank)"
           % (r.hex("run"), K), r)
    expect(r.hex("sctlr") == model.kernel_sctlr, "SCTLR %#010x, the table says %#010x"
           % (r.hex("sctlr"), model.kernel_sctlr), r)
    # Caches on at once with the code in MiB 0, outside the window at the bank: entries 0 and
    # 1 are the patched ones.
    code = plan.load + img.sym("build_flat_section_map")
    expect(odd_indices(r)[:2] == [code >> 20, (code >> 20) + 1],
           "patched map entries %s, code at %#x" % (r.tk.get("map_odd"), code), r)
    check_map(r, img, K, model.map_bits, code)
    note("MIDR %#010x: row %d, K %#x from the tree, libfdt reached from ARMv4 code"
         % (model.midr, model.row, K))


# Instructions that ARMv4 lacks, named by objdump's mnemonic (condition suffixes allowed): a
# restatement of the builder's rule, independent of its encoding masks.
ARMV4_MISSING = re.compile(
    r"^(bx|bxj|blx|clz|bkpt|ldrd|strd|pld|qd?(?:add|sub)|smla[bt][bt]|smlaw[bt]|smulw[bt]|"
    r"smlal[bt][bt]|smul[bt][bt]|mcrr2?|mrrc2?|ldc2l?|stc2l?|cdp2|mcr2|mrc2)"
    r"(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?$")
# The routines that only ARMv7 processors reach (UEFI firmware, HYP mode, the ARMv7 row) are
# read from the image (start-up/image_layout.h); the functions of the libraries that run only
# on ARMv7 (the EFI stub, when the target build makes it) are read from their archives.
ARMV7_ONLY_LIBRARIES = ("efi_stub",)


def armv7_only_functions(img, build_dir):
    names = set(img.layout.armv7_only_routines)
    for library in ARMV7_ONLY_LIBRARIES:
        for archive in Path(build_dir).rglob("lib%s.a" % library):
            out = h.run([h.NM, "--defined-only", archive], capture_output=True, text=True).stdout
            names |= {f[2] for f in (l.split() for l in out.splitlines())
                      if len(f) == 3 and f[1] in "tT"}
    return names


def instructions_armv4_lacks(img):
    """(address, mnemonic, owning function) of every instruction in the image's code that
    ARMv4 does not have."""
    out = h.run([h.OBJDUMP, "-d", "--start-address=%#x" % img.sym("__text_start"),
                 "--stop-address=%#x" % img.sym("__code_end"), img.elf], capture_output=True,
                text=True).stdout
    functions = sorted((sy.value, sy.value + sy.size, n) for n, sy in img.syms.items()
                       if sy.kind in "tT" and sy.size)
    found = []
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(\S+)", line)
        if m and ARMV4_MISSING.match(m.group(2)):
            address = int(m.group(1), 16)
            owner = [n for lo, hi, n in functions if lo <= address < hi]
            found.append((address, m.group(2), owner[0] if owner else "?"))
    return found


@case("armv4_build.image_code_outside_libfdt_is_armv4")
def armv4_build_code(ctx):
    """The ARMv4 image's code, disassembled: every instruction that ARMv4 lacks lies in a
    libfdt function (Debian's ARMv5TE build) or in a routine that only ARMv7 processors reach,
    and libfdt does hold some (so a boot of an ARMv4 processor must be given ATAGs, as the
    builder's --help says). The ARMv5TE image, scanned the same way, has them in its own code
    too: the scan finds what it looks for."""
    libfdt = h.run([h.NM, "--defined-only", h.ROOT / "build" / "third-party" / "libfdt-armel"
                    / "libfdt.a"], capture_output=True, text=True).stdout
    libfdt_functions = {f[2] for f in (l.split() for l in libfdt.splitlines())
                        if len(f) == 3 and f[1] in "tT"}
    armv4 = ctx.image("armv4")
    allowed = libfdt_functions | armv7_only_functions(armv4, str(h.target_build_dir())
                                                      + "-armv4")
    expect("firmware_entry" in allowed, "the EFI stub's archive holds no firmware_entry")
    found = instructions_armv4_lacks(armv4)
    outside = ["%#x %s in %s" % f for f in found if f[2] not in allowed]
    expect(not outside, "instructions that ARMv4 lacks in the ARMv4 image's own code:\n  "
           + "\n  ".join(outside))
    in_libfdt = sorted({"%s (%s)" % (f[2], f[1]) for f in found if f[2] in libfdt_functions})
    expect(in_libfdt, "no ARMv5TE instruction in libfdt's code: is it still Debian's build?")
    own = sorted({f[2] for f in instructions_armv4_lacks(ctx.image("demo"))
                  if f[2] not in allowed})
    expect(own, "the ARMv5TE image's own code has no instruction that ARMv4 lacks: the scan "
           "finds nothing")
    text = h.build_image_help()
    for words in ("--baseline", "armv4", "ATAGs, not a device tree", "libfdt"):
        expect(words in text, "build-image --help does not say %r" % words)
    note("libfdt: %s; ARMv5TE image's own code: %s" % (", ".join(in_libfdt),
                                                        ", ".join(own[:6])))


# The builder refuses an ARMv4 image whose own code holds an instruction that ARMv4 lacks, or
# that links libgcc (its only ARM multilib is ARMv4T code); the same extra object builds with
# the ARMv5TE baseline. Each row links one extra object (build-image --extra-object).
IN_EXTRA = "in tarvo_armv4_check+0x0"
ARMV4_REFUSED_ROWS = [
    # name, A32 instruction (assembled for ARMv5TE) or C source, the refusal, where it points
    ("bx", "bx lr", "BX, ARMv4T", IN_EXTRA),
    ("blx_register", "blx r3", "BLX (register), ARMv5T", IN_EXTRA),
    ("clz", "clz r0, r1", "CLZ, ARMv5T", IN_EXTRA),
    ("ldrd", "ldrd r2, r3, [r0]", "LDRD/STRD, ARMv5TE", IN_EXTRA),
    ("qadd", "qadd r0, r1, r2", "QADD/QSUB/QDADD/QDSUB, ARMv5TE", IN_EXTRA),
    ("smulbb", "smulbb r0, r1, r2", "SMUL<x><y>", IN_EXTRA),
    ("pld", "pld [r0]", "PLD, ARMv5TE", IN_EXTRA),
    # cp15 passes the coprocessor check of every baseline; MCRR is the ARMv5TE form.
    ("mcrr_cp15", "mcrr p15, 0, r0, r1, c2", "MCRR/MRRC, ARMv5TE", IN_EXTRA),
    # ARMv4 code that divides calls libgcc's __aeabi_uidiv.
    ("libgcc_division", "__attribute__((visibility(\"hidden\"))) unsigned "
                        "tarvo_armv4_check(unsigned a, unsigned b) { return a / b; }",
     "libgcc code is linked (members _udivsi3.o)", "no ARMv4 multilib"),
]
ARMV4_CHECK_ASM = """	.syntax unified
	.arm
	.arch armv5te
	.section .text.tarvo_armv4_check, "ax", %%progbits
	.global tarvo_armv4_check
	.type tarvo_armv4_check, %%function
tarvo_armv4_check:
	%s
	mov pc, lr
	.size tarvo_armv4_check, . - tarvo_armv4_check
"""


def armv4_refused(ctx, name, code, refusal, where):
    scratch = h.scratch_dir("armv4_builder_check." + name)
    if "(" in code:
        (scratch / "extra.c").write_text(code + "\n")
        h.run(["arm-none-eabi-gcc", "-march=armv4", "-marm", "-mfloat-abi=soft",
               "-mno-unaligned-access", "-ffreestanding", "-nostdlib", "-fPIC", "-O2",
               "-ffunction-sections", "-c", scratch / "extra.c", "-o", scratch / "extra.o"])
    else:
        (scratch / "extra.S").write_text(ARMV4_CHECK_ASM % code)
        h.run(["arm-none-eabi-gcc", "-c", scratch / "extra.S", "-o", scratch / "extra.o"])
    results = {}
    for baseline in ("armv4", "armv5te"):
        output = scratch / ("image-%s.img" % baseline)
        p = h.run([h.ROOT / "tools" / "build-image", "--baseline", baseline, "--kernel",
                   ctx.path("reporter"), "--output", output, "--extra-object",
                   scratch / "extra.o"], capture_output=True, text=True, check=False)
        results[baseline] = (p.returncode, p.stderr, output.exists())
    status, stderr, written = results["armv4"]
    expect(status != 0 and not written, "the ARMv4 image with %s was built" % code)
    lines = [l.strip() for l in stderr.splitlines() if refusal in l and where in l]
    expect(lines, "no refusal %r ... %r:\n%s" % (refusal, where, stderr))
    status, stderr, written = results["armv5te"]
    expect(status == 0 and written,
           "the ARMv5TE image with the same object was refused:\n%s" % stderr)
    note(lines[0])


register_table("armv4_builder_check", ARMV4_REFUSED_ROWS, armv4_refused)


# The ARMv5TE build on an ARMv4 processor: the SA-1100 has no BX, so the image stops on an
# undefined instruction, a BX in its own code, before the kernel is entered. The test loader's
# vectors at 0 catch the exception and end the run, so the case is one short run.
@case("armv5te_build_on_armv4.versatilepb_sa1100_stops_on_bx")
def armv5te_build_stops(ctx):
    img = ctx.image("demo")
    scratch = h.scratch_dir("armv5te_build_on_armv4.sa1100")
    r = small_board_loader_boot(ctx, scratch, "versatilepb", "sa1100", img, 0)
    expect_undefined_instruction_stop(r, "on an ARMv4 processor")
    pc = r.hex("exception_lr", "tl") - 4
    # The image in place, or the copy at one of the run bases that the restart point allows.
    plan = h.plan_bootloader_road(img, SMALL_BOARD_KERNEL_LOAD, 0)
    bases = [plan.load]
    if plan.copy:
        lo, hi = img.restart_range()
        bases += [plan.copy_dest - s for s in range(lo & ~31, (hi & ~31) + 1, 32)]
    words = {pc - b: struct.unpack_from("<I", img.data, pc - b)[0] for b in bases
             if 0 <= pc - b <= len(img.data) - 4}
    bx = {off: word for off, word in words.items() if word & 0x0FFFFFF0 == 0x012FFF10}
    expect(len(bx) == 1, "the undefined instruction at %#x is not one BX of the image (%s: "
           "words %s at the possible offsets)" % (pc, plan.why, ", ".join(
               "%#x: %#010x" % kv for kv in sorted(words.items()))), r)
    (word,) = bx.values()
    note("undefined instruction at %#x: BX (%#010x), %s"
         % (pc, word, locate_code(img, plan, pc, "%08x" % word)))


def locate_code(img, plan, pc, word):
    """Names the image symbol that holds the instruction at run address pc, trying the image
    in place and every place the copy may have (the run base that holds the logged word)."""
    bases = [plan.load]
    if plan.copy:
        lo, hi = img.restart_range()
        bases += [plan.copy_dest - s for s in range(lo & ~31, (hi & ~31) + 1, 32)]
    for b in bases:
        off = pc - b
        if 0 <= off <= len(img.data) - 4 and \
                img.data[off:off + 4] == struct.pack("<I", int(word, 16)):
            owner = [(n, off - sy.value) for n, sy in img.syms.items()
                     if sy.kind in "tT" and sy.size and 0 <= off - sy.value < sy.size]
            name = "%s+%#x" % owner[0] if owner else "no sized symbol"
            return "image offset %#x, %s, %s" % (off, name,
                                                 "in place" if b == plan.load else "in the copy")
    return "not inside the image"


# A tree whose memory node does not hold the image's guess (the address of the running image
# AND 0xF8000000), passed by the test loader so that no loader rewrites the memory node.
TREE_ROWS = [
    # name, memory base, size, load, deferred, copy
    ("bank_far_above", 0x41000000, 0x1F000000, 0x40100000, False, False),
    ("bank_just_above", 0x40200000, 0x1FE00000, 0x40180000, True, True),
]
CUSTOM_TREE_AT = 0x4C000000


def custom_tree(scratch, base, size, memory=512):
    args = h.base_qemu_args("virt", "cortex-a15", memory)
    h.dump_qemu_dtb(args + ["-kernel", "/dev/null"], scratch / "qemu.dtb")
    dts = h.dtb_to_dts(scratch / "qemu.dtb")
    node = ("\tmemory@%x {\n\t\tdevice_type = \"memory\";\n"
            "\t\treg = <0x00 0x%x 0x00 0x%x>;\n\t};" % (base, base, size))
    return h.dts_to_dtb(h.replace_memory_node(dts, node), scratch / "custom.dtb")


def loader_boot(ctx, scratch, machine, memory, image, load, entry_offset, r0=0, r1=0, r2=0,
                flags=0, extra=(), cpu="cortex-a15"):
    loader = h.test_loader_with(ctx.path("loader"), scratch / "loader.bin",
                                load + entry_offset, r0, r1, r2, flags)
    args = h.base_qemu_args(machine, cpu, memory) + [
        "-kernel", loader,
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (image.path, load)] + list(extra)
    return args, h.run_qemu(args, QEMU_TIMEOUT)


def tree_miss(ctx, name, base, size, load, want_deferred, want_copy, align_check=False):
    img = ctx.image("demo")
    scratch = h.scratch_dir("tree." + name + (".align" if align_check else ""))
    tree = custom_tree(scratch, base, size)
    plan = h.plan_bootloader_road(img, load, base)
    expect((plan.deferred, plan.copy) == (want_deferred, want_copy),
           "the row's addresses give %s" % plan)
    note("guess %#x misses the bank at %#x: K %#x, caches %s, %s"
         % (load & 0xF8000000, base, plan.kernel,
            "deferred" if plan.deferred else "at once", plan.why))
    flags = h.TL_R1_FROM_LOADER_R1 | (h.TL_ALIGNMENT_CHECK if align_check else 0)
    args, r = loader_boot(ctx, scratch, "virt", 512, img, load, 0, r2=CUSTOM_TREE_AT,
                          flags=flags, extra=["-device", "loader,file=%s,addr=%#x,force-raw=on"
                                              % (scratch / "custom.dtb", CUSTOM_TREE_AT)])
    check_kernel_ran(r, ctx.kernel)
    expect(r.tl.get("align_check") == ("00000001" if align_check else "00000000"),
           "the test loader did not run as asked", r)
    check_entry_registers(r, 0xFFFFFFFF, CUSTOM_TREE_AT, h.MODE_SVC)
    expect(r.hex("run") == plan.kernel, "kernel at %#x, expected %#x (bank %#x rounded up to "
           "2 MiB + 0x8000)" % (r.hex("run"), plan.kernel, base), r)
    check_tree(r, tree, "the tree passed")
    code = code_address_of_map(img, plan)
    window_start = ((plan.kernel - img.layout.flat_map_size) & ~0x3FFFF)
    outside = not (window_start <= code < window_start + 0x10000000)
    if outside:
        expect(odd_indices(r)[:2] == [code >> 20, (code >> 20) + 1],
               "the code's two MiB are not the patched map entries: %s" % r.tk.get("map_odd"),
               r)
    else:
        expect(not odd_indices(r), "map entries outside the rule: %s (the map was built "
               "while the code ran outside the window: caches on at once?)"
               % r.tk.get("map_odd"), r)
    check_map(r, img, plan.kernel, 0x0E, code)
    return r


register_table("tree_memory_misses_guess", TREE_ROWS, tree_miss)


def uefi_reentry(ctx, name, hyp):
    """The test loader plays the EFI stub's hand-over: r0 = K, r1 = tree, r2 = its size, to
    uefi_reentry with the MMU off (SVC, or HYP with the HYP MMU off)."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("uefi_reentry." + name)
    load, K = 0x40200000, 0x40808000
    machine = "virt,virtualization=on" if hyp else "virt"
    args, r = loader_boot(ctx, scratch, machine, 256, img, load, img.sym("uefi_reentry"),
                          r0=K, flags=h.TL_R1_FROM_LOADER_R2 | h.TL_R2_TREE_SIZE_OF_R1)
    check_kernel_ran(r, ctx.kernel)
    expect(r.hex("mode", "tl") == (h.MODE_HYP if hyp else h.MODE_SVC),
           "the test loader ran in mode %s" % r.tl.get("mode"), r)
    check_entry_registers(r, 0xFFFFFFFF, VIRT_DTB_256M, h.MODE_HYP if hyp else h.MODE_SVC)
    expect(r.hex("r2", "tl") == r.hex("dtb_totalsize"), "the loader passed r2 = %s"
           % r.tl.get("r2"), r)
    expect(r.hex("run") == K, "kernel at %#x, expected %#x" % (r.hex("run"), K), r)
    tree = tree_reference(args, VIRT_DTB_256M, scratch)
    check_tree(r, tree, "QEMU's tree")
    if hyp:
        want = load + img.sym("hyp_handover_vectors")
        expect(r.hex("hvbar") == want, "HVBAR %#x, hand-over vectors at %#x"
               % (r.hex("hvbar"), want), r)
    # MMU off at the re-entry: the caches go on after the BSS clear, in the image in place
    # (no copy on this road), with the map 16 KiB below K.
    code = load + img.sym("build_flat_section_map")
    expect(odd_indices(r)[:2] == [code >> 20, (code >> 20) + 1],
           "patched map entries %s, code at %#x" % (r.tk.get("map_odd"), code), r)
    check_map(r, img, K, 0x0E, code)


register_table("uefi_reentry", [("svc_mmu_off", False), ("hyp_mmu_off", True)], uefi_reentry)


@case("alignment_check.virt_deferred_copy")
def alignment_virt(ctx):
    """Entered at offset 0 with SCTLR.A = 1: mode change, RAM base resolution (libfdt), the
    self-copy, the fix-up and the BSS clear all run with alignment checking on (the ARMv7
    enable routine clears A when the caches go on)."""
    r = tree_miss(ctx, *TREE_ROWS[1], align_check=True)
    note("SCTLR at kernel entry %s (A cleared by the ARMv7 enable routine: %s)"
         % (r.tk["sctlr"], "yes" if not r.hex("sctlr") & 2 else "no"))


@case("alignment_check.versatilepb_arm926")
def alignment_arm926(ctx):
    """Entered at offset 0 with SCTLR.A = 1 on ARM926: its enable routine keeps A, so the
    whole boot, decoder included, runs with alignment checking on."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("alignment.arm926")
    load = 0x00100000
    plan = h.plan_bootloader_road(img, load, 0)
    args, r = loader_boot(ctx, scratch, "versatilepb", None, img, load, 0, cpu="arm926",
                          flags=h.TL_R1_FROM_LOADER_R1 | h.TL_R2_FROM_LOADER_R2
                          | h.TL_ALIGNMENT_CHECK)
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, BOARD_IDS["versatilepb"], ATAGS_ADDRESS, h.MODE_SVC)
    expect(r.hex("run") == plan.kernel, "kernel at %#x" % r.hex("run"), r)
    expect(r.hex("sctlr") & 2, "SCTLR.A was cleared on the way: the decoder did not run with "
           "alignment checking", r)


def copy_boundary(ctx, name, image_name, edge, side, want_copy):
    """The two no-copy tests at their edges, entered in HYP mode at offset 0 by the test loader
    so that HVBAR at the kernel entry tells whether a copy was made (the hand-over vectors in
    place, or in the copy):
      edge "join": K + decoded length against boot_join's run address (K = 0x40008000 from
        QEMU's tree): side 0 ends exactly at the join point (no copy), side 32 is 32 bytes past;
      edge "heap": K against the heap end + 16 KiB (K = 0x40208000 from a tree whose bank
        starts at 0x40200000): side is the distance K - (heap end + 16 KiB), at the two 32-byte
        aligned placements nearest to equality."""
    img = ctx.image(image_name)
    scratch = h.scratch_dir("copy_boundary." + name)
    extra, r2_flags, r2 = [], h.TL_R2_FROM_LOADER_R2, 0
    if edge == "join":
        K = VIRT_RAM + 0x8000
        load = K + img.decoded_length - img.sym("boot_join") - side
        ram_base = VIRT_RAM
    else:
        K = 0x40208000
        ram_base = K - 0x8000
        edge_load = K - 0x4000 - img.sym("__heap_end_link")
        load = (edge_load & ~31) + (0 if side >= 0 else 32)
        custom_tree(scratch, ram_base, 0x1FE00000)
        extra = ["-device", "loader,file=%s,addr=%#x,force-raw=on"
                 % (scratch / "custom.dtb", CUSTOM_TREE_AT)]
        r2_flags, r2 = 0, CUSTOM_TREE_AT
    expect(load % 32 == 0, "placement %#x is not 32-byte aligned" % load)
    plan = h.plan_bootloader_road(img, load, ram_base)
    heap_guard = load + img.sym("__heap_end_link") + 0x4000
    join_at = load + img.sym("boot_join")
    note("load %#x: K %#x, K + length - join %+d, K - (heap end + 16 KiB) %+d: %s"
         % (load, plan.kernel, plan.kernel + img.decoded_length - join_at,
            plan.kernel - heap_guard, plan.why))
    expect(plan.copy == want_copy, "the model gives %s for this row" % plan)
    args, r = loader_boot(ctx, scratch, "virt,virtualization=on", 512, img, load, 0, r2=r2,
                          flags=h.TL_R1_FROM_LOADER_R1 | r2_flags, extra=extra)
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, 0xFFFFFFFF, r.hex("r2", "tl"), h.MODE_HYP)
    expect(r.hex("run") == plan.kernel, "kernel at %#x, expected %#x"
           % (r.hex("run"), plan.kernel), r)
    hvbar = r.hex("hvbar")
    in_place = load + img.sym("hyp_handover_vectors")
    if want_copy:
        s, ok = copy_restart_offset(img, plan, hvbar)
        expect(ok, "HVBAR %#x: no copy at %#x was made (in place: %#x)"
               % (hvbar, plan.copy_dest, in_place), r)
    else:
        expect(hvbar == in_place, "HVBAR %#x: the hand-over vectors are not in place at %#x "
               "(a copy was made?)" % (hvbar, in_place), r)


register_table("copy_boundary", [
    ("kernel_ends_at_join_point", "padded", "join", 0, False),
    ("kernel_ends_32_bytes_past_join_point", "padded", "join", 32, True),
    ("kernel_just_above_heap_guard", "demo", "heap", 1, False),
    ("kernel_just_below_heap_guard", "demo", "heap", -1, True),
], copy_boundary)


VERSATILE_TREE = """/dts-v1/;
/ {
\tmodel = "tarvo boot test";
\tcompatible = "arm,versatile-pb";
\t#address-cells = <1>;
\t#size-cells = <1>;
\tchosen {
\t\tbootargs = "tarvo-boot-test";
\t};
\tmemory@%x {
\t\tdevice_type = "memory";
\t\treg = <0x%x 0x%x>;
\t};
};
"""


@case("link_address.versatilepb_arm926")
def link_address(ctx):
    """The image run at its link address 0 (versatilepb, RAM at 0): no loader stub, the test
    loader is started high by QEMU's generic loader and jumps to offset 0 with a tree of one
    cell per number whose bank (0x01000000) does not hold the guess 0. K = 0x01008000 lies far
    above the heap, so no copy is made and the address-table fix-up runs with delta 0."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("link_address")
    bank, size, loader_at, tree_at = 0x01000000, 0x07000000, 0x07F00000, 0x07E00000
    tree = h.dts_to_dtb(VERSATILE_TREE % (bank, bank, size), scratch / "tree.dtb")
    plan = h.plan_bootloader_road(img, 0, bank)
    expect(not plan.copy and not plan.deferred, "the model gives %s" % plan)
    loader = h.test_loader_with(ctx.path("loader"), scratch / "loader.bin", 0,
                                r1=BOARD_IDS["versatilepb"], r2=tree_at)
    args = h.base_qemu_args("versatilepb", "arm926") + [
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (loader, loader_at),
        "-device", "loader,addr=%#x,cpu-num=0" % loader_at,
        "-device", "loader,file=%s,addr=0,force-raw=on" % img.path,
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (scratch / "tree.dtb", tree_at)]
    r = h.run_qemu(args, QEMU_TIMEOUT)
    check_kernel_ran(r, ctx.kernel)
    check_entry_registers(r, BOARD_IDS["versatilepb"], tree_at, h.MODE_SVC)
    expect(r.hex("run") == plan.kernel, "kernel at %#x, expected %#x"
           % (r.hex("run"), plan.kernel), r)
    check_tree(r, tree, "the tree passed")
    code = img.sym("build_flat_section_map")
    expect(odd_indices(r)[:2] == [0, 1], "patched map entries %s, code at %#x"
           % (r.tk.get("map_odd"), code), r)
    check_map(r, img, plan.kernel, 0x1E, code)


BAD_ROWS = [("flipped_byte", "bad-flip"), ("truncated_stream", "bad-truncated"),
            ("wrong_magic", "bad-magic")]


def bad_payload(ctx, name, image_name):
    """A damaged payload: the image must stop in halt_with_message's spin and never enter the
    kernel. The machine is asked for its registers after a while."""
    img = ctx.image(image_name)
    scratch = h.scratch_dir("bad_payload." + name)
    args = h.base_qemu_args("virt", "cortex-a15", 256) + ["-kernel", img.path]
    plan = h.plan_bootloader_road(img, VIRT_KERNEL_LOAD, VIRT_RAM)
    spin = halt_spin_offset(img)
    bases = [plan.load]
    if plan.copy:
        lo, hi = img.restart_range()
        bases = [plan.copy_dest - s for s in range(lo & ~31, (hi & ~31) + 1, 32)]
    ins = h.run_and_inspect(args, 2.5, scratch,
                            settled=lambda regs: regs.get("r15") in {b + spin for b in bases})
    expect(not ins.exited_early, "QEMU exited (status %s): the image did not halt"
           % ins.run.returncode, ins.run)
    expect(not ins.run.tk_lines, "the kernel was entered", ins.run)
    pc, psr = ins.registers.get("r15"), ins.registers.get("psr")
    expect(pc is not None, "no registers from the monitor:\n" + ins.raw_registers)
    halt = img.syms["halt_with_message"]
    at_spin = [b for b in bases if pc == b + spin]
    expect(at_spin, "PC %#x is not halt_with_message's spin (offset %#x) at any run base of the "
           "image (%s; halt_with_message at offset %#x, size %#x)"
           % (pc, spin, plan.why, halt.value, halt.size), ins.run)
    expect(psr & 0x1F == h.MODE_SVC, "halted in mode %#x" % (psr & 0x1F))
    where = ("in the copy, restart point & ~31 = %#x" % (plan.copy_dest - at_spin[0])
             if plan.copy else "in place")
    note("halted at PC %#x = halt_with_message+%#x, run base %#x (%s)"
         % (pc, spin - halt.value, at_spin[0], where))


def halt_spin_offset(img):
    """Offset of the branch-to-itself inside halt_with_message."""
    halt = img.syms["halt_with_message"]
    for off in range(halt.value, halt.value + halt.size, 4):
        word = struct.unpack_from("<I", img.data, off)[0]
        if word == 0xEAFFFFFE:      # b .
            return off
    raise CaseFailure("no branch to itself inside halt_with_message")


register_table("bad_payload", BAD_ROWS, bad_payload)


@case("signed_image.virt")
def signed_image(ctx):
    """The image signed with sbsign boots like the unsigned one: the kernel's report is the
    same line for line."""
    signed = ctx.image("signed")
    demo = ctx.image("demo")
    expect(signed.data[:len(demo.data)] != demo.data or len(signed.data) > len(demo.data),
           "the signed image is the unsigned one")
    reports = []
    for img in (demo, signed):
        args = h.base_qemu_args("virt", "cortex-a15", 256) + ["-kernel", img.path]
        r = h.run_qemu(args, QEMU_TIMEOUT)
        check_kernel_ran(r, ctx.kernel)
        reports.append(r)
    # The virtual counter at entry is wall-clock time without -icount: left out.
    lines = [[l for l in r.tk_lines if not l.startswith("TK cntvct")] for r in reports]
    expect(lines[0] == lines[1],
           "the signed image's kernel reported differently:\n%s\n---\n%s"
           % ("\n".join(lines[0]), "\n".join(lines[1])))
    note("signed image %d bytes (unsigned %d): same report" % (len(signed.data), len(demo.data)))


# ---- runner -----------------------------------------------------------------------------

if __name__ == "__main__":
    sys.exit(h.run_main(__file__, __doc__.split("\n")[0], CASES, prepare, Context))
