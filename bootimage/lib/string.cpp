// Byte-string routines of the image (memcmp and the string functions). Kept
// simple: they run on a few kilobytes at most. The copy and fill routines, which
// also run over the kernel's whole memory, are in memory.cpp.
#include "lib/libc.h"

extern "C" {

int BOOT_LIBC(memcmp)(const void *a, const void *b, size_t count)
{
    const u8 *x = static_cast<const u8 *>(a);
    const u8 *y = static_cast<const u8 *>(b);
    for (size_t i = 0; i < count; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

size_t BOOT_LIBC(strlen)(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t BOOT_LIBC(strnlen)(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

int BOOT_LIBC(strcmp)(const char *a, const char *b)
{
    for (;; a++, b++) {
        u8 x = static_cast<u8>(*a), y = static_cast<u8>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

int BOOT_LIBC(strncmp)(const char *a, const char *b, size_t count)
{
    for (; count; count--, a++, b++) {
        u8 x = static_cast<u8>(*a), y = static_cast<u8>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
    return 0;
}

char *BOOT_LIBC(strchr)(const char *s, int c)
{
    for (;; s++) {
        if (*s == static_cast<char>(c))
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

char *BOOT_LIBC(strstr)(const char *haystack, const char *needle)
{
    size_t n = BOOT_LIBC(strlen)(needle);
    if (n == 0)
        return const_cast<char *>(haystack);
    for (; *haystack; haystack++) {
        if (BOOT_LIBC(memcmp)(haystack, needle, n) == 0)
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

}  // extern "C"
