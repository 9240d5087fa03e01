/*
 * Freestanding <stdlib.h> of the image: size_t, NULL and the one number parser that lib/
 * provides (the device-tree library calls strtoul). Nothing else of the hosted header exists
 * here: the image has no allocator, no exit and no environment.
 */
#ifndef TARVO_LIB_STDLIB_H
#define TARVO_LIB_STDLIB_H

#include <stddef.h> /* size_t, NULL */

#ifdef __cplusplus
extern "C" {
#endif

/* Standard strtoul; on overflow the result is ULONG_MAX (there is no errno in the image). */
__attribute__((visibility("hidden"))) unsigned long strtoul(const char *__restrict text,
                                                            char **__restrict end, int base);

#ifdef __cplusplus
}
#endif

#endif /* TARVO_LIB_STDLIB_H */
