// PCI I/O protocols for the fake firmware: one function per handle with its location, the
// class word at 0x0A and the Command register at 0x04 of its configuration space, and switches
// that make GetLocation, the read of either register or the write of the Command register
// fail. Reads and writes other than one 16-bit access of those two registers are misuse.
// Members count and log their calls as "PciIo.GetLocation", "PciIo.Pci.Read" and
// "PciIo.Pci.Write".
#ifndef TARVO_TESTS_EFI_STUB_FAKE_PCI_H
#define TARVO_TESTS_EFI_STUB_FAKE_PCI_H

#include <vector>

#include "efi-stub/efi_types.h"

struct fake_pci_function {
    EFI_PCI_IO_PROTOCOL protocol;  // first: This is the record
    UINTN bus;
    UINT16 class_word;  // base class (high byte) and sub-class (low byte)
    UINT16 command;
    bool location_fails;
    bool class_read_fails;
    bool command_read_fails;
    bool write_fails;
    std::vector<UINT16> command_writes;  // every value written, also by a failing write
    EFI_HANDLE handle;
};

void fake_pci_reset();
fake_pci_function *fake_add_pci_function(UINTN bus, UINT16 class_word, UINT16 command);

#endif  // TARVO_TESTS_EFI_STUB_FAKE_PCI_H
