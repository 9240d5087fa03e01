#!/usr/bin/env python3
"""UEFI boot tests: the boot image started as an EFI application by EDK2 (QEMU's kernel loader
and the firmware's shell on a FAT disk) and by U-Boot's bootefi, the EFI stub running to the
hand-over and the test kernel (tests/kernel/) reporting what it was given: entry registers,
mode and caches, the "/chosen" properties of the new device tree, the initial RAM disk's bytes,
the UEFI memory map, the configuration tables with the boot CPU mode table; the stub's console
lines are compared line by line with the messages that boot must print. Also the set/way clean
of the UEFI re-entry, counted with the project's QEMU plugin and read through QEMU's gdb stub.

    uefi_boot_tests.py --list             the case names
    uefi_boot_tests.py --case NAME...     run cases (exit 1 when one fails)
    uefi_boot_tests.py --all [-j N]       run every case in parallel

The images come from boot_tests.py --prepare (the boot.prepare fixture of CTest).
"""

import hashlib
import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path

sys.dont_write_bytecode = True     # keep the source folder clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
import boot_tests as bt  # noqa: E402
import insn_count  # noqa: E402

expect, note, CaseFailure = bt.expect, bt.note, bt.CaseFailure

AAVMF_CODE = Path("/usr/share/AAVMF/AAVMF32_CODE.fd")
EDK2_MEMORY = 512
EDK2_TIMEOUT = 120.0          # the firmware's own start takes a few seconds under TCG
SHELL_TIMEOUT = 150.0         # the shell waits 5 s before startup.nsh
UBOOT_TIMEOUT = 60.0
UBOOT_LOAD = 0x40400000

KERNEL_LOAD_OFFSET = 0x8000
RESERVE_OFFSET = 0x3000       # reserve_addr = kernel_base + 0x3000
RESERVE_SIZE = 0x2000000      # 32 MiB
EFI_LOADER_DATA = 2

BOOT_CPU_MODE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
MEMRESERVE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"

PREFIX = "EFI stub: "
ENTERING = "Entering in %s mode with MMU %sabled"
BOOTING = "Booting Tarvo Kernel..."
DTB_TABLE = "Using DTB from configuration table"
DTB_FILE = "Using DTB from command line"
INITRD_LOADED = "Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path"
EXITING = "Exiting boot services..."
DEBUG_PLACEMENT = re.compile(r"^DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)$")
FREE_MEMORY = re.compile(r"^Free memory starts at 0x([0-9a-f]+), setting kernel_base to "
                         r"0x([0-9a-f]+)$")

ESCAPES = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[78])")


# ---- reading a UEFI boot ------------------------------------------------------------------

def console_lines(r):
    """The console text before the kernel's first line, escape sequences removed, one entry
    per line without its line end."""
    text = ESCAPES.sub("", r.output)
    head = text.split("TK begin=")[0]
    return [line.rstrip("\r") for line in head.replace("\r\n", "\n").split("\n")]


def console_from_stub(r):
    """Every non-empty console line from the stub's first line (cut where its prefix starts:
    the firmware's screen set-up may stand before it on the same line) up to the kernel."""
    lines, started = [], False
    for line in console_lines(r):
        at = line.find(PREFIX)
        if not started and at >= 0:
            started, line = True, line[at:]
        if started and line.strip():
            lines.append(line)
    return lines


def stub_lines(r):
    """The EFI stub's leveled lines without their prefix."""
    return [line[len(PREFIX):] for line in console_from_stub(r) if line.startswith(PREFIX)]


def chosen(r):
    """The "/chosen" properties the kernel found: name -> text (strings) or hex digits."""
    props = {}
    for line in r.output.splitlines():
        m = re.match(r"^TK chosen\.([^=]+)=(.*)$", line.rstrip("\r"))
        if m:
            props.setdefault(m.group(1), m.group(2))
    return props


def config_tables(r):
    """The configuration tables the kernel found: GUID -> VendorTable address."""
    tables = {}
    for line in r.output.splitlines():
        m = re.match(r"^TK config=([0-9a-f-]{36}) ([0-9a-f]{8})$", line.strip())
        if m:
            tables.setdefault(m.group(1), int(m.group(2), 16))
    return tables


def placement_from_lines(lines):
    """(image_addr, reserve_addr) from the DEBUG line, or None."""
    for line in lines:
        m = DEBUG_PLACEMENT.match(line)
        if m:
            return int(m.group(1), 16), int(m.group(2), 16)
    return None


def expected_stub_lines(lines, mode, mmu_on, threshold=7, dtb=DTB_TABLE, initrd=True):
    """The lines this boot must print, in order, by the message rules: a leveled message is
    printed when its level is below the threshold; "Entering in" always (it comes before the
    options are read). Where the placement's level 6 line depends on the free memory the
    firmware had, its presence is taken from the run and its numbers checked by the rule."""
    want = [ENTERING % (mode, "en" if mmu_on else "dis")]
    if threshold > 6:
        want.append(BOOTING)
    free = [line for line in lines if FREE_MEMORY.match(line)]
    if threshold > 6 and free:
        m = FREE_MEMORY.match(free[0])
        base, kernel_base = int(m.group(1), 16), int(m.group(2), 16)
        expect(base & 0x1FFFFF > 0x3000 and kernel_base == (base + 0x1FFFFF) & ~0x1FFFFF,
               "placement line with numbers off the rule: %s" % free[0])
        want.append(free[0])
    if threshold > 7:
        debug = [line for line in lines if DEBUG_PLACEMENT.match(line)]
        expect(debug, "no placement DEBUG line under efi=debug:\n" + "\n".join(lines))
        want.append(debug[0])
    if threshold > 6:
        want.append(dtb)
        if initrd:
            want.append(INITRD_LOADED)
        want.append(EXITING)
    return want


