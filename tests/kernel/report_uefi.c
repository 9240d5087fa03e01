/*
 * The test kernel's report of what a UEFI boot hands over, read from the device tree at r2:
 *
 *   - every property of "/chosen" ("TK chosen.NAME=VALUE": printable strings as text, other
 *     values as the hex digits of their bytes in tree order);
 *   - the memory-reservation entries of the tree header (their count);
 *   - the initial RAM disk that "tarvo,initrd-start" and "tarvo,initrd-end" name: its size and
 *     CRC32, and, when the command line holds "tk.initrd_crc=HEX", whether they match;
 *   - the UEFI memory map that the "tarvo,uefi-mmap-*" properties name: whether it is well
 *     formed (version, descriptor size, page-aligned non-empty descriptors of a known type, no
 *     two overlapping, the map size a whole number of descriptors), its descriptor counts and
 *     the type of the descriptor that holds the kernel;
 *   - the firmware's configuration tables, reached from "tarvo,uefi-system-table": the system
 *     table's ConfigurationTable pointer is virtual once SetVirtualAddressMap has run, so it is
 *     translated back through the runtime descriptors of that map (VendorTable pointers stay
 *     physical); every table's GUID, and the four words of the boot CPU mode table.
 *
 * Freestanding, position-independent, no division, MMU off; every read is byte by byte
 * (nothing in a tree or a firmware record is assumed aligned).
 */
#include <stddef.h>
#include <stdint.h>

#include "report.h"

#pragma GCC visibility push(hidden)

/* Prints what a UEFI boot left in memory, with tk_report_uefi driving the steps in a fixed order.
   Walking the tree fills a struct chosen that the later steps read, so the walk comes first and a
   malformed structure ends the report there. Checking the memory map then fills a struct map_view,
   and the configuration tables come last because they need that view to turn a virtual pointer
   into a physical one. Only a malformed tree yields a failure bit; faults in the RAM disk range,
   the map or the tables appear just as words in the output. */
extern const uint8_t tk_entry[];
extern const uint8_t __tk_bss_end[];   /* end of the kernel's zero-initialised room (kernel.ld) */

enum {
    fdt_magic = 0xD00DFEED,
    fdt_begin_node = 1,
    fdt_end_node = 2,
    fdt_prop = 3,
    fdt_nop = 4,
    fdt_end = 9,
    /* Capping the tree at 16 MiB also keeps the 32-bit offset sums in walk_tree far from wrapping. */
    max_tree_size = 0x1000000,
    efi_page_shift = 12,
    efi_memory_runtime_hi = 0x80000000u,   /* Attribute bit 63, in the upper word */
    efi_max_memory_type = 15,             /* EfiUnacceptedMemoryType is the last, 15 */
    max_descriptors = 512,
    /* With 4-byte pointers, the 24-byte table header and ten 4-byte fields come first: 24 + 40 =
       64. */
    system_table_config_count = 64,      /* NumberOfTableEntries, 32-bit ABI */
    system_table_config_table = 68,      /* ConfigurationTable */
    config_entry_size = 20,              /* EFI_GUID + VOID * */
    max_config_entries = 64,
};

/* ef79e4aa-3c3d-4989-b902-07a943e550d2, as the bytes of an EFI_GUID. */
static const uint8_t boot_cpu_mode_guid[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                               0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};

/* ---- small readers --------------------------------------------------------------------- */

static uint64_t be64(const volatile uint8_t *p)
{
    return (uint64_t)tk_be32(p) << 32 | tk_be32(p + 4);
}

static uint64_t le64(const volatile uint8_t *p)
{
    return (uint64_t)tk_le32(p + 4) << 32 | tk_le32(p);
}

/* With the MMU off, addresses are physical and an unaligned word load faults on ARMv7. The
   volatile byte pointer keeps the compiler from merging neighbouring byte reads into such a load. */
static const volatile uint8_t *at(uint32_t address)
{
    return (const volatile uint8_t *)(uintptr_t)address;
}

/* Stops at the first difference, so it does not run past the NUL of a shorter a. The final test
   makes it a whole match: "bootargs2" is not "bootargs". */
static int same_text(const volatile uint8_t *a, const char *b)
{
    while (*b)
        if (*a++ != (uint8_t)*b++)
            return 0;
    return *a == 0;
}

