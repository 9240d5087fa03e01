// Tests of the device-tree finalisation and the exit from boot services (efi-stub/fdt_exit.cpp):
// finish_tree_and_exit, leave_boot_services, refresh_map_properties and build_runtime_map,
// against the fake firmware.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libfdt.h>

#include "efi-stub/fdt_exit.h"
#include "efi-stub/memory.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/fake_pci.h"

namespace {

using bytes = std::vector<UINT8>;

// Drives the code that builds the kernel's device tree and leaves boot services, then judges it by
// what remains: the tree's bytes, the console text, the fake's call counts and the live
// allocations. Most of the tests call finish, which starts from an untouched new_tree, and read
// the result back through tree, exit_map and svam_descriptors. Hooks on the fake's service calls
// change the memory map or look at the tree in the middle of a run. Later fixtures call
// leave_boot_services with a scripted callback and build_runtime_map on hand-made maps. Tests that
// run finish repeatedly call fake_reset and restore new_tree in between.
constexpr UINT32 untouched = 0xa5a5a5a5;
// Printed after the first memory map snapshot and before the tree's pages are requested, so a
// snapshot failure lacks it and a page failure has it. On success it is the whole console output.
const char exiting_message[] = "EFI stub: Exiting boot services...\r\n";
// Ends the output of a construction failure. A bad header or a truncated source prints its own
// line before it; a tree that fails while being copied prints just this one.
const char construct_message[] = "EFI stub: ERROR: Unable to construct new device tree.\r\n";

// Device-tree cells are big-endian, so expected values are built byte by byte, whatever the host's
// order: be32(48) is 00 00 00 30.
bytes be32(UINT32 v)
{
    return {static_cast<UINT8>(v >> 24), static_cast<UINT8>(v >> 16), static_cast<UINT8>(v >> 8),
            static_cast<UINT8>(v)};
}

// Two cells, high half first: be64(0x100001000) is 00 00 00 01 00 00 10 00.
bytes be64(UINT64 v)
{
    bytes b = be32(static_cast<UINT32>(v >> 32));
    bytes low = be32(static_cast<UINT32>(v));
    b.insert(b.end(), low.begin(), low.end());
    return b;
}

// Keeps the low 32 bits, so the result equals the real address just for objects below 4 GiB.
UINT32 address_of(const void *p) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)); }

