"""Shared pieces of the boot tests: paths, building the test programs and images, running
QEMU with a time limit, reading the test kernel's report, asking a stopped machine for its
registers, U-Boot environments, device trees, Python models of what the image decides
(kernel run address, cache decision, self-copy, flat section map), and the case runner that
every boot test script's command line is (run_main). What a boot on each CPU
model must show is stated per model in boot_tests.py (CPU_MODELS), not modelled here.

The models restate the image's documented rules independently of its code, so that a test
can say which branch a boot must take and what the kernel must find; the boot itself is the
real image on a real loader.
"""

import argparse
import concurrent.futures
import contextlib
import fcntl
import json
import os
import re
import select
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import zlib
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
from tarvo_image import elf as elf_reader  # noqa: E402  the ELF reader of the image builder
from tarvo_image.layout import read_layout  # noqa: E402
QEMU = "qemu-system-arm"
UBOOT_BIN = Path("/usr/lib/u-boot/qemu_arm/u-boot.bin")
NM = "arm-none-eabi-nm"
OBJDUMP = "arm-none-eabi-objdump"
GDB = "gdb-multiarch"

DEFERRED_CACHE_BOUND = 0x103FF8      # 1 MiB + 16 KiB - 8 above the BSS end
COPY_GAP = 0x900

MODE_USR, MODE_SVC, MODE_HYP = 0x10, 0x13, 0x1A

# Exit status bits of the test kernel (tests/kernel/report.h).
TK_FAIL_BITS = {
    0x01: "r0 not 0", 0x02: "body CRC does not match the seal", 0x04: "SCTLR.M set",
    0x08: "SCTLR.C set", 0x10: "mode neither SVC nor HYP", 0x20: "HSCTLR.M or .C set",
    0x40: "run address not 32 KiB aligned", 0x80: "device tree with impossible totalsize",
}


def work_dir():
    """Where the prepared programs, images and per-run scratch files live."""
    d = Path(os.environ.get("TARVO_BOOT_WORK", ROOT / "build" / "boot-tests"))
    d.mkdir(parents=True, exist_ok=True)
    return d


def target_build_dir():
    return Path(os.environ.get("TARVO_TARGET_BUILD", ROOT / "build" / "target"))


def programs_dir():
    return target_build_dir() / "tests" / "kernel"


def run(cmd, **kw):
    kw.setdefault("check", True)
    kw.setdefault("stdin", subprocess.DEVNULL)   # QEMU's -serial stdio needs a valid fd 0
    return subprocess.run([str(c) for c in cmd], **kw)


# ---- building ---------------------------------------------------------------------------

def build_target(name):
    """Configures the target build when needed and builds its target `name` there."""
    build = target_build_dir()
    (ROOT / "build").mkdir(exist_ok=True)
    # The same lock as tools/build-image, which builds in the same folder.
    with open(ROOT / "build" / ".build-image.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (build / "build.ninja").exists():
            run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                 "-DCMAKE_TOOLCHAIN_FILE=" + str(ROOT / "cmake" / "arm-none-eabi.cmake")],
                stdout=subprocess.DEVNULL)
        run(["ninja", "-C", build, name], stdout=subprocess.DEVNULL)


def build_test_programs():
    """Builds the test kernel, its reporter-only variant and the test loader in the target
    build. Returns their paths."""
    build_target("tarvo_test_programs")
    d = programs_dir()
    return {
        "kernel": d / "tarvo-test-kernel.bin",
        "reporter": d / "tarvo-test-kernel-reporter.bin",
        "loader": d / "tarvo-test-loader.bin",
        "kernel_elf": d / "tarvo_test_kernel.elf",
    }


def kernel_bss_size(kernel_elf):
    """The kernel's zero-initialised room beyond its file (its stack), from its ELF."""
    syms = read_symbols(kernel_elf)
    return syms["__tk_bss_end"].value - syms["__tk_end"].value


def build_image(kernel, output, elf=None, bss_size=None, extra=()):
    cmd = [ROOT / "tools" / "build-image", "--kernel", kernel, "--output", output]
    if bss_size is not None:
        cmd += ["--bss-size", str(bss_size)]
    if elf is not None:
        cmd += ["--elf", elf]
    cmd += list(extra)
    run(cmd, stdout=subprocess.DEVNULL)


