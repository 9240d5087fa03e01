#!/usr/bin/python3
"""Independent checker of a built boot image.

Reads the raw image on its own (struct parsing of the start stub, the image header words, the
PE/COFF headers, the section table, the extension table, the payload and the address table),
reads the same PE/COFF headers a second time with python3-pefile, takes symbol values from the
linked ELF through arm-none-eabi-nm and its section headers through its own ELF parsing, and
checks everything against the layout rules of the image:

- start stub: 0xE2255A4D twice, six 0xE1A00000, a branch to boot_entry at 0x1000;
- header words: magic 0x016F2818, start 0, end = file size, byte-order word 01 02 03 04,
  0x45454545, the extension table's offset, e_lfanew 0x40;
- PE signature, COFF header, PE32 optional header, six zero data directories, the two
  section entries, the two 0xE320F000 fill words, zero bytes up to 0x1000;
- the payload, found in the raw file by its stream header right after the read-only data:
  one .xz stream (CRC32 check, one block, BCJ ARM + LZMA2 with a 32 MiB dictionary) that
  Python's lzma decodes to the kernel, the size word right after it, zero bytes to 4 KiB;
- the extension table: 6, "KLSZ", the size word's offset, the kernel BSS size, the kernel
  load offset, the heap size, 0, word-aligned right after the code;
- .data: the address table first, each slot the link address of one allowed symbol, the
  payload slots equal to the offsets found in the raw file, the BSS variables' slots inside
  the BSS; .data padded to a multiple of 0x200; the BSS at the end of the file.

The layout constants (kernel load offset, stack and heap sizes, the address-table symbols) are
read from the ELF, where start-up/image_layout.S puts them, through the ELF reader that the
image builder uses (tools/tarvo_image).

Used by test_image.py; also a command:
    check_image.py IMAGE --elf ELF (--kernel FILE | --decoded-size N) [--bss-size N]
"""

import argparse
import lzma
import os
import struct
import sys
import zlib

import pefile

sys.dont_write_bytecode = True          # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from tarvo_image import elf as elf_reader  # noqa: E402
from tarvo_image.layout import STACK_GUARD, read_layout  # noqa: E402

PAGE = 0x1000
FILE_ALIGNMENT = 0x200
# The address-table symbols that are not zero-initialised data: the payload bounds (in the
# file) and the error routine (in the code).
NOT_BSS_SLOTS = ("payload_start", "payload_end", "halt_with_message")

XZ_MAGIC = b"\xfd7zXZ\x00"


class Report:
    """Collects failed checks; a check names what it looked at, what it found and wanted."""

    def __init__(self):
        self.failures = []

    def expect(self, what, found, wanted):
        if found != wanted:
            self.failures.append(f"{what}: found {show(found)}, expected {show(wanted)}")

    def require(self, what, condition):
        if not condition:
            self.failures.append(what)


def show(value):
    return f"0x{value:x}" if isinstance(value, int) and not isinstance(value, bool) else repr(value)


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


# ----------------------------------------------------------------------------------------------
# The ELF, read for symbols (nm) and section headers (own parsing)

def elf_symbols(elf_path):
    """The global symbols of the ELF: name -> value."""
    found = elf_reader.Elf(elf_path)
    return {name: symbol.value for name, symbol in found.symbols.items() if symbol.is_global}


def read_elf(elf_path):
    """Section headers and symbols of the ELF, through the shared reader.

    Returns (sections, symbols): sections maps a name to (type, flags, addr, size); symbols is a
    list of (name, value, size, type) from .symtab."""
    found = elf_reader.Elf(elf_path)
    sections = {s.name: (s.kind, s.flags, s.address, s.size) for s in found.section_list}
    symbols = [(s.name, s.value, s.size, s.kind) for s in found.all_symbols]
    return sections, symbols


# ----------------------------------------------------------------------------------------------
# The payload, found in the raw file

def read_varint(data, offset):
    value, shift = 0, 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, offset


