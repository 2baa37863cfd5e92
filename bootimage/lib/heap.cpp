#include "lib/heap.h"

extern "C" {

alignas(8) u8 loader_heap_area[LOADER_HEAP_SIZE];

u8 *loader_heap_start;
u8 *loader_heap_end;
u8 *loader_heap_next;
s32 loader_heap_live;

void *loader_heap_alloc(s32 size)
{
    if (size < 0)
        return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(loader_heap_next ? loader_heap_next : loader_heap_start);
    p = (p + 7) & ~static_cast<uintptr_t>(7);
    // The advanced position is stored before the bound test, so after one failure
    // every later request fails too until the live count returns to 0.
    loader_heap_next = reinterpret_cast<u8 *>(p + static_cast<u32>(size));
    if (loader_heap_end && loader_heap_next >= loader_heap_end)
        return nullptr;
    loader_heap_live++;
    return reinterpret_cast<void *>(p);
}

void loader_heap_release(void *)
{
    loader_heap_live--;
    if (loader_heap_live == 0)
        loader_heap_next = loader_heap_start;
}

}  // extern "C"

void loader_heap_setup()
{
    loader_heap_start = loader_heap_area;
    loader_heap_end = loader_heap_area + LOADER_HEAP_SIZE;
}
