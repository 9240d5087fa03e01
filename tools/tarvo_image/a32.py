"""A32 instruction scans of the linked image: its code as arm-none-eabi-objdump disassembles
it, and the rules of what an instruction word may be (no floating-point, SIMD or other
coprocessor instruction besides cp14 and cp15; for the ARMv4 baseline, none of what ARMv4T,
ARMv5T, ARMv5TE and ARMv5TEJ add to ARMv4)."""

import re

from .common import run

# Coprocessors that the image's code may use: cp15 (system control) and cp14 (debug).
# cp10/cp11 are VFP and Advanced SIMD, cp0..cp2 FPA and iWMMXt; everything else is refused too.
ALLOWED_COPROCESSORS = frozenset((14, 15))


def coprocessor_problem(word):
    """Why an A32 instruction word may not be in the image, or None."""
    cond = word >> 28
    if cond == 0xF:
        if word & 0xFE000000 == 0xF2000000:
            return "Advanced SIMD data-processing instruction"
        if word & 0xFF100000 == 0xF4000000:
            return "Advanced SIMD load/store instruction"
    if (word >> 25) & 7 == 0b110 or (word >> 24) & 0xF == 0b1110:
        coprocessor = (word >> 8) & 0xF
        if coprocessor not in ALLOWED_COPROCESSORS:
            return f"coprocessor {coprocessor} instruction (floating point or SIMD)"
    return None


def armv4_problem(word):
    """Which of the instructions that ARMv4T, ARMv5T, ARMv5TE and ARMv5TEJ add to ARMv4 the
    A32 word is, or None. (ARMv6 and later instructions are not recognised.)"""
    cond = word >> 28
    if cond == 0xF:
        if word & 0x0E000000 == 0x0A000000:
            return "BLX (immediate), ARMv5T"
        if word & 0x0D70F000 == 0x0550F000:
            return "PLD, ARMv5TE"
        if word & 0x0E000000 == 0x0C000000 or word & 0x0F000000 == 0x0E000000:
            return "LDC2/STC2/CDP2/MCR2/MRC2, ARMv5T"
        return None
    if word & 0x0FFFFFF0 == 0x012FFF10:
        return "BX, ARMv4T"
    if word & 0x0FFFFFF0 == 0x012FFF20:
        return "BXJ, ARMv5TEJ"
    if word & 0x0FFFFFF0 == 0x012FFF30:
        return "BLX (register), ARMv5T"
    if word & 0x0FFF0FF0 == 0x016F0F10:
        return "CLZ, ARMv5T"
    if word & 0xFFF000F0 == 0xE1200070:
        return "BKPT, ARMv5T"
    if word & 0x0F900FF0 == 0x01000050:
        return "QADD/QSUB/QDADD/QDSUB, ARMv5TE"
    if word & 0x0F900090 == 0x01000080:
        return "SMLA<x><y>/SMLAW<y>/SMULW<y>/SMLAL<x><y>/SMUL<x><y>, ARMv5TE"
    if word & 0x0E1000D0 == 0x000000D0:
        return "LDRD/STRD, ARMv5TE"
    if word & 0x0FE00000 == 0x0C400000:
        return "MCRR/MRRC, ARMv5TE"
    return None


def disassemble_code(elf_path, start, stop):
    """The code in [start, stop) as objdump shows it: (address, encoding text, mnemonic,
    operands) per instruction; data words in the code (.word and the like) are left out."""
    out = run(["arm-none-eabi-objdump", "-d", f"--start-address=0x{start:x}",
               f"--stop-address=0x{stop:x}", elf_path], "disassembling the image's code")
    instruction = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{4}(?: [0-9a-f]{4})?|[0-9a-f]{8})"
                             r"\s+(\S+)(.*)$")
    code = []
    for line in out.splitlines():
        match = instruction.match(line)
        # Data in the code: ".word" and the like, or a row of raw words (a table such as
        # cpu_cache_table, marked as data by its mapping symbol).
        if not match or match.group(3).startswith(".") or \
                re.fullmatch(r"[0-9a-f]{8}", match.group(3)):
            continue
        code.append((int(match.group(1), 16), match.group(2), match.group(3),
                     match.group(4).split("@")[0].strip()))
    return code


def at_most_20(problems):
    return problems[:20] + ([f"... and {len(problems) - 20} more"] if len(problems) > 20 else [])


def check_code(code):
    """A32 only, and no floating-point, SIMD or other coprocessor instruction."""
    problems = []
    for address, encoding, mnemonic, operands in code:
        where = f"0x{address:x} ({mnemonic} {operands})".replace(" )", ")")
        if len(encoding) != 8:
            problems.append(f"Thumb instruction at {where}: the image is A32 throughout")
            continue
        reason = coprocessor_problem(int(encoding, 16))
        if reason is None and mnemonic[0] == "v":
            reason = "floating-point or SIMD instruction"
        if reason:
            problems.append(f"{reason} at {where}")
    return at_most_20(problems)


def armv4_instructions(code, exempt_ranges):
    """(address, reason, mnemonic, operands) of every instruction that ARMv4 lacks outside
    the exempt [low, high) ranges."""
    found = []
    for address, encoding, mnemonic, operands in code:
        if len(encoding) != 8 or any(low <= address < high for low, high in exempt_ranges):
            continue
        reason = armv4_problem(int(encoding, 16))
        if reason:
            found.append((address, reason, mnemonic, operands))
    return found
