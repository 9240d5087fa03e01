// The fake UEFI firmware of the EFI stub's host tests (see fake_firmware.h for what it models).
#include "tests/efi-stub/fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "efi-stub/cpu_registers.h"
#include "efi-stub/stub_globals.h"

// Simulates the firmware services, console and CPU register reads that the EFI stub uses, with its
// state in fake_fw and fake_cpu. fake_reset builds the service tables, handles and a default
// memory map; the stub's calls then arrive at the functions below through those tables. Each
// service first passes fake_enter, which counts and logs it, may return an injected status and
// refuses boot services after a successful exit. Allocations and frees edit the map and advance
// its key, and ExitBootServices accepts only the current key. Misuse is collected by fake_error
// and turned into test failures in TearDown.
fake_firmware_state fake_fw;
fake_cpu_state fake_cpu;

namespace {

constexpr UINT64 page_size = 4096;
// AllocateAnyPages stays below this address, and back_range maps nothing at or above it, so higher
// regions exist only as map entries.
constexpr UINT64 four_gib = 0x100000000ull;
constexpr UINT8 pool_fill = 0xaf;    // fresh pool blocks: catches reads of unwritten memory
constexpr UINT8 pool_poison = 0xdd;  // released pool blocks: catches use after release
constexpr UINT16 end_node_type = 0x7f;

std::string hex(UINT64 value)
{
    // Room for the prefix, 16 digits and the terminator, 19 characters at most.
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// fake_enter leaves these two services out of the overall call number unless sweep_console is set,
// so printing a message does not shift which call an injection hits.
bool is_console(const char *service)
{
    return strcmp(service, "OutputString") == 0 || strcmp(service, "ReadKeyStroke") == 0;
}

bool valid_allocation_type(UINT32 type)
{
    // The types an application may allocate: every one below EfiMaxMemoryType except
    // conventional and persistent memory, and the OEM/OS ranges.
    return (type < 15 && type != EfiConventionalMemory && type != EfiPersistentMemory) ||
           type >= 0x70000000u;
}

// ---- host memory behind the modelled addresses ------------------------------------------

bool back_range(UINT64 start, UINT64 end)
{
    // A region that crosses 4 GiB is backed only in its lower part; one that lies wholly above
    // succeeds without a mapping.
    if (end > four_gib)
        end = four_gib;
    if (start >= end)
        return true;
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(start));
    size_t size = static_cast<size_t>(end - start);
    // The modelled address must equal the host address, because the code under test uses physical
    // addresses as pointers. MAP_FIXED_NOREPLACE makes the call fail instead of overwriting a
    // mapping of the test process, and MAP_NORESERVE keeps large, mostly untouched regions cheap.
    void *got = mmap(want, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED)
        return false;
    if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(got, size);
        return false;
    }
    // Records the clipped size, which is exactly what unback_all has to unmap.
    fake_fw.backings.push_back({start, end - start});
    return true;
}

// Needs the list in fake_fw, so it has to run before that object is destroyed. Pointers into the
// modelled regions are invalid afterwards.
void unback_all()
{
    for (const fake_backing &b : fake_fw.backings)
        munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(b.start)), static_cast<size_t>(b.size));
    fake_fw.backings.clear();
}

// ---- map ------------------------------------------------------------------------------

UINT64 region_end(const fake_region &r) { return r.start + r.pages * page_size; }

// Must follow every edit of the map or the pool list, since a key handed out earlier has to become
// stale.
void map_changed() { fake_fw.map_key++; }

// Replaces map[index] by up to three pieces: [start, from) as it was, [from, to) as `middle`,
// [to, end) as it was. Returns the index of the middle piece.
size_t split_region(size_t index, UINT64 from, UINT64 to, const fake_region &middle)
{
    // A copy, because the erase below destroys the element. Callers make sure that [from, to) is
    // page-aligned and lies inside this region.
    fake_region whole = fake_fw.map[index];
    std::vector<fake_region> pieces;
    if (from > whole.start) {
        fake_region head = whole;
        head.pages = (from - whole.start) / page_size;
        pieces.push_back(head);
    }
    // Taking [0x60004000, 0x60006000) from 16 pages at 0x60000000 leaves a head of 4 pages, a
    // middle of 2 and a tail of 10, and the result is index + 1. Without a head it is index
    // itself.
    size_t middle_index = index + pieces.size();
    fake_region mid = middle;
    // Start and size are filled in here, so callers pass zeros for them in `middle`. The head and
    // tail keep the old type, allocation flag and allocation number.
    mid.start = from;
    mid.pages = (to - from) / page_size;
    mid.virtual_start = 0;
    pieces.push_back(mid);
    if (to < region_end(whole)) {
        fake_region tail = whole;
        tail.start = to;
        tail.pages = (region_end(whole) - to) / page_size;
        pieces.push_back(tail);
    }
    fake_fw.map.erase(fake_fw.map.begin() + static_cast<long>(index));
    fake_fw.map.insert(fake_fw.map.begin() + static_cast<long>(index), pieces.begin(), pieces.end());
    return middle_index;
}

// The map is not sorted, so being neighbours in the list is not enough: the first region must also
// end where the second starts.
bool mergeable(const fake_region &a, const fake_region &b)
{
    return a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && !a.allocated &&
           !b.allocated && a.attribute == b.attribute && region_end(a) == b.start;
}

void merge_free_neighbours(size_t index)
{
    // The right neighbour goes first, because absorbing it leaves index valid. Merging to the left
    // first would remove the element that index names.
    if (index + 1 < fake_fw.map.size() && mergeable(fake_fw.map[index], fake_fw.map[index + 1])) {
        fake_fw.map[index].pages += fake_fw.map[index + 1].pages;
        fake_fw.map.erase(fake_fw.map.begin() + static_cast<long>(index) + 1);
    }
    if (index > 0 && mergeable(fake_fw.map[index - 1], fake_fw.map[index])) {
        fake_fw.map[index - 1].pages += fake_fw.map[index].pages;
        fake_fw.map.erase(fake_fw.map.begin() + static_cast<long>(index));
    }
}

