/*
 * PCI bus-master shutdown before the exit from the boot services: the firmware's drivers are
 * disconnected from every PCI function off bus 0 except VGA-compatible display controllers, and
 * Bus Master Enable is cleared on every PCI-to-PCI bridge.
 */
#ifndef TARVO_EFI_STUB_PCI_H
#define TARVO_EFI_STUB_PCI_H

/* Reports each failure and passes it over; has no result. */
void quiesce_pci_dma();

#endif /* TARVO_EFI_STUB_PCI_H */
