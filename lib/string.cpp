// String functions of the image: strlen, strnlen, strcmp, strncmp, strchr, strrchr, strstr.
//
// Byte-wise, standard behaviour: comparisons are made on the bytes as unsigned char, strchr
// and strrchr also find the terminating NUL, strstr finds an empty needle at the start.
#include "lib/lib_functions.h"

extern "C" size_t TARVO_LIB(strlen)(const char *s)
{
    const char *p = s;
    while (*p != '\0')
        ++p;
    return static_cast<size_t>(p - s);
}

extern "C" size_t TARVO_LIB(strnlen)(const char *s, size_t max_len)
{
    size_t n = 0;
    while (n < max_len && s[n] != '\0')
        ++n;
    return n;
}

extern "C" int TARVO_LIB(strcmp)(const char *a, const char *b)
{
    const unsigned char *pa = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(b);
    while (*pa != '\0' && *pa == *pb) {
        ++pa;
        ++pb;
    }
    return static_cast<int>(*pa) - static_cast<int>(*pb);
}

extern "C" int TARVO_LIB(strncmp)(const char *a, const char *b, size_t n)
{
    const unsigned char *pa = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(b);
    for (; n != 0; --n, ++pa, ++pb) {
        if (*pa != *pb)
            return static_cast<int>(*pa) - static_cast<int>(*pb);
        if (*pa == '\0')
            return 0;
    }
    return 0;
}

extern "C" char *TARVO_LIB(strchr)(const char *s, int c)
{
    const char wanted = static_cast<char>(c);
    for (;; ++s) {
        if (*s == wanted)
            return const_cast<char *>(s);
        if (*s == '\0')
            return nullptr;
    }
}

extern "C" char *TARVO_LIB(strrchr)(const char *s, int c)
{
    const char wanted = static_cast<char>(c);
    const char *last = nullptr;
    for (;; ++s) {
        if (*s == wanted)
            last = s;
        if (*s == '\0')
            return const_cast<char *>(last);
    }
}

extern "C" char *TARVO_LIB(strstr)(const char *haystack, const char *needle)
{
    if (*needle == '\0')
        return const_cast<char *>(haystack);
    for (; *haystack != '\0'; ++haystack) {
        const char *h = haystack;
        const char *n = needle;
        while (*n != '\0' && *h == *n) {
            ++h;
            ++n;
        }
        if (*n == '\0')
            return const_cast<char *>(haystack);
        if (*h == '\0')
            return nullptr;  // the rest of the haystack is shorter than the needle
    }
    return nullptr;
}
