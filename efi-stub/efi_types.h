/*
 * The UEFI types, status codes, GUIDs and protocol records that the EFI stub uses, written for
 * UEFI's 32-bit ARM binding: pointers and UINTN are 4 bytes, 64-bit fields are 8-byte
 * aligned, and EFIAPI is the ordinary AAPCS procedure call. Only the services
 * and protocol members the stub calls are typed; the others are kept as untyped slots so that
 * every member sits at the offset the firmware uses. Every record the firmware fixes has its
 * size and field offsets checked below.
 *
 * The host tests build the stub for a 32-bit host ABI (-m32 -malign-double), where the same
 * layouts hold; their fake firmware uses these records too.
 */
#ifndef TARVO_EFI_STUB_EFI_TYPES_H
#define TARVO_EFI_STUB_EFI_TYPES_H

#include <stddef.h> /* offsetof, size_t */
#include <stdint.h>

/* The stub runs as a firmware application on the firmware's calling convention, which on
   32-bit ARM is the default one (and on the 32-bit host tests the host's default too). */
#define EFIAPI

/* One byte wide, so that a firmware call writing through a BOOLEAN pointer, such as
   EventLogTruncated of GetEventLog, touches exactly one byte of the caller's memory. */
typedef uint8_t BOOLEAN;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint16_t CHAR16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef uint32_t UINTN;
typedef int32_t INTN;
/* Unsigned, and as wide as UINTN, so the error bit is an ordinary top bit that EFI_ERROR can mask
   out. A signed type would make the constants below negative. */
typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
/* Stays 64 bits wide although pointers here have 32: a framebuffer or memory region may lie above
   4 GiB. Casting such an address to a pointer drops the upper half, which is why
   fill_display_description splits it into base_high and base_low. */
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINTN EFI_TPL;

/* The offsets below depend on this. AllocatePool, for example, is the sixth pointer after a
   24-byte header: 24 + 5 x 4 = 44. With 8-byte pointers the stub would call through the wrong
   slots. */
static_assert(sizeof(void *) == 4, "the stub is built for a 32-bit ABI (pointers of 4 bytes)");
/* A plain 32-bit x86 build aligns 64-bit members to 4 bytes. PhysicalStart would then move from
   offset 8 to 4 and EFI_MEMORY_DESCRIPTOR would shrink from 40 to 36 bytes, no longer matching the
   records this header describes. */
static_assert(alignof(UINT64) == 8, "64-bit fields must be 8-byte aligned (host: -malign-double)");

/* ---- status codes ------------------------------------------------------------------------ */

#define EFI_ERROR_BIT 0x80000000u
/* True only for codes with the top bit set, so a UEFI warning (nonzero, top bit clear) does not
   count as an error here. A comparison with EFI_SUCCESS is stricter and takes a warning as a
   failure too. */
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
/* In UEFI calls with an in/out size this is often an answer and not a failure: the call writes the
   needed size, and the caller allocates that much and calls again. */
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;

/* ---- GUIDs ------------------------------------------------------------------------------- */

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    /* Kept as single bytes because this half of a GUID is written in text order, while the three
       fields before it are little-endian. Data1 of 0xb1b621d5 therefore lies in memory as d5 21 b6
       b1, whereas Data4 lies there as it reads. */
    UINT8 Data4[8];
};
/* The alignment matters as much as the size. EFI_CONFIGURATION_TABLE is a GUID and a pointer, 20
   bytes; an 8-byte aligned GUID would pad it to 24, and lookup_vendor_table would step past the
   real entries. */
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");

/* A GUID written as in its text form aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee; stored in the
   firmware's byte order (the first three groups little-endian, the rest as bytes). */
#define TARVO_GUID(a, b, c, d0, d1, e0, e1, e2, e3, e4, e5) \
    EFI_GUID { a, b, c, { d0, d1, e0, e1, e2, e3, e4, e5 } }

