// The 64-bit entry's refusal of a machine whose RAM cannot hold the image where
// it is about to move itself and decode: it runs before anything is written
// there, on the running image's own stack, and prints through the early
// console, which it starts itself.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

extern "C" {
// Returns when the block's memory table shows RAM over [output, output +
// init_size), or cannot tell; otherwise says how much is needed from where,
// and halts.
void check_boot_memory(struct boot_params *bp, u64 output);
}

// The text of the refusal, in buffer.
const char *boot_memory_refusal(char *buffer, size_t size, u64 output, u64 bytes);

// Clears the running image's zero-initialised variables above its boot stack,
// which no one cleared before the move (host builds: the tests reset them).
void clear_variables_above_boot_stack();