def build_image_help():
    r = run([ROOT / "tools" / "build-image", "--help"], capture_output=True, text=True,
            check=False)
    return r.stdout + r.stderr


# ---- ELF symbols and image facts --------------------------------------------------------

@dataclass
class Symbol:
    value: int
    size: int
    kind: str


def symbol_letter(symbol):
    """nm's letter for a symbol's kind: T/t functions, D/d data objects, A absolute, N other
    (upper case for a global symbol)."""
    if symbol.section == elf_reader.SHN_ABS:
        letter = "a"
    elif symbol.is_function:
        letter = "t"
    elif symbol.kind == 1:                 # STT_OBJECT
        letter = "d"
    else:
        letter = "n"
    return letter.upper() if symbol.is_global else letter


def read_symbols(elf):
    """The defined symbols of an ELF (the image's, the test kernel's), through the ELF reader
    that the image builder uses: name -> Symbol."""
    found = elf_reader.Elf(elf)
    return {name: Symbol(s.value, s.size, symbol_letter(s)) for name, s in found.symbols.items()}


def function_instructions(elf, name):
    """The disassembly of one function of an ELF: a list of (address, word, text), where text
    is objdump's mnemonic and operands (e.g. "mcr 15, 0, r0, cr7, cr14, {1}")."""
    out = run([OBJDUMP, "-d", "--disassemble=" + name, elf], capture_output=True,
              text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)$", line)
        if m:
            text = re.sub(r"\s+", " ", m.group(3).split("@")[0].strip())
            found.append((int(m.group(1), 16), int(m.group(2), 16), text))
    return found


# objdump's names of the A32 registers that gdb calls r9 to r12.
GDB_REGISTER = {"sb": "r9", "sl": "r10", "fp": "r11", "ip": "r12"}


@dataclass
class ImageFacts:
    """What a test needs to know about one built image: its bytes, its symbols (link offsets:
    the image is linked at 0) and the payload size word."""
    path: Path
    elf: Path
    data: bytes
    syms: dict
    decoded_length: int
    payload_start: int
    payload_end: int
    layout: object          # the layout constants (tarvo_image.layout.Layout) from the ELF

    @classmethod
    def load(cls, path, elf):
        data = Path(path).read_bytes()
        syms = read_symbols(elf)
        ps, pe = syms["payload_start"].value, syms["payload_end"].value
        size_word = struct.unpack_from("<I", data, pe - 4)[0]
        return cls(Path(path), Path(elf), data, syms, size_word, ps, pe, read_layout(elf))

    def sym(self, name):
        if name not in self.syms:
            raise elf_reader.MissingSymbol(name, self.elf)
        return self.syms[name].value

    def has(self, name):
        return name in self.syms

    @property
    def size(self):
        return len(self.data)

    def point(self, names, fallback):
        """Offset of a code point that has no contract name (restart or join point): the
        first of the candidate symbol names that the ELF has, else the fallback range."""
        for n in names:
            if n in self.syms:
                return (self.syms[n].value, self.syms[n].value)
        return fallback

    def restart_range(self):
        # The restart point lies inside boot_entry, before the join point.
        end = self.sym("boot_join") if self.has("boot_join") else self.sym("__cache_stretch_start")
        return self.point(("restart_point", "boot_restart", "boot_entry_restart"),
                          (self.sym("boot_entry"), end))

    def join_range(self):
        return self.point(("join_point", "boot_join", "boot_entry_join"),
                          (self.sym("boot_entry"), self.sym("__cache_stretch_start")))


# ---- the image's decisions, as a model --------------------------------------------------

@dataclass
class BootPlan:
    load: int
    kernel: int            # K
    deferred: bool         # caches turned on only after the BSS clear
    copy: bool
    copy_dest: int = 0     # D
    why: str = ""

    def copy_base_for(self, image, restart_offset):
        """Run address of link offset 0 in the copy, for a given restart point offset."""
        return self.copy_dest - (restart_offset & ~31)