/* UEFI protocols, tables and variables, under their UEFI names. */
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    TARVO_GUID(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    TARVO_GUID(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    TARVO_GUID(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
/* Not a protocol: it goes to EFI_FILE_PROTOCOL.GetInfo as InformationType and selects the
   EFI_FILE_INFO record as the result. */
constexpr EFI_GUID EFI_FILE_INFO_ID =
    TARVO_GUID(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    TARVO_GUID(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    TARVO_GUID(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
/* Names an algorithm, not a protocol: it is a value for the RNGAlgorithm argument of GetRNG and
   may appear in the list that GetInfo returns. */
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    TARVO_GUID(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    TARVO_GUID(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    TARVO_GUID(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
/* A vendor namespace for GetVariable: a variable is identified by its name together with this
   GUID, so the same name under another GUID is a different variable. */
constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    TARVO_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    TARVO_GUID(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
/* find_firmware_fdt looks this up. The table pointer is the device tree blob itself, whose size is
   not in the table entry and has to come from the blob's own header. */
constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    TARVO_GUID(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID =
    TARVO_GUID(0x880aaca3, 0x4adc, 0x4a04, 0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5);
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    TARVO_GUID(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    TARVO_GUID(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);

/* The system's own tables and device paths, shared with the kernel it carries. */
constexpr EFI_GUID boot_cpu_mode_table_guid =
    TARVO_GUID(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);
/* The same GUID serves to install and to remove: alloc_display_description_table passes it with
   the record, free_display_description_table passes it with null. */
constexpr EFI_GUID display_description_table_guid =
    TARVO_GUID(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);
constexpr EFI_GUID memreserve_table_guid =
    TARVO_GUID(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);
constexpr EFI_GUID rng_seed_table_guid =
    TARVO_GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
constexpr EFI_GUID mok_variable_vendor_guid =
    TARVO_GUID(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
constexpr EFI_GUID TARVO_EFI_INITRD_MEDIA_GUID =
    TARVO_GUID(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

/* Comparing raw bytes equals comparing fields because EFI_GUID has no padding: 4 + 2 + 2 + 8 = 16.
   A member added to the struct would need the loop bound changed as well. */
inline bool guid_equal(const EFI_GUID &a, const EFI_GUID &b)
{
    /* Reading any object through an unsigned byte pointer is allowed by the aliasing rules;
       viewing the GUID as four 32-bit words would not be. */
    const UINT8 *x = reinterpret_cast<const UINT8 *>(&a);
    const UINT8 *y = reinterpret_cast<const UINT8 *>(&b);
    for (int i = 0; i < 16; i++)
        if (x[i] != y[i])
            return false;
    return true;
}

/* ---- enumerations ------------------------------------------------------------------------ */

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages = 0, AllocateMaxAddress = 1, AllocateAddress = 2 };

/* The fixed 32-bit base type sets the width of arguments and of fields such as ImageCodeType, and
   lets a value beyond the listed names be held without undefined behaviour. Memory descriptors
   keep their Type as a plain UINT32. */
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    /* Used for the command line and the boot CPU mode record. The operating system may reuse
       loader memory once it has taken what it needs, so whatever must outlive that has to be
       copied or reserved. */
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    /* Used for the display description record. Memory of this type stays set aside by the
       operating system after boot services end, unlike loader data. */
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

/* The mode decides how SetTimer reads TriggerTime: a period for TimerPeriodic, a delay from now
   for TimerRelative. TimerCancel stops a pending timer. */
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

constexpr UINT32 EVT_TIMER = 0x80000000u;
/* The lowest task priority level, at which an application normally runs. WaitForEvent may be
   called only at this level. */
constexpr EFI_TPL TPL_APPLICATION = 4;

/* Bit 63 of a descriptor's Attribute, hence the 64-bit literal. It marks the regions that runtime
   services still need after boot, which therefore take part in SetVirtualAddressMap. */
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr UINT32 EFI_PAGE_SIZE = 4096;
/* Must stay the base-2 logarithm of EFI_PAGE_SIZE (1 << 12 = 4096). A byte count is rounded up
   before the shift: 5000 bytes give (5000 + 4095) >> 12 = 2 pages. */
constexpr UINT32 EFI_PAGE_SHIFT = 12;

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;

/* Read as a little-endian number, the lowest byte 0x49 is the first character in memory, so the
   constant looks reversed against its text. */
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; /* "IBI SYST" */

/* ---- tables ------------------------------------------------------------------------------ */

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    /* Computed over HeaderSize bytes with this field taken as zero, so changing a function pointer
       in a table that carries this header makes the stored checksum stale. */
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

/* Do not walk a firmware memory map with sizeof: GetMemoryMap reports its own DescriptorSize,
   which may be larger. With a stride of 48, the second descriptor starts at byte 48, not 40, and
   indexing an array of this struct would read it from the wrong place. */
struct EFI_MEMORY_DESCRIPTOR {
    /* Four bytes of padding follow, since PhysicalStart needs 8-byte alignment. */
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    /* Counts 4 KiB units whatever page size the CPU uses. The byte length is NumberOfPages <<
       EFI_PAGE_SHIFT, and it must be computed in 64 bits. */
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart offset");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "VirtualStart offset");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "NumberOfPages offset");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "Attribute offset");

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    /* Untyped, because the GUID beside it decides what it points to. The entry holds no length, so
       a reader has to learn the size from the table's own contents or from its fixed layout. */
    void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "EFI_CONFIGURATION_TABLE layout");
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable offset");

struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    /* Two bytes instead of a UINT16 keep the node's alignment at 1, since nodes follow each other
       at any address. The little-endian value includes this 4-byte header: a vendor node with only
       a GUID has 4 + 16 = 20, stored as 0x14, 0x00. */
    UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "EFI_DEVICE_PATH_PROTOCOL layout");

/* Its 16 bytes matter even to code that ignores the time: three of them sit in EFI_FILE_INFO and
   put Attribute at 24 + 3 x 16 = 72. */
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    int16_t TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");

/* ---- console ----------------------------------------------------------------------------- */

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
/* String is not const in the UEFI signature, which is why console_write_utf16 casts the const
   away. The text must be UTF-16 and end with a NUL; no length is passed. */
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    void *Reset;
    EFI_TEXT_STRING OutputString;
    void *TestString;
    void *QueryMode;
    void *SetMode;
    void *SetAttribute;
    void *ClearScreen;
    void *SetCursorPosition;
    void *EnableCursor;
    void *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "text output protocol layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "OutputString offset");

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY layout");

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
/* Does not wait: with no key pending it returns EFI_NOT_READY. To block, a caller first waits on
   WaitForKey with WaitForEvent. */
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    void *Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12, "text input protocol layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8, "WaitForKey offset");

/* ---- boot services ----------------------------------------------------------------------- */

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
/* Pages must be the count that was allocated, as the caller has to remember it; FreePool, in
   contrast, takes only the pointer. */
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
/* MemoryMapSize is in/out and counts bytes. Allocating the buffer can itself add descriptors, so a
   buffer of exactly the reported size may be too small on the second call. MapKey identifies this
   state of the map and is what ExitBootServices asks for. */
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                                UINTN *MapKey, UINTN *DescriptorSize,
                                                UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(void *Buffer);
typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                              void *NotifyContext, EFI_EVENT *Event);
/* TriggerTime is in units of 100 ns, so one second is 10,000,000. Stall counts microseconds
   instead, where one second is 1,000,000. */
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
/* BufferSize counts bytes, not handles: a returned 12 means three 4-byte handles. Protocol is used
   with ByProtocol, SearchKey with ByRegisterNotify. */
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                               void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
/* DevicePath is in/out: on success the caller's pointer is moved to the part of the path that the
   found device did not match. Pass a copy if the start is still needed. */
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol,
                                                    EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    EFI_HANDLE *Device);
/* Adds the entry, or replaces the pointer when the GUID is already present; a null Table removes
   it. The firmware stores the pointer and not the contents, so a record may be freed only after
   its entry is removed. */
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, void *Table);
/* Fails with EFI_INVALID_PARAMETER when MapKey is stale, as after an allocation made since the map
   was read; the map must then be fetched again. After success no boot service may be called, which
   is why record_boot_cpu_mode_after_exit only writes to memory it already has. */
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                       EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, void *Registration, void **Interface);

/* The order of members is the interface: 44 pointers after the 24-byte header make the 200 bytes
   checked below. Typing another service means replacing its void pointer in place, never moving or
   inserting a slot. */
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *RaiseTPL;
    void *RestoreTPL;
    EFI_ALLOCATE_PAGES AllocatePages;
    EFI_FREE_PAGES FreePages;
    EFI_GET_MEMORY_MAP GetMemoryMap;
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;
    EFI_CREATE_EVENT CreateEvent;
    EFI_SET_TIMER SetTimer;
    EFI_WAIT_FOR_EVENT WaitForEvent;
    void *SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    void *CheckEvent;
    void *InstallProtocolInterface;
    void *ReinstallProtocolInterface;
    void *UninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    /* Has to stay although nothing calls it: without it LocateHandle would move from offset 100 to
       96 and each later service would be off by one slot. */
    void *Reserved;
    void *RegisterProtocolNotify;
    EFI_LOCATE_HANDLE LocateHandle;
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
    void *LoadImage;
    void *StartImage;
    void *Exit;
    void *UnloadImage;
    EFI_EXIT_BOOT_SERVICES ExitBootServices;
    void *GetNextMonotonicCount;
    EFI_STALL Stall;
    void *SetWatchdogTimer;
    void *ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;
    void *OpenProtocol;
    void *CloseProtocol;
    void *OpenProtocolInformation;
    void *ProtocolsPerHandle;
    void *LocateHandleBuffer;
    EFI_LOCATE_PROTOCOL LocateProtocol;
    void *InstallMultipleProtocolInterfaces;
    void *UninstallMultipleProtocolInterfaces;
    void *CalculateCrc32;
    void *CopyMem;
    void *SetMem;
    void *CreateEventEx;
};
/* The size catches a missing or extra slot but not two swapped ones; the offset checks that follow
   cover that for the typed services. A newly typed service should get its own check. */
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32, "AllocatePages offset");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 36, "FreePages offset");
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40, "GetMemoryMap offset");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "AllocatePool offset");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48, "FreePool offset");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "CreateEvent offset");
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56, "SetTimer offset");
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60, "WaitForEvent offset");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "CloseEvent offset");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "HandleProtocol offset");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100, "LocateHandle offset");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104, "LocateDevicePath offset");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108, "InstallConfigurationTable offset");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128, "ExitBootServices offset");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136, "Stall offset");
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148, "DisconnectController offset");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "LocateProtocol offset");