/* ---- what /chosen said ------------------------------------------------------------------ */

struct chosen {
    /* Presence is kept apart from the value, so that a property holding 0 can be told from one
       that was absent or had the wrong length. */
    int has_initrd_start, has_initrd_end, has_system_table;
    int has_mmap_start, has_mmap_size, has_desc_size, has_desc_ver;
    uint64_t initrd_start, initrd_end, system_table, mmap_start;
    uint32_t mmap_size, desc_size, desc_ver;
    /* Points into the tree itself, so it is valid only while the tree stays in place. The length
       is the property's and includes the terminating NUL if there is one. */
    const volatile uint8_t *bootargs;
    uint32_t bootargs_length;
};

/* Builds the key from prefix and name, then picks a form for the value. Text needs a final NUL and
   only 0x20 to 0x7E before it, so a list of strings, with its inner NULs, comes out as hex, and so
   does a 4-byte zero. A lone NUL prints as nothing, an empty property as "-". */
static void report_property(const char *prefix, const volatile uint8_t *name,
                            const volatile uint8_t *value, uint32_t length)
{
    struct tk_line l;
    tk_line_start(&l, prefix);
    l.used--;   /* the key goes on with the property's name, then '=' */
    /* Leaves room for the '=' below, which is stored without a bounds check, and for the newline
       and NUL of tk_line_end. */
    while (*name && l.used < sizeof l.text - 8)
        l.text[l.used++] = (char)*name++;
    l.text[l.used++] = '=';
    int printable = length > 0 && value[length - 1] == 0;
    for (uint32_t i = 0; printable && i + 1 < length; i++)
        if (value[i] < 0x20 || value[i] > 0x7E)
            printable = 0;
    if (printable) {
        for (uint32_t i = 0; i + 1 < length; i++)
            tk_line_char(&l, (char)value[i]);
    } else if (length == 0) {
        tk_line_text(&l, "-");
    } else {
        for (uint32_t i = 0; i < length; i++)
            tk_line_hex(&l, value[i], 2);
    }
    tk_line_end(&l);
}

/* A known name with an unexpected length is ignored and its flag stays 0, so the later steps treat
   it as missing. If a name occurs twice, the last one wins. */
static void note_chosen(struct chosen *c, const volatile uint8_t *name,
                        const volatile uint8_t *value, uint32_t length)
{
    if (same_text(name, "bootargs")) {
        c->bootargs = value;
        c->bootargs_length = length;
    } else if (same_text(name, "tarvo,initrd-start") && length == 8) {
        c->has_initrd_start = 1;
        c->initrd_start = be64(value);
    } else if (same_text(name, "tarvo,initrd-end") && length == 8) {
        c->has_initrd_end = 1;
        c->initrd_end = be64(value);
    } else if (same_text(name, "tarvo,uefi-system-table") && length == 8) {
        c->has_system_table = 1;
        c->system_table = be64(value);
    } else if (same_text(name, "tarvo,uefi-mmap-start") && length == 8) {
        c->has_mmap_start = 1;
        c->mmap_start = be64(value);
    } else if (same_text(name, "tarvo,uefi-mmap-size") && length == 4) {
        c->has_mmap_size = 1;
        c->mmap_size = tk_be32(value);
    } else if (same_text(name, "tarvo,uefi-mmap-desc-size") && length == 4) {
        c->has_desc_size = 1;
        c->desc_size = tk_be32(value);
    } else if (same_text(name, "tarvo,uefi-mmap-desc-ver") && length == 4) {
        c->has_desc_ver = 1;
        c->desc_ver = tk_be32(value);
    }
}

/* Walks the structure block; reports the properties of the node /chosen. 0, or a failure bit
   when the block is malformed. */