def plan_bootloader_road(image, load, ram_base):
    """Steps 7 to 11 of the boot entry for an image loaded at `load` whose RAM base resolves
    to `ram_base`. The program counter at the cache decision and the join point are known
    only to lie inside boot_entry (unless the ELF names them): the plan is returned only when
    every place in that range gives the same decision, else ValueError, so that a test never
    rests on a boundary that it cannot see."""
    K = ram_base + image.layout.kernel_load_offset
    L = image.decoded_length
    bss_end = load + image.sym("__bss_end")
    stack_top = load + image.sym("__stack_top")
    lo, hi = image.join_range()
    deferred_set = {(load + p) < K and K < bss_end + DEFERRED_CACHE_BOUND
                    for p in (image.sym("boot_entry"), lo, hi)}
    if len(deferred_set) != 1:
        raise ValueError("cache decision depends on where the test lies")
    deferred = deferred_set.pop()
    if K >= stack_top + image.layout.heap_size + image.layout.flat_map_size:
        return BootPlan(load, K, deferred, False, why="kernel above the heap")
    below = {K + L <= load + j for j in (lo, hi)}
    if len(below) != 1:
        raise ValueError("no-copy test depends on where the join point lies")
    if below.pop():
        return BootPlan(load, K, deferred, False, why="kernel ends below the join point")
    D = (K + L + COPY_GAP) & ~0xFF
    return BootPlan(load, K, deferred, True, D, why="self-copy")


def clean_range_lines(start, end, line):
    """The line addresses that the ARMv7 clean routine walks for [start, end) with `line`-byte
    lines, in order: first = start rounded down to a line, last = (end - 1) rounded down
    (modulo 2^32, so end = 0 means up to the top of the address space), every line from
    first to last inclusive; none when last < first, and none for an empty range that starts
    on a line boundary (start = end = 0 included, where end - 1 would wrap to the top)."""
    if start == end and start % line == 0:
        return []
    first = start & ~(line - 1) & 0xFFFFFFFF
    last = ((end - 1) & 0xFFFFFFFF) & ~(line - 1)
    if first > last:
        return []
    return list(range(first, last + 1, line))


def flat_section_map(map_size, kernel, bits, code_address):
    """The flat section map that build_flat_section_map leaves (map_size bytes, 16 KiB: 4096
    section descriptors), as bytes."""
    m = (kernel - map_size) & ~(map_size - 1)
    ws = m & ~0x3FFFF
    we = (ws + 0x10000000) & 0xFFFFFFFF
    entries = []
    for i in range(4096):
        section = i << 20
        b = bits if ws <= section < we else 0x10
        entries.append(section | 0xC02 | b)
    c = code_address >> 20
    entries[c] = (c << 20) | 0xC00 | bits
    if c < 4095:
        entries[c + 1] = ((c + 1) << 20) | 0xC00 | bits
    return struct.pack("<4096I", *entries)


# ---- running QEMU ----------------------------------------------------------------------

@dataclass
class QemuRun:
    args: list
    returncode: int
    timed_out: bool
    stopped_on: str
    stdout: str
    stderr: str
    seconds: float
    tk: dict = field(default_factory=dict)
    tl: dict = field(default_factory=dict)
    tk_lines: list = field(default_factory=list)

    @property
    def output(self):
        return self.stdout + self.stderr

    def hex(self, key, table="tk"):
        return int(getattr(self, table)[key], 16)

    def describe(self):
        tail = "\n".join(self.output.splitlines()[-40:])
        return ("qemu %s\nexit %s%s%s after %.2f s\n--- output (last lines) ---\n%s"
                % (" ".join(map(str, self.args)), self.returncode,
                   " (timed out)" if self.timed_out else "",
                   " (stopped on %r)" % self.stopped_on if self.stopped_on else "",
                   self.seconds, tail))


def parse_report(text):
    """The 'TK key=value' and 'TL key=value' lines of a run, as two dicts; keys keep the
    first value seen (a line that repeats would mean the kernel ran twice: see tk_lines)."""
    tk, tl, lines = {}, {}, []
    for line in text.splitlines():
        m = re.match(r"^(TK|TL) ([a-z0-9_]+)=(\S*)$", line.strip())
        if not m:
            continue
        target = tk if m.group(1) == "TK" else tl
        if m.group(1) == "TK":
            lines.append(line.strip())
        target.setdefault(m.group(2), m.group(3))
    return tk, tl, lines


def base_qemu_args(machine, cpu=None, memory=None):
    args = [QEMU, "-M", machine, "-display", "none", "-monitor", "none", "-serial", "stdio",
            "-nic", "none", "-semihosting", "-seed", "1"]
    if cpu:
        args += ["-cpu", cpu]
    if memory:
        args += ["-m", str(memory)]
    return args


