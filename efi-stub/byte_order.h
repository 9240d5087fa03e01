/*
 * Little-endian fields at any address: the records the stub reads from the firmware and from
 * the image (TPM events, seed records, the payload's size word) are byte-packed, and the stub
 * makes no unaligned word access. Internal to each file that uses them (static): no shared
 * out-of-line copy, which the linker could otherwise take from code built for another
 * architecture.
 */
#ifndef TARVO_EFI_STUB_BYTE_ORDER_H
#define TARVO_EFI_STUB_BYTE_ORDER_H

#include "efi-stub/efi_types.h"

static inline UINT16 read_le16(const void *memory)
{
    const UINT8 *p = static_cast<const UINT8 *>(memory);
    return static_cast<UINT16>(p[0] | (p[1] << 8));
}

static inline UINT32 read_le32(const void *memory)
{
    const UINT8 *p = static_cast<const UINT8 *>(memory);
    return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
}

static inline UINT64 read_le64(const void *memory)
{
    const UINT8 *p = static_cast<const UINT8 *>(memory);
    return UINT64(read_le32(p)) | (UINT64(read_le32(p + 4)) << 32);
}

#endif /* TARVO_EFI_STUB_BYTE_ORDER_H */
