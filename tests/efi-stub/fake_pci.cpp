// PCI I/O protocols of the fake firmware (see fake_pci.h).
#include "tests/efi-stub/fake_pci.h"

#include <deque>

#include "tests/efi-stub/fake_firmware.h"

namespace {

// Models just enough PCI configuration space to read a class word and to read and change the
// Command register. fake_add_pci_function fills a record and puts its protocol on a new handle;
// the members cast This back to that record, so the protocol must remain its first member. A test
// steers failures through the switches in the record and afterwards reads command and
// command_writes. The deque keeps earlier records in place when more are added.
std::deque<fake_pci_function> functions;

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                   UINTN *DeviceNumber, UINTN *FunctionNumber)
{
    if (EFI_STATUS s = fake_enter("PciIo.GetLocation"))
        return s;
    fake_pci_function *f = reinterpret_cast<fake_pci_function *>(This);
    // The failure comes before any output is written, so the caller's four variables keep their
    // old values.
    if (f->location_fails)
        return EFI_DEVICE_ERROR;
    *SegmentNumber = 0;
    *BusNumber = f->bus;
    *DeviceNumber = 3;
    *FunctionNumber = 0;
    return EFI_SUCCESS;
}

// Lets through a single 16-bit access and reports anything else through fake_error, so a wrong
// width or count is recorded even if the caller ignores the status.
bool one_word(EFI_PCI_IO_PROTOCOL_WIDTH width, UINTN count, const char *what)
{
    if (width == EfiPciIoWidthUint16 && count == 1)
        return true;
    fake_error(std::string(what) + ": not one 16-bit access");
    return false;
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                           void *Buffer)
{
    if (EFI_STATUS s = fake_enter("PciIo.Pci.Read"))
        return s;
    fake_pci_function *f = reinterpret_cast<fake_pci_function *>(This);
    if (!one_word(Width, Count, "Pci.Read"))
        return EFI_INVALID_PARAMETER;
    UINT16 value;
    // Each register has its own failure switch, so a test can let the class read succeed and fail
    // only the later read of Command.
    if (Offset == 0x0a) {
        if (f->class_read_fails)
            return EFI_DEVICE_ERROR;
        value = f->class_word;
    } else if (Offset == 0x04) {
        if (f->command_read_fails)
            return EFI_DEVICE_ERROR;
        value = f->command;
    } else {
        fake_error("Pci.Read of an unexpected register");
        return EFI_INVALID_PARAMETER;
    }
    *static_cast<UINT16 *>(Buffer) = value;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                            void *Buffer)
{
    if (EFI_STATUS s = fake_enter("PciIo.Pci.Write"))
        return s;
    fake_pci_function *f = reinterpret_cast<fake_pci_function *>(This);
    if (!one_word(Width, Count, "Pci.Write"))
        return EFI_INVALID_PARAMETER;
    // Command is the only writable register; the class word can be read but a write to it is
    // misuse.
    if (Offset != 0x04) {
        fake_error("Pci.Write of a register other than Command");
        return EFI_INVALID_PARAMETER;
    }
    UINT16 value = *static_cast<const UINT16 *>(Buffer);
    // Noted before the failure switch is tested, so an attempted write is visible although command
    // keeps its old value.
    f->command_writes.push_back(value);
    if (f->write_fails)
        return EFI_DEVICE_ERROR;
    f->command = value;
    return EFI_SUCCESS;
}

}  // namespace

void fake_pci_reset() { functions.clear(); }

fake_pci_function *fake_add_pci_function(UINTN bus, UINT16 class_word, UINT16 command)
{
    // emplace_back without arguments zeroes the plain fields, so all four failure switches start
    // false and a test sets only those it needs.
    functions.emplace_back();
    fake_pci_function *f = &functions.back();
    f->protocol = {};
    f->protocol.GetLocation = pci_get_location;
    f->protocol.Pci.Read = pci_read;
    f->protocol.Pci.Write = pci_write;
    f->bus = bus;
    f->class_word = class_word;
    f->command = command;
    f->handle = fake_new_handle();
    fake_add_protocol(f->handle, EFI_PCI_IO_PROTOCOL_GUID, &f->protocol);
    return f;
}