void *pointer_to(UINT64 address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

// A property's bytes, or a one-byte marker 0xEE... that no property here has, when absent.
bytes property(const void *tree, const char *path, const char *name)
{
    const int node = fdt_path_offset(tree, path);
    // A missing node and a missing property give the same marker, so a comparison with expected
    // bytes fails in both cases without a crash.
    if (node < 0)
        return {0xee, 0xee, 0xee};
    int length = 0;
    const UINT8 *value = static_cast<const UINT8 *>(fdt_getprop(tree, node, name, &length));
    // Must come before the range is built: when libfdt finds no property, length holds a negative
    // error code.
    if (value == nullptr)
        return {0xee, 0xee, 0xee};
    return bytes(value, value + length);
}

bool has_property(const void *tree, const char *path, const char *name)
{
    // A negative offset is a libfdt error code, so the node is tested before it is used for the
    // lookup.
    const int node = fdt_path_offset(tree, path);
    return node >= 0 && fdt_getprop(tree, node, name, nullptr) != nullptr;
}

// The names of a node's properties, sorted (libfdt places each new property first).
std::vector<std::string> property_names(const void *tree, const char *path)
{
    std::vector<std::string> names;
    const int node = fdt_path_offset(tree, path);
    int offset;
    // For a missing path node is negative, the first offset is then negative too, and the loop
    // ends at once with an empty list.
    fdt_for_each_property_offset(offset, tree, node)
    {
        const char *name = nullptr;
        fdt_getprop_by_offset(tree, offset, &name, nullptr);
        // The name points into the tree's strings block; the std::string takes a copy, so the list
        // does not depend on the tree afterwards.
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The descriptors of a map in host form, from its bytes.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(const UINT8 *map, UINTN map_size, UINTN descriptor_size)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    // Steps by the firmware's stride but needs room for just the 40 bytes of the known structure.
    // With 144 bytes and a stride of 48 it reads at 0, 48 and 96, and stops at 144. A stride of
    // zero would never end.
    for (UINTN at = 0; at + sizeof(EFI_MEMORY_DESCRIPTOR) <= map_size; at += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        // Copying avoids any alignment demand on the byte buffer and leaves out the tail bytes of
        // a longer descriptor.
        memcpy(&d, map + at, sizeof d);
        out.push_back(d);
    }
    return out;
}

// A source tree made with libfdt's sequential writer: two reservations, a memory node and a
// "/chosen" with a command line and an initial RAM disk of its own.
bytes make_source_tree()
{
    bytes tree(4096);
    void *t = tree.data();
    // EXPECT rather than ASSERT throughout, because a googletest ASSERT returns without a value
    // and cannot be used in a function that returns one.
    EXPECT_EQ(fdt_create(t, static_cast<int>(tree.size())), 0);
    // The sequential writer insists on this order: all reservations, then fdt_finish_reservemap,
    // then the nodes, then fdt_finish.
    EXPECT_EQ(fdt_add_reservemap_entry(t, 0x40000000, 0x1000), 0);
    EXPECT_EQ(fdt_add_reservemap_entry(t, 0x48000000, 0x200000), 0);
    EXPECT_EQ(fdt_finish_reservemap(t), 0);
    EXPECT_EQ(fdt_begin_node(t, ""), 0);
    // One cell, where a tree built from nothing gets two, so a test can tell a kept value from a
    // newly written one.
    EXPECT_EQ(fdt_property_u32(t, "#address-cells", 1), 0);
    EXPECT_EQ(fdt_property_u32(t, "#size-cells", 1), 0);
    EXPECT_EQ(fdt_property_string(t, "compatible", "tarvo,test-board"), 0);
    EXPECT_EQ(fdt_begin_node(t, "memory@40000000"), 0);
    EXPECT_EQ(fdt_property_string(t, "device_type", "memory"), 0);
    // One address cell and one size cell, matching the root: start 0x40000000, size 0x10000000
    // (256 MiB).
    const UINT8 reg[] = {0x40, 0, 0, 0, 0x10, 0, 0, 0};
    EXPECT_EQ(fdt_property(t, "reg", reg, sizeof reg), 0);
    EXPECT_EQ(fdt_end_node(t), 0);
    EXPECT_EQ(fdt_begin_node(t, "chosen"), 0);
    // This and the two initrd values are what the tests expect either to survive or to be
    // replaced, depending on the arguments to finish.
    EXPECT_EQ(fdt_property_string(t, "bootargs", "from the source"), 0);
    EXPECT_EQ(fdt_property_u64(t, "tarvo,initrd-start", 0x44000000), 0);
    EXPECT_EQ(fdt_property_u64(t, "tarvo,initrd-end", 0x44100000), 0);
    EXPECT_EQ(fdt_property_string(t, "stdout-path", "/pl011@9000000"), 0);
    EXPECT_EQ(fdt_end_node(t), 0);
    EXPECT_EQ(fdt_end_node(t), 0);
    EXPECT_EQ(fdt_finish(t), 0);
    // fdt_finish has set totalsize to the bytes in use. Cutting the vector to it makes
    // source.size() the exact size to pass as source_size.
    tree.resize(fdt_totalsize(t));
    return tree;
}

// Fixture for whole runs of finish_tree_and_exit. new_tree holds the sentinel until the code under
// test writes an address, which lets failure tests see whether the page allocation was reached.
struct fdt_exit_test : fake_firmware_test {
    UINT32 new_tree = untouched;

    // The defaults ask for the smallest run: no initrd, no command line and no source, so the tree
    // is built from nothing.
    EFI_STATUS finish(UINT64 initrd_address = 0, UINT64 initrd_size = 0, const char *command_line = nullptr,
                      const void *source = nullptr, UINT32 source_size = 0)
    {
        return finish_tree_and_exit(fake_fw.image_handle, &new_tree, initrd_address, initrd_size, command_line,
                                    source, source_size);
    }

    // Meaningful once finish has succeeded; before that new_tree may hold the sentinel or the
    // address of released pages.
    const void *tree() const { return pointer_to(new_tree); }

    // Finds the kernel's copy of the map the way the kernel would, through the tree, instead of
    // asking the fake for it.
    const UINT8 *exit_map() const
    {
        bytes start = property(tree(), "/chosen", "tarvo,uefi-mmap-start");
        // The marker for an absent property is three bytes long, so a missing start address is
        // caught here.
        EXPECT_EQ(start.size(), 8u);
        UINT64 a = 0;
        // Folds the big-endian bytes into a number: 00 00 00 00 10 20 30 40 becomes 0x10203040.
        for (UINT8 b : start)
            a = a << 8 | b;
        return static_cast<const UINT8 *>(pointer_to(a));
    }

    std::vector<EFI_MEMORY_DESCRIPTOR> exit_descriptors() const
    {
        // The length and stride come from the fake's current map, so this fits as long as that map
        // has not changed since the exit.
        return descriptors(exit_map(), fake_fw.map.size() * fake_fw.descriptor_size, fake_fw.descriptor_size);
    }

    // Reads the bytes the fake kept from the SetVirtualAddressMap call, with the size and stride
    // passed to that call.
    std::vector<EFI_MEMORY_DESCRIPTOR> svam_descriptors() const
    {
        return descriptors(fake_fw.svam_map.data(), fake_fw.svam_map_size, fake_fw.svam_descriptor_size);
    }

    // After a failure: nothing of the step left allocated, no exit attempted, tree pointer as given.
    void expect_clean_failure()
    {
        // Covers the tree's pages as well as the pool buffers; the description lists what leaked
        // when the check fails.
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
        EXPECT_FALSE(fake_fw.exited);
    }

    // After a success: the tree's pages, and the two maps (pool), nothing else.
    void expect_success_ledger()
    {
        unsigned pools = 0;
        unsigned tree_pages = 0;
        for (const fake_allocation &a : fake_live_allocations()) {
            if (a.pages) {
                // The tree must start exactly at its page allocation, or the kernel would be
                // handed an address inside or outside the block.
                EXPECT_EQ(a.address, new_tree);
                // The whole 2 MiB block stays allocated even though the packed tree inside it is
                // shorter.
                EXPECT_EQ(a.size, 0x200000u);
                EXPECT_EQ(a.type, static_cast<UINT32>(EfiLoaderData));
                tree_pages++;
            } else {
                EXPECT_EQ(a.type, static_cast<UINT32>(EfiLoaderData));
                pools++;
            }
        }
        EXPECT_EQ(tree_pages, 1u) << fake_describe_live();
        // One pool buffer is the exit-time map that the tree points to, the other holds the
        // runtime descriptors. Neither can be released once boot services are gone.
        EXPECT_EQ(pools, 2u) << fake_describe_live();
    }
};

// ---- the tree --------------------------------------------------------------------------

TEST_F(fdt_exit_test, an_empty_tree_gets_the_root_cells_and_the_chosen_properties)
{
    // ASSERT, because everything below reads through new_tree, which is no usable address after a
    // failure.
    ASSERT_EQ(finish(), EFI_SUCCESS);
    ASSERT_NE(new_tree, untouched);
    const void *t = tree();
    ASSERT_EQ(fdt_check_header(t), 0);
    EXPECT_LT(fdt_totalsize(t), 0x200000u);  // packed
    EXPECT_EQ(fdt_num_mem_rsv(t), 0);
    // Two cells make root addresses and sizes 64 bits wide.
    EXPECT_EQ(property(t, "/", "#address-cells"), be32(2));
    EXPECT_EQ(property(t, "/", "#size-cells"), be32(2));
    // The complete list is compared, so a bootargs or initrd property written without being asked
    // for fails the test.
    EXPECT_EQ(property_names(t, "/chosen"),
              (std::vector<std::string>{"tarvo,uefi-mmap-desc-size", "tarvo,uefi-mmap-desc-ver", "tarvo,uefi-mmap-size",
                                        "tarvo,uefi-mmap-start", "tarvo,uefi-system-table"}));
    const bytes system = property(t, "/chosen", "tarvo,uefi-system-table");
    EXPECT_EQ(system, be64(address_of(&fake_fw.system_table)));
    // The property is 64 bits wide while the address fits in 32, so the upper cell must be zero
    // and not leftover bytes.
    EXPECT_EQ(bytes(system.begin(), system.begin() + 4), bytes(4, 0));
    // The size is in bytes, not in descriptors: ten regions, for instance, would give 480.
    EXPECT_EQ(property(t, "/chosen", "tarvo,uefi-mmap-size"), be32(fake_fw.map.size() * 48));
    EXPECT_EQ(property(t, "/chosen", "tarvo,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(property(t, "/chosen", "tarvo,uefi-mmap-desc-ver"), be32(1));
    EXPECT_EQ(fake_fw.con_out_text, exiting_message);
    EXPECT_TRUE(fake_fw.exited);
    EXPECT_EQ(fake_fw.exit_calls, 1u);
    EXPECT_EQ(fake_fw.svam_calls, 1u);
    expect_success_ledger();
}

TEST_F(fdt_exit_test, the_memory_map_properties_name_a_live_copy_of_the_exit_time_map)
{
    ASSERT_EQ(finish(), EFI_SUCCESS);
    const UINT8 *map = exit_map();
    // Looks for a live pool block that starts at the address in the tree and is large enough for
    // the map. A pointer to freed memory, or into the middle of a block, is not accepted.
    bool found = false;
    for (const fake_allocation &a : fake_live_allocations())
        found |= !a.pages && a.address == address_of(map) && a.size >= fake_fw.map.size() * 48;
    EXPECT_TRUE(found) << fake_describe_live();
    const std::vector<EFI_MEMORY_DESCRIPTOR> got = exit_descriptors();
    // ASSERT, since the loop indexes both lists with the same counter.
    ASSERT_EQ(got.size(), fake_fw.map.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].Type, fake_fw.map[i].type);
        EXPECT_EQ(got[i].PhysicalStart, fake_fw.map[i].start);
        EXPECT_EQ(got[i].NumberOfPages, fake_fw.map[i].pages);
    }
    // The map includes the tree's own pages: it was taken after they were allocated.
    const fake_region *r = fake_region_at(new_tree);
    // Guards the dereference that follows.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, static_cast<UINT32>(EfiLoaderData));
}

TEST_F(fdt_exit_test, command_line_and_initrd_properties_have_their_bytes)
{
    const char line[] = "console=ttyAMA0 root=/dev/vda";
    // The range crosses 4 GiB: 0xfffff000 + 0x2000 = 0x100001000. An end computed in 32 bits would
    // come out as 0x1000.
    ASSERT_EQ(finish(0xfffff000, 0x2000, line), EFI_SUCCESS);
    const void *t = tree();
    const bytes bootargs = property(t, "/chosen", "bootargs");
    // sizeof counts the terminating NUL, which is part of a device-tree string property.
    EXPECT_EQ(bootargs, bytes(line, line + sizeof line));
    EXPECT_EQ(property(t, "/chosen", "tarvo,initrd-start"), be64(0xfffff000));
    EXPECT_EQ(property(t, "/chosen", "tarvo,initrd-end"), be64(0x100001000ull));
    EXPECT_EQ(property_names(t, "/chosen"),
              (std::vector<std::string>{"bootargs", "tarvo,initrd-end", "tarvo,initrd-start",
                                        "tarvo,uefi-mmap-desc-size", "tarvo,uefi-mmap-desc-ver", "tarvo,uefi-mmap-size",
                                        "tarvo,uefi-mmap-start", "tarvo,uefi-system-table"}));
}

TEST_F(fdt_exit_test, a_source_tree_is_copied_without_its_reservations_and_keeps_its_own_chosen_values)
{
    const bytes source = make_source_tree();
    const bytes before = source;
    ASSERT_EQ(fdt_num_mem_rsv(source.data()), 2);
    // source_size equals the tree's totalsize here, the smallest size that is not taken as
    // truncated.
    ASSERT_EQ(finish(0, 0, "", source.data(), static_cast<UINT32>(source.size())), EFI_SUCCESS);
    const void *t = tree();
    EXPECT_EQ(source, before);  // only read
    // The source has two reservations, as asserted above, so zero here shows that they were
    // dropped.
    EXPECT_EQ(fdt_num_mem_rsv(t), 0);
    EXPECT_EQ(property(t, "/", "#address-cells"), be32(1));  // the source's, not replaced
    EXPECT_EQ(property(t, "/memory@40000000", "reg"), (bytes{0x40, 0, 0, 0, 0x10, 0, 0, 0}));
    // An empty command line and no initrd leave the source's values alone.
    const char old_line[] = "from the source";
    EXPECT_EQ(property(t, "/chosen", "bootargs"), bytes(old_line, old_line + sizeof old_line));
    EXPECT_EQ(property(t, "/chosen", "tarvo,initrd-start"), be64(0x44000000));
    EXPECT_EQ(property(t, "/chosen", "tarvo,initrd-end"), be64(0x44100000));
    // A property the stub has no interest in must survive the copy.
    EXPECT_TRUE(has_property(t, "/chosen", "stdout-path"));
    EXPECT_EQ(property(t, "/chosen", "tarvo,uefi-mmap-desc-size"), be32(48));
    expect_success_ledger();
}

TEST_F(fdt_exit_test, a_command_line_replaces_the_source_bootargs_and_an_initrd_its_range)
{
    const bytes source = make_source_tree();
    const char line[] = "quiet";
    ASSERT_EQ(finish(0x50000000, 0x1234, line, source.data(), 0), EFI_SUCCESS);  // size 0: not tested
    const void *t = tree();
    // The new value is shorter than the old one, 6 bytes against 16 with their NULs, so the
    // comparison also shows that the property's length was reduced.
    EXPECT_EQ(property(t, "/chosen", "bootargs"), bytes(line, line + sizeof line));
    EXPECT_EQ(property(t, "/chosen", "tarvo,initrd-start"), be64(0x50000000));
    // The end is exclusive, start plus size: 0x50000000 + 0x1234.
    EXPECT_EQ(property(t, "/chosen", "tarvo,initrd-end"), be64(0x50001234));
}

TEST_F(fdt_exit_test, a_source_without_chosen_gets_one)
{
    bytes source(1024);
    // The tree's totalsize is the whole 1024-byte buffer, which leaves free space for the subnode
    // and matches the size given to finish.
    ASSERT_EQ(fdt_create_empty_tree(source.data(), 1024), 0);
    ASSERT_GE(fdt_add_subnode(source.data(), 0, "cpus"), 0);
    ASSERT_EQ(finish(0, 0, nullptr, source.data(), 1024), EFI_SUCCESS);
    EXPECT_GE(fdt_path_offset(tree(), "/cpus"), 0);
    EXPECT_TRUE(has_property(tree(), "/chosen", "tarvo,uefi-mmap-start"));
    EXPECT_FALSE(has_property(tree(), "/", "#address-cells"));  // only an empty tree gets them
}

TEST_F(fdt_exit_test, a_bad_source_header_is_reported_and_everything_released)
{
    bytes source = make_source_tree();
    source[0] ^= 0xff;  // magic
    // The status is EFI_LOAD_ERROR for each construction failure in these tests; the console text
    // tells the causes apart.
    EXPECT_EQ(finish(0, 0, nullptr, source.data(), static_cast<UINT32>(source.size())), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_fw.con_out_text, std::string(exiting_message) +
                                        "EFI stub: ERROR: Device Tree header not valid!\r\n" + construct_message);
    EXPECT_NE(new_tree, untouched);  // written when the pages were allocated
    EXPECT_EQ(fake_fw.exit_calls, 0u);
    expect_clean_failure();
}

TEST_F(fdt_exit_test, a_source_shorter_than_its_totalsize_is_truncated)
{
    bytes source(200);
    // An empty tree needs less than this, but its totalsize covers the whole buffer, and totalsize
    // is what the given size is measured against.
    ASSERT_EQ(fdt_create_empty_tree(source.data(), 200), 0);
    ASSERT_EQ(fdt_totalsize(source.data()), 200u);
    // 100 is below the totalsize of 200, so the source is refused although its header is valid.
    EXPECT_EQ(finish(0, 0, nullptr, source.data(), 100), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_fw.con_out_text,
              std::string(exiting_message) + "EFI stub: ERROR: Truncated device tree! foo!\r\n" + construct_message);
    expect_clean_failure();

    // The same tree with its whole size, or with the size not given, is taken.
    for (UINT32 given : {200u, 0u}) {
        // Each round needs fresh firmware: the previous run left console text behind or has
        // already exited boot services.
        fake_reset();
        new_tree = untouched;
        EXPECT_EQ(finish(0, 0, nullptr, source.data(), given), EFI_SUCCESS);
    }
}

TEST_F(fdt_exit_test, a_source_that_does_not_fit_the_two_mib_is_a_construction_failure)
{
    // A little larger than 2 MiB, so that the source itself can hold the 2 MiB property.
    bytes source(0x201000);
    ASSERT_EQ(fdt_create_empty_tree(source.data(), static_cast<int>(source.size())), 0);
    // The property value alone is as large as the room for the new tree, so with the header and
    // node around it the tree cannot fit.
    bytes big(0x200000, 0x5a);
    ASSERT_EQ(fdt_setprop(source.data(), 0, "blob", big.data(), static_cast<int>(big.size())), 0);
    // Packing drops the unused space, so the size given below is what the content really takes.
    ASSERT_EQ(fdt_pack(source.data()), 0);
    // The given size equals totalsize, so the truncation test passes and the failure comes from
    // copying into the 2 MiB block.
    EXPECT_EQ(finish(0, 0, nullptr, source.data(), fdt_totalsize(source.data())), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_fw.con_out_text, std::string(exiting_message) + construct_message);
    expect_clean_failure();
}

// A reservation block whose terminating entry is missing: the entries run on through the
// structure block to the end of the tree. Its header is valid; copying it must not be tried.
TEST_F(fdt_exit_test, a_source_whose_reservations_run_off_the_tree_is_refused)
{
    bytes source;
    // Appends one big-endian word, so the tree below can be written as plain numbers.
    auto put = [&source](UINT32 v) {
        const bytes b = be32(v);
        source.insert(source.end(), b.begin(), b.end());
    };
    // Ten words are 40 bytes, so the reservations start at 0x28, the structure block at 0x38 and
    // the empty strings block at 0x48, which is also the total size.
    const UINT32 header[10] = {0xd00dfeed, 0x48, 0x38, 0x48, 0x28, 17, 16, 0, 0, 0x10};
    for (UINT32 word : header)
        put(word);                   // magic, totalsize, struct, strings, reservations, ...
    put(0), put(1), put(0), put(1);  // a reservation of 1 byte at 1, and no end entry
    // Begin node, empty name, end node, end of tree. Read as a reservation, these words are
    // address 0x100000000 and size 0x200000009, which is not the all-zero entry that ends the
    // list.
    put(1), put(0), put(2), put(9);  // the root node alone
    ASSERT_EQ(source.size(), 0x48u);
    ASSERT_EQ(fdt_check_header(source.data()), 0);
    // Together with the check above this fixes the precondition: the header passes, but counting
    // the reservations runs out of the block and returns an error.
    ASSERT_LT(fdt_num_mem_rsv(source.data()), 0);
    EXPECT_EQ(finish(0, 0, nullptr, source.data(), static_cast<UINT32>(source.size())), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_fw.con_out_text, std::string(exiting_message) + construct_message);
    expect_clean_failure();
}

// ---- the failures before the exit ------------------------------------------------------

TEST_F(fdt_exit_test, a_first_snapshot_failure_returns_its_status)
{
    struct row {
        const char *service;
        EFI_STATUS status;
    };
    for (const row &r : {row{"AllocatePool", EFI_OUT_OF_RESOURCES}, row{"GetMemoryMap", EFI_DEVICE_ERROR}}) {
        SCOPED_TRACE(r.service);
        fake_reset();
        new_tree = untouched;
        // Makes the first call of the named service return the row's status.
        fake_fail_service(r.service, 1, r.status);
        // At this stage the firmware's status is handed back unchanged, while failures after the
        // snapshot become EFI_LOAD_ERROR.
        EXPECT_EQ(finish(), r.status);
        // The exiting message is absent, because the snapshot comes before it.
        EXPECT_EQ(fake_fw.con_out_text, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n");
        EXPECT_EQ(new_tree, untouched);
        EXPECT_EQ(fake_calls("AllocatePages"), 0u);
        expect_clean_failure();
    }
}

TEST_F(fdt_exit_test, no_pages_for_the_tree_releases_the_runtime_map)
{
    fake_fail_service("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(finish(), EFI_LOAD_ERROR);
    EXPECT_EQ(fake_fw.con_out_text,
              std::string(exiting_message) + "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n");
    // Still the sentinel, as an allocation that failed has no address to store.
    EXPECT_EQ(new_tree, untouched);
    // The first snapshot's buffer existed by then, so an empty ledger shows that it was released.
    expect_clean_failure();
}

// ---- the exit --------------------------------------------------------------------------

// Hooks run by the fake at the start of a service call.
struct hook_state {
    const char *service;  // the service whose first call fires the hook
    // Counts the calls of the chosen service; the action runs when it becomes 1 and not again.
    unsigned calls_seen;
    // Receives the whole state, so an action can use the fields below as its input and output.
    void (*action)(hook_state *);
    // A pointer, since the address of the tree is not known until finish has stored it, which is
    // after the hook is set up.
    const UINT32 *new_tree;
    bytes seen_mmap_start;  // what the tree held when the hook fired
    bytes seen_mmap_size;
    // Input of add_runtime_regions; the other actions ignore it.
    unsigned runtime_regions_to_add;
};

// The fake passes the name of the service being called. Firing once matters for the retry tests:
// the second ExitBootServices meets an unchanged map and can succeed.
void run_hook(const char *service, void *context)
{
    hook_state *h = static_cast<hook_state *>(context);
    if (strcmp(service, h->service) != 0)
        return;
    if (++h->calls_seen == 1)
        h->action(h);
}

void add_runtime_regions(hook_state *h)
{
    // Each region is 2 pages, or 8 KiB, and they start 0x20000 apart, so they do not touch: the
    // second one is at 0x70020000.
    for (unsigned i = 0; i < h->runtime_regions_to_add; i++)
        fake_add_region(EfiRuntimeServicesData, 0x70000000ull + i * 0x20000, 2,
                        fake_ram_attributes | EFI_MEMORY_RUNTIME, false);
}

// Copies the two values out at the moment of the call, since later steps overwrite them in the
// same tree.
void note_tree(hook_state *h)
{
    const void *t = pointer_to(*h->new_tree);
    h->seen_mmap_start = property(t, "/chosen", "tarvo,uefi-mmap-start");
    h->seen_mmap_size = property(t, "/chosen", "tarvo,uefi-mmap-size");
}

TEST_F(fdt_exit_test, the_placeholders_are_in_the_packed_tree_and_filled_before_the_exit)
{
    // The second AllocatePool is the exit-time snapshot's, after the tree was packed.
    hook_state placeholders{"AllocatePool", 0, nullptr, &new_tree, {}, {}, 0};
    placeholders.action = note_tree;
    // run_hook fires on a first call, but the first AllocatePool comes before there is a tree, so
    // this hook counts to the second call itself.
    fake_fw.before_call = [](const char *service, void *context) {
        hook_state *h = static_cast<hook_state *>(context);
        if (strcmp(service, "AllocatePool") == 0 && ++h->calls_seen == 2)
            note_tree(h);
    };
    fake_fw.before_call_context = &placeholders;
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // The placeholders already have their final widths of 8 and 4 bytes, so filling them in does
    // not need space that the packed tree no longer has.
    EXPECT_EQ(placeholders.seen_mmap_start, bytes(8, 0xff));
    EXPECT_EQ(placeholders.seen_mmap_size, bytes(4, 0xff));

    // At ExitBootServices the values are already there.
    fake_reset();
    new_tree = untouched;
    // Here the first call is the right moment, so the ordinary run_hook serves.
    hook_state at_exit{"ExitBootServices", 0, note_tree, &new_tree, {}, {}, 0};
    fake_fw.before_call = run_hook;
    fake_fw.before_call_context = &at_exit;
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // The value seen during the call equals the one left after success, so nothing was filled in
    // late. After the exit the kernel relies on these values.
    EXPECT_EQ(at_exit.seen_mmap_start, property(tree(), "/chosen", "tarvo,uefi-mmap-start"));
    EXPECT_EQ(at_exit.seen_mmap_size, be32(fake_fw.map.size() * 48));
}

TEST_F(fdt_exit_test, a_map_changed_at_the_exit_is_read_again_and_the_callback_runs_twice)
{
    // A runtime region appears just before the first ExitBootServices: its map key is stale.
    hook_state grow{"ExitBootServices", 0, add_runtime_regions, &new_tree, {}, {}, 1};
    fake_fw.before_call = run_hook;
    fake_fw.before_call_context = &grow;
    // Turned on so that LocateHandle calls can be counted as a sign of the shutdown.
    opt_disable_early_pci_dma = 1;
    const unsigned pools_before = fake_calls("AllocatePool");
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // The refused attempt is counted here because the fake itself rejected the stale key; a
    // failure injected with fake_fail_service returns before this counter.
    EXPECT_EQ(fake_fw.exit_calls, 2u);
    EXPECT_TRUE(fake_fw.exited);
    // The map was read again into the same buffer: two pools (the two snapshots), no third.
    EXPECT_EQ(fake_calls("AllocatePool") - pools_before, 2u);
    // The PCI shutdown ran once, before the first attempt.
    EXPECT_EQ(fake_calls("LocateHandle"), 1u);
    // The properties and the runtime map describe the refreshed map.
    EXPECT_EQ(property(tree(), "/chosen", "tarvo,uefi-mmap-size"), be32(fake_fw.map.size() * 48));
    unsigned runtime = 0;
    for (const fake_region &r : fake_fw.map)
        runtime += (r.attribute & EFI_MEMORY_RUNTIME) != 0;
    // Three regions of the default map and the one added by the hook.
    EXPECT_EQ(runtime, 4u);
    // The runtime map was rebuilt from the refreshed map: 4 descriptors of 48 bytes, 192 in all,
    // where the first snapshot would have given 144.
    EXPECT_EQ(fake_fw.svam_map_size, runtime * 48);
    const std::vector<EFI_MEMORY_DESCRIPTOR> exit = exit_descriptors();
    ASSERT_EQ(exit.size(), fake_fw.map.size());
    EXPECT_EQ(exit.back().PhysicalStart, 0x70000000u);
    // The kernel's map and the map given to SetVirtualAddressMap must agree on the new region too,
    // or the kernel would call runtime services at wrong addresses.
    EXPECT_EQ(exit.back().VirtualStart, svam_descriptors().back().VirtualStart);
    expect_success_ledger();
}

TEST_F(fdt_exit_test, the_pci_shutdown_changes_the_map_and_still_runs_only_once)
{
    // The shutdown's own pool buffer changes the map key after the snapshot, so the first
    // ExitBootServices is refused and the exit goes through the retry.
    fake_pci_reset();
    fake_pci_function *bridge = fake_add_pci_function(1, 0x0604, 0x0007);
    opt_disable_early_pci_dma = 1;
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // 0x0007 with bit 2, the PCI bus master enable, cleared gives 0x0003; the I/O and memory
    // enables stay. A single entry in the list means a single write, although the exit was
    // attempted twice.
    EXPECT_EQ(bridge->command_writes, (std::vector<UINT16>{0x0003}));
    EXPECT_EQ(fake_calls("ExitBootServices"), 2u);
    EXPECT_EQ(fake_calls("DisconnectController"), 1u);  // pass 1 of the single run
    EXPECT_TRUE(fake_fw.exited);
    // The size must be that of the second reading, since the shutdown changed the map after the
    // first.
    EXPECT_EQ(property(tree(), "/chosen", "tarvo,uefi-mmap-size"), be32(fake_fw.map.size() * 48));
    expect_success_ledger();
}

TEST_F(fdt_exit_test, descriptors_are_stepped_with_the_size_the_firmware_reports)
{
    // 40 is the size of the known structure and the other two are longer. Code that stepped by
    // sizeof would pass with 40 and misread the second descriptor with 48 or 64.
    for (UINTN ds : {40u, 48u, 64u}) {
        SCOPED_TRACE(ds);
        fake_reset();
        new_tree = untouched;
        fake_fw.descriptor_size = ds;
        ASSERT_EQ(finish(), EFI_SUCCESS);
        EXPECT_EQ(property(tree(), "/chosen", "tarvo,uefi-mmap-desc-size"), be32(ds));
        EXPECT_EQ(property(tree(), "/chosen", "tarvo,uefi-mmap-size"), be32(fake_fw.map.size() * ds));
        EXPECT_EQ(fake_fw.svam_descriptor_size, ds);
        // The default map has three runtime regions, so the size is 120, 144 or 192 bytes.
        ASSERT_EQ(fake_fw.svam_map_size, 3 * ds);
        const std::vector<EFI_MEMORY_DESCRIPTOR> given = svam_descriptors();
        ASSERT_EQ(given.size(), 3u);
        EXPECT_EQ(given[0].VirtualStart, 0x20000000u);
        // The first region is 64 KiB long, so the second starts 0x10000 above the base whatever
        // the stride.
        EXPECT_EQ(given[1].VirtualStart, 0x20010000u);
        EXPECT_EQ(given[2].VirtualStart, 0x20020000u);
        const std::vector<EFI_MEMORY_DESCRIPTOR> exit =
            descriptors(exit_map(), fake_fw.map.size() * ds, ds);
        // Checked ahead of the loop, which indexes the fake's map by position in the kernel's
        // copy.
        ASSERT_EQ(exit.size(), fake_fw.map.size());
        for (size_t i = 0; i < exit.size(); i++)
            EXPECT_EQ(exit[i].PhysicalStart, fake_fw.map[i].start) << i;
    }
}

TEST_F(fdt_exit_test, the_pci_shutdown_runs_only_when_asked_for)
{
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // The tests that turn the option on see LocateHandle called by the shutdown, so no calls means
    // that it did not run.
    EXPECT_EQ(fake_calls("LocateHandle"), 0u);
}

// One way for the exit to fail. The statuses are injected into ExitBootServices by call number,
// and exit_calls is how many calls the code should make before it gives up.
struct exit_failure_row {
    const char *what;
    EFI_STATUS first;   // first ExitBootServices
    EFI_STATUS second;  // second ExitBootServices (0: not failed)
    bool fail_refresh;  // the direct GetMemoryMap of the retry fails
    unsigned exit_calls;
};

TEST_F(fdt_exit_test, an_exit_that_fails_releases_the_tree_and_both_maps)
{
    // EFI_INVALID_PARAMETER means a stale map key and earns one retry, so the first row makes two
    // calls. EFI_DEVICE_ERROR is not retried. In the last row the retry ends while reading the
    // map, before a second exit call.
    const exit_failure_row rows[] = {
        {"both attempts", EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, false, 2},
        {"a failure other than a stale key", EFI_DEVICE_ERROR, 0, false, 1},
        {"the refreshed map", EFI_INVALID_PARAMETER, 0, true, 1},
    };
    for (const exit_failure_row &row : rows) {
        SCOPED_TRACE(row.what);
        fake_reset();
        new_tree = untouched;
        fake_fail_service("ExitBootServices", 1, row.first);
        // Zero would be EFI_SUCCESS, so a row without a second failure sets up none.
        if (row.second != 0)
            fake_fail_service("ExitBootServices", 2, row.second);
        hook_state refresh{"ExitBootServices", 0, nullptr, &new_tree, {}, {}, 0};
        if (row.fail_refresh) {
            // Set up during the first ExitBootServices, so that the snapshots before it succeed.
            // If GetMemoryMap has been called 4 times by then, the 5th call, the one that
            // refreshes the map, fails.
            refresh.action = [](hook_state *) {
                fake_fail_service("GetMemoryMap", fake_calls("GetMemoryMap") + 1, EFI_DEVICE_ERROR);
            };
            fake_fw.before_call = run_hook;
            fake_fw.before_call_context = &refresh;
        }
        // The injected status is not passed on; the caller sees EFI_LOAD_ERROR in all three rows.
        EXPECT_EQ(finish(), EFI_LOAD_ERROR);
        EXPECT_EQ(fake_fw.con_out_text, std::string(exiting_message) + "EFI stub: ERROR: Exit boot services failed.\r\n");
        EXPECT_EQ(fake_calls("ExitBootServices"), row.exit_calls);
        // The virtual map may be set only after boot services have ended, so a failed exit must
        // not reach it.
        EXPECT_EQ(fake_fw.svam_calls, 0u);
        // Requires the tree's pages and both maps to be released, which is still possible because
        // boot services are running.
        expect_clean_failure();
    }
}

TEST_F(fdt_exit_test, set_virtual_address_map_gets_the_runtime_descriptors_with_their_virtual_addresses)
{
    ASSERT_EQ(finish(), EFI_SUCCESS);
    EXPECT_EQ(fake_fw.svam_descriptor_size, 48u);
    EXPECT_EQ(fake_fw.svam_descriptor_version, 1u);
    const std::vector<EFI_MEMORY_DESCRIPTOR> given = svam_descriptors();
    ASSERT_EQ(given.size(), 3u);
    // Default map: runtime code 0x5f000000 (64 KiB), runtime data 0x5f010000 (64 KiB), MMIO
    // 0x09010000 (4 KiB), in this order.
    const UINT64 physical[] = {0x5f000000, 0x5f010000, 0x09010000};
    // Addresses are given out from 0x20000000 in map order. Each 64 KiB region moves the next one
    // up by 0x10000, so the small MMIO region lands at 0x20020000.
    const UINT64 virt[] = {0x20000000, 0x20010000, 0x20020000};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(given[i].PhysicalStart, physical[i]);
        EXPECT_EQ(given[i].VirtualStart, virt[i]);
    }
    // The map handed to the kernel carries the same virtual addresses.
    unsigned matched = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : exit_descriptors()) {
        // The other regions have no runtime mapping and are not compared here.
        if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0)
            continue;
        for (size_t i = 0; i < 3; i++) {
            if (d.PhysicalStart == physical[i]) {
                EXPECT_EQ(d.VirtualStart, virt[i]);
                matched++;
            }
        }
    }
    // Without this count the loop would also pass if no runtime region had been found.
    EXPECT_EQ(matched, 3u);
}

TEST_F(fdt_exit_test, a_failing_set_virtual_address_map_is_success_with_virtual_starts_of_zero)
{
    fake_fail_service("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
    // Boot services have already ended when this call fails, so there is no way back and the
    // kernel is started anyway.
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // No error text is expected: the boot console cannot be used after ExitBootServices.
    EXPECT_EQ(fake_fw.con_out_text, exiting_message);
    unsigned runtime = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : exit_descriptors()) {
        if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
            // The addresses assigned earlier, from 0x20000000 up, must be wiped from the kernel's
            // map, since the firmware did not accept them.
            EXPECT_EQ(d.VirtualStart, 0u);
            runtime++;
        }
    }
    EXPECT_EQ(runtime, 3u);
    expect_success_ledger();
}

