// xz-unpack IN OUT: unpacks one .xz file through the kernel's own XZ decoder, to check a
// payload before it goes into an image.
//
// The decoder runs as the image runs it: one call of xz_decompress_bounded over the whole
// file, its state records in the image's decompressor heap (heap_start and heap_end set as
// unpack_kernel sets them), the output in one large lazily committed buffer. The image decodes
// exactly one stream followed by its 4-byte size word, so after the stream the file may hold
// either nothing or exactly 4 bytes equal to the decoded length; anything else (another
// stream, stream padding, other bytes, a size word that does not match) is refused. A decoded
// size that the 32-bit size word cannot hold is refused from the stream's index, before
// decoding.
//
// On success OUT receives the decoded bytes, written to a temporary file beside it and renamed
// into place only when the decode and the write succeeded. On failure the driver's message (one
// of its five, as it is) and this tool's own line go to stderr, OUT is not written or changed
// and the exit status is 1 (2 for a usage or file error).
#include <fcntl.h>     // open
#include <signal.h>    // sigaction
#include <sys/mman.h>  // mmap, madvise
#include <sys/stat.h>  // fstat, umask
#include <unistd.h>    // read, write, close, unlink, fsync

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "start-up/heap.h"          // heap_start, heap_end
#include "start-up/image_layout.h"  // IMAGE_HEAP_SIZE
#include "xz/xz.h"                  // xz_decompress_bounded