def qemu_env():
    env = dict(os.environ)
    env["QEMU_AUDIO_DRV"] = "none"     # versatilepb and integratorcp have sound devices
    return env


def run_qemu(args, timeout=20.0, stop_patterns=()):
    """Runs QEMU until it exits, the time limit passes, or one of the stop patterns appears
    in its output (then it is ended). Returns a QemuRun."""
    start = time.monotonic()
    proc = subprocess.Popen([str(a) for a in args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=qemu_env())
    out, err = bytearray(), bytearray()
    streams = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
    timed_out, stopped_on = False, ""
    try:
        while streams:
            left = timeout - (time.monotonic() - start)
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select(list(streams), [], [], min(left, 0.2))
            for fd in ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    del streams[fd]
                else:
                    streams[fd].extend(chunk)
            text = (out + err).decode(errors="replace")
            for p in stop_patterns:
                if p in text:
                    stopped_on = p
                    break
            if stopped_on:
                break
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    so, se = out.decode(errors="replace"), err.decode(errors="replace")
    r = QemuRun(list(args), proc.returncode, timed_out, stopped_on, so, se,
                time.monotonic() - start)
    r.tk, r.tl, r.tk_lines = parse_report(so + se)
    return r


class Qmp:
    """A minimal QMP client over a unix socket."""

    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(str(path))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.file = self.sock.makefile("rw")
        self._read()
        self.execute("qmp_capabilities")

    def _read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("QMP closed")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def execute(self, cmd, **arguments):
        req = {"execute": cmd}
        if arguments:
            req["arguments"] = arguments
        self.file.write(json.dumps(req) + "\n")
        self.file.flush()
        return self._read()

    def hmp(self, command_line):
        return self.execute("human-monitor-command", **{"command-line": command_line})["return"]

    def close(self):
        with contextlib.suppress(Exception):
            self.file.close()
            self.sock.close()


@dataclass
class Inspection:
    run: QemuRun
    registers: dict
    raw_registers: str
    exited_early: bool
    extra: list = field(default_factory=list)


def parse_registers(text):
    regs = {}
    for name, value in re.findall(r"\b(R\d\d|PSR)=([0-9a-f]{8})", text):
        regs["r%d" % int(name[1:]) if name != "PSR" else "psr"] = int(value, 16)
    return regs


def run_and_inspect(args, after_seconds, scratch, extra_commands=(), paused=False,
                    settled=None, give_up_seconds=15.0):
    """Starts QEMU with a QMP socket, lets it run for after_seconds (or keeps it stopped
    before its first instruction when paused), then reads its registers and any other
    monitor commands, and ends it. With settled (a predicate on the parsed registers), the
    registers are read again every half second until it holds or give_up_seconds pass, so
    that a slow machine is not taken for a wrong one."""
    # A short path of its own: a unix socket path is limited to 107 bytes, and the scratch
    # folder may lie deep in a checkout.
    sock_dir = Path(tempfile.mkdtemp(prefix="tarvo-qmp-"))
    sock = sock_dir / "qmp"
    full = list(args) + ["-qmp", "unix:%s,server=on,wait=off" % sock]
    if paused:
        full.append("-S")
    start = time.monotonic()
    proc = subprocess.Popen([str(a) for a in full], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=qemu_env())
    # Whatever goes wrong on the way, QEMU is ended and the socket folder removed.
    try:
        raw, extra = "", []
        exited = False
        try:
            qmp = Qmp(sock)
            try:
                if not paused:
                    while time.monotonic() - start < after_seconds:
                        if proc.poll() is not None:
                            exited = True
                            break
                        time.sleep(0.05)
                if not exited:
                    raw = qmp.hmp("info registers")
                    while (settled is not None and not settled(parse_registers(raw))
                           and time.monotonic() - start < give_up_seconds
                           and proc.poll() is None):
                        time.sleep(0.5)
                        raw = qmp.hmp("info registers")
                    extra = [qmp.hmp(c) for c in extra_commands]
                    with contextlib.suppress(Exception):
                        qmp.execute("quit")
            finally:
                qmp.close()
        except (OSError, EOFError):
            exited = proc.poll() is not None
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        shutil.rmtree(sock_dir, ignore_errors=True)
    so, se = out.decode(errors="replace"), err.decode(errors="replace")
    r = QemuRun(full, proc.returncode, False, "", so, se, time.monotonic() - start)
    r.tk, r.tl, r.tk_lines = parse_report(so + se)
    return Inspection(r, parse_registers(raw), raw, exited, extra)


@dataclass
class GdbRun:
    """A QEMU run under gdb with one breakpoint that records a register and continues."""
    run: QemuRun               # QEMU's own exit status and output (reports parsed)
    timed_out: bool
    limit_reached: bool
    hits: list                 # (pc, register value) per hit, in order
    gdb_output: str

    def describe(self):
        tail = "\n".join(self.gdb_output.splitlines()[-30:])
        return ("%s%s, %d breakpoint hits\n--- gdb (last lines) ---\n%s\n%s"
                % ("timed out" if self.timed_out else "finished",
                   ", hit limit reached" if self.limit_reached else "", len(self.hits), tail,
                   self.run.describe()))


# gdb's side of the connection: QEMU's gdb stub listens on a unix socket (no TCP port to share
# between parallel runs), which gdb 13 cannot open itself; this relay, a script that gdb starts
# as "target remote | python3 relay.py SOCKET", joins the socket to gdb's pipe until either
# side closes.
GDB_RELAY = """
import os, select, socket, sys, time
s = socket.socket(socket.AF_UNIX)
deadline = time.monotonic() + 10
while True:
    try:
        s.connect(sys.argv[1])
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.02)
while True:
    ready, _, _ = select.select([0, s], [], [])
    if 0 in ready:
        data = os.read(0, 65536)
        if not data:
            break
        s.sendall(data)
    if s in ready:
        data = s.recv(65536)
        if not data:
            break
        os.write(1, data)
"""


def run_under_gdb(args, commands, timeout=20.0, qemu_grace=5.0):
    """Runs the QEMU command line `args` (from base_qemu_args), stopped before its first
    instruction, under gdb-multiarch in batch mode: gdb connects to QEMU's gdb stub (through
    GDB_RELAY) and runs the gdb script lines `commands`, which set breakpoints and continue.
    Once gdb ends, QEMU gets qemu_grace seconds to exit; after timeout seconds both are
    killed. Returns (QemuRun with QEMU's own output and exit status, gdb's output)."""
    sock_dir = Path(tempfile.mkdtemp(prefix="tarvo-gdb-"))
    try:
        sock = sock_dir / "gdb"
        qemu = [str(a) for a in args] + [
            "-chardev", "socket,id=tarvo_gdb,path=%s,server=on,wait=off" % sock,
            "-gdb", "chardev:tarvo_gdb", "-S"]
        relay = sock_dir / "relay.py"
        relay.write_text(GDB_RELAY)
        script = sock_dir / "commands.gdb"
        script.write_text("\n".join([
            "set pagination off",
            "set confirm off",
            "target remote | exec %s" % shlex.join([sys.executable, str(relay), str(sock)])]
            + list(commands) + [""]))
        start = time.monotonic()
        qemu_proc = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=qemu_env())
        gdb_proc = subprocess.Popen([GDB, "-batch", "-nx", "-x", str(script)],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=qemu_env())
        timed_out = False
        try:
            gdb_out, _ = gdb_proc.communicate(timeout=timeout)
            # gdb ends when QEMU closes the connection, so QEMU is exiting by now; it stays
            # only when gdb gave up early (then it would wait for a debugger forever).
            out, err = qemu_proc.communicate(timeout=qemu_grace)
        except subprocess.TimeoutExpired:
            timed_out = True
            for proc in (gdb_proc, qemu_proc):
                if proc.poll() is None:
                    proc.kill()
            gdb_out = gdb_proc.communicate()[0]
            out, err = qemu_proc.communicate()
    finally:
        shutil.rmtree(sock_dir, ignore_errors=True)
    so, se = out.decode(errors="replace"), err.decode(errors="replace")
    r = QemuRun(qemu, qemu_proc.returncode, timed_out, "", so, se, time.monotonic() - start)
    r.tk, r.tl, r.tk_lines = parse_report(so + se)
    return r, gdb_out.decode(errors="replace")