// Index of the free conventional descriptor that holds [from, to), or -1.
long free_region_holding(UINT64 from, UINT64 to)
{
    // The range must fit in one descriptor; free space that spans two touching descriptors is not
    // found.
    for (size_t i = 0; i < fake_fw.map.size(); i++) {
        const fake_region &r = fake_fw.map[i];
        if (r.type == EfiConventionalMemory && !r.allocated && r.start <= from && to <= region_end(r))
            return static_cast<long>(i);
    }
    return -1;
}

EFI_STATUS take_pages(UINT64 from, UINT64 pages, UINT32 type)
{
    long index = free_region_holding(from, from + pages * page_size);
    if (index < 0)
        return EFI_NOT_FOUND;
    // Keeps the attributes of the memory it is cut from. The allocation number comes from a
    // counter shared with the pool, so leaks can be listed in the order they were made.
    fake_region mid{type, 0, 0, fake_fw.map[static_cast<size_t>(index)].attribute, 0, true,
                    ++fake_fw.allocations};
    split_region(static_cast<size_t>(index), from, from + pages * page_size, mid);
    map_changed();
    return EFI_SUCCESS;
}

// Highest page-aligned start of `pages` free pages ending at or below limit + 1; false if none.
bool highest_fit(UINT64 pages, UINT64 limit, UINT64 *start)
{
    UINT64 size = pages * page_size;
    bool found = false;
    for (const fake_region &r : fake_fw.map) {
        // Comparing page counts before `size` is used keeps a huge request, whose byte size might
        // wrap, from matching a region.
        if (r.type != EfiConventionalMemory || r.allocated || r.pages < pages)
            continue;
        UINT64 top = region_end(r);
        // The limit is the last usable byte. For 0x60004fff the top becomes 0x60005000; for
        // 0x60004ffe it rounds down to 0x60004000, since the last page would not fit completely.
        if (top > limit + 1)
            top = (limit + 1) & ~(page_size - 1);
        // Also skips a region that lies wholly above the limit, whose clipped top falls at or
        // below its start.
        if (top < r.start + size)
            continue;
        UINT64 s = top - size;
        // All regions are visited because the map is in no address order; the highest candidate
        // wins.
        if (!found || s > *start) {
            *start = s;
            found = true;
        }
    }
    return found;
}

// ---- boot services ----------------------------------------------------------------------

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS *memory)
{
    // Refusing an unknown allocation type here means that the switch below covers each value that
    // reaches it.
    if (memory == nullptr || pages == 0 || !valid_allocation_type(memory_type) || type > AllocateAddress)
        return EFI_INVALID_PARAMETER;
    UINT64 start = 0;
    switch (type) {
    case AllocateAnyPages:
        if (!highest_fit(pages, four_gib - 1, &start))
            return EFI_OUT_OF_RESOURCES;
        break;
    case AllocateMaxAddress:
        if (!highest_fit(pages, *memory, &start))
            return EFI_OUT_OF_RESOURCES;
        break;
    case AllocateAddress:
        // An exact address has to be page-aligned, while the AllocateMaxAddress limit may be any
        // byte address.
        if ((*memory & (page_size - 1)) != 0)
            return EFI_INVALID_PARAMETER;
        start = *memory;
        // A range that wraps past the top of the address space would get an end below its start
        // and could pass the containment test.
        if (start + static_cast<UINT64>(pages) * page_size < start)
            return EFI_NOT_FOUND;
        break;
    }
    EFI_STATUS status = take_pages(start, pages, memory_type);
    // On failure the caller's address is left as it was.
    if (status == EFI_SUCCESS)
        *memory = start;
    return status;
}

EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS *memory)
{
    // Logged before fake_enter, so a request that fails by injection is recorded too. The address
    // is the one passed in, read before the allocation replaces it; the status is filled in at the
    // end.
    fake_fw.allocate_requests.push_back({type, memory_type, memory ? *memory : 0, pages, EFI_SUCCESS});
    EFI_STATUS status = fake_enter("AllocatePages");
    if (status == EFI_SUCCESS)
        status = allocate_pages(type, memory_type, pages, memory);
    fake_fw.allocate_requests.back().status = status;
    return status;
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    if ((memory & (page_size - 1)) != 0 || pages == 0) {
        fake_error("FreePages(" + hex(memory) + ", " + std::to_string(pages) + "): invalid arguments");
        return EFI_INVALID_PARAMETER;
    }
    UINT64 end = memory + static_cast<UINT64>(pages) * page_size;
    for (size_t i = 0; i < fake_fw.map.size(); i++) {
        const fake_region &r = fake_fw.map[i];
        // Part of an allocation may be freed, but the range must lie inside one allocated
        // descriptor. Freeing the middle of three pages leaves two allocated pieces with the same
        // allocation number.
        if (r.allocated && r.start <= memory && end <= region_end(r)) {
            // Reads the attributes before split_region, which destroys the element that r refers
            // to.
            fake_region freed{EfiConventionalMemory, 0, 0, r.attribute, 0, false, 0};
            size_t at = split_region(i, memory, end, freed);
            merge_free_neighbours(at);
            map_changed();
            return EFI_SUCCESS;
        }
    }
    fake_error("FreePages(" + hex(memory) + ", " + std::to_string(pages) +
               "): pages not allocated by the image (double free?)");
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    fake_fw.free_requests.push_back({0, 0, memory, pages, EFI_SUCCESS});
    EFI_STATUS status = fake_enter("FreePages");
    if (status == EFI_SUCCESS)
        status = free_pages(memory, pages);
    fake_fw.free_requests.back().status = status;
    return status;
}

