// The loader heap: a 64 KiB bump allocator that frees everything at once when
// every allocation made since the last reset has been released.
#pragma once

#include "boot/types.h"

constexpr size_t LOADER_HEAP_SIZE = 0x10000;

extern "C" {
// The area itself, in the image's zero-initialised data.
extern u8 loader_heap_area[LOADER_HEAP_SIZE];

extern u8 *loader_heap_start;  // 0: not set up
extern u8 *loader_heap_end;    // 0: no upper bound
extern u8 *loader_heap_next;   // 0: nothing allocated since load
extern s32 loader_heap_live;   // allocations minus releases since the last reset

void *loader_heap_alloc(s32 size);
void loader_heap_release(void *unused);
}

// Points the heap at its area (start, start + 64 KiB).
void loader_heap_setup();