static uint32_t walk_tree(const volatile uint8_t *tree, struct chosen *c)
{
    /* The caller has made sure that totalsize is at least 0x28, which covers the header up to the
       field at offset 36 read here. */
    uint32_t totalsize = tk_be32(tree + 4);
    uint32_t off_struct = tk_be32(tree + 8);
    uint32_t off_strings = tk_be32(tree + 12);
    uint32_t size_strings = tk_be32(tree + 32);
    uint32_t size_struct = tk_be32(tree + 36);
    /* Each size is compared with what is left after its offset, not added to it, so a huge size
       cannot wrap round and pass. */
    if (off_struct >= totalsize || size_struct > totalsize - off_struct ||
        off_strings >= totalsize || size_strings > totalsize - off_strings) {
        tk_report_text("chosen", "bad-tree");
        return tk_fail_tree;
    }
    /* p and end are offsets from the start of the tree, which is word-aligned, so rounding p to 4
       aligns the address too. */
    uint32_t p = off_struct, end = off_struct + size_struct;
    int depth = 0, in_chosen = 0, found = 0;
    while (p + 4 <= end) {
        uint32_t token = tk_be32(tree + p);
        p += 4;
        if (token == fdt_begin_node) {
            const volatile uint8_t *name = tree + p;
            depth++;
            /* The root node takes depth to 1, so a "chosen" at depth 2 is a child of the root;
               nodes of that name deeper down do not count. */
            if (depth == 2 && (same_text(name, "chosen")))
                in_chosen = found = 1;
            while (p < end && tree[p])
                p++;
            /* For "chosen" at offset 0x4c the NUL is at 0x52, and (0x52 + 4) & ~3 gives 0x54. A
               NUL that is already on a word boundary still moves on by a whole word. */
            p = (p + 4) & ~3u;   /* past the NUL, to the next word */
        } else if (token == fdt_end_node) {
            if (depth == 2)
                in_chosen = 0;
            depth--;
        } else if (token == fdt_prop) {
            if (p + 8 > end)
                break;
            uint32_t length = tk_be32(tree + p), name_off = tk_be32(tree + p + 4);
            p += 8;
            /* p is at most end here, so the subtraction cannot wrap. It must hold before the value
               is read or p moves on. */
            if (length > end - p || name_off >= size_strings)
                break;
            if (in_chosen) {
                const volatile uint8_t *name = tree + off_strings + name_off;
                report_property("chosen.", name, tree + p, length);
                note_chosen(c, name, tree + p, length);
            }
            /* Values are padded to a word: 5 bytes at 0x60 lead to 0x68, and so do 8 bytes. */
            p = (p + length + 3) & ~3u;
        } else if (token == fdt_nop) {
            continue;
        } else if (token == fdt_end) {
            if (!found)
                tk_report_text("chosen", "none");
            return 0;
        } else {
            break;
        }
    }
    /* Reached on an unknown token, a property that overruns its block, or a block that runs out
       before fdt_end. Properties printed up to then stay in the output. */
    tk_report_text("chosen", "bad-structure");
    return tk_fail_tree;
}

/* Counts 16-byte address and size pairs up to the all-zero pair that ends the list. The end of the
   tree and a limit of 256 also stop it, so an unterminated list cannot run on. */
static void report_reservations(const volatile uint8_t *tree)
{
    uint32_t totalsize = tk_be32(tree + 4), off = tk_be32(tree + 16), count = 0;
    while (off + 16 <= totalsize && count < 256) {
        if (be64(tree + off) == 0 && be64(tree + off + 8) == 0)
            break;
        count++;
        off += 16;
    }
    tk_report_hex("dtb_memrsv", count, 4);
}

/* ---- initial RAM disk ------------------------------------------------------------------- */

/* The value of "tk.initrd_crc=" on the command line, when it is there. */
static int expected_initrd_crc(const struct chosen *c, uint32_t *crc)
{
    static const char key[] = "tk.initrd_crc=";
    if (!c->bootargs)
        return 0;
    /* The bound leaves at least one byte after the 14 characters of the key, and the compare below
       stays inside the property because of it. */
    for (uint32_t i = 0; i + sizeof key - 1 < c->bootargs_length; i++) {
        uint32_t k = 0;
        while (key[k] && c->bootargs[i + k] == (uint8_t)key[k])
            k++;
        /* The key must open the command line or follow a space, so "xtk.initrd_crc=1" does not
           match. */
        if (key[k] || (i > 0 && c->bootargs[i - 1] != ' '))
            continue;
        uint32_t v = 0, digits = 0;
        /* Takes at most eight digits, as many as fit in 32 bits, and stops at the first other
           character: "1f quiet" gives 0x1f. */
        for (uint32_t j = i + k; j < c->bootargs_length && digits < 8; j++, digits++) {
            uint8_t ch = c->bootargs[j];
            uint32_t d = ch >= '0' && ch <= '9'   ? (uint32_t)(ch - '0')
                         : ch >= 'a' && ch <= 'f' ? (uint32_t)(ch - 'a' + 10)
                         : ch >= 'A' && ch <= 'F' ? (uint32_t)(ch - 'A' + 10)
                                                  : 16u;
            if (d == 16)
                break;
            v = v << 4 | d;
        }
        /* A key without digits ends the search as if it were absent; a later occurrence is not
           tried. */
        if (digits == 0)
            return 0;
        *crc = v;
        return 1;
    }
    return 0;
}

