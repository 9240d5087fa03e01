// xz-unpack IN OUT: unpacks one .xz file through the kernel's own XZ decoder.
//
// The decoder runs as the image runs it: one call of xz_decompress_bounded over the whole
// file, its state records in a 64 KiB decompressor heap (heap_start and heap_end set as
// unpack_kernel sets them), the output in one large lazily committed buffer. On success OUT
// receives the decoded bytes; on failure the driver's message goes to stderr, nothing is
// written and the exit status is 1 (2 for a usage or file error).
#include <fcntl.h>     // open
#include <sys/mman.h>  // mmap, madvise
#include <sys/stat.h>  // fstat
#include <unistd.h>    // read, write, close

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "start-up/heap.h"  // heap_start, heap_end
#include "xz/xz.h"          // xz_decompress_bounded

namespace {

constexpr uint32_t heap_size = 0x10000;
constexpr uint32_t output_room = 0xFFFFFFFF;

alignas(8) uint8_t heap_region[heap_size];

// The driver's message, as it is, on a line of its own.
void report_to_stderr(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
}

int file_error(const char *what, const char *path)
{
    std::fprintf(stderr, "xz-unpack: %s %s: %s\n", what, path, std::strerror(errno));
    return 2;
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: xz-unpack IN OUT\n");
        return 2;
    }
    const char *in_path = argv[1];
    const char *out_path = argv[2];

    const int in_fd = ::open(in_path, O_RDONLY);
    if (in_fd < 0)
        return file_error("cannot open", in_path);
    struct stat st;
    if (::fstat(in_fd, &st) != 0)
        return file_error("cannot stat", in_path);
    if (st.st_size > 0xFFFFFFFF) {
        std::fprintf(stderr, "xz-unpack: %s is larger than 4 GiB\n", in_path);
        return 2;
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

    void *room = ::mmap(nullptr, output_room, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        std::fprintf(stderr, "xz-unpack: cannot reserve the output buffer: %s\n",
                     std::strerror(errno));
        return 2;
    }
    ::madvise(room, output_room, MADV_HUGEPAGE);  // fewer page faults; a hint only
    uint8_t *out = static_cast<uint8_t *>(room);

    heap_start = heap_region;
    heap_end = heap_region + heap_size;

    uint32_t written = 0;
    if (xz_decompress_bounded(in, in_len, out, output_room, &written, report_to_stderr) != 0)
        return 1;

    const int out_fd = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0)
        return file_error("cannot create", out_path);
    if (!write_all(out_fd, out, written) || ::close(out_fd) != 0)
        return file_error("cannot write", out_path);
    return 0;
}
