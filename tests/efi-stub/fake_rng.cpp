// EFI_RNG_PROTOCOL of the fake firmware (see fake_rng.h).
#include "tests/efi-stub/fake_rng.h"

#include <deque>

#include "tests/efi-stub/fake_firmware.h"

namespace {

// Serves random-number requests with a predictable byte pattern and keeps a log of requests and
// bytes. fake_add_rng sets the two answers and registers the protocol; rng_get_rng finds its
// record by casting This. The deque keeps those records at fixed addresses.
std::deque<fake_rng> rngs;

EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *)
{
    if (EFI_STATUS s = fake_enter("RNG.GetInfo"))
        return s;
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength,
                              UINT8 *RNGValue)
{
    if (EFI_STATUS s = fake_enter("RNG.GetRNG"))
        return s;
    fake_rng *rng = reinterpret_cast<fake_rng *>(This);
    bool raw = RNGAlgorithm != nullptr && guid_equal(*RNGAlgorithm, EFI_RNG_ALGORITHM_RAW);
    // Logged before the status is chosen, so refused requests appear as well. A request naming
    // some other algorithm has both flags false.
    rng->calls.push_back({raw, RNGAlgorithm == nullptr, RNGValueLength});
    EFI_STATUS status = RNGAlgorithm == nullptr ? rng->default_status : raw ? rng->raw_status : EFI_UNSUPPORTED;
    // A failing request leaves the buffer untouched and does not advance the pattern.
    if (status != EFI_SUCCESS)
        return status;
    for (UINTN i = 0; i < RNGValueLength; i++) {
        // Steps from 0xff to 0x01 to skip zero. From the start value 0x80 the first byte is 0x81,
        // the 127th is 0xff and the 128th is 0x01.
        rng->next = static_cast<UINT8>(rng->next == 0xff ? 0x01 : rng->next + 1);
        RNGValue[i] = rng->next;
        rng->handed_out.push_back(rng->next);
    }
    return EFI_SUCCESS;
}

}  // namespace

void fake_rng_reset() { rngs.clear(); }

fake_rng *fake_add_rng(EFI_STATUS raw_status, EFI_STATUS default_status)
{
    rngs.emplace_back();
    fake_rng *rng = &rngs.back();
    rng->protocol.GetInfo = rng_get_info;
    rng->protocol.GetRNG = rng_get_rng;
    rng->raw_status = raw_status;
    rng->default_status = default_status;
    rng->next = 0x80;
    rng->handle = fake_new_handle();
    fake_add_protocol(rng->handle, EFI_RNG_PROTOCOL_GUID, &rng->protocol);
    return rng;
}