static void report_initrd(const uint32_t table[256], const struct chosen *c)
{
    if (!c->has_initrd_start && !c->has_initrd_end) {
        tk_report_text("initrd", "none");
        return;
    }
    /* The order test comes before the subtraction, which would wrap otherwise. The end is
       exclusive, so exactly 4 GiB is allowed, and the 512 MiB limit bounds the time spent on the
       CRC. */
    if (!c->has_initrd_start || !c->has_initrd_end || c->initrd_end < c->initrd_start ||
        c->initrd_end > 0x100000000ull || c->initrd_end - c->initrd_start > 0x20000000u) {
        tk_report_text("initrd", "bad-range");
        return;
    }
    uint32_t start = (uint32_t)c->initrd_start;
    uint32_t size = (uint32_t)(c->initrd_end - c->initrd_start);
    uint32_t crc = tk_crc32(table, at(start), size);
    tk_report_text("initrd", "present");
    tk_report_hex("initrd_size", size, 8);
    tk_report_hex("initrd_crc", crc, 8);
    uint32_t want;
    if (expected_initrd_crc(c, &want))
        tk_report_text("initrd_check", want == crc ? "ok" : "bad");
}

/* ---- memory map ------------------------------------------------------------------------- */

struct descriptor {
    uint32_t type;
    uint64_t physical, virtual_start, pages, attribute;
};

/* Reads 40 bytes, the reason check_map refuses a smaller desc_size. Bytes 4 to 7 are padding
   before the 64-bit fields. Callers step by desc_size, not by 40, since firmware may use larger
   descriptors. */
static void read_descriptor(const volatile uint8_t *d, struct descriptor *out)
{
    out->type = tk_le32(d);
    out->physical = le64(d + 8);
    out->virtual_start = le64(d + 16);
    out->pages = le64(d + 24);
    out->attribute = le64(d + 32);
}

static int is_runtime(const struct descriptor *d)
{
    return (uint32_t)(d->attribute >> 32) & efi_memory_runtime_hi;
}

/* The other fields mean something only when ok is set, which check_map does after the last
   descriptor has passed. */
struct map_view {
    int ok;
    uint32_t start, count, desc_size;
};

