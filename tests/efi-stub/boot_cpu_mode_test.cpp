// The boot CPU mode record and the LPAE check (efi-stub/boot_cpu_mode.cpp), with the register
// reads answered by the fake CPU: which control register is recorded in which mode, the
// message, the table's life, and the refusal of CPUs without LPAE.
#include <string>

#include "efi-stub/boot_cpu_mode.h"
#include "efi-stub/stub_globals.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

using boot_cpu_mode = fake_firmware_test;

// One entry state and what must come of it. Both control registers are set in each row, with
// opposite values in bit 0 (the MMU enable), so choosing the wrong register shows in the recorded
// word and also in the printed line.
struct mode_row {
    const char *name;
    // The low five bits are the mode: 0x600001da & 0x1f is 0x1a, HYP, while 0x60000113 gives 0x13,
    // SVC.
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t recorded_control;
    // Without the "EFI stub: " prefix and the newline, which the test adds.
    const char *line;
};

class boot_cpu_mode_rows : public boot_cpu_mode, public ::testing::WithParamInterface<mode_row> {};

// The row leaves id_mmfr0 at the fixture's value, which has to pass the LPAE check for EFI_SUCCESS
// to come back.
TEST_P(boot_cpu_mode_rows, records_the_entry_mode_and_its_control_register)
{
    const mode_row &row = GetParam();
    fake_cpu.cpsr = row.cpsr;
    fake_cpu.sctlr = row.sctlr;
    fake_cpu.hsctlr = row.hsctlr;
    ASSERT_EQ(check_cpu_and_record_boot_mode(), EFI_SUCCESS);
    EXPECT_EQ(fake_console_text(), std::string("EFI stub: ") + row.line + "\n");

    // Looked up by GUID, as a later reader of the configuration table would find it, then compared
    // with the stub's own pointer.
    const boot_cpu_mode_record *record = static_cast<const boot_cpu_mode_record *>(fake_config_table(boot_cpu_mode_table_guid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(static_cast<const void *>(record), static_cast<const void *>(boot_cpu_mode_record_ptr));
    EXPECT_EQ(record->entry_cpsr, row.cpsr);
    EXPECT_EQ(record->entry_control, row.recorded_control);
    // Each register read once (the record is written from the same reads).
    EXPECT_EQ(fake_cpu.cpsr_reads, 1u);
    // The sum proves that the other register was not touched; HSCTLR is not accessible from SVC
    // mode, so reading both and picking one afterwards would fault on a real CPU.
    EXPECT_EQ(fake_cpu.sctlr_reads + fake_cpu.hsctlr_reads, 1u);

    // The record is the one pool block left, 16 bytes of loader data.
    std::vector<fake_allocation> live = fake_live_allocations();
    // Has to be an ASSERT, because live[0] is indexed below.
    ASSERT_EQ(live.size(), 1u) << fake_describe_live();
    EXPECT_FALSE(live[0].pages);
    EXPECT_EQ(live[0].type, EfiLoaderData);
    EXPECT_EQ(live[0].size, 16u);
    EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(record));
}

// The name of each row becomes the suffix of its test name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    boot_cpu_mode, boot_cpu_mode_rows,
    ::testing::Values(
        // HYP with the HYP MMU off: HSCTLR recorded.
        mode_row{"hyp_mmu_off", 0x600001da, 0x00c50879, 0x30c50830, 0x30c50830, "Entering in HYP mode with MMU disabled"},
        mode_row{"hyp_mmu_on", 0x000001da, 0x00c50878, 0x30c5183d, 0x30c5183d, "Entering in HYP mode with MMU enabled"},
        mode_row{"svc_mmu_on", 0x60000113, 0x30c5187d, 0x30c50830, 0x30c5187d, "Entering in SVC mode with MMU enabled"},
        mode_row{"svc_mmu_off", 0x000001d3, 0x00c50878, 0x30c50831, 0x00c50878, "Entering in SVC mode with MMU disabled"},
        // SYS mode counts as not HYP and is named SVC.
        mode_row{"sys", 0x2000001f, 0x30c5187d, 0x30c50830, 0x30c5187d, "Entering in SVC mode with MMU enabled"},
        // A mode field with 0x1a only in other bits is not HYP.
        mode_row{"abt_with_hyp_like_bits", 0x0000011a ^ 0x0d, 0x00000001, 0, 0x00000001,
                 "Entering in SVC mode with MMU enabled"}),
    [](const ::testing::TestParamInfo<mode_row> &info) { return std::string(info.param.name); });

