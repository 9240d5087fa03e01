"""The checks of the linked image, made before anything is written: the layout words, the
address table, absolute addresses, the code's instructions, the build attributes, the GOT use
of the code that runs before the address-table fix-up, and with the ARMv4 baseline the
compiled architecture, libgcc and the ARMv4 instruction scan."""

import re
import struct

from . import a32
from .build import BASELINES, START_UP_BEFORE_FIXUP, TARGET_LIBRARIES
from .common import LIBFDT, BuildError, run
from .layout import STACK_GUARD

# Relocation types that reach a symbol through the GOT.
GOT_RELOCATIONS = frozenset((
    "R_ARM_GOT_BREL", "R_ARM_GOT32", "R_ARM_GOT_PREL", "R_ARM_GOT_ABS", "R_ARM_GOT_BREL12",
    "R_ARM_GOTOFF12", "R_ARM_TLS_GD32", "R_ARM_TLS_IE32", "R_ARM_TLS_LDM32",
))
# Relocation types that write an absolute link address into the image.
ABSOLUTE_RELOCATIONS = frozenset((
    "R_ARM_ABS32", "R_ARM_ABS32_NOI", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8",
    "R_ARM_TARGET1", "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_THM_MOVW_ABS_NC",
    "R_ARM_THM_MOVT_ABS", "R_ARM_THM_ABS5",
))


def read_relocations(path):
    """Relocations of the loadable sections of an ELF or of every member of an archive, from
    readelf: (file, section, offset, type, symbol); file is "archive(member)" for a member."""
    out = run(["arm-none-eabi-readelf", "-r", "--wide", path], f"reading the relocations of "
              f"{path}")
    relocations, section, current = [], None, path
    for line in out.splitlines():
        if line.startswith("File: "):
            current, section = line[len("File: "):].strip(), None
            continue
        header = re.match(r"Relocation section '\.rel(\.[^']*)'", line)
        if header:
            section = header.group(1)
            continue
        fields = line.split()
        if section is None or len(fields) < 3 or not re.fullmatch(r"[0-9a-f]{8}", fields[0]):
            continue
        if section.startswith(".debug") or section == ".ARM.attributes":
            continue
        symbol = fields[4] if len(fields) >= 5 else ""
        relocations.append((current, section, int(fields[0], 16), fields[2], symbol))
    return relocations


def got_symbols(relocations):
    return {symbol for _, _, _, kind, symbol in relocations if kind in GOT_RELOCATIONS}


def check_layout(image, symbols, stream, size_word):
    def u32(offset):
        return struct.unpack_from("<I", image, offset)[0]

    problems = []
    data_end = symbols["__data_end"]
    if len(image) != data_end:
        problems.append(f"file size {len(image)} is not __data_end 0x{data_end:x}")
    if image[:2] != b"MZ" or u32(0x24) != 0x016F2818 or u32(0x34) != 0x45454545:
        problems.append("start stub or image magic words are wrong")
    if u32(0x2C) != len(image):
        problems.append(f"end-of-image word 0x{u32(0x2C):x} is not the file size")
    start, end = symbols["payload_start"], symbols["payload_end"]
    if start != symbols["__rodata_end"]:
        problems.append("the payload does not follow the read-only data directly")
    if image[start:end - 4] != stream:
        problems.append("the payload bytes are not the .xz stream")
    if u32(end - 4) != size_word:
        problems.append(f"the size word is 0x{u32(end - 4):x}, expected 0x{size_word:x}")
    ext = u32(0x38)
    if ext != symbols["__ext_table_start"] or image[ext + 4:ext + 8] != b"KLSZ":
        problems.append("the extension table is not where header word 0x38 says")
    elif u32(ext + 8) != end - 4:
        problems.append("extension table word 2 is not the size word's offset")
    return problems