def find_stream(image, search_from):
    """The first valid .xz stream header at or after search_from: its offset."""
    offset = image.find(XZ_MAGIC, search_from)
    while offset >= 0:
        flags = image[offset + 6:offset + 8]
        if zlib.crc32(flags) == u32(image, offset + 8):
            return offset
        offset = image.find(XZ_MAGIC, offset + 1)
    return None


def check_stream(report, image, start):
    """Checks the stream's container fields; returns (stream length, decoded bytes)."""
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    try:
        decoded = decoder.decompress(image[start:])
    except lzma.LZMAError as error:
        report.failures.append(f"payload at 0x{start:x} does not decode: {error}")
        return None, None
    report.require("payload stream is complete", decoder.eof)
    length = len(image) - start - len(decoder.unused_data)

    stream = image[start:start + length]
    report.expect("stream flags (check type CRC32)", stream[6:8], b"\x00\x01")
    block_header_size = (stream[12] + 1) * 4
    block_flags = stream[13]
    report.expect("number of filters in the block", (block_flags & 3) + 1, 2)
    offset = 14
    if block_flags & 0x40:
        _, offset = read_varint(stream, offset)
    if block_flags & 0x80:
        _, offset = read_varint(stream, offset)
    filters = []
    for _ in range((block_flags & 3) + 1):
        filter_id, offset = read_varint(stream, offset)
        size, offset = read_varint(stream, offset)
        filters.append((filter_id, bytes(stream[offset:offset + size])))
        offset += size
    report.require(f"block header fits its size ({block_header_size})", offset <= 12 + block_header_size)
    report.expect("filter chain", [f[0] for f in filters], [0x07, 0x21])  # BCJ ARM, LZMA2
    if len(filters) == 2:
        report.expect("BCJ ARM properties (start offset 0)", filters[0][1], b"")
        report.expect("LZMA2 dictionary byte (32 MiB)", filters[1][1], b"\x1a")

    footer = stream[-12:]
    report.expect("stream footer magic", footer[10:12], b"YZ")
    report.expect("stream footer flags", footer[8:10], stream[6:8])
    index_size = (u32(footer, 4) + 1) * 4
    index = stream[-12 - index_size:-12]
    report.expect("index indicator", index[0], 0)
    records, _ = read_varint(index, 1)
    report.expect("number of blocks", records, 1)
    return length, decoded


# ----------------------------------------------------------------------------------------------
# The PE/COFF headers, read twice

def pe_fields_by_struct(image):
    """Every field of the COFF header, optional header and section table, by hand."""
    fields = {}
    lfanew = u32(image, 0x3C)
    fields["Signature"] = image[lfanew:lfanew + 4]
    coff = lfanew + 4
    (fields["Machine"], fields["NumberOfSections"], fields["TimeDateStamp"],
     fields["PointerToSymbolTable"], fields["NumberOfSymbols"], fields["SizeOfOptionalHeader"],
     fields["Characteristics"]) = struct.unpack_from("<HHIIIHH", image, coff)
    opt = coff + 20
    (fields["Magic"], fields["MajorLinkerVersion"], fields["MinorLinkerVersion"],
     fields["SizeOfCode"], fields["SizeOfInitializedData"], fields["SizeOfUninitializedData"],
     fields["AddressOfEntryPoint"], fields["BaseOfCode"], fields["BaseOfData"],
     fields["ImageBase"], fields["SectionAlignment"], fields["FileAlignment"],
     fields["MajorOperatingSystemVersion"], fields["MinorOperatingSystemVersion"],
     fields["MajorImageVersion"], fields["MinorImageVersion"],
     fields["MajorSubsystemVersion"], fields["MinorSubsystemVersion"],
     fields["Win32VersionValue"], fields["SizeOfImage"], fields["SizeOfHeaders"],
     fields["CheckSum"], fields["Subsystem"], fields["DllCharacteristics"],
     fields["SizeOfStackReserve"], fields["SizeOfStackCommit"], fields["SizeOfHeapReserve"],
     fields["SizeOfHeapCommit"], fields["LoaderFlags"], fields["NumberOfRvaAndSizes"]) = \
        struct.unpack_from("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", image, opt)
    directories = opt + 96
    fields["DataDirectories"] = [struct.unpack_from("<II", image, directories + 8 * i)
                                 for i in range(fields["NumberOfRvaAndSizes"])]
    table = opt + fields["SizeOfOptionalHeader"]
    fields["SectionTableOffset"] = table
    sections = []
    for i in range(fields["NumberOfSections"]):
        entry = struct.unpack_from("<8sIIIIIIHHI", image, table + 40 * i)
        sections.append({
            "Name": entry[0], "VirtualSize": entry[1], "VirtualAddress": entry[2],
            "SizeOfRawData": entry[3], "PointerToRawData": entry[4],
            "PointerToRelocations": entry[5], "PointerToLinenumbers": entry[6],
            "NumberOfRelocations": entry[7], "NumberOfLinenumbers": entry[8],
            "Characteristics": entry[9]})
    fields["Sections"] = sections
    return fields