def check_stub_lines(r, want, after=()):
    """The console from the stub's first line to the kernel's first one holds exactly the
    wanted messages, each with the prefix, and then the lines `after` (the firmware's)."""
    got = console_from_stub(r)
    full = [PREFIX + w for w in want] + list(after)
    expect(got == full, "the console showed\n  %s\nexpected\n  %s"
           % ("\n  ".join(got), "\n  ".join(full)), r)


def check_uefi_kernel(ctx, r, mode, bootargs, initrd=None, desc_size=0x30, hyp_mmu_on=False):
    """What every UEFI boot hands the kernel: registers, mode, caches off, a 2 MiB boundary
    + 0x8000, the new tree with its "/chosen" properties, the memory map, the configuration
    tables with both halves of the boot CPU mode record."""
    bt.check_kernel_ran(r, ctx.kernel)
    bt.check_entry_registers(r, 0xFFFFFFFF, r.hex("r2"), mode)
    run = r.hex("run")
    expect(run % 0x200000 == KERNEL_LOAD_OFFSET, "kernel at %#x: not a 2 MiB boundary + 0x8000"
           % run, r)
    props = chosen(r)
    expect(r.tk.get("dtb") == "magic-ok", "no device tree at r2", r)
    expect(props.get("bootargs") == bootargs, "bootargs %r, expected %r"
           % (props.get("bootargs"), bootargs), r)
    st = props.get("tarvo,uefi-system-table", "")
    expect(len(st) == 16 and st[:8] == "00000000" and int(st, 16) != 0,
           "tarvo,uefi-system-table = %r" % st, r)
    expect(r.tk.get("system_table") == "ok", "no system table at that address", r)
    for name, digits in (("tarvo,uefi-mmap-start", 16), ("tarvo,uefi-mmap-size", 8),
                         ("tarvo,uefi-mmap-desc-size", 8), ("tarvo,uefi-mmap-desc-ver", 8)):
        value = props.get(name, "")
        expect(len(value) == digits and value != "f" * digits, "%s = %r" % (name, value), r)
    expect(int(props["tarvo,uefi-mmap-desc-size"], 16) == desc_size,
           "descriptor size %s, the firmware's is %#x"
           % (props["tarvo,uefi-mmap-desc-size"], desc_size), r)
    expect(r.tk.get("mmap") == "ok", "memory map not well formed: %s" % r.tk.get("mmap"), r)
    expect(r.hex("mmap_kernel_type") == EFI_LOADER_DATA and
           r.hex("mmap_extent_end_type") == EFI_LOADER_DATA,
           "the kernel's memory is not EfiLoaderData in the map", r)
    expect(r.hex("dtb_memrsv") == 0, "the tree header holds %s reservations"
           % r.tk.get("dtb_memrsv"), r)
    tables = config_tables(r)
    expect(r.tk.get("config_translated") == "yes" and r.hex("config_va") != r.hex("config_pa"),
           "ConfigurationTable not virtual after SetVirtualAddressMap (va %s, pa %s)"
           % (r.tk.get("config_va"), r.tk.get("config_pa")), r)
    expect(BOOT_CPU_MODE_GUID in tables, "no boot CPU mode table", r)
    expect(MEMRESERVE_GUID in tables, "no memreserve table", r)
    want_mode = h.MODE_HYP if mode == h.MODE_HYP else h.MODE_SVC
    for half in ("0", "1"):
        cpsr, control = r.hex("bootmode_cpsr" + half), r.hex("bootmode_sctlr" + half)
        expect(cpsr & 0x1F == want_mode, "boot CPU mode record half %s: CPSR %#x" % (half, cpsr),
               r)
        expect(control & 1, "boot CPU mode record half %s: MMU off (%#x) under firmware that "
               "runs with it on" % (half, control), r)
    if mode == h.MODE_HYP:
        expect(hyp_mmu_on, "HYP entry with the HYP MMU off is not this firmware's", r)
    props_initrd = ("tarvo,initrd-start" in props, "tarvo,initrd-end" in props)
    if initrd is None:
        expect(props_initrd == (False, False) and r.tk.get("initrd") == "none",
               "initrd properties without an initial RAM disk", r)
    else:
        expect(r.tk.get("initrd") == "present", "no initrd properties", r)
        start, end = int(props["tarvo,initrd-start"], 16), int(props["tarvo,initrd-end"], 16)
        expect(end - start == len(initrd) and r.hex("initrd_size") == len(initrd),
               "initrd [%#x, %#x): %d bytes, the file has %d" % (start, end, end - start,
                                                                 len(initrd)), r)
        expect(r.hex("initrd_crc") == zlib.crc32(initrd) and
               r.tk.get("initrd_check") == "ok",
               "initrd CRC32 %s, the file's %#010x" % (r.tk.get("initrd_crc"),
                                                       zlib.crc32(initrd)), r)
    return props