def check_address_table(image, symbols, relocations, layout):
    problems = []
    allowed_symbols = layout.allowed_got_symbols
    through_got = got_symbols(relocations)
    foreign = sorted(through_got - allowed_symbols)
    if foreign:
        problems.append("symbols reached through the GOT that may not be: " + ", ".join(foreign))
    start, end = symbols["__got_start"], symbols["__got_end"]
    slots = struct.unpack_from(f"<{(end - start) // 4}I", image, start)
    if len(slots) != len(through_got):
        problems.append(f"the address table has {len(slots)} slots for {len(through_got)} "
                        "symbols reached through it")
    allowed_values = {symbols[name]: name for name in allowed_symbols if name in symbols}
    for index, value in enumerate(slots):
        if value not in allowed_values:
            problems.append(f"address-table slot {index} holds 0x{value:x}, the address of no "
                            "allowed symbol")
    if len(set(slots)) != len(slots):
        problems.append("the address table holds a value twice")
    wanted = {symbols[name] for name in through_got if name in symbols}
    if set(slots) != wanted:
        problems.append("the address table does not hold exactly the symbols reached through it")
    guard_slot = symbols.get("__guard_got_slot")
    if guard_slot is None or not start <= guard_slot < end or \
            struct.unpack_from("<I", image, guard_slot)[0] != symbols.get(STACK_GUARD):
        problems.append(f"__guard_got_slot does not name the slot of {STACK_GUARD}")
    reserved = image[symbols["__got_reserved_start"]:symbols["__got_reserved_end"]]
    if reserved.strip(b"\0"):
        problems.append("the GOT header words after the address table are not zero")
    return problems


def containing_symbol(image_elf, address):
    """The code or data symbol at or nearest below address, for messages."""
    best = None
    for symbol in image_elf.all_symbols:
        if not symbol.name or symbol.name.startswith("$") or symbol.kind in (3, 4) or \
                symbol.section in (0, 0xFFF1):
            continue
        if symbol.value <= address and (best is None or symbol.value > best.value):
            best = symbol
    return f"{best.name}+0x{address - best.value:x}" if best else "?"


def check_absolute_addresses(image_elf, symbols, relocations):
    """Absolute link addresses are only right where the image runs at 0: they may stand only in
    the headers and the extension table (read by loaders, not by the code) and in boot_entry,
    whose link-address constants give the relocation delta."""
    allowed = [
        (0, symbols["__text_start"]),
        (symbols["__text_start"], symbols["__cache_stretch_start"]),
        (symbols["__ext_table_start"], symbols["__ext_table_end"]),
    ]
    problems = []
    for _, section, offset, kind, symbol in relocations:
        if kind not in ABSOLUTE_RELOCATIONS:
            continue
        if any(low <= offset < high for low, high in allowed):
            continue
        problems.append(f"absolute address of {symbol or '?'} written at 0x{offset:x} "
                        f"(in {containing_symbol(image_elf, offset)}, {kind}); nothing fixes it "
                        "up at run time")
    return problems


def before_fixup_objects(libraries):
    """The objects whose code runs before the address-table fix-up: (library, archive, member
    or None for every member). Every member of the table's rows flagged so (and of libfdt,
    which resolve_ram_base and the EFI stub call), and the start-up objects that run before
    the join point."""
    objects = [(row.name, libraries[row.name], None) for row in TARGET_LIBRARIES
               if row.before_fixup and row.name in libraries]
    objects.append(("libfdt", LIBFDT, None))
    objects += [(library, libraries[library], source) for library, source in
                START_UP_BEFORE_FIXUP if library in libraries]
    return objects


def member_of(file_name, archive):
    """The member name of readelf's "archive(member)", or None for another file."""
    if file_name.startswith(archive + "(") and file_name.endswith(")"):
        return file_name[len(archive) + 1:-1]
    return None