/* ---- runtime services -------------------------------------------------------------------- */

typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                         UINT32 DescriptorVersion,
                                                         EFI_MEMORY_DESCRIPTOR *VirtualMap);
/* DataSize is in/out in bytes: the buffer's capacity before the call, the variable's size after
   it. Attributes may be null when the caller does not need them. */
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                              UINT32 *Attributes, UINTN *DataSize, void *Data);

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void *GetTime;
    void *SetTime;
    void *GetWakeupTime;
    void *SetWakeupTime;
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    void *ConvertPointer;
    EFI_GET_VARIABLE GetVariable;
    void *GetNextVariableName;
    void *SetVariable;
    void *GetNextHighMonotonicCount;
    void *ResetSystem;
    void *UpdateCapsule;
    void *QueryCapsuleCapabilities;
    void *QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "EFI_RUNTIME_SERVICES layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40, "SetVirtualAddressMap offset");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "GetVariable offset");

/* ---- system table ------------------------------------------------------------------------ */

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    /* Bounds the array behind ConfigurationTable. Installing or removing a table can change both,
       so the two must be read together; a count of 0 simply makes lookup_vendor_table return null. */
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36, "ConIn offset");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "ConOut offset");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "RuntimeServices offset");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "BootServices offset");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "NumberOfTableEntries offset");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "ConfigurationTable offset");

