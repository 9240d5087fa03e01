// RAM base resolution: checks the start of RAM that the boot entry guessed from its own
// address against the memory nodes of the boot loader's device tree.
//
// Runs at the very start, before the address table is fixed up and before the
// zero-initialised data are cleared: it reaches no global data, only its own constant
// strings (PC-relative) and the device-tree library, which reads the tree in place.
#ifndef TARVO_START_UP_RAM_BASE_H
#define TARVO_START_UP_RAM_BASE_H

#include <stdint.h> // uint32_t

#ifdef __cplusplus
extern "C" {
#endif

// The RAM base: guess when tree is null, is no device tree, or has a memory bank that holds
// guess; else the lowest bank base rounded up to 2 MiB (guess when no bank is usable).
__attribute__((visibility("hidden"))) uint32_t resolve_ram_base(uint32_t guess, const void *tree);

// The root node's cell count property name ("#address-cells" or "#size-cells"): its first
// cell, or 1 when the root or the property is missing or the value is shorter than 4 bytes.
__attribute__((visibility("hidden"))) uint32_t read_root_cell_count(const void *tree,
                                                                    const char *name);

#ifdef __cplusplus
}
#endif

#endif // TARVO_START_UP_RAM_BASE_H
