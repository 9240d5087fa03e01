// The file-system and LoadFile2 fakes (fake_files.h).
#include "tests/efi-stub/fake_files.h"

#include <algorithm>
#include <cstring>

#include "tests/efi-stub/fake_firmware.h"

// Implements a read-only volume and an initial-RAM-disk loader as protocol records whose function
// pointers lead to the functions below. A test fills fake_fs and fake_lf2 and installs their
// records on handles of the fake firmware; the stub then calls OpenVolume for a root handle, Open
// for a file handle, and Read, GetInfo and Close on that. The service functions pass through
// fake_enter before they check arguments, so an injected failure comes back first. Misuse goes to
// fake_error as well as into the returned status. The resets need fake_reset to have run, since
// handles live in fake_fw.
fake_file_system fake_fs;
fake_load_file2 fake_lf2;

namespace {

constexpr UINT64 file_attribute_archive = 0x20;
constexpr UINTN info_header_size = 80;  // EFI_FILE_INFO without its name
constexpr unsigned max_reads_per_file = 100000;

fake_open_handle *handle_of(EFI_FILE_PROTOCOL *self, const char *member)
{
    // The protocol pointer is only compared with the records handed out, not dereferenced, so a
    // stray pointer ends in an error instead of a crash.
    for (fake_open_handle &h : fake_fs.handles) {
        if (&h.protocol != self)
            continue;
        if (h.closed) {
            fake_error(std::string(member) + " on a closed file handle");
            return nullptr;
        }
        return &h;
    }
    fake_error(std::string(member) + " on a handle the file system never handed out");
    return nullptr;
}

void check_destination(const void *buffer, UINTN size, const char *member)
{
    // A call that copies nothing may pass any pointer, null included. Otherwise the whole range
    // must lie in pages taken with AllocatePages, so a pool or stack buffer is reported.
    if (size == 0)
        return;
    const UINT64 address = reinterpret_cast<uintptr_t>(buffer);
    if (!fake_pages_allocated(address, size))
        fake_error(std::string(member) + " into memory that is not the image's pages");
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, CHAR16 *name, UINT64 mode,
                            UINT64 attributes);
EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self);
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer);
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer);