TEST_F(fdt_exit_test, novamap_keeps_physical_addresses_and_skips_the_call)
{
    opt_novamap = 1;
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // With this option the firmware is never asked to move, which differs from a call that was
    // made and failed.
    EXPECT_EQ(fake_fw.svam_calls, 0u);
    unsigned runtime = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : exit_descriptors()) {
        if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
            // One-to-one addresses here, not the zeros left by a failed call.
            EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
            runtime++;
        }
    }
    EXPECT_EQ(runtime, 3u);
}

TEST_F(fdt_exit_test, an_identity_runtime_map_gives_every_runtime_descriptor_its_physical_address)
{
    identity_runtime_map = 1;
    ASSERT_EQ(finish(), EFI_SUCCESS);
    // Unlike novamap, the identity setting still makes the call, with virtual equal to physical.
    ASSERT_EQ(fake_fw.svam_calls, 1u);
    const std::vector<EFI_MEMORY_DESCRIPTOR> given = svam_descriptors();
    ASSERT_EQ(given.size(), 3u);
    for (const EFI_MEMORY_DESCRIPTOR &d : given)
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

TEST_F(fdt_exit_test, more_runtime_descriptors_than_the_first_buffer_holds_skip_the_virtual_map)
{
    // 30 more runtime regions appear after the first snapshot (at the tree's allocation): the
    // first buffer (1280 bytes, 26 descriptors of 48) cannot hold the 33 of the exit-time map.
    hook_state grow{"AllocatePages", 0, add_runtime_regions, &new_tree, {}, {}, 30};
    // AllocatePages is first called for the tree, when the runtime buffer already has its size but
    // the exit-time map has not been read yet.
    fake_fw.before_call = run_hook;
    fake_fw.before_call_context = &grow;
    // Lack of room for the runtime map is not an error: 33 descriptors of 48 bytes need 1584
    // bytes, more than 1280, and the boot goes on without virtual addresses.
    ASSERT_EQ(finish(), EFI_SUCCESS);
    EXPECT_TRUE(fake_fw.exited);
    EXPECT_EQ(fake_fw.svam_calls, 0u);
    EXPECT_EQ(fake_fw.con_out_text, exiting_message);
    unsigned runtime = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : exit_descriptors()) {
        if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
            // All 33 regions are one-to-one, including the 26 that would have fitted; a half-moved
            // map would be no use to the kernel.
            EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
            runtime++;
        }
    }
    EXPECT_EQ(runtime, 33u);
    EXPECT_EQ(property(tree(), "/chosen", "tarvo,uefi-mmap-size"), be32(fake_fw.map.size() * 48));
    // The unused runtime buffer remains allocated, so the ledger is the same as after an ordinary
    // success.
    expect_success_ledger();
}

