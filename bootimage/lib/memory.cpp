// Copy and fill routines of the whole image: memcpy, memmove and memset.
//
// They run on everything from a few header bytes to the kernel's whole memory:
// the decoder library calls memcpy for every match it repeats (a few bytes to a
// few hundred) and for every block of output it hands over (tens of KiB and
// more); the segment moves and the clearing of the kernel's memory are tens of
// MiB. So each size class has its own path:
//   - up to 32 bytes: a few eight-, four- or one-byte moves whose ranges may
//     overlap each other, all loads before any store;
//   - up to STRING_MOVE_MIN bytes: 32 bytes a step in general registers;
//   - beyond: the processor's string move or store of eight-byte words
//     (rep movsq / rep stosq), which every x86-64 processor runs as a fast
//     string operation, then the last bytes; a move whose destination sits
//     just above its source within a page stays on the loop.
// No path asks CPUID which string form is fastest: these routines run before
// the exception handlers exist, and in an encrypted guest CPUID then traps.
//
// A forward copy whose destination starts inside the source range would
// overwrite bytes before reading them; memcpy reports such a call and does it as
// a move instead, so the data still arrive intact. Every forward path below is
// also right for a destination below an overlapping source: no step writes a
// byte that a later step still has to read.
//
// The 16-bit stage links this file too and keeps the plain loops there: it has
// no string path and every byte of its code is loaded by the boot loader.
#include "lib/libc.h"
#include "lib/report.h"

