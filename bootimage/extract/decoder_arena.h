// The decoder's working memory: a first-fit allocator over the arena the image
// reserves for it (decoder_arena_start .. decoder_arena_end). The decoder needs
// its dictionary plus a few dozen KiB of state, far more than the loader heap.
#pragma once

#include "boot/types.h"

// Re-reads the arena bounds when nothing is allocated from it.
void decoder_arena_prepare();
// 16-byte aligned blocks; null when the arena is exhausted.
void *decoder_arena_alloc(size_t size);
void *decoder_arena_calloc(size_t count, size_t size);
void decoder_arena_free(void *block);
// Blocks allocated and not yet freed.
long decoder_arena_live();