def pe_fields_by_pefile(image):
    pe = pefile.PE(data=image, fast_load=True)
    fields = {"Signature": struct.pack("<I", pe.NT_HEADERS.Signature)}
    for name in ("Machine", "NumberOfSections", "TimeDateStamp", "PointerToSymbolTable",
                 "NumberOfSymbols", "SizeOfOptionalHeader", "Characteristics"):
        fields[name] = getattr(pe.FILE_HEADER, name)
    optional = pe.OPTIONAL_HEADER
    for name in ("Magic", "MajorLinkerVersion", "MinorLinkerVersion", "SizeOfCode",
                 "SizeOfInitializedData", "SizeOfUninitializedData", "AddressOfEntryPoint",
                 "BaseOfCode", "BaseOfData", "ImageBase", "SectionAlignment", "FileAlignment",
                 "MajorOperatingSystemVersion", "MinorOperatingSystemVersion",
                 "MajorImageVersion", "MinorImageVersion", "MajorSubsystemVersion",
                 "MinorSubsystemVersion", "SizeOfImage", "SizeOfHeaders", "CheckSum",
                 "Subsystem", "DllCharacteristics", "SizeOfStackReserve", "SizeOfStackCommit",
                 "SizeOfHeapReserve", "SizeOfHeapCommit", "LoaderFlags",
                 "NumberOfRvaAndSizes"):
        fields[name] = getattr(optional, name)
    fields["Win32VersionValue"] = optional.Reserved1
    fields["DataDirectories"] = [(d.VirtualAddress, d.Size) for d in optional.DATA_DIRECTORY]
    fields["SectionTableOffset"] = pe.sections[0].get_file_offset() if pe.sections else None
    fields["Sections"] = [{
        "Name": s.Name, "VirtualSize": s.Misc_VirtualSize, "VirtualAddress": s.VirtualAddress,
        "SizeOfRawData": s.SizeOfRawData, "PointerToRawData": s.PointerToRawData,
        "PointerToRelocations": s.PointerToRelocations,
        "PointerToLinenumbers": s.PointerToLinenumbers,
        "NumberOfRelocations": s.NumberOfRelocations,
        "NumberOfLinenumbers": s.NumberOfLinenumbers,
        "Characteristics": s.Characteristics} for s in pe.sections]
    fields["Warnings"] = pe.get_warnings()
    return fields