// The low four bits of ID_MMFR0 (VMSA support) decide, and 5 to 7 pass. 0x00000015 passes because
// its low digit is 5; 0xfffffff0 fails because its low digit is 0, however large the whole word
// is.
TEST_F(boot_cpu_mode, cpus_without_lpae_are_refused_and_leave_no_table)
{
    struct {
        uint32_t id_mmfr0;
        bool passes;
    } rows[] = {
        {0x10201105, true},  {0x00000005, true},  {0x00000006, true},  {0x00000007, true},
        {0x10201104, false}, {0x00000004, false}, {0x00000008, false}, {0x0000000f, false},
        {0x00000003, false}, {0x00000000, false}, {0xfffffff0, false}, {0x00000015, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id_mmfr0);
        // The exact console text and the call count below hold only if each row starts from a
        // fresh fake.
        fake_reset();
        fake_cpu.id_mmfr0 = row.id_mmfr0;
        EFI_STATUS status = check_cpu_and_record_boot_mode();
        if (row.passes) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_TRUE(fake_has_config_table(boot_cpu_mode_table_guid));
            EXPECT_EQ(fake_console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n");
            continue;
        }
        EXPECT_EQ(status, EFI_UNSUPPORTED);
        EXPECT_FALSE(fake_has_config_table(boot_cpu_mode_table_guid));
        EXPECT_EQ(system_table->NumberOfTableEntries, 0u);
        EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
        EXPECT_EQ(fake_console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n"
                                       "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n");
        // One call installs the table and a second takes it out again, since the CPU check runs
        // after the record is installed.
        EXPECT_EQ(fake_calls("InstallConfigurationTable"), 2u);
    }
}

// The mode line is already out when the allocation fails, and the zero ID_MMFR0 reads show that
// the function returns before the LPAE check.
TEST_F(boot_cpu_mode, a_refused_allocation_installs_nothing)
{
    fake_fail_service("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_boot_mode(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n"
                                   "EFI stub: ERROR: allocate_pool() failed\n");
    EXPECT_EQ(fake_calls("InstallConfigurationTable"), 0u);
    EXPECT_EQ(system_table->NumberOfTableEntries, 0u);
    EXPECT_EQ(fake_cpu.id_mmfr0_reads, 0u);
}

// Once the install fails no table refers to the record, so the function has to free it itself, and
// again it returns before the LPAE check.
TEST_F(boot_cpu_mode, a_refused_install_frees_the_record)
{
    fake_fail_service("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_boot_mode(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fake_console_text(), "EFI stub: Entering in SVC mode with MMU enabled\n"
                                   "EFI stub: ERROR: install_configuration_table() failed\n");
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
    EXPECT_EQ(system_table->NumberOfTableEntries, 0u);
    EXPECT_EQ(fake_cpu.id_mmfr0_reads, 0u);
}

// A threshold of 4 silences the line but must not change the status.
TEST_F(boot_cpu_mode, the_line_is_printed_below_the_default_threshold_only)
{
    message_threshold = 4;  // "quiet", had the options been read already
    ASSERT_EQ(check_cpu_and_record_boot_mode(), EFI_SUCCESS);
    EXPECT_EQ(fake_console_text(), "");
}

// Runs both halves in turn: the first allocates and fills the entry words, the second adds the
// exit words to the same record. The control register is chosen anew from the mode after the exit,
// not from the entry mode.
TEST_F(boot_cpu_mode, the_second_half_follows_the_mode_after_the_exit)
{
    struct {
        // The last row stays in SVC but differs from its entry value in bit 9, so it also shows
        // that the whole CPSR is stored afresh.
        uint32_t entry_cpsr, exit_cpsr;
        uint32_t exit_control;  // expected word 12
    } rows[] = {
        {0x600001d3, 0x600001da, 0x30c50830},  // entered in SVC, HYP after the exit: HSCTLR
        {0x600001da, 0x600001d3, 0x00c50878},  // entered in HYP, SVC after the exit: SCTLR
        {0x600001d3, 0x600003d3, 0x00c50878},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.exit_cpsr);
        fake_reset();
        // These differ from the values set before the second half, so an exit word copied from the
        // entry reading would be caught.
        fake_cpu.sctlr = 0x30c5187d;
        fake_cpu.hsctlr = 0x30c5183d;
        fake_cpu.cpsr = row.entry_cpsr;
        ASSERT_EQ(check_cpu_and_record_boot_mode(), EFI_SUCCESS);
        // A copy, not a pointer: the second half writes into this same record, and a pointer would
        // compare it with itself.
        const boot_cpu_mode_record before = *reinterpret_cast<boot_cpu_mode_record *>(boot_cpu_mode_record_ptr);

        // What the exit leaves: other values in both registers.
        fake_cpu.sctlr = 0x00c50878;
        fake_cpu.hsctlr = 0x30c50830;
        fake_cpu.cpsr = row.exit_cpsr;
        // Boot services are gone after the exit, so the second half may only write to memory it
        // already has.
        const unsigned calls = fake_fw.calls_total;
        record_boot_cpu_mode_after_exit();
        EXPECT_EQ(fake_fw.calls_total, calls);  // no firmware call

        const boot_cpu_mode_record *record = reinterpret_cast<boot_cpu_mode_record *>(boot_cpu_mode_record_ptr);
        EXPECT_EQ(record->entry_cpsr, before.entry_cpsr);
        EXPECT_EQ(record->entry_control, before.entry_control);
        EXPECT_EQ(record->exit_cpsr, row.exit_cpsr);
        EXPECT_EQ(record->exit_control, row.exit_control);
        // The table entry still leads to the updated record, which was neither moved nor replaced.
        EXPECT_EQ(static_cast<const void *>(record), fake_config_table(boot_cpu_mode_table_guid));
    }
}

}  // namespace
