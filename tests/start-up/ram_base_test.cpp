// resolve_ram_base and read_root_cell_count on device trees compiled by dtc at test time:
// one table row per case (source, guess, expected RAM base), plus inputs that are no tree.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "start-up/ram_base.h"

namespace {

// A blob compiled by dtc, in 8-byte-aligned storage (the device-tree library requires that
// alignment), with its length in bytes.
struct compiled_tree {
    std::vector<uint64_t> words;
    size_t size = 0;
    const void *data() const { return words.data(); }
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
};

// Compiles device-tree source with dtc at test time; size 0 on a dtc failure, error then
// holds dtc's diagnostics.
compiled_tree compile_tree(const std::string &source, std::string &error)
{
    static int serial = 0;
    const std::string base = ::testing::TempDir() + "tarvo_ram_base_" +
                             std::to_string(getpid()) + "_" + std::to_string(serial++);
    const std::string dts = base + ".dts", dtb = base + ".dtb", log = base + ".log";
    std::ofstream(dts) << source;
    const std::string command = std::string(TARVO_DTC_COMMAND) + " -q -I dts -O dtb -o " + dtb +
                                " " + dts + " 2>" + log;
    compiled_tree tree;
    if (system(command.c_str()) != 0) {
        std::ifstream in(log);
        error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(dtb, std::ios::binary);
        const std::vector<char> blob{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
        tree.size = blob.size();
        tree.words.assign((blob.size() + 7) / 8, 0);
        memcpy(tree.words.data(), blob.data(), blob.size());
    }
    remove(dts.c_str());
    remove(dtb.c_str());
    remove(log.c_str());
    return tree;
}

// A tree whose root has the given cell properties (empty: none) and the given body.
std::string tree_source(const std::string &root_properties, const std::string &body)
{
    return "/dts-v1/;\n/ {\n" + root_properties + "\n" + body + "\n};\n";
}

const char cells_1_1[] = "#address-cells = <1>; #size-cells = <1>;";
const char cells_2_2[] = "#address-cells = <2>; #size-cells = <2>;";
const char cells_1_2[] = "#address-cells = <1>; #size-cells = <2>;";
const char cells_2_1[] = "#address-cells = <2>; #size-cells = <1>;";

std::string memory_node(const std::string &name, const std::string &properties)
{
    return name + " { device_type = \"memory\"; " + properties + " };\n";
}

struct ram_base_case {
    const char *what;
    std::string source;
    uint32_t guess;
    uint32_t expected;
};

const std::vector<ram_base_case> &ram_base_cases()
{
    static const std::vector<ram_base_case> cases = {
        {"guess inside the bank stands",
         tree_source(cells_1_1, memory_node("memory@80000000", "reg = <0x80000000 0x10000000>;")),
         0x80000000, 0x80000000},
        {"guess at the bank's last byte stands",
         tree_source(cells_1_1, memory_node("memory@80000000", "reg = <0x80000000 0x10000000>;")),
         0x8FFFFFFF, 0x8FFFFFFF},
        {"guess just past the bank's end: the bank base",
         tree_source(cells_1_1, memory_node("memory@80000000", "reg = <0x80000000 0x10000000>;")),
         0x90000000, 0x80000000},
        {"guess below the bank: the bank base",
         tree_source(cells_1_1, memory_node("memory@80000000", "reg = <0x80000000 0x10000000>;")),
         0x7FE00000, 0x80000000},
        {"lowest base rounded up to 2 MiB",
         tree_source(cells_1_1, memory_node("memory@60100000", "reg = <0x60100000 0x10000000>;")),
         0x80000000, 0x60200000},
        {"lowest base 1 rounds to 2 MiB",
         tree_source(cells_1_1, memory_node("memory@1", "reg = <0x1 0x1000>;")), 0x80000000,
         0x200000},
        {"two nodes, neither holding the guess: the lower",
         tree_source(cells_1_1,
                     memory_node("memory@40000000", "reg = <0x40000000 0x1000000>;") +
                         memory_node("memory@20000000", "reg = <0x20000000 0x1000000>;")),
         0x80000000, 0x20000000},
        {"second entry of one list holds the guess",
         tree_source(cells_1_1, memory_node("memory@40000000",
                                            "reg = <0x40000000 0x1000000 0x80000000 0x1000000>;")),
         0x80800000, 0x80800000},
        {"the first bank that holds the guess ends the walk",
         tree_source(cells_1_1,
                     memory_node("memory@80000000", "reg = <0x80000000 0x1000000>;") +
                         memory_node("memory@0", "reg = <0x0 0x1000000>;")),
         0x80000000, 0x80000000},
        {"guess 0 in a bank at 0",
         tree_source(cells_1_1, memory_node("memory@0", "reg = <0x0 0x10000000>;")), 0, 0},
        {"lowest base 0 gives 0",
         tree_source(cells_1_1, memory_node("memory@0", "reg = <0x0 0x1000000>;")), 0x80000000,
         0},
        {"#address-cells 3: the guess",
         tree_source("#address-cells = <3>; #size-cells = <1>;",
                     memory_node("memory@0", "reg = <0x0 0x0 0x40000000 0x1000000>;")),
         0x80000000, 0x80000000},
        {"#address-cells 0: the guess",
         tree_source("#address-cells = <0>; #size-cells = <1>;",
                     memory_node("memory@0", "reg = <0x1000000>;")),
         0x80000000, 0x80000000},
        {"#size-cells 3: the guess",
         tree_source("#address-cells = <1>; #size-cells = <3>;",
                     memory_node("memory@40000000", "reg = <0x40000000 0x0 0x0 0x1000000>;")),
         0x80000000, 0x80000000},
        {"#size-cells 0: the guess",
         tree_source("#address-cells = <1>; #size-cells = <0>;",
                     memory_node("memory@40000000", "reg = <0x40000000>;")),
         0x80000000, 0x80000000},
        {"no cell counts at the root: both 1",
         tree_source("", memory_node("memory@40000000", "reg = <0x40000000 0x1000000>;")),
         0x80000000, 0x40000000},
        {"no #size-cells with #address-cells 2: size cells 1",
         tree_source("#address-cells = <2>;",
                     memory_node("memory@40000000", "reg = <0x0 0x40000000 0x1000000>;")),
         0x80000000, 0x40000000},
        {"2-byte #address-cells counts as 1",
         tree_source("#address-cells = /bits/ 16 <2>; #size-cells = <1>;",
                     memory_node("memory@40000000", "reg = <0x40000000 0x1000000>;")),
         0x80000000, 0x40000000},
        {"2-byte #size-cells counts as 1",
         tree_source("#address-cells = <1>; #size-cells = /bits/ 16 <2>;",
                     memory_node("memory@40000000", "reg = <0x40000000 0x1000000>;")),
         0x80000000, 0x40000000},
        {"ac=sc=2: a bank above 4 GiB is not used",
         tree_source(cells_2_2, memory_node("memory@180000000",
                                            "reg = <0x1 0x80000000 0x0 0x10000000 "
                                            "0x0 0x50000000 0x0 0x1000000>;")),
         0x80000000, 0x50000000},
        {"ac=sc=2: a 4 GiB bank holds a guess near the top",
         tree_source(cells_2_2, memory_node("memory@60000000", "reg = <0x0 0x60000000 0x1 0x0>;")),
         0xF0000000, 0xF0000000},
        {"ac=sc=2: a 4 GiB bank holds a guess at its base",
         tree_source(cells_2_2, memory_node("memory@60000000", "reg = <0x0 0x60000000 0x1 0x0>;")),
         0x60000000, 0x60000000},
        {"ac=sc=2: a 4 GiB bank above the guess gives its base",
         tree_source(cells_2_2, memory_node("memory@60000000", "reg = <0x0 0x60000000 0x1 0x0>;")),
         0x5FE00000, 0x60000000},
        {"sc=2: size is high cell first (<1 0> is 4 GiB)",
         tree_source(cells_1_2,
                     memory_node("memory@40000000", "reg = <0x40000000 0x1 0x0>;")),
         0xF0000000, 0xF0000000},
        {"sc=2: guess at the last byte of a 16 MiB bank",
         tree_source(cells_1_2,
                     memory_node("memory@40000000", "reg = <0x40000000 0x0 0x1000000>;")),
         0x40FFFFFF, 0x40FFFFFF},
        {"sc=2: guess just past a 16 MiB bank",
         tree_source(cells_1_2,
                     memory_node("memory@40000000", "reg = <0x40000000 0x0 0x1000000>;")),
         0x41000000, 0x40000000},
        {"ac=2, sc=1: base is the low address cell",
         tree_source(cells_2_1,
                     memory_node("memory@80000000", "reg = <0x0 0x80000000 0x10000000>;")),
         0x80000000, 0x80000000},
        {"a bank of size 0 is not used",
         tree_source(cells_1_1, memory_node("memory@80000000",
                                            "reg = <0x80000000 0x0 0x40000000 0x100000>;")),
         0x80000000, 0x40000000},
        {"sc=2: a bank of 64-bit size 0 is not used",
         tree_source(cells_1_2, memory_node("memory@80000000",
                                            "reg = <0x80000000 0x0 0x0 0x30000000 0x0 0x1000>;")),
         0x80000000, 0x30000000},
        {"tarvo,usable-memory shorter than one entry skips the node whatever reg says",
         tree_source(cells_1_1,
                     memory_node("memory@40000000", "tarvo,usable-memory = <0x40000000>; "
                                                    "reg = <0x40000000 0x1000000>;") +
                         memory_node("memory@60000000", "reg = <0x60000000 0x1000000>;")),
         0x80000000, 0x60000000},
        {"tarvo,usable-memory of length 0 skips the node",
         tree_source(cells_1_1,
                     memory_node("memory@80000000", "tarvo,usable-memory; "
                                                    "reg = <0x80000000 0x1000000>;") +
                         memory_node("memory@60000000", "reg = <0x60000000 0x1000000>;")),
         0x80000000, 0x60000000},
        {"tarvo,usable-memory is used instead of reg",
         tree_source(cells_1_1, memory_node("memory@80000000",
                                            "tarvo,usable-memory = <0x90000000 0x1000000>; "
                                            "reg = <0x80000000 0x10000000>;")),
         0x80000000, 0x90000000},
        {"10-byte reg with ac=sc=1: one entry, the 2 bytes after it ignored",
         tree_source(cells_1_1,
                     memory_node("memory@40000000", "reg = [40 00 00 00 01 00 00 00 12 34];")),
         0x80000000, 0x40000000},
        {"reg shorter than one entry skips the node",
         tree_source(cells_1_1,
                     memory_node("memory@40000000", "reg = <0x40000000>;") +
                         memory_node("memory@60000000", "reg = <0x60000000 0x1000000>;")),
         0x80000000, 0x60000000},
        {"device_type other than \"memory\" is not a memory node",
         tree_source(cells_1_1,
                     "cpu@0 { device_type = \"cpu\"; reg = <0x0 0x1>; };\n"
                     "ram@40000000 { device_type = \"memoryx\"; reg = <0x40000000 0x1000000>; };\n"
                     "ram@50000000 { device_type = \"memor\"; reg = <0x50000000 0x1000000>; };\n"
                     "ram@30000000 { reg = <0x30000000 0x1000000>; };\n" +
                         memory_node("memory@60000000", "reg = <0x60000000 0x1000000>;")),
         0x80000000, 0x60000000},
        {"memory node without a bank list is skipped",
         tree_source(cells_1_1, memory_node("memory", "")), 0x80000000, 0x80000000},
        {"no memory node: the guess",
         tree_source(cells_1_1, "chosen { bootargs = \"console=ttyAMA0\"; };"), 0x80000000,
         0x80000000},
        {"memory nodes nested deep are found; only the root's cell counts apply",
         tree_source(cells_1_1,
                     "soc { #address-cells = <2>; #size-cells = <2>;\n"
                     "  bus@0 { sub { " +
                         memory_node("memory@40000000", "reg = <0x40000000 0x1000000>;") +
                         " }; };\n};"),
         0x80000000, 0x40000000},
        {"the root itself is visited",
         "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>; device_type = \"memory\"; "
         "reg = <0x50000000 0x1000000>; };\n",
         0x80000000, 0x50000000},
        {"lowest base above 0xFFE00000 cannot be rounded: the guess stands",
         tree_source(cells_1_1, memory_node("memory@fff00000", "reg = <0xFFF00000 0x10000>;")),
         0x80000000, 0x80000000},
        {"lowest base 0xFFE00000 is already a 2 MiB multiple",
         tree_source(cells_1_1, memory_node("memory@ffe00000", "reg = <0xFFE00000 0x10000>;")),
         0x80000000, 0xFFE00000},
    };
    return cases;
}

TEST(resolve_ram_base, table)
{
    for (const ram_base_case &row : ram_base_cases()) {
        std::string error;
        compiled_tree tree = compile_tree(row.source, error);
        ASSERT_NE(0u, tree.size) << row.what << ": dtc failed: " << error;
        const std::vector<uint64_t> before = tree.words;
        EXPECT_EQ(row.expected, resolve_ram_base(row.guess, tree.data()))
            << row.what << "\n" << row.source;
        EXPECT_EQ(before, tree.words) << row.what << ": the tree was written";
    }
}

TEST(resolve_ram_base, no_tree_gives_the_guess)
{
    EXPECT_EQ(0x40000000u, resolve_ram_base(0x40000000, nullptr));
}

TEST(resolve_ram_base, atag_list_gives_the_guess)
{
    // ATAG_CORE, ATAG_MEM (64 MiB at 0x10000000, which does not hold the guess), ATAG_NONE.
    const uint32_t atags[] = {5, 0x54410001, 0, 4096, 0, 4, 0x54410002, 0x04000000, 0x10000000,
                              0, 0};
    EXPECT_EQ(0x80000000u, resolve_ram_base(0x80000000, atags));
}

TEST(resolve_ram_base, wrong_magic_gives_the_guess)
{
    std::string error;
    compiled_tree tree = compile_tree(
        tree_source(cells_1_1, memory_node("memory@40000000", "reg = <0x40000000 0x1000000>;")),
        error);
    ASSERT_NE(0u, tree.size) << error;
    ASSERT_EQ(0x40000000u, resolve_ram_base(0x80000000, tree.data()));
    tree.bytes()[0] = 0xD1;  // magic byte 0 of D0 0D FE ED
    EXPECT_EQ(0x80000000u, resolve_ram_base(0x80000000, tree.data()));
    tree.bytes()[0] = 0xD0;
    tree.bytes()[3] = 0xEE;  // magic byte 3
    EXPECT_EQ(0x80000000u, resolve_ram_base(0x80000000, tree.data()));
}

TEST(resolve_ram_base, magic_over_a_broken_header_gives_the_guess)
{
    alignas(8) uint8_t blob[64] = {0xD0, 0x0D, 0xFE, 0xED};
    EXPECT_EQ(0x80000000u, resolve_ram_base(0x80000000, blob));
}

// A tree damaged after its first memory node: the walk ends where the library reports the
// damage, with the banks seen so far.
TEST(resolve_ram_base, damaged_tree_keeps_banks_seen_before_the_damage)
{
    std::string error;
    compiled_tree tree = compile_tree(
        tree_source(cells_1_1, memory_node("memory@60000000", "reg = <0x60000000 0x1000000>;") +
                                   memory_node("memory@20000000", "reg = <0x20000000 0x1000000>;")),
        error);
    ASSERT_NE(0u, tree.size) << error;
    ASSERT_EQ(0x20000000u, resolve_ram_base(0x80000000, tree.data()));

    // The second node's FDT_BEGIN_NODE token stands just before its name.
    const char name[] = "memory@20000000";
    uint8_t *bytes = tree.bytes();
    uint8_t *found = static_cast<uint8_t *>(memmem(bytes, tree.size, name, sizeof name));
    ASSERT_NE(nullptr, found);
    const uint8_t bad_token[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(found - 4, bad_token, 4);
    EXPECT_EQ(0x60000000u, resolve_ram_base(0x80000000, tree.data()));
}

struct cell_count_case {
    const char *what;
    const char *root_properties;
    const char *name;
    uint32_t expected;
};

const cell_count_case cell_count_cases[] = {
    {"value 2", "#address-cells = <2>;", "#address-cells", 2},
    {"value 3 is returned as it is", "#size-cells = <3>;", "#size-cells", 3},
    {"value 0", "#size-cells = <0>;", "#size-cells", 0},
    {"missing", "#size-cells = <2>;", "#address-cells", 1},
    {"2 bytes", "#address-cells = /bits/ 16 <2>;", "#address-cells", 1},
    {"empty", "#address-cells;", "#address-cells", 1},
    {"8 bytes: the first cell", "#address-cells = <2 7>;", "#address-cells", 2},
    {"big-endian", "#address-cells = <0x01020304>;", "#address-cells", 0x01020304},
};

TEST(read_root_cell_count, table)
{
    for (const cell_count_case &row : cell_count_cases) {
        std::string error;
        compiled_tree tree = compile_tree(tree_source(row.root_properties, ""), error);
        ASSERT_NE(0u, tree.size) << row.what << ": dtc failed: " << error;
        EXPECT_EQ(row.expected, read_root_cell_count(tree.data(), row.name)) << row.what;
    }
}

TEST(read_root_cell_count, unreadable_tree_gives_1)
{
    alignas(8) uint8_t blob[64] = {0xD0, 0x0D, 0xFE, 0xED};
    EXPECT_EQ(1u, read_root_cell_count(blob, "#address-cells"));
}

}  // namespace