def check_before_fixup(libraries):
    """Code that runs before the address-table fix-up finds link addresses in the table: it
    may reach nothing through the GOT but the device-tree library's stack guard, whose slot
    boot_entry points at the running guard around that stretch."""
    problems = []
    cache = {}
    for library, archive, source in before_fixup_objects(libraries):
        if archive not in cache:
            cache[archive] = read_relocations(archive)
        relocations = cache[archive]
        members = {member_of(f, archive) for f, *_ in relocations} - {None}
        if source is not None:
            wanted = {m for m in members if m in (source + ".obj", source + ".o")}
            if not wanted:
                # A member without relocations is not listed by readelf; the archive's table
                # of contents says whether it is there at all.
                listing = run(["arm-none-eabi-ar", "t", archive], f"listing {archive}").split()
                if not any(m in (source + ".obj", source + ".o") for m in listing):
                    problems.append(f"{source}, named as running before the address-table "
                                    f"fix-up, is not a member of {archive}")
                continue
        for file_name, section, offset, kind, symbol in relocations:
            member = member_of(file_name, archive)
            if kind not in GOT_RELOCATIONS or symbol == STACK_GUARD:
                continue
            if source is not None and member not in wanted:
                continue
            problems.append(f"{member or file_name} ({library}) runs before the address-table "
                            f"fix-up but reaches {symbol or '?'} through the GOT ({kind} in "
                            f"{section})")
    return a32.at_most_20(problems)


def check_no_zero_initialised_data(libraries):
    """The libraries whose code runs before the fix-up also run before the start-up code
    clears the BSS: every global they have must be initialised data of the file (.data), none
    zero-initialised (.bss or a common symbol)."""
    problems = []
    for row in TARGET_LIBRARIES:
        if not row.before_fixup or row.name not in libraries:
            continue
        out = run(["arm-none-eabi-readelf", "-S", "-s", "--wide", libraries[row.name]],
                  f"reading the objects of {row.name}")
        member = "?"
        for line in out.splitlines():
            header = re.match(r"^File: \S+\((\S+)\)$", line)
            if header:
                member = header.group(1)
                continue
            section = re.match(r"^\s*\[\s*\d+\]\s+(\S+)\s+NOBITS\s+[0-9a-f]+\s+[0-9a-f]+\s+"
                               r"([0-9a-f]+)", line)
            if section and int(section.group(2), 16) and \
                    (section.group(1) == ".bss" or section.group(1).startswith(".bss.")):
                problems.append(f"{member} ({row.name}) runs before the BSS is cleared but has "
                                f"zero-initialised data ({section.group(1)}, "
                                f"0x{int(section.group(2), 16):x} bytes): its globals must be "
                                "in .data")
            symbol = re.match(r"^\s*\d+:\s+[0-9a-f]+\s+\d+\s+OBJECT\s+\S+\s+\S+\s+COM\s+(\S+)",
                              line)
            if symbol:
                problems.append(f"{member} ({row.name}) runs before the BSS is cleared but has "
                                f"the common symbol {symbol.group(1)}: its globals must be in "
                                ".data")
    return a32.at_most_20(problems)


def read_map_sections(map_path):
    """Input sections placed by the link, from the linker map: (name, address, size, origin),
    origin being the object or "archive(member)" they came from."""
    with open(map_path) as handle:
        text = handle.read()
    start = text.find("\nLinker script and memory map")
    if start < 0:
        raise BuildError("the linker map has no memory map")
    sections, pending = [], None
    for line in text[start:].splitlines():
        whole = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        rest = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if whole:
            sections.append((whole.group(1), int(whole.group(2), 16), int(whole.group(3), 16),
                             whole.group(4).strip()))
            pending = None
        elif pending and rest:
            sections.append((pending, int(rest.group(1), 16), int(rest.group(2), 16),
                             rest.group(3).strip()))
            pending = None
        else:
            name_only = re.match(r"^ (\.\S+)$", line)
            pending = name_only.group(1) if name_only else None
    return sections


