// resolve_ram_base and read_root_cell_count (see ram_base.h).
//
// Everything here is reached relative to the program counter: the property names are
// file-local constants and no global is touched, because this code runs before the address
// table has been fixed up. Cells are big-endian and read byte by byte, so the tree may lie at
// any address.
#include "start-up/ram_base.h"

#include <stddef.h> // ptrdiff_t
#include <stdint.h> // uint8_t, uint32_t, uint64_t
#include <string.h> // strcmp

#include <libfdt.h> // fdt_path_offset, fdt_getprop, fdt_next_node

namespace {

const char root_path[] = "/";
const char address_cells_name[] = "#address-cells";
const char size_cells_name[] = "#size-cells";
const char device_type_name[] = "device_type";
const char memory_type[] = "memory";
const char usable_memory_name[] = "tarvo,usable-memory";
const char reg_name[] = "reg";

// The device-tree magic 0xD00DFEED as its four bytes are stored (big-endian), read as a
// little-endian word.
constexpr uint32_t tree_magic_le = 0xEDFE0DD0;
constexpr uint32_t no_bank = 0xFFFFFFFF;
constexpr uint32_t ram_base_alignment_mask = 0x1FFFFF;  // 2 MiB
// The highest 2 MiB multiple below 4 GiB; a lowest bank above it cannot be rounded up.
constexpr uint32_t highest_rounded_base = 0xFFE00000;

uint32_t read_be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

uint32_t read_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t read_root_cell_count(const void *tree, const char *name)
{
    const int root = fdt_path_offset(tree, root_path);
    if (root < 0)
        return 1;
    int length = 0;
    const void *value = fdt_getprop(tree, root, name, &length);
    if (value == nullptr || length < 4)
        return 1;
    return read_be32(static_cast<const uint8_t *>(value));
}

uint32_t resolve_ram_base(uint32_t guess, const void *tree)
{
    if (tree == nullptr)
        return guess;
    // An ATAG list, or anything else that is not a device tree, leaves the guess in force.
    if (read_le32(static_cast<const uint8_t *>(tree)) != tree_magic_le)
        return guess;

    const uint32_t address_cells = read_root_cell_count(tree, address_cells_name);
    const uint32_t size_cells = read_root_cell_count(tree, size_cells_name);
    if (address_cells < 1 || address_cells > 2 || size_cells < 1 || size_cells > 2)
        return guess;
    const uint32_t entry_bytes = 4 * (address_cells + size_cells);

    uint32_t lowest = no_bank;
    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        const char *type =
            static_cast<const char *>(fdt_getprop(tree, node, device_type_name, nullptr));
        if (type == nullptr || strcmp(type, memory_type) != 0)
            continue;

        // A "tarvo,usable-memory" that is present is the bank list even when it is too short;
        // "reg" is then not read.
        int length = 0;
        const void *list = fdt_getprop(tree, node, usable_memory_name, &length);
        if (list == nullptr)
            list = fdt_getprop(tree, node, reg_name, &length);
        if (list == nullptr)
            continue;

        // Only whole entries: a tail shorter than one entry is ignored. (Stepped rather than
        // divided: no run-time division routine is needed here.)
        const uint8_t *cell = static_cast<const uint8_t *>(list);
        const uint8_t *const list_end = cell + length;
        for (; list_end - cell >= static_cast<ptrdiff_t>(entry_bytes); cell += entry_bytes) {
            const uint8_t *size_cell = cell + 4 * address_cells;
            uint64_t size = read_be32(size_cell);
            if (size_cells == 2)
                size = size << 32 | read_be32(size_cell + 4);
            if (size == 0)
                continue;
            if (address_cells == 2 && read_be32(cell) != 0)
                continue;  // a bank above 4 GiB
            const uint32_t base = read_be32(cell + 4 * (address_cells - 1));
            if (base <= guess && guess < static_cast<uint64_t>(base) + size)
                return guess;
            if (base < lowest)
                lowest = base;
        }
    }

    if (lowest == no_bank)
        return guess;
    // A lowest base above 0xFFE00000 has no 2 MiB multiple above it below 4 GiB: rounding up
    // would wrap to 0, an address where this RAM does not start. The guess stands instead, so
    // the kernel is never placed at a wrong address. (A lowest of 0 rounds to 0, as it should.)
    if (lowest > highest_rounded_base)
        return guess;
    return ((lowest - 1) | ram_base_alignment_mask) + 1;
}