/* ---- loaded image ------------------------------------------------------------------------ */

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    /* In bytes, while the text is in 2-byte units: load_options_to_utf8 halves it, so 9 bytes give
       4 units. It is the only sure bound on the text, as a terminating NUL is not guaranteed. */
    UINT32 LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    /* ImageBase ends at 36, so four bytes of padding come first and this field lies at 40. The
       struct likewise ends with four bytes after Unload, giving 64. */
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    void *Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "DeviceHandle offset");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "LoadOptionsSize offset");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "LoadOptions offset");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32, "ImageBase offset");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "ImageSize offset");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56, "Unload offset");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "EFI_LOADED_IMAGE_PROTOCOL layout");

/* ---- files ------------------------------------------------------------------------------- */

struct EFI_FILE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                           CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
/* BufferSize is in/out: the bytes wanted before the call, the bytes read after it. Success with 0
   bytes means the end of the file, so a reader has to check the count as well as the status. */
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                               UINTN *BufferSize, void *Buffer);

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    void *Delete;
    EFI_FILE_READ Read;
    void *Write;
    void *GetPosition;
    void *SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    void *SetInfo;
    void *Flush;
    /* This member and the three after it exist only from revision 2 of the protocol on. Check
       Revision before using them, because an older instance ends at Flush. */
    void *OpenEx;
    void *ReadEx;
    void *WriteEx;
    void *FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "Open offset");
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12, "Close offset");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "Read offset");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "GetInfo offset");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64, "EFI_FILE_PROTOCOL layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                         EFI_FILE_PROTOCOL **Root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "OpenVolume offset");
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "simple file system layout");

/* The fixed header of EFI_FILE_INFO; the NUL-terminated UTF-16 file name follows it. */
struct EFI_FILE_INFO {
    /* The size of this whole record with the file name, not of the file's contents; those are in
       FileSize. */
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    /* Only marks where the name begins. A name of 10 characters needs 80 + 11 x 2 = 102 bytes,
       more than sizeof(EFI_FILE_INFO), so a GetInfo buffer must leave room behind the struct. */
    CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "FileSize offset");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "Attribute offset");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "FileName offset");

/* ---- LoadFile2 --------------------------------------------------------------------------- */

struct EFI_LOAD_FILE2_PROTOCOL;
/* BootPolicy must be false for this protocol. A null Buffer asks for the size: the call returns
   EFI_BUFFER_TOO_SMALL and writes the needed bytes to BufferSize. */
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                            BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "EFI_LOAD_FILE2_PROTOCOL layout");