def initrd_file(scratch, size=300 * 1024):
    """Deterministic bytes that do not compress: SHA-256 in counter mode."""
    data = b"".join(hashlib.sha256(b"tarvo initrd %d" % i).digest()
                    for i in range((size + 31) // 32))[:size]
    path = scratch / "initrd.bin"
    path.write_bytes(data)
    return path, data


def edk2_args(image, append=None, initrd=None, extra=()):
    args = h.base_qemu_args("virt", "cortex-a15", EDK2_MEMORY) + ["-bios", AAVMF_CODE]
    if image is not None:
        args += ["-kernel", image]
    if append is not None:
        args += ["-append", append]
    if initrd is not None:
        args += ["-initrd", initrd]
    return args + list(extra)


# ---- EDK2 ----------------------------------------------------------------------------------

CASES = {}
case = h.case_decorator(CASES)


def edk2_boot(ctx, name, options, with_initrd, image_name="demo"):
    img = ctx.image(image_name)
    scratch = h.scratch_dir("uefi.edk2." + name)
    path, data = initrd_file(scratch)
    append = "console=ttyAMA0 tarvo-uefi-test"
    if with_initrd:
        append += " tk.initrd_crc=%08x" % zlib.crc32(data)
    if options:
        append += " " + options
    r = h.run_qemu(edk2_args(img.path, append, path), EDK2_TIMEOUT)
    return img, r, append, data


EDK2_ROWS = [
    # name, options, threshold, initrd expected
    ("initrd_and_bootargs", "", 7, True),
    ("noinitrd", "noinitrd", 7, False),
    ("quiet", "quiet", 4, True),
]


def edk2_row(ctx, name, options, threshold, want_initrd):
    """EDK2 starts the image through QEMU's kernel loader with -append and -initrd: the
    firmware adds " initrd=initrd" to the load options and offers the file through LoadFile2."""
    img, r, append, data = edk2_boot(ctx, name, options, True)
    lines = stub_lines(r)
    check_stub_lines(r, expected_stub_lines(lines, "SVC", True, threshold,
                                            initrd=want_initrd))
    check_uefi_kernel(ctx, r, h.MODE_SVC, append + " initrd=initrd",
                      data if want_initrd else None)
    note("kernel at %s, tree at %s, %s configuration tables"
         % (r.tk["run"], r.tk["r2"], r.tk.get("config_count")))


for _row in EDK2_ROWS:
    CASES["edk2." + _row[0]] = (lambda row=_row: lambda ctx: edk2_row(ctx, *row))()


@case("edk2.efi_debug_reservation")
def edk2_debug(ctx):
    """"efi=debug": the placement's DEBUG line, and everything the boot writes for the kernel
    (the kernel from its run address to the end of its BSS, and the flat section map, which
    start-up builds only when the firmware left the MMU off) lies inside the reservation."""
    img, r, append, data = edk2_boot(ctx, "efi_debug", "efi=debug", True)
    lines = stub_lines(r)
    check_stub_lines(r, expected_stub_lines(lines, "SVC", True, 10))
    check_uefi_kernel(ctx, r, h.MODE_SVC, append + " initrd=initrd", data)
    image_addr, reserve_addr = placement_from_lines(lines)
    run, end = r.hex("run"), r.hex("extent_end")
    expect(run == image_addr, "kernel at %#x, the stub chose %#x" % (run, image_addr), r)
    expect(reserve_addr == image_addr - KERNEL_LOAD_OFFSET + RESERVE_OFFSET,
           "reserve_addr %#x for image addr %#x" % (reserve_addr, image_addr), r)
    expect(reserve_addr <= run and end <= reserve_addr + RESERVE_SIZE,
           "kernel and BSS [%#x, %#x) outside the reservation [%#x, %#x)"
           % (run, end, reserve_addr, reserve_addr + RESERVE_SIZE), r)
    # The flat section map would lie at (K - 16 KiB) rounded down to 16 KiB; it is built only
    # when the caches are turned on by the start-up code, which this firmware (MMU on) skips.
    map_size = img.layout.flat_map_size
    flat_map = (run - map_size) & ~(map_size - 1)
    expect(reserve_addr <= flat_map, "the flat section map's place %#x is below the "
           "reservation %#x" % (flat_map, reserve_addr), r)
    expect(r.hex("bootmode_sctlr1") & 1, "MMU off after the exit: the map would be built", r)
    note("reservation [%#x, %#x): kernel and BSS [%#x, %#x), flat map room %#x"
         % (reserve_addr, reserve_addr + RESERVE_SIZE, run, end, flat_map))


@case("edk2.signed_image")
def edk2_signed(ctx):
    """The sbsign-signed image boots on EDK2 like the unsigned one: the same stub lines and
    the same kernel report, apart from what the firmware's allocations place (addresses)."""
    runs = []
    for name in ("demo", "signed"):
        img, r, append, data = edk2_boot(ctx, "signed." + name, "", True, image_name=name)
        check_uefi_kernel(ctx, r, h.MODE_SVC, append + " initrd=initrd", data)
        runs.append(r)
    expect(stub_lines(runs[0]) == stub_lines(runs[1]),
           "stub lines differ:\n%s\n---\n%s" % ("\n".join(stub_lines(runs[0])),
                                                "\n".join(stub_lines(runs[1]))))
    stable = ("r0", "r1", "mode", "sctlr", "seal", "crc_body", "status", "initrd_crc", "mmap",
              "system_table", "bootmode_cpsr0", "bootmode_sctlr0", "bootmode_cpsr1",
              "bootmode_sctlr1", "run")
    diff = [(k, runs[0].tk.get(k), runs[1].tk.get(k)) for k in stable
            if runs[0].tk.get(k) != runs[1].tk.get(k)]
    expect(not diff, "the signed image's kernel reported differently: %s" % diff)
    note("signed image: same stub lines and report (%d stable keys)" % len(stable))


def fat_disk(scratch, files, size_mib=48):
    """A FAT disk image holding files {name: path or bytes} (mkfs.vfat, then mtools' mcopy)."""
    disk = scratch / "disk.img"
    with open(disk, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    h.run(["mkfs.vfat", "-F", "32", disk], stdout=subprocess.DEVNULL)
    for name, content in files.items():
        source = content
        if isinstance(content, bytes):
            source = scratch / ("content." + name)
            source.write_bytes(content)
        h.run(["mcopy", "-i", disk, source, "::" + name])
    return disk


TEST_DTS_CHOSEN = '\t\ttarvo-test,from-file = "dtb-file";\n'


@case("edk2.dtb_files_from_shell")
def edk2_dtb_files(ctx):
    """The image started from the firmware's shell on a FAT disk with "dtb=" on its command
    line: secure boot is off, so the file becomes the source tree. It carries a mark in
    "/chosen", a node of its own and a memory reservation; the kernel finds the mark and no
    reservation (the stub drops them)."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("uefi.edk2.dtb_files")
    base = edk2_args(None)
    h.dump_qemu_dtb(base, scratch / "qemu.dtb")
    dts = h.dtb_to_dts(scratch / "qemu.dtb")
    dts = dts.replace("\tchosen {\n", "\tchosen {\n" + TEST_DTS_CHOSEN, 1)
    expect(TEST_DTS_CHOSEN in dts, "QEMU's tree has no /chosen node to mark")
    dts = dts.replace("/dts-v1/;\n", "/dts-v1/;\n/memreserve/ 0x48000000 0x1000;\n", 1)
    dts = dts.rstrip().rstrip(";").rstrip().rstrip("}") + \
        "\n\ttarvo-test-node {\n\t\tmark = <0x54415256>;\n\t};\n};\n"
    tree = h.dts_to_dtb(dts, scratch / "test.dtb")
    script = ("fs0:\r\nimage.efi dtb=test.dtb console=ttyAMA0 tarvo-uefi-shell\r\n"
              "echo \"image returned %lasterror%\"\r\nreset -s\r\n").encode()
    disk = fat_disk(scratch, {"image.efi": img.path, "test.dtb": scratch / "test.dtb",
                              "startup.nsh": script})
    r = h.run_qemu(edk2_args(None, extra=[
        "-drive", "if=none,format=raw,file=%s,id=disk" % disk,
        "-device", "virtio-blk-device,drive=disk"]), SHELL_TIMEOUT)
    lines = stub_lines(r)
    check_stub_lines(r, expected_stub_lines(lines, "SVC", True, dtb=DTB_FILE, initrd=False))
    props = chosen(r)
    bootargs = props.get("bootargs", "")
    expect(bootargs.endswith("dtb=test.dtb console=ttyAMA0 tarvo-uefi-shell"),
           "bootargs %r" % bootargs, r)
    check_uefi_kernel(ctx, r, h.MODE_SVC, bootargs)
    expect(props.get("tarvo-test,from-file") == "dtb-file",
           "the dtb file's mark did not reach the kernel", r)
    expect(h.fdt_totalsize(tree) > 0 and r.hex("dtb_memrsv") == 0,
           "the file's reservation reached the kernel", r)
    expect("image returned" not in ESCAPES.sub("", r.output), "the image returned to the shell",
           r)


# ---- U-Boot bootefi --------------------------------------------------------------------------

def uboot_bootefi(ctx, name, hyp):
    """U-Boot's bootefi with the image in RAM and a command line in bootargs: no initial RAM
    disk (U-Boot offers none through LoadFile2), descriptors of 40 bytes. Under
    virtualization=on U-Boot runs the image in HYP mode with its HYP MMU on: the kernel is
    entered in HYP mode, never left, with HSCTLR's MMU and data-cache bits cleared just before
    the jump and HVBAR naming the hand-over vectors of the image where bootefi placed it."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("uefi.uboot." + name)
    bootargs = "console=ttyAMA0 tarvo-bootefi-test"
    flash = h.write_uboot_flash(scratch / "env.bin", [
        ("bootdelay", "0"),
        ("kernel_addr_r", "%#x" % UBOOT_LOAD),
        ("ramdisk_addr_r", "0x44000000"),
        ("bootargs", bootargs),
        ("bootcmd", "qfw load ${kernel_addr_r} ${ramdisk_addr_r}; "
                    "bootefi ${kernel_addr_r}:%x ${fdtcontroladdr}" % img.size),
    ])
    machine = "virt,virtualization=on" if hyp else "virt"
    out = scratch / "base.txt"
    entry = img.sym("firmware_entry")
    args = h.base_qemu_args(machine, "cortex-a15", EDK2_MEMORY) + [
        "-bios", h.UBOOT_BIN, "-drive", "if=pflash,unit=1,format=raw,file=%s" % flash,
        "-kernel", img.path] + insn_count.plugin_args(
            out, start=list(struct.unpack_from("<4I", img.data, entry)), start_offset=entry)
    r = h.run_qemu(args, UBOOT_TIMEOUT, stop_patterns=("\n=> ",))
    mode = "HYP" if hyp else "SVC"
    lines = stub_lines(r)
    check_stub_lines(r, expected_stub_lines(lines, mode, True, initrd=False))
    check_uefi_kernel(ctx, r, h.MODE_HYP if hyp else h.MODE_SVC, bootargs, None,
                      desc_size=0x28, hyp_mmu_on=hyp)
    if hyp:
        base = insn_count.read_counts(out)["image_base"]
        vectors = base + img.sym("hyp_handover_vectors")
        hvbar = r.hex("hvbar")
        expect(hvbar == vectors, "HVBAR %#x, the hand-over vectors of the image bootefi ran "
               "(at %#x) are at %#x" % (hvbar, base, vectors), r)
        expect(r.hex("hsctlr") & 5 == 0, "HSCTLR %s at entry" % r.tk["hsctlr"], r)
        note("entered in HYP, HSCTLR %s, HVBAR %#x (image at %#x)"
             % (r.tk["hsctlr"], hvbar, base))


CASES["uboot_bootefi.svc"] = lambda ctx: uboot_bootefi(ctx, "svc", False)
CASES["uboot_bootefi.hyp"] = lambda ctx: uboot_bootefi(ctx, "hyp", True)


# ---- the set/way clean of the UEFI re-entry ----------------------------------------------------

REENTRY_LOAD, REENTRY_KERNEL = 0x40200000, 0x40808000


def reentry_args(ctx, scratch, img, extra=()):
    loader = h.test_loader_with(ctx.path("loader"), scratch / "loader.bin",
                                REENTRY_LOAD + img.sym("uefi_reentry"), REENTRY_KERNEL, 0, 0,
                                h.TL_R1_FROM_LOADER_R2 | h.TL_R2_TREE_SIZE_OF_R1)
    return h.base_qemu_args("virt", "cortex-a15", 256) + [
        "-kernel", loader,
        "-device", "loader,file=%s,addr=%#x,force-raw=on" % (img.path, REENTRY_LOAD)] + \
        list(extra)


def cache_levels(r):
    levels = {}
    for line in r.output.splitlines():
        m = re.match(r"^TK ccsidr=(\d):([0-9a-f]{8})$", line.strip())
        if m:
            levels[int(m.group(1))] = int(m.group(2), 16)
    return r.hex("clidr"), levels


@case("reentry_set_way.count")
def reentry_set_way_count(ctx):
    """uefi_reentry cleans every data and unified level below LoC by set/way: the number of
    DCCISW operations executed equals the sum of sets x ways over those levels (from the CLIDR
    and CCSIDR values the kernel reads), all from the one routine inside the cleaned stretch."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("uefi.set_way_count")
    out = scratch / "counts.txt"
    r = h.run_qemu(reentry_args(ctx, scratch, img, insn_count.plugin_args(
        out, match=(insn_count.DCCISW_MASK, insn_count.DCCISW_VALUE))), 60.0)
    bt.check_kernel_ran(r, ctx.kernel)
    counts = insn_count.read_counts(out)
    expect(counts is not None, "the plugin wrote nothing", r)
    clidr, levels = cache_levels(r)
    want = insn_count.set_way_operations(clidr, levels)
    expect(want > 0, "the CPU describes no data cache below LoC (CLIDR %#x)" % clidr, r)
    expect(counts["match"] == want, "%d set/way operations, the caches have %d sets x ways"
           % (counts["match"], want), r)
    routine = img.sym("clean_dcache_to_poc_v7")
    size = img.syms["clean_dcache_to_poc_v7"].size
    sites = counts["match_at"]
    expect(len(sites) == 1 and all(REENTRY_LOAD + routine <= a < REENTRY_LOAD + routine + size
                                   for a in sites),
           "set/way operations outside clean_dcache_to_poc_v7: %s" % sites, r)
    expect(img.sym("__cache_stretch_start") <= routine < img.sym("uefi_reentry"),
           "the routine lies outside the stretch uefi_reentry cleans")
    note("CLIDR %#010x, CCSIDR %s: %d operations"
         % (clidr, {k: "%#010x" % v for k, v in levels.items()}, want))


@case("reentry_set_way.edk2")
def reentry_set_way_edk2(ctx):
    """The same count in a real EDK2 boot (SVC, the firmware's MMU and caches on): the DCCISW
    of clean_dcache_to_poc_v7, where EDK2 placed the image (found by the plugin from
    firmware_entry's words), runs sets x ways times; the firmware's own set/way work lies
    elsewhere and is not counted here."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("uefi.set_way_edk2")
    out = scratch / "counts.txt"
    entry = img.sym("firmware_entry")
    path, data = initrd_file(scratch)
    r = h.run_qemu(edk2_args(img.path, "console=ttyAMA0", path) + insn_count.plugin_args(
        out, match=(insn_count.DCCISW_MASK, insn_count.DCCISW_VALUE),
        start=list(struct.unpack_from("<4I", img.data, entry)), start_offset=entry),
        EDK2_TIMEOUT)
    bt.check_kernel_ran(r, ctx.kernel)
    counts = insn_count.read_counts(out)
    base = counts["image_base"]
    sites = [a for a, w, t in h.function_instructions(img.elf, "clean_dcache_to_poc_v7")
             if w & insn_count.DCCISW_MASK == insn_count.DCCISW_VALUE]
    clidr, levels = cache_levels(r)
    want = insn_count.set_way_operations(clidr, levels)
    got = counts["match_at"].get(base + sites[0], 0)
    expect(got == want, "%d set/way operations at %#x, the caches have %d sets x ways"
           % (got, base + sites[0], want), r)
    note("image at %#x: %d operations by the image, %d set/way operations in the whole run"
         % (base, got, counts["match"]))


@case("reentry_set_way.first_level_operands")
def reentry_set_way_operands(ctx):
    """The operands of the first level's DCCISW operations, read at the instruction through
    QEMU's gdb stub: level field 0, every (way, set) of the level-1 data cache exactly once,
    ways from the highest down, sets from the highest down inside each way."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("uefi.set_way_operands")
    r0 = h.run_qemu(reentry_args(ctx, scratch, img), 60.0)
    bt.check_kernel_ran(r0, ctx.kernel)
    clidr, levels = cache_levels(r0)
    ccsidr = levels[1]
    ways, sets = ((ccsidr >> 3) & 0x3FF) + 1, ((ccsidr >> 13) & 0x7FFF) + 1
    first = ways * sets
    sites = [(a, w, t) for a, w, t in h.function_instructions(img.elf, "clean_dcache_to_poc_v7")
             if w & insn_count.DCCISW_MASK == insn_count.DCCISW_VALUE]
    expect(len(sites) == 1, "expected one DCCISW in the routine: %s" % sites)
    register = "r%d" % ((sites[0][1] >> 12) & 0xF)
    register = {"r9": "sb", "r10": "sl", "r11": "fp", "r12": "ip"}.get(register, register)
    g = h.run_with_breakpoint(reentry_args(ctx, scratch, img), REENTRY_LOAD + sites[0][0],
                              register, timeout=120.0, hit_limit=first)
    operands = [value for _, value in g.hits]
    want = [insn_count.set_way_operand(1, s, w, ccsidr)
            for w in range(ways - 1, -1, -1) for s in range(sets - 1, -1, -1)]
    expect(len(operands) == first, "%d breakpoint hits, wanted %d\n%s"
           % (len(operands), first, g.describe()))
    expect(operands == want, "first-level operands differ from the (way, set) walk: first "
           "differences %s" % [(i, "%#x" % a, "%#x" % b) for i, (a, b)
                               in enumerate(zip(operands, want)) if a != b][:5])
    note("level 1: %d ways x %d sets, operands %#x .. %#x" % (ways, sets, operands[0],
                                                            operands[-1]))


# ---- the test kernel's own UEFI checks, on crafted hand-overs -----------------------------------

# The crafted hand-over: a tree from QEMU (virt, 256 MiB) whose "/chosen" names a memory map, a
# system table with configuration tables behind a runtime region mapped at a virtual address,
# and an initial RAM disk, all loaded into RAM beside the test kernel, which QEMU's loader
# enters directly.
CRAFT_MAP, CRAFT_SYSTEM, CRAFT_INITRD = 0x4C000000, 0x4C100000, 0x4C200000
CRAFT_RUNTIME_VA = 0x20100000
CRAFT_CONFIG_OFFSET, CRAFT_MODE_OFFSET = 0x100, 0x800
CRAFT_MODE_WORDS = (0x600F0113, 0x00C5187D, 0x600F01D3, 0x00C5187C)
EFI_CONVENTIONAL, EFI_RUNTIME_CODE = 7, 5
RUNTIME_ATTRIBUTE = 0x8000000000000000 | 0xF


def guid_bytes(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


def descriptor(kind, physical, pages, attribute=0xF, virtual=0, size=48):
    return struct.pack("<IIQQQQ", kind, 0, physical, virtual, pages, attribute).ljust(size,
                                                                                     b"\0")


def crafted_descriptors():
    return [descriptor(EFI_CONVENTIONAL, 0x40000000, 0x4000),
            descriptor(EFI_CONVENTIONAL, 0x44000000, 0x1000),
            descriptor(EFI_RUNTIME_CODE, CRAFT_SYSTEM, 0x10, RUNTIME_ATTRIBUTE,
                       CRAFT_RUNTIME_VA)]


def system_table_blob():
    """System table, two configuration tables (the boot CPU mode table second) and the boot
    CPU mode record, in one 64 KiB runtime region; ConfigurationTable is the virtual address."""
    blob = bytearray(0x10000)
    blob[0:8] = b"IBI SYST"
    struct.pack_into("<II", blob, 64, 2, CRAFT_RUNTIME_VA + CRAFT_CONFIG_OFFSET)
    entries = guid_bytes(MEMRESERVE_GUID) + struct.pack("<I", CRAFT_SYSTEM + 0x900) + \
        guid_bytes(BOOT_CPU_MODE_GUID) + struct.pack("<I", CRAFT_SYSTEM + CRAFT_MODE_OFFSET)
    blob[CRAFT_CONFIG_OFFSET:CRAFT_CONFIG_OFFSET + len(entries)] = entries
    struct.pack_into("<4I", blob, CRAFT_MODE_OFFSET, *CRAFT_MODE_WORDS)
    return bytes(blob)


def map_row(descriptors, size=None, version=1, desc_size=48):
    blob = b"".join(descriptors)
    return blob, (len(blob) if size is None else size), version, desc_size


def with_overlap():
    d = crafted_descriptors()
    d[1] = descriptor(EFI_CONVENTIONAL, 0x43FFF000, 0x10)
    return map_row(d)


def with_unaligned():
    d = crafted_descriptors()
    d[1] = descriptor(EFI_CONVENTIONAL, 0x44000800, 0x10)
    return map_row(d)


def with_type(kind):
    d = crafted_descriptors()
    d[1] = descriptor(kind, 0x44000000, 0x10)
    return map_row(d)


KERNEL_CHECK_ROWS = [
    # name, (map, size, version, descriptor size), initrd CRC given right, "mmap" reported
    ("well_formed", map_row(crafted_descriptors()), True, "ok"),
    ("overlap", with_overlap(), True, "overlap"),
    ("unaligned_start", with_unaligned(), True, "descriptor-range"),
    ("unknown_type", with_type(15), True, "type"),
    ("version_2", map_row(crafted_descriptors(), version=2), True, "version"),
    ("size_not_whole", map_row(crafted_descriptors(), size=3 * 48 - 8), True, "map-size"),
    ("descriptor_size_36", map_row([d[:36] for d in crafted_descriptors()], desc_size=36), True,
     "descriptor-size"),
    ("placeholder", map_row(crafted_descriptors(), version=0xFFFFFFFF), True, "placeholder"),
    ("initrd_crc_wrong", map_row(crafted_descriptors()), False, "ok"),
]


def kernel_checks(ctx, name, map_fields, crc_right, want_mmap):
    """The test kernel's UEFI report on a crafted hand-over: its memory-map check finds the
    fault the row plants (or none), the configuration tables are reached through the
    runtime region's virtual address, and the initial RAM disk check compares the CRC32 the
    command line gives."""
    scratch = h.scratch_dir("uefi.kernel_checks." + name)
    blob, size, version, desc_size = map_fields
    initrd = hashlib.sha256(b"crafted initrd").digest() * 1000
    crc = zlib.crc32(initrd) ^ (0 if crc_right else 1)
    base = h.base_qemu_args("virt", "cortex-a15", 256)
    h.dump_qemu_dtb(base + ["-kernel", "/dev/null"], scratch / "qemu.dtb")
    dts = h.dtb_to_dts(scratch / "qemu.dtb")
    chosen_props = (
        "\t\ttarvo,uefi-system-table = <0x00 %#x>;\n" % CRAFT_SYSTEM +
        "\t\ttarvo,uefi-mmap-start = <0x00 %#x>;\n" % CRAFT_MAP +
        "\t\ttarvo,uefi-mmap-size = <%#x>;\n" % size +
        "\t\ttarvo,uefi-mmap-desc-size = <%#x>;\n" % desc_size +
        "\t\ttarvo,uefi-mmap-desc-ver = <%#x>;\n" % version +
        "\t\ttarvo,initrd-start = <0x00 %#x>;\n" % CRAFT_INITRD +
        "\t\ttarvo,initrd-end = <0x00 %#x>;\n" % (CRAFT_INITRD + len(initrd)))
    expect("\tchosen {\n" in dts, "QEMU's tree has no /chosen node")
    dts = dts.replace("\tchosen {\n", "\tchosen {\n" + chosen_props, 1)
    h.dts_to_dtb(dts, scratch / "crafted.dtb")
    files = {CRAFT_MAP: ("map.bin", blob), CRAFT_SYSTEM: ("system.bin", system_table_blob()),
             CRAFT_INITRD: ("initrd.bin", initrd)}
    extra = []
    for address, (file_name, content) in files.items():
        (scratch / file_name).write_bytes(content)
        extra += ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (scratch / file_name,
                                                                      address)]
    r = h.run_qemu(base + ["-kernel", ctx.path("kernel"), "-dtb", scratch / "crafted.dtb",
                           "-append", "tk.initrd_crc=%08x" % crc] + extra, bt.QEMU_TIMEOUT)
    bt.check_kernel_ran(r, ctx.kernel)
    expect(r.tk.get("mmap") == want_mmap, "the kernel's map check says %r, the row planted %r"
           % (r.tk.get("mmap"), want_mmap), r)
    expect(r.tk.get("initrd_check") == ("ok" if crc_right else "bad") and
           r.hex("initrd_crc") == zlib.crc32(initrd),
           "initrd check %s (CRC32 %s, bytes %#010x)" % (r.tk.get("initrd_check"),
                                                        r.tk.get("initrd_crc"),
                                                        zlib.crc32(initrd)), r)
    if want_mmap == "ok":
        expect((r.hex("mmap_count"), r.hex("mmap_runtime"), r.hex("mmap_kernel_type")) ==
               (3, 1, EFI_CONVENTIONAL), "map counts %s/%s, kernel in type %s"
               % (r.tk.get("mmap_count"), r.tk.get("mmap_runtime"),
                  r.tk.get("mmap_kernel_type")), r)
        expect(r.tk.get("config_translated") == "yes" and
               r.hex("config_pa") == CRAFT_SYSTEM + CRAFT_CONFIG_OFFSET,
               "ConfigurationTable %s not translated to %#x" % (r.tk.get("config_va"),
                                                               CRAFT_SYSTEM +
                                                               CRAFT_CONFIG_OFFSET), r)
        got = tuple(r.hex("bootmode_" + k) for k in ("cpsr0", "sctlr0", "cpsr1", "sctlr1"))
        expect(got == CRAFT_MODE_WORDS, "boot CPU mode words %s" % [hex(w) for w in got], r)
        expect(set(config_tables(r)) == {MEMRESERVE_GUID, BOOT_CPU_MODE_GUID},
               "configuration tables %s" % config_tables(r), r)
    else:
        expect(r.tk.get("config_translated") == "no", "a ConfigurationTable translated "
               "through a map the kernel found faulty", r)


for _row in KERNEL_CHECK_ROWS:
    CASES["kernel_uefi_checks." + _row[0]] = \
        (lambda row=_row: lambda ctx: kernel_checks(ctx, *row))()


# ---- the stack guard's address-table slot ------------------------------------------------------

def run_with_memory_breakpoints(args, points, timeout=120.0):
    """Runs QEMU under gdb (harness.run_under_gdb), with a breakpoint at each (code address,
    word address) of points that prints the word at that moment and continues; every
    breakpoint is removed after its first hit. Returns ({code address: word}, QemuRun, gdb's
    output)."""
    lines = []
    for number, (code, word) in enumerate(points, start=1):
        lines += ["break *%#x" % code, "commands", "silent",
                  'printf "TG slot %%08x %%08x\\n", $pc, *(unsigned int *)%#x' % word,
                  "delete %d" % number, "continue", "end"]
    r, text = h.run_under_gdb(args, lines + ["continue"], timeout=timeout, qemu_grace=10.0)
    seen = {}
    for pc, word in re.findall(r"^TG slot ([0-9a-f]{8}) ([0-9a-f]{8})$", text, re.M):
        seen.setdefault(int(pc, 16), int(word, 16))
    return seen, r, text


@case("guard_slot.edk2")
def guard_slot_edk2(ctx):
    """The stack guard's address-table slot on the UEFI road: its link value when EDK2 calls
    firmware_entry, the running guard's address while the stub calls the device-tree library,
    its link value again when the stub hands over to uefi_reentry (so that the fix-up adds the
    relocation delta once), and the running guard's address once the table is fixed up. The
    image's base comes from a first run (the project's plugin finds firmware_entry by its
    words); EDK2 places it the same way in the second run, under gdb."""
    img = ctx.image("demo")
    scratch = h.scratch_dir("uefi.guard_slot")
    path, data = initrd_file(scratch)
    args = edk2_args(img.path, "console=ttyAMA0 efi=debug", path)
    out = scratch / "base.txt"
    entry = img.sym("firmware_entry")
    words = list(struct.unpack_from("<4I", img.data, entry))
    r = h.run_qemu(args + insn_count.plugin_args(out, start=words, start_offset=entry),
                   EDK2_TIMEOUT)
    bt.check_kernel_ran(r, ctx.kernel)
    base = insn_count.read_counts(out)["image_base"]
    # The image's zero-initialised data, stack and decompressor heap lie past SizeOfImage's
    # start of .data; none of it may fall into the kernel's reservation.
    image_addr, reserve_addr = placement_from_lines(stub_lines(r))
    room = (base + img.sym("__bss_start"), base + img.sym("__heap_end_link"))
    expect(room[1] <= reserve_addr or reserve_addr + RESERVE_SIZE <= room[0],
           "the image's BSS, stack and heap [%#x, %#x) overlap the reservation at %#x"
           % (room + (reserve_addr,)), r)
    slot, guard = img.sym("__guard_got_slot"), img.sym("__stack_chk_guard")
    points = [(base + img.sym(name), base + slot)
              for name in ("firmware_entry", "fdt_check_header", "uefi_reentry",
                           "unpack_kernel")]
    seen, r2, text = run_with_memory_breakpoints(args, points)
    bt.check_kernel_ran(r2, ctx.kernel)
    want = {base + img.sym("firmware_entry"): guard,
            base + img.sym("fdt_check_header"): base + guard,
            base + img.sym("uefi_reentry"): guard,
            base + img.sym("unpack_kernel"): base + guard}
    expect(seen == want, "guard slot %s, expected %s (image at %#x)\n%s"
           % ({"%#x" % k: "%#x" % v for k, v in seen.items()},
              {"%#x" % k: "%#x" % v for k, v in want.items()}, base, text[-1500:]), r2)
    note("image at %#x: slot %#x -> %#x during the stub, %#x at the hand-over, %#x after "
         "the fix-up" % (base, guard, base + guard, guard, base + guard))


# ---- runner ------------------------------------------------------------------------------------

if __name__ == "__main__":
    sys.exit(h.run_main(__file__, __doc__.split("\n")[0], CASES, context=bt.Context))
