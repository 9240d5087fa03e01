#!/usr/bin/python3
"""EDK2 boot tests of the EFI stub's periphery: display description table, RNG seed table,
PCI bus-master shutdown and TPM event log table.

Each case boots the image built around the test kernel's holding variant on QEMU's virt board
with the EDK2 firmware (-bios AAVMF32_CODE.fd, -kernel IMAGE, -append the load options). Once
the kernel has printed its report (the configuration tables it found after the hand-over,
each as "TK config=GUID ADDRESS"), the machine is read through the QEMU monitor: the tables'
records (pmemsave), the framebuffer as the display shows it (screendump) and the PCI
configuration space of a bridge (ECAM, xp). The EFI stub's own console lines are compared
line by line with the messages it must print.

  efi_periphery_tests.py --prepare        build the test programs and the image
  efi_periphery_tests.py --list           the case names
  efi_periphery_tests.py --case NAME...   run cases (after --prepare)
  efi_periphery_tests.py --all [-j N]     prepare, then run every case in parallel

Paths as for boot_tests.py: TARVO_TARGET_BUILD names the target build, TARVO_BOOT_WORK the
work folder (everything written stays under it; swtpm's state is removed after each run).
"""

import contextlib
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

AAVMF_CODE = Path("/usr/share/AAVMF/AAVMF32_CODE.fd")
SWTPM = "swtpm"
EDK2_MEMORY_MIB = 512
RAM_START, RAM_END = 0x40000000, 0x40000000 + EDK2_MEMORY_MIB * 0x100000
BOOT_TIMEOUT = 40.0          # an EDK2 boot to the kernel's report takes a few seconds
LIST_BOOT_TIMEOUT = 60.0     # with the 10 s key wait of the mode list
VIRT_ECAM = 0x3f000000       # virt's PCIe configuration space below 4 GiB (32-bit firmware)

DISPLAY_TABLE_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"
RNG_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
TCG2_FINAL_EVENTS_GUID = "1e2ed096-30e2-4254-bd89-863bbef82325"

# The stub's console lines of a plain boot (no initrd, no "dtb="), in order; the mode list
# of "video=efifb:list" comes between the second and the third.
BOOT_LINES_BEFORE = ["EFI stub: Entering in SVC mode with MMU enabled",
                     "EFI stub: Booting Tarvo Kernel..."]
BOOT_LINES_AFTER = ["EFI stub: Using DTB from configuration table",
                    "EFI stub: Exiting boot services..."]


CaseFailure, expect = h.CaseFailure, h.expect


def work():
    d = h.work_dir() / "periphery"
    d.mkdir(parents=True, exist_ok=True)
    return d


# ---- preparing ------------------------------------------------------------------------------

def prepare():
    progs = h.build_test_programs()
    hold = h.programs_dir() / "tarvo-test-kernel-hold.bin"
    image = work() / "periphery.efi"
    h.build_image(hold, image, elf=work() / "periphery.elf",
                  bss_size=h.kernel_bss_size(progs["kernel_elf"]))
    (work() / "manifest.json").write_text(json.dumps({"image": str(image)}))


def image_path():
    path = work() / "manifest.json"
    if not path.exists():
        raise CaseFailure("no prepared image: run efi_periphery_tests.py --prepare first")
    return Path(json.loads(path.read_text())["image"])


# ---- one EDK2 boot, held at the kernel's end for inspection ---------------------------------

def edk2_args(append, devices=()):
    args = h.base_qemu_args("virt", "cortex-a15", EDK2_MEMORY_MIB)
    return args + ["-bios", AAVMF_CODE, "-kernel", image_path(), "-append", append] + list(devices)


ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def console_lines(text):
    """The output as lines, without carriage returns and the firmware's terminal escapes."""
    return [ANSI.sub("", line).rstrip("\r") for line in text.replace("\r\n", "\n").split("\n")]


def stub_lines(text):
    """The EFI stub's lines: the leveled ones ("EFI stub: ...") and the mode listing."""
    keep = re.compile(r"^(EFI stub: |Available graphics modes|  [*-] = |Mode +\d+ |Press any key)")
    return [line for line in console_lines(text) if keep.match(line)]