namespace {

inline u64 load64(const u8 *p)
{
    u64 v;
    __builtin_memcpy(&v, p, 8);
    return v;
}
inline void store64(u8 *p, u64 v) { __builtin_memcpy(p, &v, 8); }

#if defined(__x86_64__)
// From this size on the string instructions win over the 32-byte loop, their
// start-up cost being paid back (measured with extract_decode_bench).
constexpr size_t STRING_MOVE_MIN = 2048;
// A string move whose destination lies less than this many bytes above its
// source, counted within a 4 KiB page, keeps meeting its own recent stores at
// the same page offsets and runs several times slower than the loop. The
// decoder's dictionary-to-output copies keep one such distance for a whole run.
constexpr uintptr_t STRING_MOVE_NEAR = 32;
constexpr uintptr_t PAGE_OFFSET_MASK = 0xfff;

inline u32 load32(const u8 *p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void store32(u8 *p, u32 v) { __builtin_memcpy(p, &v, 4); }

// Up to 32 bytes in either direction and with any overlap: every source byte is
// read before the first store.
inline void copy_short(u8 *d, const u8 *s, size_t n)
{
    if (n >= 16) {
        u64 a = load64(s), b = load64(s + 8), c = load64(s + n - 16), e = load64(s + n - 8);
        store64(d, a);
        store64(d + 8, b);
        store64(d + n - 16, c);
        store64(d + n - 8, e);
    } else if (n >= 8) {
        u64 a = load64(s), b = load64(s + n - 8);
        store64(d, a);
        store64(d + n - 8, b);
    } else if (n >= 4) {
        u32 a = load32(s), b = load32(s + n - 4);
        store32(d, a);
        store32(d + n - 4, b);
    } else if (n) {
        u8 a = s[0], b = s[n / 2], c = s[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
    }
}

struct block32 {
    u64 w0, w1, w2, w3;
};
inline block32 load_block(const u8 *p) { return {load64(p), load64(p + 8), load64(p + 16), load64(p + 24)}; }
inline void store_block(u8 *p, const block32 &b)
{
    store64(p, b.w0);
    store64(p + 8, b.w1);
    store64(p + 16, b.w2);
    store64(p + 24, b.w3);
}

// Lowest address up, n > 32. The last 32 (or, on the string path, 8) source
// bytes are read first and stored last: the steps before may have overwritten
// them when the destination lies below an overlapping source.
void copy_up(u8 *d, const u8 *s, size_t n)
{
    const uintptr_t distance = (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) & PAGE_OFFSET_MASK;
    if (n >= STRING_MOVE_MIN && distance >= STRING_MOVE_NEAR) {
        const u64 last = load64(s + n - 8);
        size_t words = n / 8;
        u8 *dd = d;
        const u8 *ss = s;
        asm volatile("rep movsq" : "+D"(dd), "+S"(ss), "+c"(words) : : "memory");
        store64(d + n - 8, last);
        return;
    }
    const block32 last = load_block(s + n - 32);
    for (size_t i = 0; i + 32 < n; i += 32)
        store_block(d + i, load_block(s + i));
    store_block(d + n - 32, last);
}

// Highest address down, n > 32, for a destination above an overlapping source:
// the mirror of copy_up's loop.
void copy_down(u8 *d, const u8 *s, size_t n)
{
    const block32 first = load_block(s);
    for (size_t i = n; i > 32; i -= 32)
        store_block(d + i - 32, load_block(s + i - 32));
    store_block(d, first);
}

void copy_forward(u8 *d, const u8 *s, size_t n)
{
    if (n <= 32)
        copy_short(d, s, n);
    else
        copy_up(d, s, n);
}

void copy_backward(u8 *d, const u8 *s, size_t n)
{
    if (n <= 32)
        copy_short(d, s, n);
    else
        copy_down(d, s, n);
}

void fill(u8 *d, u8 byte, size_t n)
{
    const u64 pattern = 0x0101010101010101ull * byte;
    if (n >= STRING_MOVE_MIN) {
        size_t words = n / 8;
        u8 *dd = d;
        asm volatile("rep stosq" : "+D"(dd), "+c"(words) : "a"(pattern) : "memory");
        store64(d + n - 8, pattern);
    } else if (n > 32) {
        const block32 b = {pattern, pattern, pattern, pattern};
        for (size_t i = 0; i + 32 < n; i += 32)
            store_block(d + i, b);
        store_block(d + n - 32, b);
    } else if (n >= 8) {
        store64(d, pattern);
        store64(d + n - 8, pattern);
        if (n > 16) {
            store64(d + 8, pattern);
            store64(d + n - 16, pattern);
        }
    } else if (n >= 4) {
        store32(d, static_cast<u32>(pattern));
        store32(d + n - 4, static_cast<u32>(pattern));
    } else if (n) {
        d[0] = byte;
        d[n / 2] = byte;
        d[n - 1] = byte;
    }
}

#else
// The plain loops of the 16-bit stage: eight bytes a step, then single bytes.
void copy_forward(u8 *d, const u8 *s, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        store64(d + i, load64(s + i));
    for (; i < n; i++)
        d[i] = s[i];
}

void copy_backward(u8 *d, const u8 *s, size_t n)
{
    size_t i = n;
    for (; i >= 8; i -= 8)
        store64(d + i - 8, load64(s + i - 8));
    while (i > 0) {
        i--;
        d[i] = s[i];
    }
}

void fill(u8 *d, u8 byte, size_t n)
{
    const u64 pattern = 0x0101010101010101ull * byte;
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        store64(d + i, pattern);
    for (; i < n; i++)
        d[i] = byte;
}
#endif

}  // namespace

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
    copy_forward(d, s, count);
    return dst;
}

void *BOOT_LIBC(memmove)(void *dst, const void *src, size_t count)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
    if (da == sa || count == 0)
        return dst;
    if (da < sa || da - sa >= count) {
        copy_forward(d, s, count);
        return dst;
    }
    // Destination inside the source range: copy from the top down.
    copy_backward(d, s, count);
    return dst;
}

void *BOOT_LIBC(memset)(void *dst, int value, size_t count)
{
    fill(static_cast<u8 *>(dst), static_cast<u8>(value), count);
    return dst;
}

}  // extern "C"
