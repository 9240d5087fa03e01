/*
 * PCI bus-master shutdown, run before the exit from the boot services when the "efi" option
 * item "disable_early_pci_dma" asks for it. Pass 1 disconnects the firmware's drivers from every
 * PCI function off bus 0 that is not a VGA-compatible display controller; pass 2 then clears Bus
 * Master Enable in the Command register of every PCI-to-PCI bridge, bus 0 included, so that
 * nothing behind a bridge can reach memory by DMA while the kernel starts. Failures are reported
 * and passed over: the exit from the boot services goes ahead in every case.
 */
#include "efi-stub/pci.h"

#include "efi-stub/console.h" /* stub_log */
#include "efi-stub/stub_globals.h"

namespace {

constexpr UINT32 pci_command_offset = 0x04;
constexpr UINT32 pci_class_offset = 0x0a; /* sub-class code, then base class code */
constexpr UINT16 pci_command_bus_master = 0x0004;
constexpr UINT16 pci_class_vga = 0x0300;
constexpr UINT16 pci_class_pci_bridge = 0x0604;

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    void *protocol = nullptr;
    if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &protocol) != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL *>(protocol);
}

bool read_config16(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value)
{
    UINT16 word = 0;
    if (pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, &word) != EFI_SUCCESS)
        return false;
    *value = word;
    return true;
}

/* Pass 1 for one handle: drivers of a function off bus 0 that is not a VGA controller go. */
void disconnect_if_off_bus_zero(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    UINT16 class_word = 0;
    if (!read_config16(pci, pci_class_offset, &class_word) || class_word == pci_class_vga)
        return;
    /* A driver that refuses to let go keeps its device; nothing more can be done about it. */
    boot_services()->DisconnectController(handle, nullptr, nullptr);
}

/* Pass 2 for one handle: a bridge with Bus Master Enable set gets it cleared. */
void clear_bridge_bus_master(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINT16 class_word = 0;
    if (!read_config16(pci, pci_class_offset, &class_word) || class_word != pci_class_pci_bridge)
        return;
    UINT16 command = 0;
    if (!read_config16(pci, pci_command_offset, &command) || (command & pci_command_bus_master) == 0)
        return;
    command = static_cast<UINT16>(command & ~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS)
        stub_log("\x01" "3" "ERROR: Failed to disable PCI busmastering\n");
}

} // namespace

void quiesce_pci_dma()
{
    UINTN size = 0;
    EFI_STATUS status = boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_log("\x01" "3" "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    void *memory = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, size, &memory) != EFI_SUCCESS || memory == nullptr) {
        stub_log("\x01" "3" "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    EFI_HANDLE *handles = static_cast<EFI_HANDLE *>(memory);
    UINTN allocated = size;
    status = boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Failed to locate PCI I/O handles'\n");
        boot_services()->FreePool(memory);
        return;
    }
    /* Only the handles that were written and that fit the buffer are looked at. */
    UINTN count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);

    for (UINTN i = 0; i < count; i++)
        disconnect_if_off_bus_zero(handles[i]);
    for (UINTN i = 0; i < count; i++)
        clear_bridge_bus_master(handles[i]);

    boot_services()->FreePool(memory);
}