def expected_pe_fields(text_end, data_raw_size, data_virtual_size, entry):
    text_size = text_end - PAGE
    return {
        "Signature": b"PE\0\0",
        "Machine": 0x01C2, "NumberOfSections": 2, "TimeDateStamp": 0,
        "PointerToSymbolTable": 0, "NumberOfSymbols": 0, "SizeOfOptionalHeader": 0x90,
        "Characteristics": 0x0306,
        "Magic": 0x010B, "MajorLinkerVersion": 2, "MinorLinkerVersion": 20,
        "SizeOfCode": text_size, "SizeOfInitializedData": data_virtual_size,
        "SizeOfUninitializedData": 0, "AddressOfEntryPoint": entry,
        "BaseOfCode": PAGE, "BaseOfData": text_end, "ImageBase": 0,
        "SectionAlignment": PAGE, "FileAlignment": FILE_ALIGNMENT,
        "MajorOperatingSystemVersion": 0, "MinorOperatingSystemVersion": 0,
        "MajorImageVersion": 1, "MinorImageVersion": 0,
        "MajorSubsystemVersion": 0, "MinorSubsystemVersion": 0, "Win32VersionValue": 0,
        "SizeOfImage": text_end + data_virtual_size, "SizeOfHeaders": PAGE, "CheckSum": 0,
        "Subsystem": 10, "DllCharacteristics": 0,
        "SizeOfStackReserve": 0, "SizeOfStackCommit": 0, "SizeOfHeapReserve": 0,
        "SizeOfHeapCommit": 0, "LoaderFlags": 0, "NumberOfRvaAndSizes": 6,
        "DataDirectories": [(0, 0)] * 6,
        "SectionTableOffset": 0xE8,
        "Sections": [
            {"Name": b".text\0\0\0", "VirtualSize": text_size, "VirtualAddress": PAGE,
             "SizeOfRawData": text_size, "PointerToRawData": PAGE,
             "PointerToRelocations": 0, "PointerToLinenumbers": 0,
             "NumberOfRelocations": 0, "NumberOfLinenumbers": 0,
             "Characteristics": 0x60000020},
            {"Name": b".data\0\0\0", "VirtualSize": data_virtual_size,
             "VirtualAddress": text_end, "SizeOfRawData": data_raw_size,
             "PointerToRawData": text_end, "PointerToRelocations": 0,
             "PointerToLinenumbers": 0, "NumberOfRelocations": 0, "NumberOfLinenumbers": 0,
             "Characteristics": 0xC0000040},
        ],
    }


# ----------------------------------------------------------------------------------------------

