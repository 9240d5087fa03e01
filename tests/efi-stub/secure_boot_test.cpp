// Secure boot status (efi-stub/secure_boot.cpp) from the fake firmware's variables: every
// combination of "SecureBoot", "SetupMode" and "MokSBStateRT" that decides the answer, and the
// failing reads.
#include <string>
#include <vector>

#include "efi-stub/secure_boot.h"
#include "tests/efi-stub/fake_firmware.h"

namespace {

constexpr UINT32 nv_bs_rt = 0x7;  // non-volatile, boot service and runtime access
constexpr UINT32 bs_rt = 0x6;     // volatile

// An absent variable is never set in the fake. That differs from a present one with an empty
// value, which is set with length 0.
struct variable {
    bool present;
    std::vector<UINT8> value;
    UINT32 attributes;
};

// `status` is the expected return value: 1 goes with the error line, 2 with no output and 3 with
// the enabled line. `name` becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct secure_boot_row {
    const char *name;
    variable secure_boot;
    variable setup_mode;
    variable mok_state;
    UINT32 status;
    const char *output;
};

const variable absent = {false, {}, 0};
// The default is non-volatile. Rows that set MokSBStateRT spell the attributes out, because there
// they decide whether the value counts.
variable byte(UINT8 value, UINT32 attributes = nv_bs_rt) { return {true, {value}, attributes}; }

const char enabled_line[] = "EFI stub: UEFI Secure Boot is enabled.\n";
const char unknown_line[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

class secure_boot_table : public fake_firmware_test, public ::testing::WithParamInterface<secure_boot_row> {};

TEST_P(secure_boot_table, reads_the_status_from_the_variables)
{
    const secure_boot_row &row = GetParam();
    if (row.secure_boot.present)
        fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, row.secure_boot.attributes, row.secure_boot.value.data(),
                          row.secure_boot.value.size());
    if (row.setup_mode.present)
        fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, row.setup_mode.attributes, row.setup_mode.value.data(),
                          row.setup_mode.value.size());
    if (row.mok_state.present)
        fake_set_variable(u"MokSBStateRT", mok_variable_vendor_guid, row.mok_state.attributes,
                          row.mok_state.value.data(), row.mok_state.value.size());
    // Decoys under the wrong vendor GUIDs must not count.
    UINT8 zero = 0, one = 1;
    // Read by mistake, this 0 would turn an enabled row into 2.
    fake_set_variable(u"SecureBoot", mok_variable_vendor_guid, bs_rt, &zero, 1);
    // A volatile 1 is the value that switches the answer off, so accepting it from this GUID would
    // turn enabled_without_mok from 3 into 2.
    fake_set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, bs_rt, &one, 1);

    EXPECT_EQ(read_secure_boot_status(), row.status);
    EXPECT_EQ(fake_console_text(), row.output);
    EXPECT_TRUE(fake_live_allocations().empty()) << fake_describe_live();
}

// SecureBoot decides first: absent or 0 gives 2, and a value of two bytes gives 1. After that only
// a one-byte SetupMode of 1, or a one-byte volatile MokSBStateRT of 1, lowers the answer to 2. Any
// other content of those two, including a wrong length, leaves it at 3.
INSTANTIATE_TEST_SUITE_P(
    secure_boot, secure_boot_table,
    ::testing::Values(
        secure_boot_row{"no_variable_at_all", absent, absent, absent, 2, ""},
        secure_boot_row{"setup_mode", byte(1), byte(1), absent, 2, ""},
        secure_boot_row{"enabled_without_mok", byte(1), byte(0), absent, 3, enabled_line},
        secure_boot_row{"mok_off_in_a_volatile_variable", byte(1), byte(0), byte(1, bs_rt), 2, ""},
        secure_boot_row{"mok_off_in_a_non_volatile_variable", byte(1), byte(0), byte(1, nv_bs_rt), 3, enabled_line},
        secure_boot_row{"secure_boot_of_two_bytes", {true, {1, 0}, nv_bs_rt}, byte(0), absent, 1, unknown_line},
        secure_boot_row{"secure_boot_off", byte(0), byte(0), absent, 2, ""},
        secure_boot_row{"secure_boot_off_without_setup_mode", byte(0), absent, absent, 2, ""},
        secure_boot_row{"secure_boot_of_another_value", byte(2), byte(0), absent, 3, enabled_line},
        secure_boot_row{"setup_mode_of_another_value", byte(1), byte(2), absent, 3, enabled_line},
        secure_boot_row{"no_setup_mode_variable", byte(1), absent, absent, 3, enabled_line},
        secure_boot_row{"setup_mode_of_two_bytes", byte(1), {true, {1, 1}, nv_bs_rt}, absent, 3, enabled_line},
        secure_boot_row{"mok_of_another_value", byte(1), byte(0), byte(2, bs_rt), 3, enabled_line},
        secure_boot_row{"mok_of_two_bytes", byte(1), byte(0), {true, {1, 1}, bs_rt}, 3, enabled_line},
        // An empty SecureBoot variable leaves no byte to decide by: it does not count as off.
        secure_boot_row{"empty_secure_boot_variable", {true, {}, nv_bs_rt}, byte(0), absent, 3, enabled_line}),
    [](const ::testing::TestParamInfo<secure_boot_row> &info) { return std::string(info.param.name); });

TEST_F(fake_firmware_test, secure_boot_read_failures)
{
    UINT8 one = 1;
    struct {
        // The numbers follow the order of the reads: SecureBoot, SetupMode, MokSBStateRT. Changing
        // that order in the reader means changing these rows.
        unsigned nth;  // GetVariable call to fail
        EFI_STATUS status;
        UINT32 expected;
        const char *output;
    } rows[] = {
        {1, EFI_DEVICE_ERROR, 1, unknown_line},    // SecureBoot unreadable
        {1, EFI_NOT_FOUND, 2, ""},                  // SecureBoot absent
        {2, EFI_DEVICE_ERROR, 3, enabled_line},     // SetupMode unreadable: not in setup mode
        {3, EFI_DEVICE_ERROR, 3, enabled_line},     // MokSBStateRT unreadable: still enabled
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.nth);
        // Each row needs a fresh fake, so that neither its variables nor the count of GetVariable
        // calls carry over from the row before.
        fake_reset();
        fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nv_bs_rt, &one, 1);
        // With SetupMode at 1 a successful read would give 2, so the 3 expected in the second-read
        // row can only come from the failure.
        fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, bs_rt, &one, 1);
        if (row.nth == 3) {  // make the MOK read the deciding one
            // SetupMode must be 0 here, or the answer would be settled before the third read. With
            // MokSBStateRT at a volatile 1, a successful read would give 2; the failed one gives
            // 3.
            fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, bs_rt, "\0", 1);
            fake_set_variable(u"MokSBStateRT", mok_variable_vendor_guid, bs_rt, &one, 1);
        }
        fake_fail_service("GetVariable", row.nth, row.status);
        EXPECT_EQ(read_secure_boot_status(), row.expected);
        EXPECT_EQ(fake_console_text(), row.output);
    }
}

}  // namespace
