// memcpy of the whole image. A forward copy whose destination starts inside the
// source range would overwrite bytes before reading them; such a call is
// reported and done as a move instead, so the data still arrive intact.
#include "lib/libc.h"
#include "lib/report.h"

extern "C" void *BOOT_LIBC(memcpy)(void *dst, const void *src, size_t count)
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