EFI_STATUS EFIAPI fake_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                      UINTN *descriptor_size, UINT32 *descriptor_version)
{
    if (EFI_STATUS s = fake_enter("GetMemoryMap"))
        return s;
    if (map_size == nullptr)
        return EFI_INVALID_PARAMETER;
    // Entries are descriptor_size bytes apart, not sizeof(EFI_MEMORY_DESCRIPTOR). The five regions
    // of the default map need 5 * 48 = 240 bytes.
    UINTN needed = static_cast<UINTN>(fake_fw.map.size()) * fake_fw.descriptor_size;
    if (descriptor_size != nullptr)
        *descriptor_size = fake_fw.descriptor_size;
    if (descriptor_version != nullptr)
        *descriptor_version = fake_fw.descriptor_version;
    // Tested before the null check on map, so a probe with size 0 and no buffer learns the needed
    // size. The descriptor size and version are already set by then, but the key is not.
    if (*map_size < needed) {
        *map_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr)
        return EFI_INVALID_PARAMETER;
    UINT8 *out = reinterpret_cast<UINT8 *>(map);
    // Zeroes the padding between the end of the structure and the next entry as well.
    memset(out, 0, needed);
    for (const fake_region &r : fake_fw.map) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.VirtualStart = r.virtual_start;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        // A test may set a descriptor size below that of the structure; copying no more than this
        // keeps each entry inside its slot.
        memcpy(out, &d, fake_fw.descriptor_size < sizeof d ? fake_fw.descriptor_size : sizeof d);
        out += fake_fw.descriptor_size;
    }
    *map_size = needed;
    if (map_key != nullptr)
        *map_key = fake_fw.map_key;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    if (EFI_STATUS s = fake_enter("AllocatePool"))
        return s;
    if (buffer == nullptr || !valid_allocation_type(type))
        return EFI_INVALID_PARAMETER;
    void *block = nullptr;
    // A request for 0 bytes still gets a block of its own, so its address is unique and can be
    // freed.
    if (posix_memalign(&block, 8, size ? size : 1) != 0)
        return EFI_OUT_OF_RESOURCES;
    memset(block, pool_fill, size ? size : 1);
    fake_fw.pools.push_back({block, size, type, true, ++fake_fw.allocations});
    // Pool allocations age the key as well. A stub that allocates its map buffer after
    // GetMemoryMap has to fetch the map again before it exits.
    map_changed();
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_free_pool(void *buffer)
{
    if (EFI_STATUS s = fake_enter("FreePool"))
        return s;
    // Released blocks keep their host memory until fake_reset. The host therefore cannot reuse an
    // address within a test, and a second free finds the dead entry and is reported.
    for (fake_pool_block &b : fake_fw.pools) {
        if (b.address != buffer)
            continue;
        if (!b.live)
            break;
        b.live = false;
        // Uses the same minimum of 1 byte as the allocation did.
        memset(b.address, pool_poison, b.size ? b.size : 1);
        map_changed();
        return EFI_SUCCESS;
    }
    char text[96];
    snprintf(text, sizeof text, "FreePool(%p): not a live pool block (double free?)", buffer);
    fake_error(text);
    return EFI_INVALID_PARAMETER;
}

// An event handle is the address of its record, so records must stay where they are while the list
// grows. A closed event is treated as unknown.
fake_event *find_event(EFI_EVENT event)
{
    for (fake_event &e : fake_fw.events)
        if (&e == event && !e.closed)
            return &e;
    return nullptr;
}

EFI_STATUS EFIAPI fake_create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void *, EFI_EVENT *event)
{
    if (EFI_STATUS s = fake_enter("CreateEvent"))
        return s;
    if (event == nullptr)
        return EFI_INVALID_PARAMETER;
    // No notify function is ever run here, so an event that depends on one is refused loudly
    // rather than left silent.
    if (notify != nullptr || (type & ~EVT_TIMER) != 0) {
        fake_error("CreateEvent: only plain timer events are modelled");
        return EFI_UNSUPPORTED;
    }
    fake_fw.events.push_back({type, false, false, false, false, 0, 0});
    *event = &fake_fw.events.back();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
    if (EFI_STATUS s = fake_enter("SetTimer"))
        return s;
    fake_event *e = find_event(event);
    if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    // Setting a timer again drops a signal that was not yet consumed.
    e->signalled = false;
    e->armed = type != TimerCancel;
    // A trigger time of 0 becomes one tick, so the deadline lies after the present moment. The
    // same minimum for the period keeps the catch-up loop in advance_timers finite.
    e->deadline = fake_fw.now + (trigger_time ? trigger_time : 1);
    e->period = type == TimerPeriodic ? (trigger_time ? trigger_time : 1) : 0;
    return EFI_SUCCESS;
}

// Only the front key counts: a key queued behind one that has not arrived yet has to wait for it.
bool key_ready() { return !fake_fw.keys.empty() && fake_fw.keys.front().arrives <= fake_fw.now; }

void advance_timers()
{
    for (fake_event &e : fake_fw.events) {
        if (!e.closed && e.armed && e.deadline <= fake_fw.now) {
            e.signalled = true;
            if (e.period != 0) {
                // Missed periods merge into one signal. With deadline 100, period 100 and the
                // clock at 350, the event is signalled once and the next deadline is 400.
                while (e.deadline <= fake_fw.now)
                    e.deadline += e.period;
            } else {
                e.armed = false;
            }
        }
    }
}

EFI_STATUS EFIAPI fake_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
    if (EFI_STATUS s = fake_enter("WaitForEvent"))
        return s;
    if (count == 0 || events == nullptr || index == nullptr)
        return EFI_INVALID_PARAMETER;
    // All events are checked up front, so the lookups in the loop below cannot return null.
    for (UINTN i = 0; i < count; i++)
        if (find_event(events[i]) == nullptr)
            return EFI_INVALID_PARAMETER;
    for (;;) {
        advance_timers();
        // If several events are ready, the lowest index is reported and the others stay signalled
        // for the next call.
        for (UINTN i = 0; i < count; i++) {
            fake_event *e = find_event(events[i]);
            if (e->key_event ? key_ready() : e->signalled) {
                // Waiting consumes a timer's signal. The key event stays ready until ReadKeyStroke
                // takes the key.
                if (!e->key_event)
                    e->signalled = false;
                *index = i;
                return EFI_SUCCESS;
            }
        }
        // Nothing signalled: move the clock to the next thing that can signal one of them.
        bool any = false;
        // No real time passes: the clock jumps to the earliest deadline or key arrival. At time 0,
        // with a timer due at 50 and a key arriving at 30, it moves to 30 and the key event wins.
        UINT64 next = 0;
        for (UINTN i = 0; i < count; i++) {
            fake_event *e = find_event(events[i]);
            UINT64 when;
            if (e->key_event) {
                if (fake_fw.keys.empty())
                    continue;
                when = fake_fw.keys.front().arrives;
            } else {
                if (!e->armed)
                    continue;
                when = e->deadline;
            }
            if (!any || when < next)
                next = when;
            any = true;
        }
        // Reached when no timer in the list is armed and no awaited key is queued. Returning an
        // error keeps the test from looping for ever.
        if (!any) {
            fake_error("WaitForEvent: none of the events can ever be signalled (the firmware would hang)");
            return EFI_DEVICE_ERROR;
        }
        if (next > fake_fw.now)
            fake_fw.now = next;
    }
}