def check_armv4_code(code, image_elf, map_path, libgcc, libraries, layout):
    """ARMv4 baseline: no libgcc routine, and no instruction that ARMv4 lacks outside libfdt's
    code, the libraries that run only on ARMv7 and the routines that only ARMv7 processors
    reach."""
    problems = []
    exempt_archives = [LIBFDT] + [libraries[row.name] for row in TARGET_LIBRARIES
                                  if row.armv7_only and row.name in libraries]
    exempt, libgcc_members = [], set()
    for name, address, size, origin in read_map_sections(map_path):
        if size == 0:
            continue
        if name.startswith(".text") and any(origin.startswith(archive + "(")
                                            for archive in exempt_archives):
            exempt.append((address, address + size))
        elif origin.startswith(libgcc + "("):
            libgcc_members.add(origin[len(libgcc) + 1:].rstrip(")"))
    if libgcc_members:
        problems.append("libgcc code is linked (members " + ", ".join(sorted(libgcc_members))
                        + "): "
                        "the compiler's libgcc has no ARMv4 multilib (its default one is "
                        "ARMv4T code that returns with BX)")
    sized = {name: s for name, s in image_elf.symbols.items() if s.size}
    missing = [name for name in layout.armv7_only_routines if name not in sized]
    if missing:
        problems.append("routines named as reached only on ARMv7 processors are not in the "
                        "image (or have no size): " + ", ".join(missing))
    exempt += [(sized[name].value, sized[name].value + sized[name].size)
               for name in layout.armv7_only_routines if name in sized]
    routines = sorted((s.value, s.value + s.size, name) for name, s in sized.items())
    found = []
    for address, reason, mnemonic, operands in a32.armv4_instructions(code, exempt):
        owner = [f"{name}+0x{address - low:x}" for low, high, name in routines
                 if low <= address < high]
        found.append(f"{reason} at 0x{address:x} ({mnemonic} {operands}".rstrip() + ") in "
                     + (owner[0] if owner else containing_symbol(image_elf, address)))
    if found:
        problems.append("instructions that ARMv4 lacks, outside libfdt and the ARMv7-only "
                        "code (the ARMv4 baseline):")
        problems += a32.at_most_20(found)
    return problems


def check_compiled_for(libraries, baseline):
    """Every object compiled from C or C++ of the libraries built with the baseline's flags
    records the baseline's architecture: a build directory configured for another baseline is
    refused."""
    want = BASELINES[baseline]["cpu_arch"]
    paths = [libraries[row.name] for row in TARGET_LIBRARIES
             if row.baseline_flags and row.name in libraries]
    out = run(["arm-none-eabi-readelf", "-A", *paths], "reading the objects' build attributes")
    problems, current, seen = [], None, set()
    for line in out.splitlines():
        if line.startswith("File: "):
            current = line[len("File: "):].strip()
            # Assembly members choose their instruction set per routine with .arch.
            if not re.search(r"\.(c|cc|cpp|cxx)\.(o|obj)\)$", current):
                current = None
            continue
        match = re.match(r"^\s*Tag_CPU_arch: (\S+)", line)
        if match and current:
            seen.add(current)
            if match.group(1) != want:
                problems.append(f"{current} is compiled for {match.group(1)}, not {want} "
                                f"(--baseline {baseline})")
    if not seen:
        problems.append("no build attributes found in the compiled objects")
    return problems


def check_attributes(elf_path):
    out = run(["arm-none-eabi-readelf", "-A", elf_path], "reading the build attributes")
    problems = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Tag_CPU_unaligned_access:") and not line.endswith("None"):
            problems.append(f"an object was compiled to allow unaligned accesses ({line})")
        for tag in ("Tag_FP_arch:", "Tag_Advanced_SIMD_arch:", "Tag_MVE_arch:",
                    "Tag_WMMX_arch:"):
            if line.startswith(tag):
                problems.append(f"an object uses floating point or SIMD ({line})")
        if line.startswith("Tag_ABI_VFP_args:") and "VFP registers" in line:
            problems.append(f"an object passes arguments in VFP registers ({line})")
    return problems
