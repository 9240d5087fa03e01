// EFI_RNG_PROTOCOL for the fake firmware: a protocol that serves the RAW algorithm and its
// default one, only its default one (EFI_UNSUPPORTED for RAW), or fails with a chosen status.
// Every GetRNG is recorded with the algorithm it named; the bytes it hands out are a running
// pattern that never holds a zero byte, so a test can find them (or their absence) anywhere.
// GetRNG counts and logs its calls as "RNG.GetRNG".
#ifndef TARVO_TESTS_EFI_STUB_FAKE_RNG_H
#define TARVO_TESTS_EFI_STUB_FAKE_RNG_H

#include <vector>

#include "efi-stub/efi_types.h"

struct fake_rng_call {
    bool raw;       // EFI_RNG_ALGORITHM_RAW named
    bool fallback;  // no algorithm named (the default one)
    UINTN length;
};

struct fake_rng {
    EFI_RNG_PROTOCOL protocol;  // first: This is the record
    EFI_STATUS raw_status;      // answer to a RAW request (EFI_SUCCESS: bytes)
    EFI_STATUS default_status;  // answer to a request without algorithm
    UINT8 next;                 // next byte of the pattern
    std::vector<fake_rng_call> calls;
    std::vector<UINT8> handed_out;  // every byte given, in order
    EFI_HANDLE handle;
};

void fake_rng_reset();
fake_rng *fake_add_rng(EFI_STATUS raw_status = EFI_SUCCESS, EFI_STATUS default_status = EFI_SUCCESS);

#endif  // TARVO_TESTS_EFI_STUB_FAKE_RNG_H
