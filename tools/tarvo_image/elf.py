"""The one ELF reader of the image tools and tests: section headers, section contents and the
symbol table of an ELF32 little-endian file (the linked image, or one object), parsed here.

A symbol that a caller needs and the file does not define is a clear error (MissingSymbol,
which names the symbol and the file), never a KeyError from deep inside a check.
"""

import struct
from dataclasses import dataclass

SHT_SYMTAB = 2
SHT_NOBITS = 8
SHF_WRITE = 0x1
SHF_ALLOC = 0x2
STT_FUNC = 2
STB_LOCAL = 0
SHN_UNDEF = 0
SHN_ABS = 0xFFF1


class ElfError(Exception):
    """The file is not an ELF32 little-endian file, or is cut short."""


class MissingSymbol(ElfError):
    def __init__(self, name, path):
        super().__init__(f"symbol {name} is not defined in {path}")
        self.name = name


@dataclass(frozen=True)
class Section:
    name: str
    kind: int          # sh_type
    flags: int         # sh_flags
    address: int
    offset: int        # in the file
    size: int


@dataclass(frozen=True)
class Symbol:
    name: str
    value: int
    size: int
    kind: int          # STT_*
    binding: int       # STB_*
    section: int       # section index (SHN_ABS for absolute symbols)

    @property
    def is_function(self):
        return self.kind == STT_FUNC

    @property
    def is_global(self):
        return self.binding != STB_LOCAL


class Elf:
    """One parsed file. symbols maps a name to its defined symbol (a global wins over a local
    of the same name, else the first one in the table); all_symbols keeps every entry."""

    def __init__(self, path):
        self.path = str(path)
        try:
            with open(path, "rb") as handle:
                self.data = handle.read()
        except OSError as error:
            raise ElfError(f"{path}: cannot read: {error.strerror}") from None
        try:
            self._parse()
        except struct.error:
            raise ElfError(f"{path}: cut short or damaged ELF file") from None

    def _parse(self):
        data = self.data
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ElfError(f"{self.path}: not an ELF32 little-endian file")
        shoff = struct.unpack_from("<I", data, 0x20)[0]
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
        headers = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]

        def name_at(table_offset, offset):
            start = table_offset + offset
            end = data.index(b"\0", start)
            return data[start:end].decode(errors="replace")

        names = headers[shstrndx][4] if shnum else 0
        self.section_list = []
        self.sections = {}
        self.all_symbols = []
        for name, kind, flags, addr, offset, size, link, *_ in headers:
            section = Section(name_at(names, name), kind, flags, addr, offset, size)
            self.section_list.append(section)
            self.sections.setdefault(section.name, section)
            if kind == SHT_SYMTAB:
                strings = headers[link][4]
                for i in range(1, size // 16):
                    st_name, value, st_size, info, _, shndx = struct.unpack_from(
                        "<IIIBBH", data, offset + 16 * i)
                    self.all_symbols.append(Symbol(name_at(strings, st_name), value, st_size,
                                                   info & 0xF, info >> 4, shndx))
        self.symbols = {}
        for symbol in self.all_symbols:
            if symbol.section == SHN_UNDEF or not symbol.name or symbol.name.startswith("$"):
                continue
            known = self.symbols.get(symbol.name)
            if known is None or (symbol.is_global and not known.is_global):
                self.symbols[symbol.name] = symbol

    def has(self, name):
        return name in self.symbols

    def symbol(self, name):
        """The defined symbol called name; MissingSymbol when there is none."""
        try:
            return self.symbols[name]
        except KeyError:
            raise MissingSymbol(name, self.path) from None

    def value(self, name):
        return self.symbol(name).value

    def values(self):
        """name -> value of every defined symbol."""
        return {name: symbol.value for name, symbol in self.symbols.items()}

    def section(self, name):
        try:
            return self.sections[name]
        except KeyError:
            raise ElfError(f"{self.path} has no section {name}") from None

    def section_data(self, name):
        section = self.section(name)
        if section.kind == SHT_NOBITS:
            return bytes(section.size)
        return self.data[section.offset:section.offset + section.size]

    def mapping_symbols(self):
        """The ARM mapping symbols ($a, $t, $d with any suffix): (name, value)."""
        return [(s.name, s.value) for s in self.all_symbols if s.name.startswith("$")]
