/*
 * Kernel placement: before anything else is loaded for the kernel, claim 34 MiB of free
 * memory, pick a 2 MiB-aligned kernel base inside or at most 0x3000 bytes below the claim, keep
 * the 32 MiB from kernel base + 0x3000 and give the rest back. The start-up code later
 * decompresses the kernel to kernel base + 0x8000, inside that reservation, with the flat
 * section map in the 16 KiB below it.
 *
 * The decoded kernel and its zero-initialised data must fit between the run address and the
 * end of the reservation; a kernel that needs more is refused here, before anything is
 * claimed, rather than decompressed past the reservation.
 *
 * The claim never meets the decompressor heap: the heap lies inside the image's own pages
 * (SizeOfImage covers the zero-initialised data, the stack and the heap), and the claim is
 * taken from free conventional memory only.
 */
#include "efi-stub/placement.h"

#include "efi-stub/byte_order.h"   /* read_le32 */
#include "efi-stub/console.h"      /* stub_log */
#include "efi-stub/memory.h"       /* first_fit_pages_from */
#include "efi-stub/stub_globals.h" /* boot_services() */

#if defined(TARVO_HOST_BUILD)
namespace {
const UINT8 default_size_word_host[4] = {0x00, 0x00, 0x00, 0x01}; /* 16 MiB */
}
const UINT8 *kernel_size_word_host = default_size_word_host;
UINT32 kernel_bss_size_host = 0x100000;
#else
/* The image's payload ends with the decoded kernel size as an unaligned little-endian word
   (payload_end is just past it); word 3 of the extension table is the kernel's BSS size. */
extern "C" const UINT8 payload_end[];
extern "C" const UINT32 image_ext_table[];
#endif

namespace {

constexpr UINT32 claim_size = 0x2200000;             /* 34 MiB */
constexpr UINT32 claim_alignment = 0x1000;
constexpr UINT32 kernel_base_alignment = 0x200000;   /* 2 MiB */
constexpr UINT32 kernel_base_slack = 0x3000;         /* kernel base at most this far below the claim */
constexpr UINT32 reserve_offset = 0x3000;            /* reservation start above kernel base */
constexpr UINT32 reserve_bytes = 0x2000000;          /* 32 MiB */
constexpr UINT32 kernel_load_offset = 0x8000;        /* kernel run address above kernel base */
constexpr UINT32 ext_table_bss_word = 3;

static_assert(kernel_base_slack <= reserve_offset, "the reservation starts inside the claim");
static_assert(claim_size >= reserve_bytes + kernel_base_alignment, "the reservation ends inside the claim");
static_assert(kernel_room_bytes == reserve_bytes - (kernel_load_offset - reserve_offset),
              "room from the run address to the end of the reservation");

UINT32 decoded_kernel_size()
{
#if defined(TARVO_HOST_BUILD)
    return read_le32(kernel_size_word_host);
#else
    /* The word lies before the symbol: step back as an address, not as an index. */
    return read_le32(reinterpret_cast<const UINT8 *>(reinterpret_cast<uintptr_t>(payload_end) - 4));
#endif
}

UINT32 kernel_bss_size()
{
#if defined(TARVO_HOST_BUILD)
    return kernel_bss_size_host;
#else
    return image_ext_table[ext_table_bss_word];
#endif
}

}  // namespace

EFI_STATUS choose_kernel_location(UINT32 *image_addr, UINT32 *image_size, UINT32 *reserve_addr,
                                  UINT32 *reserve_size)
{
    const UINT32 kernel_size = decoded_kernel_size();
    const UINT32 bss_size = kernel_bss_size();
    if (static_cast<UINT64>(kernel_size) + bss_size > kernel_room_bytes) {
        stub_log("\x01" "3" "ERROR: Kernel of 0x%lx bytes with 0x%lx bytes of BSS does not fit the 0x%lx bytes reserved for it.\n",
                 static_cast<unsigned long>(kernel_size), static_cast<unsigned long>(bss_size),
                 static_cast<unsigned long>(kernel_room_bytes));
        return EFI_OUT_OF_RESOURCES;
    }

    UINT32 base = 0;
    EFI_STATUS status = first_fit_pages_from(claim_size, claim_alignment, &base, 0);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "3" "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    /* The claim ends at or below 4 GiB (first_fit_pages_from), so none of these wraps. */
    const UINT32 offset = base & (kernel_base_alignment - 1);
    UINT32 kernel_base = base - offset;
    if (offset > kernel_base_slack) {
        kernel_base += kernel_base_alignment;
        stub_log("\x01" "6" "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                 static_cast<unsigned long>(base), static_cast<unsigned long>(kernel_base));
    }
    const UINT32 reserve = kernel_base + reserve_offset;

    /* Give back the head below the reservation and the tail above it; pages that cannot be
       given back stay claimed, which costs memory but nothing else. */
    EFI_BOOT_SERVICES *bs = boot_services();
    if (reserve > base)
        bs->FreePages(base, (reserve - base) >> EFI_PAGE_SHIFT);
    const UINT64 tail_start = static_cast<UINT64>(reserve) + reserve_bytes;
    const UINT64 claim_end = static_cast<UINT64>(base) + claim_size;
    bs->FreePages(tail_start, static_cast<UINTN>((claim_end - tail_start) >> EFI_PAGE_SHIFT));

    *image_addr = kernel_base + kernel_load_offset;
    *image_size = 0;
    *reserve_addr = reserve;
    *reserve_size = reserve_bytes;
    stub_log("\x01" "7" "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", static_cast<unsigned long>(*image_addr),
             static_cast<unsigned long>(*reserve_addr));
    return EFI_SUCCESS;
}