def run_with_breakpoint(args, address, register, timeout=20.0, hit_limit=64):
    """Runs the QEMU command line `args` (from base_qemu_args), stopped before its first
    instruction, under gdb-multiarch in batch mode with a breakpoint at `address` that prints
    the program counter and `register` (an A32 register name as objdump writes it) and
    continues, until QEMU exits. Bounded twice: after hit_limit hits gdb ends QEMU, and after
    timeout seconds both are killed. QEMU's output and exit status are its own (QemuRun)."""
    reg = GDB_REGISTER.get(register, register)
    r, text = run_under_gdb(args, [
        "set $hits = 0",
        "break *%#x" % address,
        "commands",
        "silent",
        "set $hits = $hits + 1",
        'printf "TG hit %%08x %%08x\\n", $pc, $%s' % reg,
        "if $hits >= %d" % hit_limit,
        'printf "TG limit\\n"',
        "kill",
        "quit",
        "end",
        "continue",
        "end",
        "continue"], timeout=timeout)
    hits = [(int(pc, 16), int(value, 16))
            for pc, value in re.findall(r"^TG hit ([0-9a-f]{8}) ([0-9a-f]{8})$", text, re.M)]
    return GdbRun(r, r.timed_out, "TG limit" in text, hits, text)


def read_guest_memory(args, address, length, scratch):
    """The bytes at [address, address + length) as the machine holds them before its first
    instruction (after QEMU's loaders placed everything), through QMP pmemsave."""
    dump = Path(scratch) / ("mem-%08x.bin" % address)
    if dump.exists():
        dump.unlink()
    ins = run_and_inspect(args, 0, scratch, paused=True,
                          extra_commands=['pmemsave 0x%x 0x%x "%s"' % (address, length, dump)])
    if not dump.exists():
        raise AssertionError("pmemsave gave nothing:\n" + ins.run.describe())
    return dump.read_bytes()


