// File-system and LoadFile2 fakes for the EFI stub's host tests, on top of the fake firmware
// core (fake_firmware.h).
//
// fake_fs: one simple file system protocol (a volume whose root directory holds flat files by
// exact name), installed on the loaded image's device handle. Each file can misbehave on Read:
// hand out at most a few bytes per call, stop early reporting success with 0 bytes, report more
// bytes than asked for, or fail with a status from a given call on. Every handle the fake hands
// out is tracked, so a test can check that each was closed exactly once; GetInfo checks the
// GUID and the buffer size and fills the record as firmware does (the name included).
//
// fake_lf2: a LoadFile2 provider for the initial RAM disk on a handle whose device path (the
// vendor media node of TARVO_EFI_INITRD_MEDIA_GUID, or any path a test gives) the core's
// LocateDevicePath matches. LoadFile answers with the usual probe semantics (EFI_BUFFER_TOO_SMALL
// and the size for a missing or short buffer) and records what it was given, the file path
// included, so a test sees that the remainder of the path was passed on. Its answers can be
// bent: the probe's status, the second call's status, a second call that reports more bytes
// than the buffer it was given.
//
// Members count and log their calls through fake_enter as "Volume.OpenVolume", "File.Open",
// "File.Close", "File.Read", "File.GetInfo" and "LoadFile2.LoadFile", so that fake_fail_service
// can fail them.
#ifndef TARVO_TESTS_EFI_STUB_FAKE_FILES_H
#define TARVO_TESTS_EFI_STUB_FAKE_FILES_H

#include <deque>
#include <string>
#include <vector>

#include "efi-stub/efi_types.h"

enum class fake_read_mode {
    normal,        // as much as asked, up to the end of the file
    chunked,       // at most `chunk` bytes per call
    stop_early,    // success with 0 bytes once `chunk` bytes have been read
    over_report,   // copies what was asked but reports `chunk` more bytes
    fail,          // the Read call number `chunk` (1-based) fails with read_status
};

struct fake_file {
    std::u16string name;
    std::vector<UINT8> data;
    UINT64 info_size;  // FileSize that GetInfo reports (data.size() unless a test changes it)
    fake_read_mode read_mode;
    UINTN chunk;
    EFI_STATUS read_status;
    unsigned reads;    // Read calls on this file
};

struct fake_open_handle {
    EFI_FILE_PROTOCOL protocol;  // first: This is the record
    int file;                    // index into fake_fs.files, -1 for the root directory
    UINT64 position;
    bool closed;
};

struct fake_file_system {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL volume;
    std::deque<fake_file> files;
    std::deque<fake_open_handle> handles;  // every handle handed out, in order
    std::vector<std::u16string> opened;    // every name given to Open, in order
    std::vector<UINT64> open_modes;
};
extern fake_file_system fake_fs;

// Clears the file system (call in SetUp after fake_reset) and installs the volume on the loaded
// image's device handle unless install is false.
void fake_files_reset(bool install = true);
fake_file *fake_add_file(const std::u16string &name, const std::vector<UINT8> &data);
fake_file *fake_add_file(const std::u16string &name, size_t size, UINT8 first_byte);
// Handles not closed, and handles closed more than once are errors (fake_error) already.
unsigned fake_open_handles();

struct fake_load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first: This is the record
    EFI_HANDLE handle;
    std::vector<UINT8> path;           // the handle's device path, end node included
    std::vector<UINT8> data;           // the file
    EFI_STATUS probe_status;           // answer to a call without a buffer (BUFFER_TOO_SMALL)
    EFI_STATUS load_status;            // answer to a call with a big enough buffer (SUCCESS)
    UINTN over_report;                 // bytes reported beyond the buffer on a loading call
    unsigned calls;
    std::vector<UINTN> sizes_given;    // *BufferSize on each call
    std::vector<bool> buffers_given;   // whether Buffer was non-null on each call
    std::vector<const void *> paths_given;
    std::vector<BOOLEAN> boot_policies;
};
extern fake_load_file2 fake_lf2;

// Clears the provider record (call in SetUp after fake_reset).
void fake_lf2_reset();
// Installs the provider with the initrd vendor media path (or the given path) and this file.
// with_protocol false puts only the device path on the handle.
void fake_install_load_file2(const std::vector<UINT8> &data, bool with_protocol = true);
void fake_install_load_file2_path(const std::vector<UINT8> &path, const std::vector<UINT8> &data);
// The vendor media path of the given GUID followed by the end node (24 bytes).
std::vector<UINT8> fake_vendor_media_path(const EFI_GUID &guid);

#endif  // TARVO_TESTS_EFI_STUB_FAKE_FILES_H
