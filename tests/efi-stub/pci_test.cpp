// PCI bus-master shutdown against the fake firmware's PCI I/O handles: which functions lose
// their drivers in pass 1 (off bus 0, not VGA), which bridges get Bus Master Enable cleared in
// pass 2 (every bus), the two passes in that order, each failing call passing one handle over,
// and the failures of the handle search with their messages and the ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efi-stub/fdt_exit.h"
#include "efi-stub/memory.h"
#include "efi-stub/pci.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"
#include "tests/efi-stub/fake_pci.h"

namespace {

// The high byte is the base class and the low byte the subclass. class_vga and class_other_display
// share 0x03 and differ in the subclass, which lets the table show that the exemption is for VGA
// and not for display controllers at large.
constexpr UINT16 class_network = 0x0200;
constexpr UINT16 class_vga = 0x0300;
constexpr UINT16 class_bridge = 0x0604;
constexpr UINT16 class_other_display = 0x0380;

struct pci_test : fake_firmware_test {
    void SetUp() override
    {
        fake_firmware_test::SetUp();
        fake_pci_reset();
    }

    void TearDown() override
    {
        // Checked after every test of this fixture, so a handle buffer that is not freed fails the
        // test that lost it.
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
        fake_firmware_test::TearDown();
    }

    static std::string console()
    {
        // The console text has carriage returns before its newlines; they are removed so that
        // expected messages can end in a plain newline.
        std::string text = fake_fw.con_out_text;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    // Looks the handle up among the recorded disconnects. A DisconnectController call that was
    // made to fail is not recorded there, so this is false for it.
    static bool disconnected(const fake_pci_function *f)
    {
        for (const fake_disconnect &d : fake_fw.disconnects)
            if (d.controller == f->handle)
                return true;
        return false;
    }
};

struct function_case {
    const char *name;
    UINTN bus;
    UINT16 class_word;
    UINT16 command;
    bool location_fails, class_read_fails, command_read_fails, write_fails;
    bool disconnected;
    // The values written to the Command register, in order; empty means no write was tried. A
    // write that fails is still recorded.
    std::vector<UINT16> writes;
};

TEST_F(pci_test, two_passes_over_a_table_of_functions)
{
    // Bus Master Enable is bit 2, value 0x0004, and the other bits must survive: 0x0007 becomes
    // 0x0003 and 0xfffe becomes 0xfffa. With 0x0003 the bit is already clear and nothing is
    // written. A failing location spares the function in pass 1 but not in pass 2, which does not
    // depend on the bus. A failing class read spares it in both. After the failed write the last
    // bridge is still handled.
    const function_case cases[] = {
        {"bus 0 network controller", 0, class_network, 0x0007, false, false, false, false, false, {}},
        {"bus 1 network controller", 1, class_network, 0x0007, false, false, false, false, true, {}},
        {"bus 2 VGA controller", 2, class_vga, 0x0007, false, false, false, false, false, {}},
        {"bus 2 other display controller", 2, class_other_display, 0x0007, false, false, false, false, true, {}},
        {"bus 0 bridge, Command 0x0007", 0, class_bridge, 0x0007, false, false, false, false, false, {0x0003}},
        {"bus 1 bridge, Command 0x0003", 1, class_bridge, 0x0003, false, false, false, false, true, {}},
        {"bus 3 bridge, Command 0xfffe", 3, class_bridge, 0xfffe, false, false, false, false, true, {0xfffa}},
        {"bus 1 bridge whose location fails", 1, class_bridge, 0x0004, true, false, false, false, false, {0x0000}},
        {"bus 1 function whose class read fails", 1, class_bridge, 0x0007, false, true, false, false, false, {}},
        {"bus 0 bridge whose Command read fails", 0, class_bridge, 0x0007, false, false, true, false, false, {}},
        {"bus 2 bridge whose write fails", 2, class_bridge, 0x0405, false, false, false, true, true, {0x0401}},
        {"bus 0 bridge after the failed write", 0, class_bridge, 0x0004, false, false, false, false, false, {0x0000}},
    };
    std::vector<fake_pci_function *> functions;
    for (const function_case &c : cases) {
        fake_pci_function *f = fake_add_pci_function(c.bus, c.class_word, c.command);
        f->location_fails = c.location_fails;
        f->class_read_fails = c.class_read_fails;
        f->command_read_fails = c.command_read_fails;
        f->write_fails = c.write_fails;
        functions.push_back(f);
    }

    quiesce_pci_dma();

    for (size_t i = 0; i < functions.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(disconnected(functions[i]), cases[i].disconnected);
        EXPECT_EQ(functions[i]->command_writes, cases[i].writes);
    }
    // In UEFI a null driver and a null child ask for all drivers of the controller to be
    // disconnected, not a chosen one.
    for (const fake_disconnect &d : fake_fw.disconnects) {
        EXPECT_EQ(d.driver, nullptr);
        EXPECT_EQ(d.child, nullptr);
    }
    // The failed write is the one failure that prints; the failing location, class and Command
    // reads above leave no message.
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");

    // Pass 1 is over before pass 2 writes anything.
    const std::vector<std::string> &log = fake_fw.call_log;
    auto last_disconnect = std::find(log.rbegin(), log.rend(), "DisconnectController");
    auto first_write = std::find(log.begin(), log.end(), "PciIo.Pci.Write");
    // Without these ASSERTs a missing disconnect would give index -1 below and pass the comparison
    // unnoticed.
    ASSERT_NE(last_disconnect, log.rend());
    ASSERT_NE(first_write, log.end());
    // The left side turns a reverse position into an index from the front: in a log of 10 with the
    // last disconnect at index 4, rend() is 5 steps away, and 5 - 1 is 4.
    EXPECT_LT(log.rend() - last_disconnect - 1, first_write - log.begin());
}

TEST_F(pci_test, a_failing_handle_protocol_passes_the_handle_over_in_that_pass_only)
{
    fake_pci_function *a = fake_add_pci_function(1, class_bridge, 0x0007);
    fake_pci_function *b = fake_add_pci_function(1, class_bridge, 0x0007);
    // HandleProtocol is called once per handle and pass, so calls 1 and 2 are a and b in pass 1,
    // and calls 3 and 4 are a and b in pass 2.
    fake_fail_service("HandleProtocol", 1, EFI_UNSUPPORTED);  // a, pass 1
    fake_fail_service("HandleProtocol", 4, EFI_UNSUPPORTED);  // b, pass 2
    quiesce_pci_dma();
    EXPECT_FALSE(disconnected(a));
    EXPECT_EQ(a->command_writes, std::vector<UINT16>{0x0003});
    EXPECT_TRUE(disconnected(b));
    EXPECT_TRUE(b->command_writes.empty());
    EXPECT_EQ(console(), "");
}

TEST_F(pci_test, a_failing_disconnect_is_ignored)
{
    fake_pci_function *a = fake_add_pci_function(1, class_bridge, 0x0005);
    fake_pci_function *b = fake_add_pci_function(2, class_network, 0x0007);
    fake_fail_service("DisconnectController", 1, EFI_DEVICE_ERROR);
    quiesce_pci_dma();
    EXPECT_FALSE(disconnected(a));
    EXPECT_TRUE(disconnected(b));
    // Pass 2 does not depend on the outcome of pass 1: the bridge whose disconnect failed still
    // loses bit 2, 0x0005 becoming 0x0001.
    EXPECT_EQ(a->command_writes, std::vector<UINT16>{0x0001});
    EXPECT_EQ(console(), "");
}

TEST_F(pci_test, no_pci_handle_means_no_message_and_no_allocation)
{
    quiesce_pci_dma();
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fake_calls("AllocatePool"), 0u);
    // The first LocateHandle call already tells that there are no handles, so no second call
    // follows.
    EXPECT_EQ(fake_calls("LocateHandle"), 1u);
}

struct search_failure_case {
    const char *service;
    unsigned nth;
    const char *message;
};

TEST_F(pci_test, handle_search_failures_are_reported_and_end_the_step)
{
    // The search calls LocateHandle, allocates the buffer, then calls LocateHandle again to fill
    // it. In the last case the buffer already exists when the failure comes, so it must be freed
    // on that path too.
    const search_failure_case cases[] = {
        {"LocateHandle", 1, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
        {"AllocatePool", 1, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
        {"LocateHandle", 2, "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
    };
    for (const search_failure_case &c : cases) {
        fake_reset();
        fake_pci_reset();
        fake_pci_function *f = fake_add_pci_function(1, class_bridge, 0x0007);
        fake_fail_service(c.service, c.nth, EFI_DEVICE_ERROR);
        quiesce_pci_dma();
        SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
        EXPECT_EQ(console(), c.message);
        EXPECT_FALSE(disconnected(f));
        EXPECT_TRUE(f->command_writes.empty());
        EXPECT_EQ(fake_calls("HandleProtocol"), 0u);
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    }
}

TEST_F(pci_test, the_handle_buffer_is_pool_memory_given_back)
{
    fake_add_pci_function(1, class_network, 0x0007);
    fake_add_pci_function(0, class_bridge, 0x0007);
    quiesce_pci_dma();
    EXPECT_EQ(fake_calls("AllocatePool"), 1u);
    EXPECT_EQ(fake_calls("FreePool"), 1u);
    // Only the network controller on bus 1 is disconnected; the bridge on bus 0 is left alone in
    // pass 1.
    EXPECT_EQ(fake_fw.disconnects.size(), 1u);
}

// The shutdown as the exit from the boot services runs it: once, after the first callback and
// before the first ExitBootServices, also when that exit must be retried.
struct pci_exit_test : fake_firmware_test {
    void SetUp() override
    {
        fake_firmware_test::SetUp();
        fake_pci_reset();
    }
};

unsigned callback_runs;

EFI_STATUS EFIAPI counting_callback(const memory_map_request *, void *)
{
    callback_runs++;
    return EFI_SUCCESS;
}

TEST_F(pci_exit_test, runs_once_before_the_first_exit_even_when_the_exit_is_retried)
{
    fake_pci_function *bridge = fake_add_pci_function(1, class_bridge, 0x0007);
    opt_disable_early_pci_dma = 1;
    // The counter is a global that outlives a test, so each test that uses it sets it to 0 before
    // the exit.
    callback_runs = 0;
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0, descriptor_size = 0, map_key = 0, buffer_size = 0;
    UINT32 descriptor_version = 0;
    memory_map_request request = {&map, &map_size, &descriptor_size, &descriptor_version, &map_key, &buffer_size};
    // The shutdown's own pool buffer changes the map key, so the first exit fails as stale.
    ASSERT_EQ(leave_boot_services(fake_fw.image_handle, &request, nullptr, counting_callback), EFI_SUCCESS);
    // The retry repeats the callback and the exit, two of each, but not the shutdown: the
    // disconnect and the Command write below are counted once.
    EXPECT_EQ(fake_fw.exit_calls, 2u);
    EXPECT_EQ(callback_runs, 2u);
    EXPECT_EQ(bridge->command_writes, std::vector<UINT16>{0x0003});
    EXPECT_EQ(fake_calls("DisconnectController"), 1u);
    EXPECT_EQ(fake_calls("PciIo.Pci.Write"), 1u);
    const std::vector<std::string> &log = fake_fw.call_log;
    auto first_exit = std::find(log.begin(), log.end(), "ExitBootServices");
    auto last_pci = std::find(log.rbegin(), log.rend(), "PciIo.Pci.Write");
    ASSERT_NE(first_exit, log.end());
    ASSERT_NE(last_pci, log.rend());
    EXPECT_LT(log.rend() - last_pci - 1, first_exit - log.begin());
}

TEST_F(pci_exit_test, without_the_option_no_pci_call_is_made)
{
    fake_pci_function *bridge = fake_add_pci_function(1, class_bridge, 0x0007);
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0, descriptor_size = 0, map_key = 0, buffer_size = 0;
    UINT32 descriptor_version = 0;
    memory_map_request request = {&map, &map_size, &descriptor_size, &descriptor_version, &map_key, &buffer_size};
    callback_runs = 0;
    ASSERT_EQ(leave_boot_services(fake_fw.image_handle, &request, nullptr, counting_callback), EFI_SUCCESS);
    // With the option at its load-time value of 0 no handle buffer is allocated after the map is
    // read, so the first exit succeeds.
    EXPECT_EQ(fake_fw.exit_calls, 1u);
    EXPECT_TRUE(bridge->command_writes.empty());
    EXPECT_EQ(fake_calls("PciIo.GetLocation"), 0u);
    EXPECT_TRUE(fake_fw.disconnects.empty());
}

}  // namespace