# ---- U-Boot -----------------------------------------------------------------------------

UBOOT_ENV_SIZE = 0x40000
VIRT_FLASH_SIZE = 64 * 1024 * 1024


def uboot_environment(entries):
    """A U-Boot environment block: CRC32 (little-endian) of the rest, then "key=value\\0"
    entries, an empty entry, zero fill to 0x40000 bytes."""
    body = b"".join(("%s=%s" % kv).encode() + b"\0" for kv in entries) + b"\0"
    if len(body) > UBOOT_ENV_SIZE - 4:
        raise ValueError("environment too large")
    body = body.ljust(UBOOT_ENV_SIZE - 4, b"\0")
    return struct.pack("<I", zlib.crc32(body)) + body


def write_uboot_flash(path, entries):
    """The second flash of `virt` (64 MiB, as the machine requires) with the environment at
    its start, where U-Boot's qemu_arm build looks for it; the rest erased (0xFF)."""
    env = uboot_environment(entries)
    with open(path, "wb") as f:
        f.write(env)
        f.truncate(VIRT_FLASH_SIZE)
    # truncate extends with zeros; erased flash reads 0xFF, but nothing reads past the
    # environment, so zeros are as good and keep the file sparse.
    return path


# ---- device trees -----------------------------------------------------------------------

def dump_qemu_dtb(args, path):
    """The tree that QEMU generates for a machine configuration (-machine dumpdtb)."""
    args = list(args)
    i = args.index("-M") + 1
    args[i] = args[i] + ",dumpdtb=%s" % path
    r = run(args, capture_output=True, check=False, env=qemu_env(), timeout=30)
    if not Path(path).exists():
        raise AssertionError("dumpdtb failed: %s" % r.stderr.decode(errors="replace"))
    return Path(path).read_bytes()


def dtb_to_dts(dtb_path):
    return run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb_path], capture_output=True,
               text=True).stdout


def dts_to_dtb(dts_text, dtb_path):
    src = Path(str(dtb_path) + ".dts")
    src.write_text(dts_text)
    run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb_path, src])
    return Path(dtb_path).read_bytes()


def replace_memory_node(dts_text, new_node):
    """Replaces every memory@... node of a decompiled tree by new_node (dts text)."""
    out, depth, skipping = [], 0, False
    for line in dts_text.splitlines():
        stripped = line.strip()
        if not skipping and re.match(r"^memory(@[0-9a-f]+)? \{$", stripped):
            skipping, depth = True, 1
            out.append(new_node)
            continue
        if skipping:
            depth += stripped.count("{") - stripped.count("}")
            if depth <= 0:
                skipping = False
            continue
        out.append(line)
    return "\n".join(out) + "\n"


