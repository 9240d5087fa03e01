/*
 * Freestanding <string.h> of the image: the string and memory functions that lib/ provides,
 * with their standard prototypes and C linkage. The device-tree library's headers include this
 * file through <libfdt_env.h>; the hosted C library's header is never on the image's path.
 */
#ifndef TARVO_LIB_STRING_H
#define TARVO_LIB_STRING_H

#include <stddef.h> /* size_t, NULL */

#ifdef __cplusplus
extern "C" {
#endif

/* Hidden: every reference is a direct, PC-relative call; none adds an address-table slot. */
#define TARVO_LIB_API __attribute__((visibility("hidden")))

TARVO_LIB_API void *memset(void *dest, int c, size_t n);
TARVO_LIB_API void *memcpy(void *__restrict dest, const void *__restrict src, size_t n);
TARVO_LIB_API void *memmove(void *dest, const void *src, size_t n);
TARVO_LIB_API int memcmp(const void *a, const void *b, size_t n);
TARVO_LIB_API void *memchr(const void *s, int c, size_t n);
TARVO_LIB_API size_t strlen(const char *s);
TARVO_LIB_API size_t strnlen(const char *s, size_t max_len);
TARVO_LIB_API int strcmp(const char *a, const char *b);
TARVO_LIB_API int strncmp(const char *a, const char *b, size_t n);
TARVO_LIB_API char *strchr(const char *s, int c);
TARVO_LIB_API char *strrchr(const char *s, int c);
TARVO_LIB_API char *strstr(const char *haystack, const char *needle);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_LIB_STRING_H */
