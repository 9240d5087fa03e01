/*
 * Random bytes from the firmware's EFI_RNG_PROTOCOL: the RNG seed table that hands the kernel
 * 32 fresh bytes together with a seed of at most 512 bytes that an earlier boot stage left under
 * the same GUID, the plain buffer fill, and the randomised start of the runtime services'
 * virtual addresses. Seed bytes never reach a message, and a seed buffer that is given up is
 * wiped before its memory goes back to the firmware.
 */
#include "efi-stub/rng_seed.h"

#include <string.h> /* memcpy */

#include "efi-stub/byte_order.h"    /* read_le32 */
#include "efi-stub/config_tables.h" /* lookup_vendor_table */
#include "efi-stub/console.h"       /* stub_log */
#include "efi-stub/stub_globals.h"

namespace {

/* Overwrites n bytes with zeros through volatile stores, so that the wipe of memory that is
   about to be freed is not dropped as a dead store. */
void wipe_bytes(void *memory, UINT32 n)
{
    volatile UINT8 *p = static_cast<volatile UINT8 *>(memory);
    for (UINT32 i = 0; i < n; i++)
        p[i] = 0;
}

EFI_RNG_PROTOCOL *locate_rng(EFI_STATUS *status)
{
    void *protocol = nullptr;
    *status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &protocol);
    if (*status == EFI_SUCCESS && protocol == nullptr)
        *status = EFI_NOT_FOUND;
    return *status == EFI_SUCCESS ? static_cast<EFI_RNG_PROTOCOL *>(protocol) : nullptr;
}

void report_seed_failure(const void *previous)
{
    stub_log("\x01" "4" "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    if (previous != nullptr)
        stub_log("\x01" "4" "WARNING: Retaining bootloader-supplied seed only");
}

} // namespace

EFI_STATUS rng_fill(UINTN count, void *buffer)
{
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(&status);
    if (rng == nullptr)
        return status;
    return rng->GetRNG(rng, nullptr, count, static_cast<UINT8 *>(buffer));
}

EFI_STATUS install_rng_seed()
{
    EFI_STATUS status;
    EFI_RNG_PROTOCOL *rng = locate_rng(&status);
    if (rng == nullptr)
        return status;

    UINT8 *previous = static_cast<UINT8 *>(lookup_vendor_table(rng_seed_table_guid));
    UINT32 taken = 0;
    if (previous != nullptr) {
        UINT32 previous_size = read_le32(previous);
        if (previous_size <= rng_seed_carry_limit)
            taken = previous_size;
    }
    UINT32 seed_size = rng_seed_fresh_bytes + taken;
    UINT32 record_size = 4 + seed_size;

    void *memory = nullptr;
    status = boot_services()->AllocatePool(EfiACPIReclaimMemory, record_size, &memory);
    if (status != EFI_SUCCESS || memory == nullptr) {
        if (status == EFI_SUCCESS)
            status = EFI_OUT_OF_RESOURCES;
        stub_log("\x01" "4" "WARNING: Failed to allocate memory for RNG seed.\n");
        if (previous != nullptr)
            stub_log("\x01" "4" "WARNING: Retaining bootloader-supplied seed only");
        return status;
    }
    UINT8 *record = static_cast<UINT8 *>(memory);

    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_fresh_bytes, record + 4);
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, rng_seed_fresh_bytes, record + 4);
    if (status == EFI_SUCCESS) {
        static_cast<rng_seed_record *>(memory)->size = seed_size;
        if (taken != 0)
            memcpy(record + 4 + rng_seed_fresh_bytes, previous + 4, taken);
        status = boot_services()->InstallConfigurationTable(&rng_seed_table_guid, record);
    }
    if (status != EFI_SUCCESS) {
        wipe_bytes(record, record_size);
        boot_services()->FreePool(record);
        report_seed_failure(previous);
        return status;
    }

    /* The new table has replaced the previous one: its seed, now carried in the new record, is
       wiped and its memory given back. A previous seed that was not taken over is left. */
    if (taken != 0) {
        wipe_bytes(previous + 4, taken);
        boot_services()->FreePool(previous);
    }
    return EFI_SUCCESS;
}

UINT64 randomised_runtime_base(UINT32 rnd)
{
    return 0x20000000ull + ((UINT64(rnd) * 1016) >> 11);
}

void randomise_runtime_va_start()
{
    if (opt_nokaslr != 0 || identity_runtime_map != 0)
        return;
    UINT8 bytes[4] = {0, 0, 0, 0};
    if (rng_fill(sizeof(bytes), bytes) != EFI_SUCCESS)
        return;
    runtime_va_start = randomised_runtime_base(read_le32(bytes));
    wipe_bytes(bytes, sizeof(bytes));
}
