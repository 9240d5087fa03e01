/*
 * Names under which lib/'s sources define their functions.
 *
 * In the image (no TARVO_LIB_HOST_NAMES) every function has its standard name and its
 * prototype comes from lib/include. The host build compiles the same sources with
 * TARVO_LIB_HOST_NAMES defined: each function then gets the prefix tarvo_ (tarvo_memcpy, ...),
 * so that it can live beside the host's C library, and the unit tests compare the two.
 */
#ifndef TARVO_LIB_LIB_FUNCTIONS_H
#define TARVO_LIB_LIB_FUNCTIONS_H

#include <stddef.h> /* size_t */

#if defined(TARVO_LIB_HOST_NAMES)

#define TARVO_LIB(name) tarvo_##name

#ifdef __cplusplus
extern "C" {
#endif
void *tarvo_memset(void *dest, int c, size_t n);
void *tarvo_memcpy(void *__restrict dest, const void *__restrict src, size_t n);
void *tarvo_memmove(void *dest, const void *src, size_t n);
int tarvo_memcmp(const void *a, const void *b, size_t n);
void *tarvo_memchr(const void *s, int c, size_t n);
size_t tarvo_strlen(const char *s);
size_t tarvo_strnlen(const char *s, size_t max_len);
int tarvo_strcmp(const char *a, const char *b);
int tarvo_strncmp(const char *a, const char *b, size_t n);
char *tarvo_strchr(const char *s, int c);
char *tarvo_strrchr(const char *s, int c);
char *tarvo_strstr(const char *haystack, const char *needle);
unsigned long tarvo_strtoul(const char *__restrict text, char **__restrict end, int base);
#ifdef __cplusplus
}
#endif

#else /* the image */

#define TARVO_LIB(name) name

#include <stdlib.h> /* lib/include: strtoul */
#include <string.h> /* lib/include: the string and memory functions */

#endif

#endif /* TARVO_LIB_LIB_FUNCTIONS_H */
