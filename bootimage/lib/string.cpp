// Byte-string and memory routines of the image. Kept simple: they run on data of
// a few kilobytes at most, except memset/memmove over the kernel's memory, which
// step by eight bytes.
#include "lib/libc.h"

extern "C" {

void *BOOT_LIBC(memmove)(void *dst, const void *src, size_t count)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    if (d == s || count == 0)
        return dst;
    if (d < s || d >= s + count) {
        size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            u64 w;
            __builtin_memcpy(&w, s + i, 8);
            __builtin_memcpy(d + i, &w, 8);
        }
        for (; i < count; i++)
            d[i] = s[i];
        return dst;
    }
    // Destination inside the source range: copy from the top down.
    size_t i = count;
    for (; i >= 8; i -= 8) {
        u64 w;
        __builtin_memcpy(&w, s + i - 8, 8);
        __builtin_memcpy(d + i - 8, &w, 8);
    }
    while (i > 0) {
        i--;
        d[i] = s[i];
    }
    return dst;
}

void *BOOT_LIBC(memset)(void *dst, int value, size_t count)
{
    u8 *d = static_cast<u8 *>(dst);
    u64 pattern = 0x0101010101010101ull * static_cast<u8>(value);
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        __builtin_memcpy(d + i, &pattern, 8);
    for (; i < count; i++)
        d[i] = static_cast<u8>(value);
    return dst;
}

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