EFI_STATUS EFIAPI fake_close_event(EFI_EVENT event)
{
    if (EFI_STATUS s = fake_enter("CloseEvent"))
        return s;
    fake_event *e = find_event(event);
    // The key event belongs to the console, so closing it is reported like closing an unknown
    // event.
    if (e == nullptr || e->key_event) {
        fake_error("CloseEvent: not an open event of the image");
        return EFI_INVALID_PARAMETER;
    }
    // The record remains in place, so its address cannot be given to a new event and a later use
    // is recognised as invalid.
    e->closed = true;
    return EFI_SUCCESS;
}

fake_handle *find_handle(EFI_HANDLE handle)
{
    // Compares addresses without following the given pointer, so an arbitrary value is simply
    // unknown.
    for (fake_handle &h : fake_fw.handles)
        if (&h == handle)
            return &h;
    return nullptr;
}

void *handle_interface(const fake_handle &h, const EFI_GUID &guid)
{
    for (const fake_protocol &p : h.protocols)
        if (guid_equal(p.guid, guid))
            return p.interface;
    return nullptr;
}

// Separate from handle_interface because a protocol may be installed with a null interface, which
// a lookup by pointer alone would take for absent.
bool handle_has(const fake_handle &h, const EFI_GUID &guid)
{
    for (const fake_protocol &p : h.protocols)
        if (guid_equal(p.guid, guid))
            return true;
    return false;
}

EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface)
{
    if (EFI_STATUS s = fake_enter("HandleProtocol"))
        return s;
    fake_handle *h = find_handle(handle);
    if (h == nullptr || protocol == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    if (!handle_has(*h, *protocol)) {
        *interface = nullptr;
        return EFI_UNSUPPORTED;
    }
    *interface = handle_interface(*h, *protocol);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *,
                                     UINTN *buffer_size, EFI_HANDLE *buffer)
{
    if (EFI_STATUS s = fake_enter("LocateHandle"))
        return s;
    // The GUID matters only for a search by protocol; AllHandles may leave it null.
    if (buffer_size == nullptr || (type == ByProtocol && protocol == nullptr))
        return EFI_INVALID_PARAMETER;
    if (type != AllHandles && type != ByProtocol)
        return EFI_UNSUPPORTED;
    std::vector<EFI_HANDLE> found;
    for (fake_handle &h : fake_fw.handles)
        if (type == AllHandles || handle_has(h, *protocol))
            found.push_back(&h);
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    // As in GetMemoryMap, the size is tested before the buffer, so a null buffer with size 0 works
    // as a probe.
    if (*buffer_size < needed) {
        *buffer_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr)
        return EFI_INVALID_PARAMETER;
    memcpy(buffer, found.data(), needed);
    *buffer_size = needed;
    return EFI_SUCCESS;
}

// Byte length of a device path up to (not including) its end node; -1 when malformed.
long device_path_length(const EFI_DEVICE_PATH_PROTOCOL *path)
{
    const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
    long length = 0;
    for (int nodes = 0; nodes < 256; nodes++) {
        // Byte 0 of a node is its type, and bytes 2 and 3 hold its length, header included, low
        // byte first.
        UINT16 node_length = static_cast<UINT16>(p[2] | (p[3] << 8));
        if (p[0] == end_node_type)
            return length;
        // A length below the 4-byte header would stall the walk or leave it out of step. The limit
        // of 256 nodes stops a path that has no end node.
        if (node_length < 4)
            return -1;
        length += node_length;
        p += node_length;
    }
    return -1;
}

EFI_STATUS EFIAPI fake_locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                          EFI_HANDLE *device)
{
    if (EFI_STATUS s = fake_enter("LocateDevicePath"))
        return s;
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr)
        return EFI_INVALID_PARAMETER;
    long wanted = device_path_length(*path);
    if (wanted < 0)
        return EFI_INVALID_PARAMETER;
    fake_handle *best = nullptr;
    long best_length = -1;
    for (fake_handle &h : fake_fw.handles) {
        // A candidate needs both the requested protocol and a well-formed device path of its own.
        if (!handle_has(h, *protocol))
            continue;
        auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(handle_interface(h, fake_device_path_protocol_guid));
        if (own == nullptr)
            continue;
        long length = device_path_length(own);
        // A path longer than the wanted one cannot be a prefix of it. Among equal lengths the
        // handle found first is kept.
        if (length < 0 || length > wanted || length <= best_length)
            continue;
        // The lengths exclude the end nodes, so only real nodes are compared.
        if (memcmp(own, *path, static_cast<size_t>(length)) != 0)
            continue;
        best = &h;
        // Also the distance by which *path advances at the end: after a full match on a 20-byte
        // node it points to the end node. A handle whose path is only an end node matches with
        // length 0 and leaves *path where it was.
        best_length = length;
    }
    if (best == nullptr)
        return EFI_NOT_FOUND;
    *device = best;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*path) + best_length);
    return EFI_SUCCESS;
}

void sync_config_tables()
{
    // The system table holds a raw pointer into the vector, so count and pointer have to be
    // refreshed after each change that can resize or move it.
    fake_fw.system_table.NumberOfTableEntries = static_cast<UINTN>(fake_fw.config_tables.size());
    fake_fw.system_table.ConfigurationTable = fake_fw.config_tables.empty() ? nullptr : fake_fw.config_tables.data();
}

