/*
 * Random bytes from the firmware: the RNG seed table for the kernel (32 fresh bytes followed by
 * a seed that an earlier boot stage left under the same GUID), the plain fill of a buffer, and
 * the randomised start of the runtime services' virtual addresses that the fill serves.
 */
#ifndef TARVO_EFI_STUB_RNG_SEED_H
#define TARVO_EFI_STUB_RNG_SEED_H

#include "efi-stub/efi_types.h"

/* The table's layout: the number of seed bytes, then the bytes. */
struct rng_seed_record {
    UINT32 size;
    UINT8 seed[4]; /* size bytes in fact; the record is allocated as 4 + size bytes */
};
static_assert(offsetof(rng_seed_record, seed) == 4, "the seed bytes follow the size word");

constexpr UINT32 rng_seed_fresh_bytes = 32;
constexpr UINT32 rng_seed_carry_limit = 512;

/* Installs the RNG seed table; EFI_SUCCESS or the status of the call that failed. */
EFI_STATUS install_rng_seed();

/* Fills buffer with count bytes of the RNG protocol's default algorithm. Prints nothing. */
EFI_STATUS rng_fill(UINTN count, void *buffer);

/* 0x20000000 + ((rnd x 1016) >> 11), the product in 64 bits: 0x20000000..0x9effffff. */
UINT64 randomised_runtime_base(UINT32 rnd);

/* Moves runtime_va_start to a random base when neither opt_nokaslr nor identity_runtime_map is
   set and the firmware gives 4 random bytes; otherwise it keeps its value. No message. */
void randomise_runtime_va_start();

#endif /* TARVO_EFI_STUB_RNG_SEED_H */