def check_image(image, elf_path, kernel=None, decoded_size=None, bss_size=0):
    """Returns the list of failed checks (empty when the image is right)."""
    report = Report()
    symbols = elf_symbols(elf_path)
    sections, symbol_table = read_elf(elf_path)
    layout = read_layout(elf_path)
    size = len(image)

    def symbol(name):
        if name not in symbols:
            report.failures.append(f"symbol {name} missing from the ELF")
            return -1
        return symbols[name]

    # Start stub.
    report.expect("word 0x00", u32(image, 0x00), 0xE2255A4D)
    report.expect("word 0x04", u32(image, 0x04), 0xE2255A4D)
    report.expect("DOS signature", image[:2], b"MZ")
    for offset in range(0x08, 0x20, 4):
        report.expect(f"no-op word 0x{offset:02x}", u32(image, offset), 0xE1A00000)
    branch = u32(image, 0x20)
    report.expect("word 0x20 is an unconditional branch", branch & 0xFF000000, 0xEA000000)
    offset24 = branch & 0xFFFFFF
    target = 0x20 + 8 + ((offset24 - (1 << 24) if offset24 & 0x800000 else offset24) << 2)
    report.expect("branch target", target, 0x1000)
    report.expect("boot_entry", symbol("boot_entry"), 0x1000)

    # Image header words.
    ext = u32(image, 0x38)
    report.expect("image magic (0x24)", u32(image, 0x24), 0x016F2818)
    report.expect("image start (0x28)", u32(image, 0x28), 0)
    report.expect("image end (0x2C) = file size", u32(image, 0x2C), size)
    report.expect("byte-order word bytes (0x30)", image[0x30:0x34], b"\x01\x02\x03\x04")
    report.expect("second magic (0x34)", u32(image, 0x34), 0x45454545)
    report.expect("e_lfanew (0x3C)", u32(image, 0x3C), 0x40)
    report.expect("fill words 0x138/0x13C", struct.unpack_from("<II", image, 0x138),
                  (0xE320F000, 0xE320F000))
    report.require("zero bytes from 0x140 to 0x1000", image[0x140:0x1000] == bytes(0x1000 - 0x140))

    # Extension table, directly after the code.
    report.require("extension table offset is word-aligned", ext % 4 == 0)
    report.expect("extension table offset", ext, symbol("image_ext_table"))
    words = struct.unpack_from("<7I", image, ext)
    report.expect("extension table tag bytes", image[ext + 4:ext + 8], b"KLSZ")
    report.expect("extension table offset = end of the code", ext, symbol("__code_end"))
    text = sections.get(".text", (0, 0, PAGE, 0))
    code_after = [name for name, value, length_, kind in symbol_table
                  if (kind == 2 or name.startswith("$a") or name.startswith("$t"))   # STT_FUNC
                  and ext <= value < text[2] + text[3]]
    report.expect("code at or after the extension table", code_after, [])
    functions_over = [name for name, value, length_, kind in symbol_table
                      if kind == 2 and PAGE <= value < ext and value + length_ > ext]
    report.expect("functions reaching into the extension table", functions_over, [])

    # Payload, found in the raw file after the extension table and the read-only data.
    start = find_stream(image, ext + 0x1C)
    report.require("a .xz stream header after the extension table", start is not None)
    if start is None:
        return report.failures
    length, decoded = check_stream(report, image, start)
    if length is None:
        return report.failures
    size_word_at = start + length
    payload_end = size_word_at + 4
    size_word = u32(image, size_word_at)
    report.expect("payload_start (ELF) = stream found in the file", symbol("payload_start"), start)
    report.expect("payload_end (ELF) = after the size word", symbol("payload_end"), payload_end)
    report.expect("payload start = end of read-only data", start, symbol("__rodata_end"))
    report.require("read-only data lie between the extension table and the payload",
                   start >= ext + 0x1C)
    if kernel is not None:
        report.require("the payload decodes to the kernel", decoded == kernel)
        decoded_size = len(kernel)
    if decoded_size is not None:
        report.expect("size word = decoded length", size_word, decoded_size)
    report.expect("size word = length of the decoded stream", size_word, len(decoded))
    text_end = align_up(payload_end, PAGE)
    report.require("zero bytes from the size word to the end of .text",
                   image[payload_end:text_end] == bytes(text_end - payload_end))
    report.expect("extension table", list(words),
                  [6, 0x5A534C4B, size_word_at, bss_size, layout.kernel_load_offset,
                   layout.heap_size, 0])

    # .data and what follows the file.
    data_raw_size = size - text_end
    report.require(f".data raw size 0x{data_raw_size:x} is a non-zero multiple of 0x200",
                   data_raw_size > 0 and data_raw_size % FILE_ALIGNMENT == 0)
    report.expect("__data_end = file size", symbol("__data_end"), size)
    bss = sections.get(".bss")
    report.require("the ELF has a .bss section", bss is not None)
    bss_start, bss_end = (bss[2], align_up(bss[2] + bss[3], 8)) if bss else (size, size)
    report.expect("BSS start = end of the file", bss_start, size)
    report.expect("__bss_start", symbol("__bss_start"), bss_start)
    report.expect("__bss_end", symbol("__bss_end"), bss_end)
    stack_top = bss_end + layout.stack_size
    report.expect("__stack_top", symbol("__stack_top"), stack_top)
    report.expect("__heap_end_link", symbol("__heap_end_link"), stack_top + layout.heap_size)
    # Implementation choice: .data's virtual size covers BSS, stack and decompressor heap.
    data_virtual_size = align_up(stack_top + layout.heap_size - text_end, FILE_ALIGNMENT)
    writable = [name for name, (kind, flags, addr, length_) in sections.items()
                if flags & 0x3 == 0x3 and name not in (".data", ".bss")]      # SHF_WRITE|ALLOC
    report.expect("writable sections besides .data and .bss", writable, [])
    data = sections.get(".data")
    report.expect(".data (ELF) address and size", data and (data[2], data[3]),
                  (text_end, data_raw_size))

    # Address table.
    got_start, got_end = symbol("__got_start"), symbol("__got_end")
    report.expect("address table at the start of .data", got_start, text_end)
    slots = struct.unpack_from(f"<{max(got_end - got_start, 0) // 4}I", image, got_start)
    allowed = {name: symbols.get(name)
               for name in layout.address_table_symbols + (STACK_GUARD,)}
    by_value = {value: name for name, value in allowed.items() if value is not None}
    named = [by_value.get(value) for value in slots]
    report.require(f"every address-table slot holds an allowed symbol's address: "
                   f"{[hex(v) for v, n in zip(slots, named) if n is None]}",
                   None not in named)
    report.expect("symbols in the address table", sorted(n for n in named if n),
                  sorted(allowed))
    report.expect("payload_start slot = stream offset in the file",
                  [v for v, n in zip(slots, named) if n == "payload_start"], [start])
    report.expect("payload_end slot = offset after the size word in the file",
                  [v for v, n in zip(slots, named) if n == "payload_end"], [payload_end])
    for name in (n for n in layout.address_table_symbols if n not in NOT_BSS_SLOTS):
        value = allowed.get(name)
        report.require(f"{name} lies in the BSS", value is not None and bss_start <= value < bss_end)
    report.require("crc32_table (1 KiB) lies in the BSS",
                   allowed.get("crc32_table") is not None and
                   allowed["crc32_table"] + 1024 <= bss_end)
    halt = allowed.get("halt_with_message")
    report.require("halt_with_message lies in the code", halt is not None and PAGE <= halt < ext)
    guard = allowed.get(STACK_GUARD)
    report.require(f"{STACK_GUARD} lies in .data or the BSS",
                   guard is not None and text_end <= guard < bss_end)
    guard_slot = symbol("__guard_got_slot")
    report.require("__guard_got_slot names the stack guard's slot",
                   got_start <= guard_slot < got_end and u32(image, guard_slot) == guard)

    # PE/COFF headers, by hand and by pefile.
    entry = symbol("firmware_entry")
    report.require("firmware_entry is word-aligned code", entry % 4 == 0 and PAGE <= entry < ext)
    wanted = expected_pe_fields(text_end, data_raw_size, data_virtual_size, entry)
    by_struct = pe_fields_by_struct(image)
    by_pefile = pe_fields_by_pefile(image)
    report.expect("pefile warnings", by_pefile.pop("Warnings"), [])
    for name, value in wanted.items():
        report.expect(f"PE {name} (struct)", by_struct.get(name), value)
        report.expect(f"PE {name} (pefile)", by_pefile.get(name), value)
    return report.failures


def main(argv):
    parser = argparse.ArgumentParser(description="Check a built boot image.")
    parser.add_argument("image")
    parser.add_argument("--elf", required=True)
    size = parser.add_mutually_exclusive_group(required=True)
    size.add_argument("--kernel")
    size.add_argument("--decoded-size", type=lambda t: int(t, 0))
    parser.add_argument("--bss-size", type=lambda t: int(t, 0), default=0)
    args = parser.parse_args(argv)
    with open(args.image, "rb") as handle:
        image = handle.read()
    kernel = None
    if args.kernel:
        with open(args.kernel, "rb") as handle:
            kernel = handle.read()
    failures = check_image(image, args.elf, kernel, args.decoded_size, args.bss_size)
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{os.path.basename(args.image)}: {'ok' if not failures else f'{len(failures)} failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