def socket_dir(scratch, prefix):
    """A new folder for unix sockets: under scratch when its path is short enough (a socket
    path is limited to 107 bytes), else a temporary one. The caller removes it."""
    if len(str(scratch)) <= 64:
        return Path(tempfile.mkdtemp(prefix=prefix, dir=scratch))
    return Path(tempfile.mkdtemp(prefix=prefix))


class HeldBoot:
    """A QEMU run that has reached the test kernel's "TK end=" line (the holding kernel then
    loops), with the monitor open for reads. Use as a context manager; it ends QEMU."""

    def __init__(self, args, scratch, timeout):
        self.scratch = Path(scratch)
        self.sock_dir = socket_dir(self.scratch, "tarvo-qmp-")
        sock = self.sock_dir / "qmp"
        self.args = [str(a) for a in args] + ["-qmp", "unix:%s,server=on,wait=off" % sock]
        self.start = time.monotonic()
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=h.qemu_env())
        self.out = bytearray()
        self.qmp = None
        self.timed_out = False
        try:
            self._read_until(b"TK end=", timeout)
            self.qmp = h.Qmp(sock)
        except BaseException:
            self.close()
            raise

    def _read_until(self, marker, timeout):
        fd = self.proc.stdout.fileno()
        while marker not in self.out:
            left = timeout - (time.monotonic() - self.start)
            if left <= 0:
                self.timed_out = True
                return
            ready, _, _ = select.select([fd], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return
                self.out.extend(chunk)
        # The rest of the report line.
        deadline = time.monotonic() + 1.0
        while not self.out.rstrip().endswith(b"tarvo-test-kernel") and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                self.out.extend(chunk)

    @property
    def text(self):
        return self.out.decode(errors="replace")

    @property
    def reached_kernel(self):
        return b"TK end=" in self.out

    def describe(self):
        tail = "\n".join(console_lines(self.text)[-40:])
        return ("qemu %s\n%s after %.1f s\n--- output (last lines) ---\n%s"
                % (" ".join(self.args), "timed out" if self.timed_out else "running",
                   time.monotonic() - self.start, tail))

    def config_tables(self):
        """GUID -> VendorTable address of every configuration table the kernel found."""
        tables = {}
        for guid, address in re.findall(r"^TK config=([0-9a-f-]{36}) ([0-9a-f]{8})\s*$",
                                        self.text, re.M):
            tables.setdefault(guid, int(address, 16))
        return tables

    def read(self, address, length):
        """length bytes of guest memory at address."""
        dump = self.scratch / ("mem-%08x-%x.bin" % (address, length))
        if dump.exists():
            dump.unlink()
        self.qmp.hmp('pmemsave 0x%x 0x%x "%s"' % (address, length, dump))
        expect(dump.exists() and dump.stat().st_size == length,
               "pmemsave of 0x%x bytes at 0x%08x gave nothing" % (length, address))
        data = dump.read_bytes()
        dump.unlink()
        return data

    def read16(self, address):
        """One 16-bit access at a physical address (MMIO included), through the monitor."""
        text = self.qmp.hmp("xp /1hx 0x%x" % address)
        m = re.search(r":\s*0x([0-9a-f]+)", text)
        expect(m is not None, "xp at 0x%x gave %r" % (address, text))
        return int(m.group(1), 16)

    def hmp(self, command):
        return self.qmp.hmp(command)

    def close(self):
        if self.qmp is not None:
            with contextlib.suppress(Exception):
                self.qmp.execute("quit")
            with contextlib.suppress(Exception):
                self.qmp.close()
            self.qmp = None
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rest = self.proc.stdout.read() if self.proc.stdout else b""
        if rest:
            self.out.extend(rest)
        self.proc.stdout.close()
        shutil.rmtree(self.sock_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def held_boot(name, append, devices=(), timeout=BOOT_TIMEOUT):
    scratch = h.scratch_dir("efi_periphery." + name)
    boot = HeldBoot(edk2_args(append, devices), scratch, timeout)
    if not boot.reached_kernel:
        boot.close()
        raise CaseFailure("the boot did not reach the test kernel's report\n" + boot.describe())
    return boot


def check_stub_lines(boot, middle=()):
    want = BOOT_LINES_BEFORE + list(middle) + BOOT_LINES_AFTER
    got = stub_lines(boot.text)
    expect(got == want, "the stub's console lines differ:\n  got  %r\n  want %r" % (got, want), boot)


# ---- display description table --------------------------------------------------------------

def display_record_fields(rec):
    """The named fields of the 64-byte record, and whether every other byte is zero."""
    named = set([0x0f]) | set(range(0x12, 0x20)) | set(range(0x24, 0x2e)) | {0x32, 0x33} | \
        set(range(0x36, 0x3e))
    return {
        "type": rec[0x0f],
        "width": struct.unpack_from("<H", rec, 0x12)[0],
        "height": struct.unpack_from("<H", rec, 0x14)[0],
        "depth": struct.unpack_from("<H", rec, 0x16)[0],
        "base": struct.unpack_from("<I", rec, 0x18)[0] | struct.unpack_from("<I", rec, 0x3a)[0] << 32,
        "size": struct.unpack_from("<I", rec, 0x1c)[0],
        "line": struct.unpack_from("<H", rec, 0x24)[0],
        "colours": tuple(rec[0x26:0x2e]),
        "pages": struct.unpack_from("<H", rec, 0x32)[0],
        "caps": struct.unpack_from("<I", rec, 0x36)[0],
        "others_zero": all(rec[i] == 0 for i in range(64) if i not in named),
    }


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM as QEMU's screendump writes it."""
    data = Path(path).read_bytes()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    expect(m is not None and m.group(3) == b"255", "screendump is not an 8-bit P6 image")
    return int(m.group(1)), int(m.group(2)), data[m.end():]


def check_display_table(boot, width, height):
    tables = boot.config_tables()
    expect(DISPLAY_TABLE_GUID in tables, "no display description table after the hand-over", boot)
    f = display_record_fields(boot.read(tables[DISPLAY_TABLE_GUID], 64))
    # ramfb: 32-bit pixels, blue in the lowest byte (PixelBlueGreenRedReserved8BitPerColor).
    want = {"type": 0x70, "width": width, "height": height, "depth": 32, "line": width * 4,
            "size": width * 4 * height, "colours": (8, 16, 8, 8, 8, 0, 8, 24), "pages": 1,
            "caps": 1, "others_zero": True}
    got = {k: f[k] for k in want}
    expect(got == want, "display description record:\n  got  %r\n  want %r" % (got, want), boot)
    base = f["base"]
    expect(base % 4096 == 0 and RAM_START <= base and base + f["size"] <= RAM_END,
           "framebuffer base 0x%x is not a page of RAM" % base, boot)

    # The record names the memory that the display shows: the screen as QEMU renders it
    # equals the framebuffer read at base with the record's line length.
    shot = boot.scratch / "screen.ppm"
    boot.hmp('screendump "%s"' % shot)
    expect(shot.exists(), "screendump gave no image", boot)
    sw, sh, rgb = read_ppm(shot)
    expect((sw, sh) == (width, height), "the display shows %dx%d" % (sw, sh), boot)
    fb = boot.read(base, f["size"])
    mismatches = 0
    for y in range(0, height, 7):
        row = fb[y * f["line"]:(y + 1) * f["line"]]
        for x in range(0, width, 3):
            b, g, r = row[4 * x], row[4 * x + 1], row[4 * x + 2]
            if (r, g, b) != tuple(rgb[3 * (y * width + x):3 * (y * width + x) + 3]):
                mismatches += 1
    expect(mismatches == 0, "%d sampled pixels differ between the screen and the framebuffer "
           "at 0x%x" % (mismatches, base), boot)
    expect(any(fb), "the framebuffer is blank: the comparison proves nothing", boot)
    shot.unlink()
    return f


RAMFB = ["-device", "ramfb"]


def case_ramfb_display_table(ctx_unused=None):
    with held_boot("ramfb_display_table", "tk.periphery", RAMFB) as boot:
        check_stub_lines(boot)
        check_display_table(boot, 800, 600)


def case_no_graphics_no_table(ctx_unused=None):
    with held_boot("no_graphics_no_table", "tk.periphery") as boot:
        check_stub_lines(boot)
        expect(DISPLAY_TABLE_GUID not in boot.config_tables(),
               "a display description table without a graphics device", boot)


MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(rgb|bgr|blt|xxx|\d*)$")


def case_ramfb_mode_list(ctx_unused=None):
    """"video=efifb:list" prints every mode and goes on after the key wait's 10 s (stdin is
    /dev/null, so no key comes); the mode stays the current one."""
    start = time.monotonic()
    with held_boot("ramfb_mode_list", "video=efifb:list", RAMFB, LIST_BOOT_TIMEOUT) as boot:
        got = stub_lines(boot.text)
        head, modes = got[:len(BOOT_LINES_BEFORE)], got[len(BOOT_LINES_BEFORE):]
        expect(head == BOOT_LINES_BEFORE, "the lines before the list: %r" % head, boot)
        m = re.match(r"^Available graphics modes are 0-(\d+)$", modes[0] if modes else "")
        expect(m is not None, "no mode count line: %r" % modes[:1], boot)
        last = int(m.group(1))
        expect(modes[1:3] == ["  * = current mode", "  - = unusable mode"],
               "the legend: %r" % modes[1:3], boot)
        listed = [MODE_LINE.match(line) for line in modes[3:3 + last + 1]]
        expect(all(listed), "mode lines: %r" % modes[3:3 + last + 1], boot)
        expect([int(x.group(1)) for x in listed] == list(range(last + 1)),
               "modes not listed 0..%d in order" % last, boot)
        current = [x for x in listed if x.group(2) == "*"]
        expect(len(current) == 1, "not exactly one current mode", boot)
        expect(all(x.group(3) == " " and x.group(6) == "bgr" for x in listed),
               "ramfb modes are all usable BGR modes", boot)
        rest = modes[3 + last + 1:]
        expect(rest == ["Press any key to continue (or wait 10 seconds)"] + BOOT_LINES_AFTER,
               "the lines after the list: %r" % rest, boot)
        expect(time.monotonic() - start >= 10.0, "the boot did not wait out the key wait", boot)
        cw, ch = int(current[0].group(4)), int(current[0].group(5))
        check_display_table(boot, cw, ch)


def mode_choice(name, option, width, height):
    def run(ctx_unused=None):
        with held_boot("ramfb_" + name, "video=efifb:" + option, RAMFB) as boot:
            check_stub_lines(boot)
            check_display_table(boot, width, height)
    return run


# ---- RNG seed table ----------------------------------------------------------------------------

def rng_devices(kind):
    # An explicit host entropy source: the default backend would follow QEMU's -seed.
    return ["-object", "rng-random,id=rng0,filename=/dev/urandom", "-device", kind + ",rng=rng0"]


def read_seed(boot):
    tables = boot.config_tables()
    expect(RNG_SEED_TABLE_GUID in tables, "no RNG seed table after the hand-over", boot)
    address = tables[RNG_SEED_TABLE_GUID]
    size = struct.unpack("<I", boot.read(address, 4))[0]
    expect(size == 32, "RNG seed table of %d bytes (no earlier stage left a seed)" % size, boot)
    return boot.read(address + 4, size)


def case_virtio_rng_seed(ctx_unused=None):
    seeds = []
    for n in range(2):
        with held_boot("virtio_rng_seed.%d" % n, "tk.periphery",
                       rng_devices("virtio-rng-device")) as boot:
            check_stub_lines(boot)
            seeds.append(read_seed(boot))
            expect(seeds[-1].hex() not in boot.text.lower(), "the seed bytes were printed", boot)
    expect(seeds[0] != seeds[1], "two boots got the same seed %s" % seeds[0].hex())
    expect(all(len(set(s)) > 8 for s in seeds), "seeds of too few distinct bytes: %r" % seeds)


def case_no_rng_no_seed_table(ctx_unused=None):
    with held_boot("no_rng_no_seed_table", "tk.periphery") as boot:
        check_stub_lines(boot)
        expect(RNG_SEED_TABLE_GUID not in boot.config_tables(),
               "an RNG seed table without an RNG device", boot)


# ---- PCI bus-master shutdown -------------------------------------------------------------------

# A root port (a PCI-to-PCI bridge on bus 0) with an RNG function behind it, on bus 1.
PCI_DEVICES = ["-device", "pcie-root-port,id=rp0,bus=pcie.0,chassis=1,slot=1",
               "-object", "rng-random,id=rng0,filename=/dev/urandom",
               "-device", "virtio-rng-pci,bus=rp0,rng=rng0"]
ROOT_PORT_ID = "1b36:000c"


RNG_FUNCTION_ID = "1af4:1044"


def command_register(boot, kind, device_id):
    """The Command register of the function named in "info pci" as kind and device_id, read
    from its configuration space; with its location."""
    info = boot.hmp("info pci")
    m = re.search(r"Bus\s+(\d+), device\s+(\d+), function (\d+):\s*\n\s*%s: PCI device %s"
                  % (kind, device_id), info)
    expect(m is not None, "no %s %s in:\n%s" % (kind, device_id, info), boot)
    bus, dev, fn = (int(x) for x in m.groups())
    config = VIRT_ECAM + (bus << 20) + (dev << 15) + (fn << 12)
    vendor = boot.read16(config)
    expect(vendor == int(device_id[:4], 16), "vendor 0x%04x at 0x%x: not the configuration space "
           "of %s" % (vendor, config, device_id), boot)
    return bus, boot.read16(config + 4)


def pci_commands(boot):
    bus, bridge = command_register(boot, "PCI bridge", ROOT_PORT_ID)
    expect(bus == 0, "the root port is not on bus 0", boot)
    bus, function = command_register(boot, r"Class 0255", RNG_FUNCTION_ID)
    expect(bus == 1, "the RNG function is not behind the root port (bus %d)" % bus, boot)
    return bridge, function


def case_pci_bridge_bus_master(ctx_unused=None):
    """Without the option the firmware leaves Bus Master Enable set on the root port (bus 0)
    and on the RNG function behind it (bus 1); with "efi=disable_early_pci_dma" the function
    has lost its driver (the firmware's PCI bus driver turns its decoding and bus mastering off
    when the driver lets go) and the bridge's Bus Master Enable is clear, its other bits kept."""
    with held_boot("pci_bridge_bus_master.without", "tk.periphery", PCI_DEVICES) as boot:
        check_stub_lines(boot)
        bridge_without, function_without = pci_commands(boot)
    with held_boot("pci_bridge_bus_master.with", "efi=disable_early_pci_dma", PCI_DEVICES) as boot:
        check_stub_lines(boot)
        bridge_with, function_with = pci_commands(boot)
    # The difference shows the stub's work only when the firmware set the bits itself.
    expect(bridge_without & 0x4 != 0 and function_without & 0x4 != 0,
           "the firmware left Bus Master Enable clear (bridge 0x%04x, function 0x%04x): the "
           "case cannot tell the stub's work from the firmware's" % (bridge_without, function_without))
    expect(bridge_with == bridge_without & ~0x4, "bridge Command 0x%04x -> 0x%04x with the option, "
           "not just Bus Master Enable cleared" % (bridge_without, bridge_with))
    expect(function_with & 0x4 == 0, "the function behind the bridge still masters the bus "
           "(Command 0x%04x): it was not disconnected" % function_with)


# ---- TPM event log table -----------------------------------------------------------------------

@contextlib.contextmanager
def software_tpm(scratch):
    """A swtpm TPM 2.0 on a unix socket under scratch; ended and removed afterwards."""
    state = socket_dir(scratch, "tarvo-tpm-")
    sock = state / "ctrl"
    proc = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", "dir=%s" % state,
                             "--ctrl", "type=unixio,path=%s" % sock, "--flags", "not-need-init"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 5
        while not sock.exists():
            if proc.poll() is not None:
                raise CaseFailure("swtpm ended at once: %s"
                                  % proc.stdout.read().decode(errors="replace"))
            expect(time.monotonic() < deadline, "swtpm made no socket")
            time.sleep(0.05)
        yield ["-chardev", "socket,id=chrtpm,path=%s" % sock,
               "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
               "-device", "tpm-tis-device,tpmdev=tpm0"]
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()
        shutil.rmtree(state, ignore_errors=True)


def spec_id_algorithms(log):
    """The digest sizes by algorithm id of the log header event at the log's start, and its
    length (TCG_PCR_EVENT layout)."""
    pcr, event_type = struct.unpack_from("<II", log, 0)
    event_size = struct.unpack_from("<I", log, 28)[0]
    expect(pcr == 0 and event_type == 3 and log[8:28] == bytes(20),
           "first event is no log header event")
    expect(log[32:48] == b"Spec ID Event03\0", "header event signature %r" % log[32:48])
    count = struct.unpack_from("<I", log, 56)[0]
    sizes = {}
    for i in range(count):
        alg, size = struct.unpack_from("<HH", log, 60 + 4 * i)
        sizes[alg] = size
    return sizes, 32 + event_size


def crypto_agile_length(data, at, sizes):
    """Length of the TCG_PCR_EVENT2 at data[at:] with the digest sizes of the log header
    event."""
    count = struct.unpack_from("<I", data, at + 8)[0]
    expect(count == len(sizes), "event at %d has %d digests, the log %d" % (at, count, len(sizes)))
    p = at + 12
    for _ in range(count):
        alg = struct.unpack_from("<H", data, p)[0]
        expect(alg in sizes, "event at %d: unknown algorithm 0x%04x" % (at, alg))
        p += 2 + sizes[alg]
    event_size = struct.unpack_from("<I", data, p)[0]
    return p + 4 + event_size - at


def case_swtpm_event_log(ctx_unused=None):
    scratch = h.scratch_dir("efi_periphery.swtpm_event_log")
    with software_tpm(scratch) as tpm:
        boot = HeldBoot(edk2_args("tk.periphery", tpm), scratch, BOOT_TIMEOUT)
        with boot:
            expect(boot.reached_kernel, "the boot did not reach the test kernel's report", boot)
            check_stub_lines(boot)
            tables = boot.config_tables()
            expect(TPM_LOG_TABLE_GUID in tables, "no TPM event log table after the hand-over", boot)
            address = tables[TPM_LOG_TABLE_GUID]
            size, final_size, version = struct.unpack("<IIB", boot.read(address, 9))
            expect(version == 2, "log version %d, not the crypto-agile format" % version, boot)
            expect(0 < size < 0x100000, "log size %d" % size, boot)
            record = boot.read(address, 12 + size)
            log = record[9:9 + size]
            expect(record[9 + size:] == bytes(3), "the three tail bytes are not zero", boot)

            # Walking the copy from its start ends exactly at its size.
            sizes, at = spec_id_algorithms(log)
            events = 1
            while at < size:
                at += crypto_agile_length(log, at, sizes)
                events += 1
            expect(at == size, "the walk ends at %d, the record says %d" % (at, size), boot)
            expect(events > 2, "only %d events were copied" % events, boot)

            # The final events the stub measured are the first ones of the firmware's table:
            # the firmware adds more at the exit from the boot services (on this EDK2 none
            # exist yet when the stub reads the table, so the sum is that of no event, while
            # the kernel finds the exit's events there).
            expect(TCG2_FINAL_EVENTS_GUID in tables, "no final-events table", boot)
            final_at = tables[TCG2_FINAL_EVENTS_GUID]
            number = struct.unpack("<Q", boot.read(final_at + 8, 8))[0]
            expect(number < 1024, "final-events table with %d events" % number, boot)
            data = boot.read(final_at + 16, 0x10000)
            sums, offset = [0], 0
            for _ in range(number):
                offset += crypto_agile_length(data, offset, sizes)
                sums.append(offset)
            expect(final_size in sums, "final_events_size %d is no sum of the first final "
                   "events (%r)" % (final_size, sums), boot)


# ---- cases ----------------------------------------------------------------------------------

CASES = {
    "edk2.ramfb_display_table": case_ramfb_display_table,
    "edk2.no_graphics_no_table": case_no_graphics_no_table,
    "edk2.ramfb_mode_list": case_ramfb_mode_list,
    "edk2.ramfb_mode_by_number": mode_choice("mode_by_number", "mode=2", 1024, 768),
    "edk2.ramfb_mode_by_resolution": mode_choice("mode_by_resolution", "640x480-32", 640, 480),
    "edk2.ramfb_auto": mode_choice("auto", "auto", 1024, 768),
    "edk2.virtio_rng_seed": case_virtio_rng_seed,
    "edk2.no_rng_no_seed_table": case_no_rng_no_seed_table,
    "edk2.pci_bridge_bus_master": case_pci_bridge_bus_master,
    "edk2.swtpm_event_log": case_swtpm_event_log,
}


if __name__ == "__main__":
    sys.exit(h.run_main(__file__, __doc__.split("\n")[0], CASES, prepare))
