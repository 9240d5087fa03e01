#!/usr/bin/env bash
# resolve_ram_base runs before the image's address table (the GOT) is fixed up, so neither it
# nor the device-tree library code it calls may reach anything through the GOT, except the
# library's own __stack_chk_guard entry (read consistently before and after the fix-up).
#
# Compiles start-up/ram_base.cpp, the fatal reports and lib/ with the image's flags (lib's
# assembly with the assembler's defaults: it names no architecture beyond ARMv4), links
# them with the target libfdt.a (entry resolve_ram_base, unused sections dropped), and checks:
#   1. ram_base.cpp's object carries no GOT relocation at all;
#   2. every entry of the linked GOT is the address of __stack_chk_guard.
#
# usage: check-ram-base-got.sh CROSS_PREFIX WORK_DIR SOURCE_ROOT LIBFDT_A -- FLAG...
set -euo pipefail
prefix=$1 work=$2 root=$3 libfdt=$4
shift 4
[ "$1" = "--" ] && shift
flags=("$@")

rm -rf "$work"
mkdir -p "$work"
objects=()
for src in start-up/ram_base.cpp start-up/halt.cpp start-up/output_char.cpp \
           start-up/output_text.cpp \
           lib/memory.cpp lib/string.cpp lib/strtoul.cpp; do
  obj="$work/$(basename "$src").o"
  "${prefix}g++" "${flags[@]}" -fno-builtin -fno-tree-loop-distribute-patterns \
      -I"$root" -c "$root/$src" -o "$obj"
  objects+=("$obj")
done
# lib's block-copy loops (A32 assembly behind memcpy and memmove).
"${prefix}gcc" -c "$root/lib/memory_blocks_a32.S" -o "$work/memory_blocks_a32.o"
objects+=("$work/memory_blocks_a32.o")

if "${prefix}readelf" -rW "$work/ram_base.cpp.o" | grep -E 'R_ARM_GOT'; then
  echo "FAIL: resolve_ram_base's object reaches something through the GOT (above)"
  exit 1
fi

"${prefix}ld" -static --gc-sections --no-enum-size-warning -e resolve_ram_base \
    -o "$work/ram_base.elf" "${objects[@]}" "$libfdt"

guard=$("${prefix}nm" "$work/ram_base.elf" | awk '$3 == "__stack_chk_guard" { print $1 }')
[ -n "$guard" ] || { echo "FAIL: __stack_chk_guard is not linked in"; exit 1; }
# The GOT as little-endian words; zero words are the linker's reserved header.
entries=$("${prefix}objdump" -s -j .got "$work/ram_base.elf" |
  awk 'NR > 4 { for (i = 2; i <= 5 && i <= NF; ++i) if (length($i) == 8) print $i }' |
  sed -E 's/(..)(..)(..)(..)/\4\3\2\1/' | grep -v '^00000000$' || true)
echo "GOT entries: ${entries:-none}; __stack_chk_guard at $guard"
for entry in $entries; do
  if [ "$entry" != "$guard" ]; then
    symbol=$("${prefix}nm" "$work/ram_base.elf" | awk -v a="$entry" '$1 == a { print $3 }')
    echo "FAIL: GOT entry $entry ($symbol) on resolve_ram_base's path"
    exit 1
  fi
done
echo "PASS: resolve_ram_base's path uses the GOT only for __stack_chk_guard"
