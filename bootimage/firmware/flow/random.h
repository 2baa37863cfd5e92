// The firmware's random number generator: seed bytes for placement and the
// random-seed configuration table handed to the kernel proper.
#pragma once

#include "boot/efi.h"

// size bytes from the RNG protocol's default algorithm.
[[nodiscard]] efi_status_t firmware_random_bytes(u64 size, u8 *buffer);
// Installs 32 fresh bytes, followed by a loader's earlier seed of at most 512
// bytes, under RANDOM_SEED_TABLE_GUID.
efi_status_t install_random_seed_table();

// Chooses a random aligned slot of free conventional memory between lowest and
// highest for size bytes and allocates it with the given memory type.
[[nodiscard]] efi_status_t allocate_random_slot(u64 size, u64 alignment, u64 *address,
                                                u32 random, efi_memory_type_t memory_type,
                                                u64 lowest, u64 highest);
