// The decoder library's parts that the image provides in place of the
// library's own (lzma_subset.cpp).
#pragma once

#include "boot/types.h"

// CRC-64 of the .xz format (ECMA-182, reflected), continued from `crc`, which
// is 0 for the first piece: the same value lzma_crc64 gives.
[[nodiscard]] u64 bitwise_crc64(const u8 *bytes, size_t size, u64 crc);