// ---- leave_boot_services on its own ----------------------------------------------------

struct scripted_callback {
    std::vector<EFI_STATUS> answers;
    unsigned runs;
    std::vector<UINTN> map_sizes;
};

EFI_STATUS EFIAPI scripted(const memory_map_request *request, void *context)
{
    scripted_callback *c = static_cast<scripted_callback *>(context);
    // Noted before the answer is chosen, so failing runs are recorded as well.
    c->map_sizes.push_back(*request->map_size);
    // Runs past the end of the list succeed. With answers of EFI_SUCCESS and EFI_BUFFER_TOO_SMALL,
    // run 0 succeeds, run 1 fails and a run 2 would succeed; an empty list always succeeds.
    const EFI_STATUS answer = c->runs < c->answers.size() ? c->answers[c->runs] : EFI_SUCCESS;
    c->runs++;
    return answer;
}

// Calls leave_boot_services directly. The request holds the addresses of the fixture's own
// members, so after leave the test reads the results straight from them.
struct leave_test : fake_firmware_test {
    EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
    UINTN map_size = 0, descriptor_size = 0, map_key = 0, buffer_size = 0;
    UINT32 descriptor_version = 0;
    memory_map_request request{&buffer, &map_size, &descriptor_size, &descriptor_version, &map_key, &buffer_size};
    scripted_callback callback{};

