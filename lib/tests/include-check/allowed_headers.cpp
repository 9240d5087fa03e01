// Compiles with the image's flags: every header that image code may include.
#include <limits.h>  // lib/include
#include <stdarg.h>  // compiler
#include <stdbool.h> // compiler
#include <stddef.h>  // compiler
#include <stdint.h>  // compiler
#include <stdlib.h>  // lib/include
#include <string.h>  // lib/include

#include <libfdt.h>  // the device-tree library: includes all of the above through libfdt_env.h

static_assert(ULONG_MAX == 0xFFFFFFFFul, "32-bit long on the target");
static_assert(CHAR_MIN == 0, "char is unsigned on ARM");
static_assert(sizeof(size_t) == 4, "32-bit size_t on the target");

int allowed_headers_use(const void *tree)
{
    return fdt_path_offset(tree, "/") + static_cast<int>(strlen("x")) +
           static_cast<int>(strtoul("1", nullptr, 10));
}