namespace {

constexpr uint32_t heap_size = IMAGE_HEAP_SIZE;
constexpr uint32_t output_room = 0xFFFFFFFF;
constexpr uint8_t stream_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr int status_decode = 1;
constexpr int status_file = 2;

alignas(8) uint8_t heap_region[heap_size];

// The staged output, removed by the signal handler as well.
char staged_path[4096];

// The driver's message, as it is, on a line of its own.
void report_to_stderr(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
}

void report_nothing(const char *message)
{
    (void)message;
}

int file_error(const char *what, const char *path)
{
    std::fprintf(stderr, "xz-unpack: %s %s: %s\n", what, path, std::strerror(errno));
    return status_file;
}

const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void remove_staged_and_exit(int signal_number)
{
    if (staged_path[0] != '\0')
        ::unlink(staged_path);
    ::_exit(128 + signal_number);
}

// One decode as the image does it, on a fresh heap; the bytes written, or -1.
int64_t decode(const uint8_t *in, uint32_t in_len, uint8_t *out, xz_error_routine error)
{
    heap_start = heap_region;
    heap_end = heap_region + heap_size;
    heap_cursor = nullptr;
    live_block_count = 0;
    uint32_t written = 0;
    if (xz_decompress_bounded(in, in_len, out, output_room, &written, error) != 0)
        return -1;
    return written;
}

// A variable-length integer of the stream's index; false when it runs past end.
bool read_varint(const uint8_t *&p, const uint8_t *end, uint64_t &value)
{
    value = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
        if (p == end)
            return false;
        const uint8_t byte = *p++;
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

uint32_t read_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The decoded size that the index of the stream ending at end (with a footer there) records,
// or -1 when the bytes before end are no stream footer and index this can read. Only a guard
// before decoding: the decoder verifies the index itself.
int64_t indexed_size(const uint8_t *in, uint32_t end)
{
    if (end < 24 || in[end - 2] != 'Y' || in[end - 1] != 'Z')
        return -1;
    const uint8_t *footer = in + end - 12;
    const uint64_t index_size = (static_cast<uint64_t>(read_le32(footer + 4)) + 1) * 4;
    if (index_size > end - 24)
        return -1;
    const uint8_t *p = footer - index_size;
    const uint8_t *index_end = footer - 4;  // the index's own CRC32 closes it
    if (*p++ != 0)
        return -1;
    uint64_t records = 0, total = 0;
    if (!read_varint(p, index_end, records))
        return -1;
    for (uint64_t i = 0; i < records; ++i) {
        uint64_t unpadded = 0, uncompressed = 0;
        if (!read_varint(p, index_end, unpadded) || !read_varint(p, index_end, uncompressed))
            return -1;
        total += uncompressed;
        if (total > 0xFFFFFFFFFFull)
            break;
    }
    return static_cast<int64_t>(total);
}

const char *check_name(uint8_t check)
{
    switch (check) {
    case 0x00:
        return "None";
    case 0x01:
        return "CRC32";
    case 0x04:
        return "CRC64";
    case 0x0A:
        return "SHA-256";
    default:
        return nullptr;
    }
}

// What follows the stream that ends at end, for the refusal.
std::string describe_trailing(const uint8_t *in, uint32_t end, uint32_t in_len)
{
    const uint32_t n = in_len - end;
    uint32_t zeros = 0;
    while (end + zeros < in_len && in[end + zeros] == 0)
        ++zeros;
    const bool stream_after = in_len - (end + zeros) >= sizeof stream_magic &&
                              std::memcmp(in + end + zeros, stream_magic, sizeof stream_magic) == 0;
    if (stream_after && zeros > 0)
        return std::to_string(zeros) + " bytes of stream padding and another stream follow "
                                       "the stream";
    if (stream_after)
        return "another stream follows the stream";
    if (zeros == n && n % 4 == 0)
        return std::to_string(n) + " bytes of stream padding follow the stream";
    return std::to_string(n) + " bytes that are not a size word follow the stream";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: xz-unpack IN OUT\n");
        return status_file;
    }
    const char *in_path = argv[1];
    const char *out_path = argv[2];

    const int in_fd = ::open(in_path, O_RDONLY | O_NONBLOCK);
    if (in_fd < 0)
        return file_error("cannot open", in_path);
    struct stat st;
    if (::fstat(in_fd, &st) != 0)
        return file_error("cannot stat", in_path);
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "xz-unpack: %s is %s, not a regular file\n", in_path,
                     kind_of(st.st_mode));
        return status_file;
    }
    if (st.st_size > 0xFFFFFFFF) {
        std::fprintf(stderr, "xz-unpack: %s is larger than 4 GiB\n", in_path);
        return status_file;
    }
    struct stat out_st;
    if (::stat(out_path, &out_st) == 0) {
        if (!S_ISREG(out_st.st_mode)) {
            std::fprintf(stderr, "xz-unpack: %s exists and is %s, not a regular file\n", out_path,
                         kind_of(out_st.st_mode));
            return status_file;
        }
        if (out_st.st_dev == st.st_dev && out_st.st_ino == st.st_ino) {
            std::fprintf(stderr, "xz-unpack: %s and %s are the same file\n", in_path, out_path);
            return status_file;
        }
    }
    const uint32_t in_len = static_cast<uint32_t>(st.st_size);
    const uint8_t *in = nullptr;
    static const uint8_t no_bytes[1] = {0};
    if (in_len == 0) {
        in = no_bytes;
    } else {
        void *m = ::mmap(nullptr, in_len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in_fd, 0);
        if (m == MAP_FAILED)
            return file_error("cannot map", in_path);
        in = static_cast<const uint8_t *>(m);
    }
    ::close(in_fd);

    // The decoded size from the index, before anything is decoded: the stream ends at the end
    // of the file, or 4 bytes before it.
    for (const uint32_t end : {in_len, in_len >= 4 ? in_len - 4 : 0u}) {
        const int64_t size = indexed_size(in, end);
        if (size > static_cast<int64_t>(0xFFFFFFFF)) {
            std::fprintf(stderr,
                         "xz-unpack: %s: the stream's index gives a decoded size of %lld bytes, "
                         "more than the image's 32-bit size word holds\n",
                         in_path, static_cast<long long>(size));
            return status_decode;
        }
        if (size >= 0)
            break;
    }

    void *room = ::mmap(nullptr, output_room, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        std::fprintf(stderr, "xz-unpack: cannot reserve the output buffer: %s\n",
                     std::strerror(errno));
        return status_file;
    }
    ::madvise(room, output_room, MADV_HUGEPAGE);  // fewer page faults; a hint only
    uint8_t *out = static_cast<uint8_t *>(room);

    const int64_t written = decode(in, in_len, out, report_to_stderr);
    if (written < 0) {
        if (in_len == 0) {
            std::fprintf(stderr, "xz-unpack: %s is empty\n", in_path);
        } else if (in_len >= 12 && std::memcmp(in, stream_magic, sizeof stream_magic) == 0 &&
                   in[6] == 0 && in[7] != 0x00 && in[7] != 0x01) {
            const char *name = check_name(in[7]);
            if (name != nullptr)
                std::fprintf(stderr,
                             "xz-unpack: %s: check type %s is not supported by the image's "
                             "decoder (it takes CRC32 or None)\n",
                             in_path, name);
            else
                std::fprintf(stderr,
                             "xz-unpack: %s: check type 0x%02x is not supported by the image's "
                             "decoder (it takes CRC32 or None)\n",
                             in_path, in[7]);
        }
        return status_decode;
    }

    // Where the stream ends: the decoder needs every byte up to the footer's last, so a stream
    // that ends at E decodes from E bytes and not from E - 1.
    uint32_t end = in_len;
    if (decode(in, in_len - 1, out, report_nothing) >= 0) {
        if (in_len >= 5 && decode(in, in_len - 4, out, report_nothing) >= 0 &&
            decode(in, in_len - 5, out, report_nothing) < 0) {
            end = in_len - 4;
        } else {
            uint32_t failing = 0, decoding = in_len - 1;
            while (decoding - failing > 1) {
                const uint32_t mid = failing + (decoding - failing) / 2;
                if (decode(in, mid, out, report_nothing) >= 0)
                    decoding = mid;
                else
                    failing = mid;
            }
            std::fprintf(stderr,
                         "xz-unpack: %s: %s; the image's payload is one stream followed by "
                         "nothing or its 4-byte size word\n",
                         in_path, describe_trailing(in, decoding, in_len).c_str());
            return status_decode;
        }
        const uint32_t size_word = read_le32(in + end);
        if (size_word != static_cast<uint32_t>(written)) {
            std::fprintf(stderr,
                         "xz-unpack: %s: the size word after the stream is %u, but the stream "
                         "decodes to %lld bytes\n",
                         in_path, size_word, static_cast<long long>(written));
            return status_decode;
        }
    }
    // The probes decoded the same stream into the same buffer again: its bytes are the
    // first decode's.

    // Staged beside OUT, renamed into place once written completely.
    std::string directory = out_path;
    const size_t slash = directory.rfind('/');
    directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash + 1);
    const std::string templ = directory + "/.xz-unpack-XXXXXX";
    if (templ.size() >= sizeof staged_path) {
        std::fprintf(stderr, "xz-unpack: %s: path too long\n", out_path);
        return status_file;
    }
    std::memcpy(staged_path, templ.c_str(), templ.size() + 1);
    struct sigaction action = {};
    action.sa_handler = remove_staged_and_exit;
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &action, nullptr);
    // Past a file-size limit a write fails with EFBIG, reported like a full disk, instead of
    // the signal ending the program with the staged file left behind.
    ::signal(SIGXFSZ, SIG_IGN);
    const int out_fd = ::mkstemp(staged_path);
    if (out_fd < 0) {
        staged_path[0] = '\0';
        return file_error("cannot create a file beside", out_path);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (!write_all(out_fd, out, static_cast<size_t>(written)) || ::fsync(out_fd) != 0 ||
        ::fchmod(out_fd, 0666 & ~mask) != 0 || ::close(out_fd) != 0 ||
        ::rename(staged_path, out_path) != 0) {
        const int saved = errno;
        ::unlink(staged_path);
        errno = saved;
        return file_error("cannot write", out_path);
    }
    return 0;
}