    EFI_STATUS leave() { return leave_boot_services(fake_fw.image_handle, &request, &callback, scripted); }
};

TEST_F(leave_test, a_callback_failing_on_its_first_run_ends_before_the_exit_and_frees_the_map)
{
    callback.answers = {EFI_LOAD_ERROR};
    opt_disable_early_pci_dma = 1;
    // The callback's status is returned as it is, before an exit has been tried.
    EXPECT_EQ(leave(), EFI_LOAD_ERROR);
    EXPECT_EQ(callback.runs, 1u);
    EXPECT_EQ(fake_fw.exit_calls, 0u);
    EXPECT_EQ(fake_calls("LocateHandle"), 0u);  // the PCI shutdown comes after the callback
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    EXPECT_EQ(fake_fw.con_out_text, "");
}

TEST_F(leave_test, a_callback_failing_on_its_second_run_ends_the_retry_and_frees_the_map)
{
    callback.answers = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL};
    fake_fail_service("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    // The status is that of the second callback run, not the EFI_INVALID_PARAMETER which caused
    // the retry.
    EXPECT_EQ(leave(), EFI_BUFFER_TOO_SMALL);
    // The callback failed between the attempts, so there was no second one.
    EXPECT_EQ(callback.runs, 2u);
    EXPECT_EQ(fake_fw.exit_calls, 0u);  // the injected failure returns before counting
    EXPECT_EQ(fake_calls("ExitBootServices"), 1u);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

TEST_F(leave_test, the_retry_refills_the_same_buffer_from_its_whole_size_and_keeps_it)
{
    fake_fail_service("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    opt_disable_early_pci_dma = 1;
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(callback.runs, 2u);
    EXPECT_EQ(fake_calls("ExitBootServices"), 2u);
    EXPECT_EQ(fake_calls("LocateHandle"), 1u);
    // The exit failure was injected and the map itself did not change, so both runs see the same
    // size. It must be the size of the map, not of the larger buffer.
    EXPECT_EQ(callback.map_sizes, (std::vector<UINTN>{fake_fw.map.size() * 48, fake_fw.map.size() * 48}));
    // The exit that succeeded used the key of the latest map.
    EXPECT_EQ(fake_fw.exit_key, fake_fw.map_key);
    // The buffer stays with the caller (it is the kernel's map).
    const std::vector<fake_allocation> live = fake_live_allocations();
    ASSERT_EQ(live.size(), 1u) << fake_describe_live();
    EXPECT_EQ(live[0].address, address_of(buffer));
}

TEST_F(leave_test, a_first_snapshot_failure_is_returned_without_a_callback)
{
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(leave(), EFI_OUT_OF_RESOURCES);
    // A callback run without a map would have nothing to describe.
    EXPECT_EQ(callback.runs, 0u);
    EXPECT_TRUE(fake_live_allocations().empty());
}

// ---- build_runtime_map on its own ------------------------------------------------------

struct map_row {
    UINT32 type;
    UINT64 start;
    UINT64 pages;
    bool runtime;
};

// The example of four runtime regions in map order, with other regions between them.
const map_row example_map[] = {
    {EfiConventionalMemory, 0x40000000, 0x1000, false},
    {EfiRuntimeServicesCode, 0x8fe01000, 3, true},
    {EfiBootServicesData, 0x8fe04000, 4, false},
    {EfiRuntimeServicesData, 0x90000000, 0x400, true},
    {EfiRuntimeServicesData, 0x90600000, 0x10, true},
    {EfiLoaderData, 0x91000000, 0x10, false},
    {EfiRuntimeServicesCode, 0x7ff0f000, 0x200, true},
};

// Lays the rows out at any stride of 40 or more. Bytes beyond the 40 of the structure keep the
// 0xcc filler, so a copy that drops the tail can be noticed.
bytes make_map(const map_row *rows, size_t count, UINTN descriptor_size)
{
    bytes map(count * descriptor_size, 0xcc);
    for (size_t i = 0; i < count; i++) {
        // 0x1111 is a VirtualStart that no correct mapping gives, so it marks descriptors that
        // were left alone.
        EFI_MEMORY_DESCRIPTOR d{rows[i].type, rows[i].start, 0x1111, rows[i].pages,
                                fake_ram_attributes | (rows[i].runtime ? EFI_MEMORY_RUNTIME : 0)};
        memcpy(map.data() + i * descriptor_size, &d, sizeof d);
    }
    return map;
}

// Needs no fake firmware: build_runtime_map works on the caller's buffers and on these three
// globals. They are set before each test and put back afterwards, so that other tests in the
// process do not inherit them.
struct runtime_map_test : ::testing::Test {
    void SetUp() override
    {
        runtime_va_start = 0x20000000;
        opt_novamap = 0;
        identity_runtime_map = 0;
    }
    void TearDown() override
    {
        runtime_va_start = 0x20000000;
        opt_novamap = 0;
        identity_runtime_map = 0;
    }
};

TEST_F(runtime_map_test, the_example_table_for_both_descriptor_sizes)
{
    // Region 1 keeps its 0x1000 offset within 64 KiB and uses up one 64 KiB unit. Region 2, 4 MiB
    // and 2 MiB aligned, is rounded up to 0x20200000 and ends at 0x20600000, where region 3 takes
    // 64 KiB. Region 4 is 2 MiB long but not 2 MiB aligned, so it gets the next 64 KiB unit,
    // 0x20610000, plus its offset 0xf000.
    const UINT64 expected_virtual[] = {0x20001000, 0x20200000, 0x20600000, 0x2061f000};
    for (UINTN ds : {40u, 48u}) {
        SCOPED_TRACE(ds);
        bytes map = make_map(example_map, 7, ds);
        // The 64 bytes beyond the size passed in, like the unused slots, keep 0x5a unless
        // something writes there.
        bytes room(16 * ds + 64, 0x5a);
        // Starts at a wrong value to show that the function sets the count and does not add to it.
        UINT32 count = 99;
        ASSERT_TRUE(build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), ds,
                                      reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(room.data()), &count, 16 * ds));
        ASSERT_EQ(count, 4u);
        const std::vector<EFI_MEMORY_DESCRIPTOR> in_map = descriptors(map.data(), map.size(), ds);
        const std::vector<EFI_MEMORY_DESCRIPTOR> copies = descriptors(room.data(), 4 * ds, ds);
        unsigned r = 0;
        for (size_t i = 0; i < in_map.size(); i++) {
            if (!example_map[i].runtime) {
                EXPECT_EQ(in_map[i].VirtualStart, 0x1111u) << i;  // untouched
                continue;
            }
            EXPECT_EQ(in_map[i].VirtualStart, expected_virtual[r]) << i;
            // The copy is the whole descriptor at the firmware's stride, tail bytes included.
            EXPECT_EQ(memcmp(room.data() + r * ds, map.data() + i * ds, ds), 0) << i;
            // The copies follow map order with the other regions left out, so r moves on just for
            // runtime rows.
            EXPECT_EQ(copies[r].PhysicalStart, example_map[i].start);
            r++;
        }
        EXPECT_EQ(room[4 * ds], 0x5a);  // nothing written past the copies
    }
}