/* Checks the map; returns a short reason for the first fault found, or 0. */
static const char *check_map(const struct chosen *c, struct map_view *m, uint32_t run,
                             uint32_t extent_end)
{
    m->ok = 0;
    if (!c->has_mmap_start || !c->has_mmap_size || !c->has_desc_size || !c->has_desc_ver)
        return "missing-properties";
    /* Tested ahead of the range checks, because all-ones values would otherwise be reported as
       "address", "version" or "map-size". */
    if (c->mmap_start == 0xFFFFFFFFFFFFFFFFull || c->mmap_size == 0xFFFFFFFFu ||
        c->desc_size == 0xFFFFFFFFu || c->desc_ver == 0xFFFFFFFFu)
        return "placeholder";
    if (c->mmap_start >= 0x100000000ull || c->mmap_start == 0)
        return "address";
    if (c->desc_ver != 1)
        return "version";
    if (c->desc_size < 40 || (c->desc_size & 7))
        return "descriptor-size";
    uint32_t count = 0, rest = c->mmap_size;
    /* Division by subtraction: 96 bytes of 48-byte descriptors give count 2 and rest 0. desc_size
       is at least 40 here, so the loop ends, and it gives up at 513 so that a huge size costs
       little time. */
    while (rest >= c->desc_size && count <= max_descriptors) {
        rest -= c->desc_size;
        count++;
    }
    if (rest != 0 || count == 0 || count > max_descriptors)
        return "map-size";
    uint32_t start = (uint32_t)c->mmap_start;
    /* The types stay at 0xFFFFFFFF when no descriptor holds the address, a value the type check
       below keeps a real descriptor from having. */
    uint32_t runtime = 0, kernel_type = 0xFFFFFFFFu, extent_type = 0xFFFFFFFFu;
    for (uint32_t i = 0, off = 0; i < count; i++, off += c->desc_size) {
        struct descriptor d;
        read_descriptor(at(start + off), &d);
        if (d.type >= efi_max_memory_type)
            return "type";
        /* A page count of 2^52 or more would lose bits when shifted left by 12, and the last test
           catches an end that wraps past 64 bits. Both must pass before d_end can be relied on. */
        if ((d.physical & 0xFFF) || d.pages == 0 || d.pages >= (1ull << 52) ||
            d.physical + (d.pages << efi_page_shift) < d.physical)
            return "descriptor-range";
        uint64_t d_end = d.physical + (d.pages << efi_page_shift);
        if (is_runtime(&d)) {
            runtime++;
            if (d.virtual_start & 0xFFF)
                return "virtual-start";
        }
        if (run >= d.physical && run < d_end)
            kernel_type = d.type;
        /* extent_end is exclusive, so the last byte is looked up. With extent_end 0x80010000, a
           descriptor that ends exactly there is the one found, not its neighbour. */
        if (extent_end - 1 >= d.physical && extent_end - 1 < d_end)
            extent_type = d.type;
        /* Compares with the earlier descriptors only, which covers each pair once. Those have
           passed the range test, so e_end cannot wrap. The map need not be sorted. */
        for (uint32_t j = 0, off2 = 0; j < i; j++, off2 += c->desc_size) {
            struct descriptor e;
            read_descriptor(at(start + off2), &e);
            uint64_t e_end = e.physical + (e.pages << efi_page_shift);
            /* The ranges are half-open: 0x1000-0x3000 and 0x3000-0x4000 touch without overlapping. */
            if (d.physical < e_end && e.physical < d_end)
                return "overlap";
        }
    }
    m->ok = 1;
    m->start = start;
    m->count = count;
    m->desc_size = c->desc_size;
    tk_report_hex("mmap_count", count, 4);
    tk_report_hex("mmap_runtime", runtime, 4);
    tk_report_hex("mmap_kernel_type", kernel_type, 8);
    tk_report_hex("mmap_extent_end_type", extent_type, 8);
    return 0;
}

/* A runtime address (after SetVirtualAddressMap) back to the physical one. */
static int translate_virtual(const struct map_view *m, uint32_t va, uint32_t *pa)
{
    for (uint32_t i = 0, off = 0; i < m->count; i++, off += m->desc_size) {
        struct descriptor d;
        read_descriptor(at(m->start + off), &d);
        if (!is_runtime(&d))
            continue;
        uint64_t size = d.pages << efi_page_shift;
        /* Comparing the distance with the size avoids forming virtual_start + size, which could
           wrap. For example, va 0xC0001234 in a descriptor with virtual start 0xC0000000 and
           physical 0x40000000 becomes 0x40001234. */
        if (va >= d.virtual_start && va - d.virtual_start < size) {
            *pa = (uint32_t)(d.physical + (va - d.virtual_start));
            return 1;
        }
    }
    return 0;
}

/* ---- configuration tables --------------------------------------------------------------- */

static void line_guid(struct tk_line *l, const volatile uint8_t *g)
{
    /* The first three GUID fields are little-endian numbers, the last eight bytes print in stored
       order: leading bytes 01 02 03 04 come out as 04030201. */
    tk_line_hex(l, tk_le32(g), 8);
    tk_line_char(l, '-');
    tk_line_hex(l, (uint32_t)g[4] | (uint32_t)g[5] << 8, 4);
    tk_line_char(l, '-');
    tk_line_hex(l, (uint32_t)g[6] | (uint32_t)g[7] << 8, 4);
    tk_line_char(l, '-');
    tk_line_hex(l, g[8], 2);
    tk_line_hex(l, g[9], 2);
    tk_line_char(l, '-');
    for (int i = 10; i < 16; i++)
        tk_line_hex(l, g[i], 2);
}