EFI_STATUS put_config_table(const EFI_GUID &guid, void *table)
{
    for (size_t i = 0; i < fake_fw.config_tables.size(); i++) {
        if (!guid_equal(fake_fw.config_tables[i].VendorGuid, guid))
            continue;
        // A null table removes the entry and a non-null one replaces it in place, so a GUID
        // appears at most once.
        if (table == nullptr)
            fake_fw.config_tables.erase(fake_fw.config_tables.begin() + static_cast<long>(i));
        else
            fake_fw.config_tables[i].VendorTable = table;
        sync_config_tables();
        return EFI_SUCCESS;
    }
    // Removing a table that is not installed is an error status, not a success.
    if (table == nullptr)
        return EFI_NOT_FOUND;
    // A new array each time, as firmware that reallocates it: a stale pointer reads poison.
    std::vector<EFI_CONFIGURATION_TABLE> grown(fake_fw.config_tables);
    grown.push_back({guid, table});
    if (!fake_fw.config_tables.empty())
        memset(fake_fw.config_tables.data(), pool_poison,
               fake_fw.config_tables.size() * sizeof(EFI_CONFIGURATION_TABLE));
    fake_fw.config_tables.swap(grown);
    sync_config_tables();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_install_configuration_table(const EFI_GUID *guid, void *table)
{
    if (EFI_STATUS s = fake_enter("InstallConfigurationTable"))
        return s;
    if (guid == nullptr)
        return EFI_INVALID_PARAMETER;
    return put_config_table(*guid, table);
}

EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE image, UINTN map_key)
{
    if (EFI_STATUS s = fake_enter("ExitBootServices"))
        return s;
    // Counted before the checks, so rejected attempts show. A call that fails by injection has
    // returned already and is not counted.
    fake_fw.exit_calls++;
    fake_fw.exit_attempted = true;
    fake_fw.exit_key = map_key;
    if (image != fake_fw.image_handle) {
        fake_error("ExitBootServices: not the image handle");
        return EFI_INVALID_PARAMETER;
    }
    // If the stub read the map with key 7 and then allocated pool, the key is 8 and this call
    // fails; the stub has to fetch the map again and retry.
    if (map_key != fake_fw.map_key)
        return EFI_INVALID_PARAMETER;
    // From here on fake_enter reports and refuses boot services, while runtime services still
    // work.
    fake_fw.exited = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_stall(UINTN microseconds)
{
    if (EFI_STATUS s = fake_enter("Stall"))
        return s;
    fake_fw.stalled_us += microseconds;
    // The clock counts units of 100 ns, so a stall of 1000 microseconds adds 10000. Timers and key
    // arrivals use the same clock and can fall due during a stall.
    fake_fw.now += static_cast<UINT64>(microseconds) * 10;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    if (EFI_STATUS s = fake_enter("DisconnectController"))
        return s;
    if (find_handle(controller) == nullptr)
        return EFI_INVALID_PARAMETER;
    // Only recorded: the controller keeps its protocols.
    fake_fw.disconnects.push_back({controller, driver, child});
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_locate_protocol(const EFI_GUID *protocol, void *, void **interface)
{
    if (EFI_STATUS s = fake_enter("LocateProtocol"))
        return s;
    if (protocol == nullptr || interface == nullptr)
        return EFI_INVALID_PARAMETER;
    // The first match in creation order is returned, even if its interface is null.
    for (fake_handle &h : fake_fw.handles) {
        if (handle_has(h, *protocol)) {
            *interface = handle_interface(h, *protocol);
            return EFI_SUCCESS;
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

// ---- runtime services ---------------------------------------------------------------------

EFI_STATUS EFIAPI fake_set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                               EFI_MEMORY_DESCRIPTOR *virtual_map)
{
    // Marked as a runtime service, so it passes fake_enter after ExitBootServices.
    if (EFI_STATUS s = fake_enter("SetVirtualAddressMap", true))
        return s;
    fake_fw.svam_calls++;
    // Calling too early or twice is reported, but the call goes on, so the map it passed is still
    // recorded.
    if (!fake_fw.exited)
        fake_error("SetVirtualAddressMap before a successful ExitBootServices");
    if (fake_fw.svam_calls > 1)
        fake_error("SetVirtualAddressMap called more than once");
    // Refusing a short descriptor size, 0 included, also guarantees that the walk below moves
    // forward.
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || (map_size != 0 && virtual_map == nullptr))
        return EFI_INVALID_PARAMETER;
    const UINT8 *bytes = reinterpret_cast<const UINT8 *>(virtual_map);
    // Copied byte for byte, so a test can inspect the map even after the stub has reused its
    // buffer.
    fake_fw.svam_map.assign(bytes, bytes + map_size);
    fake_fw.svam_map_size = map_size;
    fake_fw.svam_descriptor_size = descriptor_size;
    fake_fw.svam_descriptor_version = version;
    // Every runtime region of the firmware must be given a virtual address.
    for (const fake_region &r : fake_fw.map) {
        if ((r.attribute & EFI_MEMORY_RUNTIME) == 0)
            continue;
        bool described = false;
        for (UINTN at = 0; at + sizeof(EFI_MEMORY_DESCRIPTOR) <= map_size; at += descriptor_size) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, bytes + at, sizeof d);
            // Start and page count must both match exactly, so a runtime region that the stub has
            // split or joined with another counts as left out.
            if (d.PhysicalStart == r.start && d.NumberOfPages == r.pages)
                described = true;
        }
        if (!described) {
            fake_error("SetVirtualAddressMap: the runtime region at " + hex(r.start) + " is left out");
            return EFI_NO_MAPPING;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                    UINTN *data_size, void *data)
{
    if (EFI_STATUS s = fake_enter("GetVariable", true))
        return s;
    if (name == nullptr || guid == nullptr || data_size == nullptr)
        return EFI_INVALID_PARAMETER;
    std::u16string wanted;
    for (const CHAR16 *c = name; *c; c++)
        wanted.push_back(static_cast<char16_t>(*c));
    for (const fake_variable &v : fake_fw.variables) {
        if (v.name != wanted || !guid_equal(v.guid, *guid))
            continue;
        UINTN size = static_cast<UINTN>(v.data.size());
        // Asking with size 0 returns the size needed. Attributes are written only when the data is
        // delivered.
        if (*data_size < size) {
            *data_size = size;
            return EFI_BUFFER_TOO_SMALL;
        }
        // An empty variable may be read without a buffer.
        if (data == nullptr && size != 0)
            return EFI_INVALID_PARAMETER;
        if (size != 0)
            memcpy(data, v.data.data(), size);
        *data_size = size;
        if (attributes != nullptr)
            *attributes = v.attributes;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// ---- console ------------------------------------------------------------------------------

EFI_STATUS EFIAPI fake_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text)
{
    if (EFI_STATUS s = fake_enter("OutputString"))
        return s;
    if (self != &fake_fw.con_out || text == nullptr)
        return EFI_INVALID_PARAMETER;
    std::u16string call;
    for (const CHAR16 *c = text; *c; c++)
        call.push_back(static_cast<char16_t>(*c));
    // Each call is kept on its own as well as in the joined text, so a test can check how the
    // output was divided.
    fake_fw.output_calls.push_back(call);
    fake_fw.con_out_utf16 += call;
    // Converts the whole text again rather than just the new part, so a surrogate pair split over
    // two calls still becomes one character.
    fake_fw.con_out_text = fake_utf16_to_utf8(fake_fw.con_out_utf16);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key)
{
    if (EFI_STATUS s = fake_enter("ReadKeyStroke"))
        return s;
    if (self != &fake_fw.con_in || key == nullptr)
        return EFI_INVALID_PARAMETER;
    // The key is taken off the queue only once the clock has reached its arrival time.
    if (!key_ready())
        return EFI_NOT_READY;
    *key = fake_fw.keys.front().key;
    fake_fw.keys.pop_front();
    return EFI_SUCCESS;
}

void reset_stub_globals()
{
    // The load-time values of efi-stub/stub_globals.cpp.
    runtime_va_start = 0x20000000;
    // The stub and earlier tests may change these globals; setting them again keeps one test's
    // options out of the next.
    system_table = &fake_fw.system_table;
    identity_runtime_map = 0;
    video_option = {video_keep, 0, 0, 0, 0};
    boot_cpu_mode_record_ptr = nullptr;
    message_threshold = 7;
    opt_nokaslr = 1;
    spare_efi_flag = 0;
    opt_noinitrd = 0;
    opt_nochunk = 0;
    opt_novamap = 0;
    opt_disable_early_pci_dma = 0;
}

}  // namespace

// ---- public API ---------------------------------------------------------------------------

void fake_error(const std::string &text) { fake_fw.errors.push_back(text); }

EFI_STATUS fake_enter(const char *service, bool runtime)
{
    bool console = is_console(service);
    if (!console || fake_fw.sweep_console)
        fake_fw.calls_total++;
    // Counts per service start at 1, the same base that nth uses in an injection.
    unsigned count = ++fake_fw.call_counts[service];
    fake_fw.call_log.push_back(service);
    // Runs before the injections are examined, so the hook can change firmware state or add an
    // injection that hits this very call.
    if (fake_fw.before_call != nullptr)
        fake_fw.before_call(service, fake_fw.before_call_context);
    // Recorded before the injections, so an injected status does not hide a call made too late.
    if (fake_fw.exited && !runtime)
        fake_error(std::string(service) + " called after ExitBootServices succeeded");
    for (const fake_injection &f : fake_fw.injections) {
        // An entry without a service name compares nth with the overall number. For AllocatePool,
        // OutputString, FreePool, nth 2 hits FreePool, or OutputString if sweep_console is set. An
        // entry with a name uses that service's own count.
        bool fire = f.service.empty() ? (!console || fake_fw.sweep_console) && f.nth == fake_fw.calls_total
                                      : f.service == service && f.nth == count;
        if (fire) {
            fake_fw.injected.push_back(std::string(service) + "#" + std::to_string(count));
            return f.status;
        }
    }
    if (fake_fw.exited && !runtime)
        return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
}

void fake_fail_call(unsigned nth, EFI_STATUS status) { fake_fw.injections.push_back({"", nth, status}); }

void fake_fail_service(const char *service, unsigned nth, EFI_STATUS status)
{
    fake_fw.injections.push_back({service, nth, status});
}

unsigned fake_calls(const char *service)
{
    // Looks up without inserting, so asking about a service that was not called leaves the
    // counters unchanged.
    auto it = fake_fw.call_counts.find(service);
    return it == fake_fw.call_counts.end() ? 0 : it->second;
}

std::string fake_utf16_to_utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            // Joins a surrogate pair: 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
            // The extra i++ skips the second half.
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            i++;
        } else if (c >= 0xd800 && c < 0xe000) {
            // A surrogate without its partner becomes the replacement character, so the result
            // stays valid UTF-8.
            c = 0xfffd;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes: 0xe9 becomes c3 a9.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            // Three bytes: 0x20ac becomes e2 82 ac.
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            // Four bytes: 0x1f600 becomes f0 9f 98 80.
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

void fake_clear_map()
{
    // Gives a test an empty map to lay out its own regions. Host memory of the old ones goes too,
    // so addresses in them must no longer be used; pool blocks are unaffected.
    unback_all();
    fake_fw.map.clear();
    map_changed();
}

bool fake_add_region(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute, bool backed)
{
    UINT64 end = start + pages * page_size;
    // The start must be page-aligned and the region not empty, and its end must not wrap below its
    // start.
    if ((start & (page_size - 1)) != 0 || pages == 0 || end < start)
        return false;
    // Ends are exclusive, so touching regions pass: 16 pages at 0x5f000000 end at 0x5f010000,
    // where the next default region begins.
    for (const fake_region &r : fake_fw.map)
        if (start < region_end(r) && r.start < end)
            return false;
    // Memory-mapped I/O gets no host memory even if `backed` is true. A failed mapping returns
    // before the map is touched.
    if (backed && type != EfiMemoryMappedIO && type != EfiMemoryMappedIOPortSpace && !back_range(start, end))
        return false;
    // Appended, not sorted, so descriptors are reported in the order the test added them.
    fake_fw.map.push_back({type, start, pages, attribute, 0, false, 0});
    map_changed();
    return true;
}

const fake_region *fake_region_at(UINT64 address)
{
    // The result points into the map and is valid only until the next allocation, free or added
    // region.
    for (const fake_region &r : fake_fw.map)
        if (r.start <= address && address < region_end(r))
            return &r;
    return nullptr;
}

std::vector<fake_allocation> fake_live_allocations()
{
    std::vector<fake_allocation> live;
    for (const fake_pool_block &b : fake_fw.pools)
        if (b.live)
            live.push_back({false, b.type, reinterpret_cast<uintptr_t>(b.address), b.size, b.allocation});
    for (const fake_region &r : fake_fw.map)
        if (r.allocated)
            live.push_back({true, r.type, r.start, r.pages * page_size, r.allocation});
    // The shared allocation number puts pool and page allocations in the order they were made.
    // Pieces left by a partial free carry the same number and are ordered by address.
    std::stable_sort(live.begin(), live.end(), [](const fake_allocation &a, const fake_allocation &b) {
        return a.allocation != b.allocation ? a.allocation < b.allocation : a.address < b.address;
    });
    return live;
}

std::string fake_describe_live()
{
    std::string text;
    // One page of type 2 taken first from the default map reads "pages 0x67fff000 size 0x1000 type
    // 2 (#1)".
    for (const fake_allocation &a : fake_live_allocations())
        text += std::string(a.pages ? "pages " : "pool ") + hex(a.address) + " size " + hex(a.size) + " type " +
                std::to_string(a.type) + " (#" + std::to_string(a.allocation) + ")\n";
    return text.empty() ? "nothing allocated\n" : text;
}

bool fake_pages_allocated(UINT64 address, UINT64 size, UINT32 type)
{
    // Steps from descriptor to descriptor, so a range may span several touching allocations, but a
    // single gap or free page fails it. A size of 0 gives true, and a type of ~0u accepts all
    // types.
    UINT64 at = address;
    UINT64 end = address + size;
    while (at < end) {
        const fake_region *r = fake_region_at(at);
        if (r == nullptr || !r->allocated || (type != ~0u && r->type != type))
            return false;
        at = region_end(*r);
    }
    return true;
}

EFI_HANDLE fake_new_handle()
{
    // The record's address is the handle, so growing the list must not move existing records.
    fake_fw.handles.push_back({});
    return &fake_fw.handles.back();
}

void fake_add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
    fake_handle *h = find_handle(handle);
    if (h == nullptr) {
        fake_error("fake_add_protocol: unknown handle");
        return;
    }
    // A handle holds one interface per GUID; adding the same GUID again replaces it.
    for (fake_protocol &p : h->protocols) {
        if (guid_equal(p.guid, guid)) {
            p.interface = interface;
            return;
        }
    }
    h->protocols.push_back({guid, interface});
}

void fake_remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid)
{
    fake_handle *h = find_handle(handle);
    if (h == nullptr)
        return;
    // After an erase the next element slides into slot i, so the decrement cancels the loop's
    // increment. At 0 the unsigned index wraps and comes back to 0.
    for (size_t i = 0; i < h->protocols.size(); i++)
        if (guid_equal(h->protocols[i].guid, guid))
            h->protocols.erase(h->protocols.begin() + static_cast<long>(i--));
}

// Does the work of the service without fake_enter, so test setup is neither logged nor counted and
// cannot be hit by an injection.
void fake_put_config_table(const EFI_GUID &guid, void *table) { put_config_table(guid, table); }

void *fake_config_table(const EFI_GUID &guid)
{
    for (const EFI_CONFIGURATION_TABLE &t : fake_fw.config_tables)
        if (guid_equal(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

bool fake_has_config_table(const EFI_GUID &guid)
{
    for (const EFI_CONFIGURATION_TABLE &t : fake_fw.config_tables)
        if (guid_equal(t.VendorGuid, guid))
            return true;
    return false;
}

void fake_set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const void *data,
                       size_t size)
{
    const UINT8 *bytes = static_cast<const UINT8 *>(data);
    // Setting a variable again replaces its attributes and all its data; name and GUID together
    // identify it.
    for (fake_variable &v : fake_fw.variables) {
        if (v.name == name && guid_equal(v.guid, guid)) {
            v.attributes = attributes;
            v.data.assign(bytes, bytes + size);
            return;
        }
    }
    fake_fw.variables.push_back({name, guid, attributes, std::vector<UINT8>(bytes, bytes + size)});
}

void fake_set_load_options_bytes(const void *data, size_t size)
{
    const UINT8 *bytes = static_cast<const UINT8 *>(data);
    // The bytes are copied into fake_fw, so the pointer in the loaded image stays good after the
    // caller's buffer is gone.
    fake_fw.load_options.assign(bytes, bytes + size);
    fake_fw.loaded_image.LoadOptions = size ? fake_fw.load_options.data() : nullptr;
    fake_fw.loaded_image.LoadOptionsSize = static_cast<UINT32>(size);
}

void fake_set_load_options(const std::u16string &text)
{
    // Two bytes per unit plus a zero terminator, which the reported size includes: "ab" gives 6
    // bytes.
    std::vector<UINT8> bytes((text.size() + 1) * 2, 0);
    memcpy(bytes.data(), text.data(), text.size() * 2);
    fake_set_load_options_bytes(bytes.data(), bytes.size());
}

std::string fake_console_text()
{
    std::string text;
    const std::string &raw = fake_fw.con_out_text;
    // Drops a carriage return only when a line feed follows, so a lone one remains visible to the
    // test.
    for (size_t i = 0; i < raw.size(); i++)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n'))
            text.push_back(raw[i]);
    return text;
}

// Arrival is an absolute clock time in units of 100 ns. Push keys in order of arrival, since a
// late key at the front holds back those behind it.
void fake_push_key(UINT16 scan_code, CHAR16 unicode_char, UINT64 arrives)
{
    fake_fw.keys.push_back({{scan_code, unicode_char}, arrives});
}

void fake_reset()
{
    // Mappings and pool blocks are released first, because the lists that name them vanish with
    // the old state. Blocks the stub has freed are included, as fake_free_pool keeps their memory.
    unback_all();
    for (fake_pool_block &b : fake_fw.pools)
        free(b.address);
    fake_fw.~fake_firmware_state();
    new (&fake_fw) fake_firmware_state();  // every member value-initialised

    // Services not assigned here or below remain null pointers, so a stub that starts to use
    // another one needs a fake added here.
    EFI_BOOT_SERVICES &bs = fake_fw.boot_services;
    bs.Hdr = {0x56524553544f4f42ull /* "BOOTSERV" */, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
    bs.AllocatePages = fake_allocate_pages;
    bs.FreePages = fake_free_pages;
    bs.GetMemoryMap = fake_get_memory_map;
    bs.AllocatePool = fake_allocate_pool;
    bs.FreePool = fake_free_pool;
    bs.CreateEvent = fake_create_event;
    bs.SetTimer = fake_set_timer;
    bs.WaitForEvent = fake_wait_for_event;
    bs.CloseEvent = fake_close_event;
    bs.HandleProtocol = fake_handle_protocol;
    bs.LocateHandle = fake_locate_handle;
    bs.LocateDevicePath = fake_locate_device_path;
    bs.InstallConfigurationTable = fake_install_configuration_table;
    bs.ExitBootServices = fake_exit_boot_services;
    bs.Stall = fake_stall;
    bs.DisconnectController = fake_disconnect_controller;
    bs.LocateProtocol = fake_locate_protocol;

    EFI_RUNTIME_SERVICES &rs = fake_fw.runtime_services;
    rs.Hdr = {0x56524553544e5552ull /* "RUNTSERV" */, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    rs.SetVirtualAddressMap = fake_set_virtual_address_map;
    rs.GetVariable = fake_get_variable;

    fake_fw.con_out.OutputString = fake_output_string;
    fake_fw.con_in.ReadKeyStroke = fake_read_key_stroke;
    // The console's key event is an ordinary record with the key flag set; waits on it look at the
    // key queue instead of a timer.
    fake_fw.events.push_back({0, true, false, false, false, 0, 0});
    fake_fw.key_event = &fake_fw.events.back();
    fake_fw.con_in.WaitForKey = fake_fw.key_event;

    EFI_SYSTEM_TABLE &st = fake_fw.system_table;
    st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    static CHAR16 vendor[] = {'F', 'a', 'k', 'e', 0};
    st.FirmwareVendor = vendor;
    st.FirmwareRevision = 0x10000;
    st.ConsoleInHandle = fake_new_handle();
    st.ConIn = &fake_fw.con_in;
    st.ConsoleOutHandle = fake_new_handle();
    st.ConOut = &fake_fw.con_out;
    st.StandardErrorHandle = st.ConsoleOutHandle;
    // Standard error shares the console's output record, so text written to either ends up in the
    // same log.
    st.StdErr = &fake_fw.con_out;
    st.RuntimeServices = &fake_fw.runtime_services;
    st.BootServices = &fake_fw.boot_services;
    sync_config_tables();

    fake_fw.image_handle = fake_new_handle();
    // Volumes are installed on this handle by fake_files_reset, which therefore has to run after
    // this function.
    fake_fw.device_handle = fake_new_handle();
    EFI_LOADED_IMAGE_PROTOCOL &li = fake_fw.loaded_image;
    li.Revision = 0x1000;
    li.SystemTable = &fake_fw.system_table;
    li.DeviceHandle = fake_fw.device_handle;
    li.ImageCodeType = EfiLoaderCode;
    li.ImageDataType = EfiLoaderData;
    fake_add_protocol(fake_fw.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &fake_fw.loaded_image);

    fake_fw.descriptor_size = 48;
    fake_fw.descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // Each region added below advances the key, so it stands at 6 when the default map is
    // complete.
    fake_fw.map_key = 1;
    // The chain stops at the first region that cannot be added. The entries are deliberately
    // usable out of address order: 0x60000000 comes before 0x5f010000. The free region has 0x8000
    // pages, 128 MiB, and ends at 0x68000000.
    bool mapped = fake_add_region(EfiRuntimeServicesCode, 0x5f000000, 16, fake_ram_attributes | EFI_MEMORY_RUNTIME) &&
                  fake_add_region(EfiConventionalMemory, 0x60000000, 0x8000) &&
                  fake_add_region(EfiRuntimeServicesData, 0x5f010000, 16, fake_ram_attributes | EFI_MEMORY_RUNTIME) &&
                  fake_add_region(EfiBootServicesData, 0x5f020000, 16) &&
                  fake_add_region(EfiMemoryMappedIO, 0x09010000, 1, fake_memory_uc | EFI_MEMORY_RUNTIME, false);
    if (!mapped)
        fake_error("fake_reset: the default memory map could not be backed at its addresses");

    fake_cpu = {0x60000113, 0x30c5187d, 0x30c50838, 0x10201105, 0, 0, 0, 0};
    reset_stub_globals();
}

void fake_firmware_test::SetUp() { fake_reset(); }

void fake_firmware_test::TearDown()
{
    // Errors surface only here, after the test body. A test that provokes one on purpose has to
    // empty the list before it ends.
    for (const std::string &e : fake_fw.errors)
        ADD_FAILURE() << "fake firmware: " << e;
}

// ---- the register reads of efi-stub/cpu_registers.h -----------------------------------------

extern "C" uint32_t read_cpsr(void)
{
    // The read counters let a test check that a register was, or was not, consulted.
    fake_cpu.cpsr_reads++;
    return fake_cpu.cpsr;
}

extern "C" uint32_t read_sctlr(void)
{
    fake_cpu.sctlr_reads++;
    return fake_cpu.sctlr;
}

extern "C" uint32_t read_hsctlr(void)
{
    fake_cpu.hsctlr_reads++;
    // The mode comes from the modelled CPSR, so a test that wants this read allowed must set the
    // HYP mode there first. A wrong read is reported but still returns the stored value.
    if ((fake_cpu.cpsr & cpsr_mode_mask) != cpsr_mode_hyp)
        fake_error("HSCTLR read outside HYP mode (undefined instruction on the hardware)");
    return fake_cpu.hsctlr;
}

extern "C" uint32_t read_id_mmfr0(void)
{
    fake_cpu.id_mmfr0_reads++;
    return fake_cpu.id_mmfr0;
}