TEST_F(runtime_map_test, each_run_starts_again_from_the_start_of_the_runtime_map_and_the_base)
{
    bytes map = make_map(example_map, 7, 48);
    bytes room(16 * 48);
    UINT32 count = 0;
    auto *m = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data());
    auto *r = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(room.data());
    ASSERT_TRUE(build_runtime_map(m, map.size(), 48, r, &count, room.size()));
    // The same buffers again, as happens when the exit is retried. Carrying on from the first run
    // would give a count of 8, and addresses starting above 0x20820000, where that run stopped.
    ASSERT_TRUE(build_runtime_map(m, map.size(), 48, r, &count, room.size()));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(descriptors(room.data(), 4 * 48, 48)[0].VirtualStart, 0x20001000u);
    EXPECT_EQ(descriptors(room.data(), 4 * 48, 48)[3].VirtualStart, 0x2061f000u);
}

TEST_F(runtime_map_test, a_two_mib_aligned_region_of_two_mib_or_more_keeps_its_two_mib_offset)
{
    const map_row rows[] = {
        {EfiRuntimeServicesCode, 0x80000000, 1, true},    // base 0x20000000 -> +0x1000
        {EfiRuntimeServicesData, 0x80400000, 0x200, true}, // 2 MiB: rounded to 2 MiB
        {EfiRuntimeServicesData, 0x80a00000, 0x1ff, true}, // aligned but smaller: 64 KiB
    };
    // Not on a 2 MiB boundary, so the rounding shows: the first region uses 64 KiB up to
    // 0x20020000, and the second skips from there to 0x20200000.
    runtime_va_start = 0x20010000;
    bytes map = make_map(rows, 3, 48);
    bytes room(3 * 48);
    UINT32 count = 0;
    ASSERT_TRUE(build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 48,
                                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(room.data()), &count, room.size()));
    const std::vector<EFI_MEMORY_DESCRIPTOR> got = descriptors(map.data(), map.size(), 48);
    EXPECT_EQ(got[0].VirtualStart, 0x20010000u);
    EXPECT_EQ(got[1].VirtualStart, 0x20200000u);
    // The second region ends at 0x20400000 and the third, one page short of 2 MiB, follows
    // directly.
    EXPECT_EQ(got[2].VirtualStart, 0x20400000u);
}