static void report_config_tables(const struct chosen *c, const struct map_view *m)
{
    if (!c->has_system_table || c->system_table == 0 || c->system_table >= 0x100000000ull) {
        tk_report_text("system_table", "none");
        return;
    }
    const volatile uint8_t *st = at((uint32_t)c->system_table);
    static const char signature[] = "IBI SYST";
    for (int i = 0; i < 8; i++) {
        if (st[i] != (uint8_t)signature[i]) {
            tk_report_text("system_table", "bad-signature");
            return;
        }
    }
    tk_report_text("system_table", "ok");
    uint32_t count = tk_le32(st + system_table_config_count);
    uint32_t va = tk_le32(st + system_table_config_table);
    uint32_t pa = va;
    /* pa keeps the value of va when the map was refused or no runtime descriptor covers it, and
       the loop below then reads the entries at that address. */
    int translated = m->ok && translate_virtual(m, va, &pa);
    tk_report_hex("config_count", count, 4);
    tk_report_hex("config_va", va, 8);
    tk_report_hex("config_pa", pa, 8);
    tk_report_text("config_translated", translated ? "yes" : "no");
    /* Limits the loop after the count has been printed, so config_count shows what the firmware
       table says, not the number of lines that follow. */
    if (count > max_config_entries)
        count = max_config_entries;
    int found = 0;
    for (uint32_t i = 0; i < count; i++) {
        const volatile uint8_t *entry = at(pa + i * config_entry_size);
        uint32_t vendor = tk_le32(entry + 16);
        struct tk_line l;
        tk_line_start(&l, "config");
        line_guid(&l, entry);
        tk_line_char(&l, ' ');
        tk_line_hex(&l, vendor, 8);
        tk_line_end(&l);
        int is_mode = 1;
        for (int k = 0; k < 16; k++)
            if (entry[k] != boot_cpu_mode_guid[k])
                is_mode = 0;
        /* Only the first matching entry has its four words printed; a repeat still gets its own
           config line. */
        if (is_mode && !found) {
            found = 1;
            tk_report_hex("bootmode_cpsr0", tk_le32(at(vendor)), 8);
            tk_report_hex("bootmode_sctlr0", tk_le32(at(vendor + 4)), 8);
            tk_report_hex("bootmode_cpsr1", tk_le32(at(vendor + 8)), 8);
            tk_report_hex("bootmode_sctlr1", tk_le32(at(vendor + 12)), 8);
        }
    }
    if (!found)
        tk_report_text("bootmode", "none");
}

/* ---- entry point of this part ----------------------------------------------------------- */

uint32_t tk_report_uefi(const uint32_t table[256], uint32_t tree_address, uint32_t run)
{
    const volatile uint8_t *tree = at(tree_address);
    uint32_t totalsize = tk_be32(tree + 4);
    if (tree_address == 0 || (tree_address & 3) || tk_be32(tree) != fdt_magic ||
        totalsize < 0x28 || totalsize > max_tree_size)
        return 0;
    /* The span runs past the file to the end of the zeroed room, so check_map can tell which
       descriptor holds the kernel's last byte as well as its first. */
    uint32_t extent_end = run + (uint32_t)(__tk_bss_end - tk_entry);
    tk_report_hex("extent_end", extent_end, 8);
    report_reservations(tree);
    struct chosen c;
    /* The flags must start at 0, because walk_tree only ever sets them. A brace initialiser could
       compile into a call to memset, which a freestanding build has to supply itself. */
    tk_zero(&c, sizeof c);
    uint32_t failed = walk_tree(tree, &c);
    if (failed)
        return failed;
    report_initrd(table, &c);
    struct map_view m;
    tk_zero(&m, sizeof m);
    /* One of the two is enough to go on: a system table without a map start is then reported as
       "missing-properties". */
    if (!c.has_mmap_start && !c.has_system_table) {
        tk_report_text("mmap", "none");
        return 0;
    }
    const char *fault = check_map(&c, &m, run, extent_end);
    tk_report_text("mmap", fault ? fault : "ok");
    /* Runs even after a map fault; m.ok is 0 then, so the table pointer is used untranslated. */
    report_config_tables(&c, &m);
    return 0;
}

#pragma GCC visibility pop
