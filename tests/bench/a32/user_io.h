// File and console access of the A32 benchmark and differential-test programs under qemu-arm:
// the system calls of user_start.S and a few helpers on them, and its measurement markers.
// Freestanding, no C library.
#ifndef TARVO_TESTS_BENCH_A32_USER_IO_H
#define TARVO_TESTS_BENCH_A32_USER_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void sys_exit(int status);
int sys_read(int fd, void *buffer, unsigned count);
int sys_write(int fd, const void *buffer, unsigned count);
int sys_open(const char *path, int flags, int mode);
int sys_close(int fd);

// The markers around a measured call (user_start.S), between which the counting plugin counts.
void bench_mark_start(void);
void bench_mark_stop(void);

enum { user_o_rdonly = 0, user_o_write_new = 01 | 0100 | 01000 };  // O_WRONLY|O_CREAT|O_TRUNC

// Reads the whole file into buffer (room bytes); the byte count, or -1 (also when it does
// not fit).
static inline int32_t user_read_file(const char *path, uint8_t *buffer, uint32_t room)
{
    const int fd = sys_open(path, user_o_rdonly, 0);
    if (fd < 0)
        return -1;
    uint32_t have = 0;
    for (;;) {
        const int n = sys_read(fd, buffer + have, room - have);
        if (n < 0 || (n == 0 && have == room)) {
            sys_close(fd);
            return -1;
        }
        if (n == 0)
            break;
        have += static_cast<uint32_t>(n);
        if (have == room) {
            uint8_t probe;
            if (sys_read(fd, &probe, 1) != 0) {
                sys_close(fd);
                return -1;
            }
            break;
        }
    }
    sys_close(fd);
    return static_cast<int32_t>(have);
}

static inline bool user_write_all(int fd, const uint8_t *p, uint32_t n)
{
    while (n != 0) {
        const int w = sys_write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<uint32_t>(w);
    }
    return true;
}

static inline bool user_write_file(const char *path, const uint8_t *p, uint32_t n)
{
    const int fd = sys_open(path, user_o_write_new, 0644);
    if (fd < 0)
        return false;
    const bool ok = user_write_all(fd, p, n);
    return sys_close(fd) == 0 && ok;
}

static inline uint32_t user_strlen(const char *s)
{
    uint32_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

static inline void user_print(const char *s)
{
    user_write_all(1, reinterpret_cast<const uint8_t *>(s), user_strlen(s));
}

// Decimal text of v into out (room for 11 bytes); returns out.
static inline char *user_decimal(uint32_t v, char *out)
{
    char digits[11];
    uint32_t n = 0;
    do {
        // v / 10 without a division instruction or a libgcc call.
        const uint32_t q = static_cast<uint32_t>((uint64_t{v} * 0xCCCCCCCDu) >> 35);
        digits[n++] = static_cast<char>('0' + (v - q * 10));
        v = q;
    } while (v != 0);
    uint32_t i = 0;
    while (n != 0)
        out[i++] = digits[--n];
    out[i] = 0;
    return out;
}

#ifdef __cplusplus
}
#endif

#endif  // TARVO_TESTS_BENCH_A32_USER_IO_H