TEST_F(runtime_map_test, runtime_descriptors_that_do_not_fit_the_room_are_all_left_one_to_one)
{
    bytes map = make_map(example_map, 7, 48);
    // Room for four, although the call is told three. A fourth copy would land in the spare slot
    // and be seen instead of corrupting memory.
    bytes room(3 * 48 + 48, 0x5a);
    UINT32 count = 99;
    EXPECT_FALSE(build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 48,
                                   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(room.data()), &count, 3 * 48));
    // Zero and not three: a partial list would have the firmware move some regions and not others.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(room, bytes(4 * 48, 0x5a));  // not a byte written
    const std::vector<EFI_MEMORY_DESCRIPTOR> got = descriptors(map.data(), map.size(), 48);
    // Runtime regions fall back to their physical addresses, including those that would have
    // fitted, and the rest keep the 0x1111 marker.
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].VirtualStart, example_map[i].runtime ? example_map[i].start : 0x1111u) << i;

    // A room of exactly four is enough.
    EXPECT_TRUE(build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 48,
                                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(room.data()), &count, 4 * 48));
    EXPECT_EQ(count, 4u);
}

TEST_F(runtime_map_test, novamap_copies_nothing_and_identity_copies_everything_one_to_one)
{
    bytes map = make_map(example_map, 7, 40);
    bytes room(8 * 40, 0x5a);
    UINT32 count = 99;
    opt_novamap = 1;
    // A room of zero bytes is enough, since novamap has nothing to copy, and the result is still
    // true.
    EXPECT_TRUE(build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 40,
                                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(room.data()), &count, 0));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(room, bytes(8 * 40, 0x5a));
    for (const EFI_MEMORY_DESCRIPTOR &d : descriptors(map.data(), map.size(), 40)) {
        if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) {
            EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
        }
    }

    opt_novamap = 0;
    identity_runtime_map = 1;
    // Built afresh, because the first call has already made the runtime addresses one-to-one and
    // would hide a second call that did nothing.
    map = make_map(example_map, 7, 40);
    EXPECT_TRUE(build_runtime_map(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), map.size(), 40,
                                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(room.data()), &count, room.size()));
    // The identity setting does fill the room, in contrast to novamap, because the firmware is
    // still going to be given the list.
    EXPECT_EQ(count, 4u);
    for (const EFI_MEMORY_DESCRIPTOR &d : descriptors(room.data(), 4 * 40, 40))
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

}  // namespace
