// The image's memory routines as they were before the string paths: eight-byte
// words in a loop, then single bytes. Kept for the extraction benchmark, which
// times the unpacker with these and with the current ones.
#include "lib/libc.h"
#include "lib/report.h"

extern "C" {

void *BOOT_LIBC(memcpy)(void *dst, const void *src, size_t count)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
    if (sa < da && da - sa < count) {
        report_warning("Avoiding potentially unsafe overlapping memcpy()!");
        return BOOT_LIBC(memmove)(dst, src, count);
    }
    size_t words = count / 8;
    for (size_t i = 0; i < words; i++) {
        u64 w;
        __builtin_memcpy(&w, s + i * 8, 8);
        __builtin_memcpy(d + i * 8, &w, 8);
    }
    for (size_t i = words * 8; i < count; i++)
        d[i] = s[i];
    return dst;
}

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

}  // extern "C"