/* ---- graphics output --------------------------------------------------------------------- */

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    /* Named in memory order, red in the lowest byte. In a little-endian 32-bit pixel that is red
       at bit 0 and blue at bit 16, the positions fill_display_description stores; the next format
       swaps the two. */
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    /* The only format for which PixelInformation has meaning; gop_mode_depth ignores the masks for
       the others and answers 32. */
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

/* For a 16-bit 5-6-5 layout with masks 0xf800, 0x07e0, 0x001f and 0, mask_to_pos_size gives red
   11/5, green 5/6 and blue 0/5 as position/size, and the depth is 16. */
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16, "EFI_PIXEL_BITMASK layout");

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    /* May exceed HorizontalResolution when lines are padded, so line lengths must come from here.
       A width of 1366 with 1376 pixels per line at 32 bits takes 5504 bytes per line, not 5464. */
    UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "GOP mode information layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16, "PixelInformation offset");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "PixelsPerScanLine offset");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    /* A count: valid mode numbers run from 0 to MaxMode - 1. */
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    /* With a base of 0x180000000, fill_display_description stores base_high 1 and base_low
       0x80000000 and sets the above-4G capability. */
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16, "FrameBufferBase offset");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24, "FrameBufferSize offset");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32, "GOP mode layout");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
/* The firmware allocates the Info record for the caller, who releases it with FreePool. Querying
   does not change the current mode. */
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
/* Changes what Mode describes, including the framebuffer's base and line length, so
   fill_display_description has to run after the last mode change. */
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                   UINT32 ModeNumber);
struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    void *Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16, "GOP layout");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12, "GOP Mode offset");

/* ---- RNG --------------------------------------------------------------------------------- */

typedef EFI_GUID EFI_RNG_ALGORITHM;
struct EFI_RNG_PROTOCOL;
/* The list size is in bytes, 16 for each algorithm GUID, and follows the usual
   too-small-then-retry pattern. */
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                              EFI_RNG_ALGORITHM *RNGAlgorithmList);
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                             UINTN RNGValueLength, UINT8 *RNGValue);
struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "EFI_RNG_PROTOCOL layout");

/* ---- TCG2 -------------------------------------------------------------------------------- */

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

struct EFI_TCG2_PROTOCOL;
/* EventLogLastEntry is the address where the last entry starts, not where the log ends. The log's
   length is therefore the distance to that entry plus the entry's own size, which has to be
   parsed. */
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                    EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                    EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                    BOOLEAN *EventLogTruncated);
struct EFI_TCG2_PROTOCOL {
    void *GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    void *HashLogExtendEvent;
    void *SubmitCommand;
    void *GetActivePcrBanks;
    void *SetActivePcrBanks;
    void *GetResultOfSetActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "EFI_TCG2_PROTOCOL layout");
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4, "GetEventLog offset");

/* The header of EFI_TCG2_FINAL_EVENTS_TABLE; the events follow it. */
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    /* The events differ in size, so the end of the table is found only by walking this many
       entries from byte 16. */
    UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16, "final events table header layout");

/* ---- PCI I/O ----------------------------------------------------------------------------- */

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    /* The access size in bytes is 1 << value: 1, 2, 4 and 8 for the four widths. */
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;
/* Offset is in bytes but Count is in units of Width: EfiPciIoWidthUint16 with Count 2 transfers 4
   bytes, and Buffer must hold that many. */
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count, void *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                              UINTN *BusNumber, UINTN *DeviceNumber,
                                                              UINTN *FunctionNumber);
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
/* Never called through, but its two pointers must stay: the Mem and Io pairs take 16 bytes after
   the two poll slots and so place Pci at 24. */
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    void *Read;
    void *Write;
};
struct EFI_PCI_IO_PROTOCOL {
    void *PollMem;
    void *PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    void *CopyMem;
    void *Map;
    void *Unmap;
    void *AllocateBuffer;
    void *FreeBuffer;
    void *Flush;
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    void *Attributes;
    void *GetBarAttributes;
    void *SetBarAttributes;
    UINT64 RomSize;
    void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "Pci offset");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "GetLocation offset");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "RomSize offset");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88, "EFI_PCI_IO_PROTOCOL layout");

/* ---- added for the TPM event log table ---------------------------------------------------- */

/* The system's own table that carries the copy of the TPM event log to the kernel. */
constexpr EFI_GUID tpm_event_log_table_guid =
    TARVO_GUID(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

#endif /* TARVO_EFI_STUB_EFI_TYPES_H */