fake_open_handle *new_handle(int file)
{
    // The deque keeps its elements in place when it grows, so protocol pointers handed out earlier
    // stay valid after later opens.
    fake_fs.handles.push_back(fake_open_handle{});
    fake_open_handle &h = fake_fs.handles.back();
    h.protocol.Revision = 0x00010000;
    h.protocol.Open = file_open;
    h.protocol.Close = file_close;
    h.protocol.Read = file_read;
    h.protocol.GetInfo = file_get_info;
    h.file = file;
    return &h;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **result, CHAR16 *name, UINT64 mode,
                            UINT64 attributes)
{
    if (EFI_STATUS s = fake_enter("File.Open"))
        return s;
    fake_open_handle *h = handle_of(self, "File.Open");
    if (h == nullptr || result == nullptr || name == nullptr)
        return EFI_INVALID_PARAMETER;
    if (h->file != -1) {
        fake_error("File.Open on a file that is not the root directory");
        return EFI_INVALID_PARAMETER;
    }
    std::u16string wanted(reinterpret_cast<const char16_t *>(name));
    // Logged before the lookup, so a name that is not found appears too. The match is exact, with
    // no case folding or path handling.
    fake_fs.opened.push_back(wanted);
    fake_fs.open_modes.push_back(mode);
    // Reported, but the open still goes ahead, so the stub's later steps can run.
    if (attributes != 0)
        fake_error("File.Open with attributes for a read-only open");
    for (size_t i = 0; i < fake_fs.files.size(); i++) {
        if (fake_fs.files[i].name == wanted) {
            *result = &new_handle(static_cast<int>(i))->protocol;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self)
{
    if (EFI_STATUS s = fake_enter("File.Close"))
        return s;
    fake_open_handle *h = handle_of(self, "File.Close");
    if (h == nullptr)
        return EFI_INVALID_PARAMETER;
    // The record stays in the list, which lets handle_of tell a second close from a pointer it has
    // never seen.
    h->closed = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer)
{
    if (EFI_STATUS s = fake_enter("File.Read"))
        return s;
    fake_open_handle *h = handle_of(self, "File.Read");
    if (h == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    if (h->file < 0) {
        fake_error("File.Read of the root directory");
        return EFI_INVALID_PARAMETER;
    }
    fake_file &f = fake_fs.files[static_cast<size_t>(h->file)];
    // Counted per file, not per handle: closing and reopening a file does not restart the count
    // that the fail mode and the limit use.
    f.reads++;
    if (f.reads > max_reads_per_file) {  // a loader that never stops would hang the test
        fake_error("File.Read called without end on one file");
        return EFI_DEVICE_ERROR;
    }
    // A position at or past the end gives 0, so the subtraction cannot wrap and the read succeeds
    // with 0 bytes, which is how end of file is reported.
    const UINT64 available = f.data.size() > h->position ? f.data.size() - h->position : 0;
    UINT64 n = std::min<UINT64>(*size, available);
    switch (f.read_mode) {
    case fake_read_mode::normal:
        break;
    case fake_read_mode::chunked:
        // With chunk 4, a 10-byte file read with a large buffer arrives as 4, 4, 2 and then 0
        // bytes.
        n = std::min<UINT64>(n, f.chunk);
        break;
    case fake_read_mode::stop_early:
        // With chunk 6 and requests of 4 bytes, the calls give 4, 2 and then 0, even if the file
        // holds more.
        n = h->position >= f.chunk ? 0 : std::min<UINT64>(n, f.chunk - h->position);
        break;
    case fake_read_mode::over_report:
        break;
    case fake_read_mode::fail:
        // With chunk 3, two calls deliver one byte each and the third returns read_status. A chunk
        // of 0 or 1 fails the first call.
        if (f.reads >= f.chunk) {
            *size = 0;
            return f.read_status;
        }
        n = std::min<UINT64>(n, 1);  // one byte per call until the failing one
        break;
    }
    check_destination(buffer, static_cast<UINTN>(n), "File.Read");
    if (n != 0)
        memcpy(buffer, f.data.data() + h->position, static_cast<size_t>(n));
    // The position moves by the bytes copied; the surplus that over_report adds to the size does
    // not affect it.
    h->position += n;
    *size = static_cast<UINTN>(n);
    if (f.read_mode == fake_read_mode::over_report)
        *size += f.chunk;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer)
{
    if (EFI_STATUS s = fake_enter("File.GetInfo"))
        return s;
    fake_open_handle *h = handle_of(self, "File.GetInfo");
    if (h == nullptr || type == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    if (!guid_equal(*type, EFI_FILE_INFO_ID))
        return EFI_UNSUPPORTED;
    if (h->file < 0) {
        fake_error("File.GetInfo of the root directory");
        return EFI_UNSUPPORTED;
    }
    const fake_file &f = fake_fs.files[static_cast<size_t>(h->file)];
    // The name is stored as two-byte units with its terminator: a one-letter name needs 80 + 2 * 2
    // = 84 bytes.
    const UINTN needed = info_header_size + static_cast<UINTN>(f.name.size() + 1) * 2;
    if (*size < needed || buffer == nullptr) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    UINT8 *out = static_cast<UINT8 *>(buffer);
    memset(out, 0, needed);
    EFI_FILE_INFO info{};
    info.Size = needed;
    info.FileSize = f.info_size;
    // Rounds up to whole 4096-byte blocks: 1 becomes 4096, 4096 stays, 4097 becomes 8192.
    info.PhysicalSize = (f.info_size + 4095) & ~4095ull;
    info.Attribute = file_attribute_archive;
    memcpy(out, &info, info_header_size);
    memcpy(out + info_header_size, f.name.c_str(), (f.name.size() + 1) * 2);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root)
{
    if (EFI_STATUS s = fake_enter("Volume.OpenVolume"))
        return s;
    if (self != &fake_fs.volume || root == nullptr)
        return EFI_INVALID_PARAMETER;
    *root = &new_handle(-1)->protocol;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                            UINTN *size, void *buffer)
{
    if (EFI_STATUS s = fake_enter("LoadFile2.LoadFile"))
        return s;
    // Everything is recorded before the checks, so rejected calls show up as well; a null size is
    // logged as 0.
    fake_lf2.calls++;
    fake_lf2.sizes_given.push_back(size != nullptr ? *size : 0);
    fake_lf2.buffers_given.push_back(buffer != nullptr);
    fake_lf2.paths_given.push_back(path);
    fake_lf2.boot_policies.push_back(boot_policy);
    if (self != &fake_lf2.protocol || path == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    const UINTN file_size = static_cast<UINTN>(fake_lf2.data.size());
    // A null buffer counts as a probe whatever size says. A bent probe_status is returned with the
    // caller's size left as it was.
    if (buffer == nullptr || *size < file_size) {
        if (fake_lf2.probe_status != EFI_BUFFER_TOO_SMALL)
            return fake_lf2.probe_status;
        *size = file_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (fake_lf2.load_status != EFI_SUCCESS) {
        *size = 0;  // nothing loaded
        return fake_lf2.load_status;
    }
    check_destination(buffer, file_size, "LoadFile2.LoadFile");
    memcpy(buffer, fake_lf2.data.data(), file_size);
    *size = file_size + fake_lf2.over_report;
    return EFI_SUCCESS;
}

}  // namespace

void fake_files_reset(bool install)
{
    fake_fs.files.clear();
    fake_fs.handles.clear();
    fake_fs.opened.clear();
    fake_fs.open_modes.clear();
    fake_fs.volume = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL{};
    fake_fs.volume.Revision = 0x00010000;
    fake_fs.volume.OpenVolume = open_volume;
    if (install)
        fake_add_protocol(fake_fw.device_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fake_fs.volume);
}

fake_file *fake_add_file(const std::u16string &name, const std::vector<UINT8> &data)
{
    fake_fs.files.push_back(fake_file{name, data, data.size(), fake_read_mode::normal, 0, EFI_SUCCESS, 0});
    return &fake_fs.files.back();
}

fake_file *fake_add_file(const std::u16string &name, size_t size, UINT8 first_byte)
{
    std::vector<UINT8> data(size);
    // Wraps modulo 256. With first_byte 1 the data starts 1, 8, 15, and byte 256 is 2 rather than
    // 1: the shift term makes neighbouring 256-byte blocks differ, so a block copied to the wrong
    // place shows.
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<UINT8>(first_byte + i * 7 + (i >> 8));
    return fake_add_file(name, data);
}

unsigned fake_open_handles()
{
    unsigned open = 0;
    // Root directory handles count too, so the stub has to close the volume's root as well as its
    // files.
    for (const fake_open_handle &h : fake_fs.handles)
        open += h.closed ? 0 : 1;
    return open;
}

void fake_lf2_reset()
{
    // Rebuilding the object in place zeroes the plain members and empties the vectors, while its
    // address, which the installed protocol points to, stays the same.
    fake_lf2.~fake_load_file2();
    new (&fake_lf2) fake_load_file2();
    fake_lf2.protocol.LoadFile = load_file;
    fake_lf2.probe_status = EFI_BUFFER_TOO_SMALL;
    fake_lf2.load_status = EFI_SUCCESS;
}

std::vector<UINT8> fake_vendor_media_path(const EFI_GUID &guid)
{
    // A 4-byte node header with length 20, low byte first, then the 16 GUID bytes; the 4-byte end
    // node makes 24.
    std::vector<UINT8> path = {0x04, 0x03, 20, 0};
    const UINT8 *g = reinterpret_cast<const UINT8 *>(&guid);
    path.insert(path.end(), g, g + 16);
    const UINT8 end[] = {0x7f, 0xff, 4, 0};
    path.insert(path.end(), end, end + 4);
    return path;
}

void fake_install_load_file2_path(const std::vector<UINT8> &path, const std::vector<UINT8> &data)
{
    // The copy comes first because the handle is given a pointer into this vector. Assigning
    // fake_lf2.path after installation could leave that pointer dangling.
    fake_lf2.path = path;
    fake_lf2.data = data;
    fake_lf2.handle = fake_new_handle();
    fake_add_protocol(fake_lf2.handle, fake_device_path_protocol_guid, fake_lf2.path.data());
    fake_add_protocol(fake_lf2.handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &fake_lf2.protocol);
}

void fake_install_load_file2(const std::vector<UINT8> &data, bool with_protocol)
{
    if (with_protocol) {
        fake_install_load_file2_path(fake_vendor_media_path(TARVO_EFI_INITRD_MEDIA_GUID), data);
        return;
    }
    fake_lf2.path = fake_vendor_media_path(TARVO_EFI_INITRD_MEDIA_GUID);
    fake_lf2.data = data;
    fake_lf2.handle = fake_new_handle();
    fake_add_protocol(fake_lf2.handle, fake_device_path_protocol_guid, fake_lf2.path.data());
}
