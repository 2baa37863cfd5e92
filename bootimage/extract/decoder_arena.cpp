#include "extract/decoder_arena.h"

#include "extract/extract.h"
#include "lib/libc.h"

namespace {

// Blocks lie back to back from the arena's base up to `top`; each starts with
// this header. Free blocks are merged with free neighbours above them when an
// allocation walks past, and the whole arena is reset once nothing is live.
struct arena_block {
    u64 size;  // header included
    u64 used;
};
constexpr size_t HEADER = sizeof(arena_block);
constexpr size_t ALIGN = 16;
static_assert(HEADER % ALIGN == 0);

u8 *base;
u8 *top;
u8 *limit;
long live;

arena_block *at(u8 *p) { return reinterpret_cast<arena_block *>(p); }

void take(arena_block *b, size_t need)
{
    if (b->size - need >= HEADER + ALIGN) {
        arena_block *rest = at(reinterpret_cast<u8 *>(b) + need);
        rest->size = b->size - need;
        rest->used = 0;
        b->size = need;
    }
    b->used = 1;
    live++;
}

}  // namespace

void decoder_arena_prepare()
{
    if (live)
        return;
    uintptr_t s = reinterpret_cast<uintptr_t>(decoder_arena_start);
    uintptr_t e = reinterpret_cast<uintptr_t>(decoder_arena_end);
    uintptr_t aligned = (s + ALIGN - 1) & ~static_cast<uintptr_t>(ALIGN - 1);
    base = reinterpret_cast<u8 *>(aligned);
    limit = aligned <= e ? reinterpret_cast<u8 *>(e) : base;
    top = base;
}

void *decoder_arena_alloc(size_t size)
{
    if (!base)
        decoder_arena_prepare();
    size_t need;
    if (__builtin_add_overflow(size, HEADER + ALIGN - 1, &need))
        return nullptr;
    need &= ~(ALIGN - 1);

    for (u8 *p = base; p < top; p += at(p)->size) {
        arena_block *b = at(p);
        if (b->used)
            continue;
        while (p + b->size < top && !at(p + b->size)->used)
            b->size += at(p + b->size)->size;
        if (p + b->size == top) {
            // The last block is free: give it back to the untouched space.
            top = p;
            break;
        }
        if (b->size >= need) {
            take(b, need);
            return p + HEADER;
        }
    }

    if (static_cast<size_t>(limit - top) < need)
        return nullptr;
    arena_block *b = at(top);
    b->size = need;
    b->used = 0;
    top += need;
    take(b, need);
    return reinterpret_cast<u8 *>(b) + HEADER;
}

void *decoder_arena_calloc(size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    void *p = decoder_arena_alloc(bytes);
    if (p)
        memset(p, 0, bytes);
    return p;
}

void decoder_arena_free(void *block)
{
    if (!block)
        return;
    arena_block *b = at(static_cast<u8 *>(block) - HEADER);
    b->used = 0;
    if (--live == 0)
        top = base;
}

long decoder_arena_live() { return live; }

#if !defined(BOOT_HOSTED)
// The decoder library refers to the C allocation routines; in the image they are
// the arena's.
extern "C" {
void *malloc(size_t size) { return decoder_arena_alloc(size); }
void *calloc(size_t count, size_t size) { return decoder_arena_calloc(count, size); }
void free(void *block) { decoder_arena_free(block); }
}
#endif