def fdt_totalsize(blob):
    return struct.unpack_from(">I", blob, 4)[0]


# ---- the test loader --------------------------------------------------------------------

TL_R1_FROM_LOADER_R1 = 0x01
TL_R1_FROM_LOADER_R2 = 0x02
TL_R2_FROM_LOADER_R2 = 0x04
TL_R2_TREE_SIZE_OF_R1 = 0x08
TL_ALIGNMENT_CHECK = 0x10
TL_LOW_VECTORS = 0x20        # vectors at 0 that report an exception and end the run
TL_CALL_ENTRY = 0x40         # call entry with r0, r1, r4 = r2; report its return, end
TL_STATUS_EXCEPTION = 0x70   # QEMU's exit status after an exception: 0x70 | vector


def test_loader_with(loader_bin, output, entry, r0=0, r1=0, r2=0, flags=0, sctlr_set=0):
    """A copy of the test loader with its parameter block (offset 0x20) filled in."""
    data = bytearray(Path(loader_bin).read_bytes())
    magic = struct.unpack_from("<I", data, 0x20)[0]
    if magic != 0x42504C54:
        raise AssertionError("test loader has no parameter block at 0x20")
    struct.pack_into("<IIIIIII", data, 0x20, magic, entry, r0, r1, r2, flags, sctlr_set)
    Path(output).write_bytes(data)
    return Path(output)


def scratch_dir(name):
    d = work_dir() / "runs" / name
    if d.exists():
        shutil.rmtree(d)
    d.mkdir(parents=True)
    return d


# ---- the case runner --------------------------------------------------------------------

class CaseFailure(AssertionError):
    """A check of a case that did not hold: reported with its message, without a traceback."""


def expect(cond, message, run=None):
    """Fails the case with message (and the run's description, when given) unless cond."""
    if not cond:
        raise CaseFailure(message + ("\n" + run.describe() if run is not None else ""))


def case_decorator(cases):
    """The decorator @case(NAME) that enters the function it decorates in cases as NAME."""
    def case(name):
        def register(fn):
            cases[name] = fn
            return fn
        return register
    return case


def run_case(cases, name, context=None):
    """Runs one case, cases[name](context()) (None without a context factory), and prints
    "case NAME", then "PASS NAME (T s)" or "FAIL NAME (T s)" with the failure. Returns whether
    it passed."""
    fn = cases[name]
    start = time.monotonic()
    print("case %s" % name, flush=True)
    try:
        fn(context() if context is not None else None)
    except CaseFailure as e:
        print("FAIL %s (%.1f s)\n%s" % (name, time.monotonic() - start, e), flush=True)
        return False
    except Exception:
        print("FAIL %s (%.1f s): error\n%s" % (name, time.monotonic() - start,
                                              traceback.format_exc()), flush=True)
        return False
    print("PASS %s (%.1f s)" % (name, time.monotonic() - start), flush=True)
    return True


def run_main(script, description, cases, prepare=None, context=None, argv=None):
    """The command line of a boot test script (script: its path, for the per-case processes):
    --list prints the case names; --prepare runs prepare (when the script has one); --case
    NAME... runs cases, one in this process, several each in a process of its own, in
    parallel; --all [-j N] prepares, then runs every case that way. Returns the exit status:
    1 when a case failed."""
    ap = argparse.ArgumentParser(description=description)
    if prepare is not None:
        ap.add_argument("--prepare", action="store_true")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--case", nargs="+")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("-j", type=int, default=os.cpu_count())
    a = ap.parse_args(argv)
    if a.list:
        print("\n".join(cases))
        return 0
    if prepare is not None and (a.prepare or a.all):
        prepare()
    names = list(cases) if a.all else (a.case or [])
    if not names:
        return 0
    if len(names) == 1:
        return 0 if run_case(cases, names[0], context) else 1
    # Every case in its own process, so that their output stays apart.
    def one(n):
        p = subprocess.run([sys.executable, str(script), "--case", n], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
        return n, p.returncode == 0, p.stdout
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.j) as pool:
        results = list(pool.map(one, names))
    for _, _, text in results:
        sys.stdout.write(text)
    passed = sum(1 for _, ok, _ in results if ok)
    print("%d passed, %d failed" % (passed, len(results) - passed))
    return 0 if passed == len(results) else 1
