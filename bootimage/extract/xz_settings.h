// The payload format allows fewer stream settings than the decoder library
// accepts: one integrity check of none or CRC-32, and a filter chain of LZMA2
// alone or the x86 branch converter followed by LZMA2. These readers check the
// .xz headers for that before and after decoding.
#pragma once

#include "boot/types.h"

enum class xz_settings {
    supported,
    unsupported,        // options or filters the payload format forbids
    unsupported_check,  // an integrity check other than none or CRC-32
    unreadable,  // malformed or cut short: left to the decoder to report
};

// The stream header at `in` (12 bytes).
xz_settings xz_check_stream_flags(const u8 *in, size_t size);
// The block header at `in`; `size` bytes are readable.
xz_settings xz_check_block_header(const u8 *in, size_t size);
// Every block of the complete stream [in, in + stream_size), found through the
// index that the stream footer leads to.
xz_settings xz_check_stream_blocks(const u8 *in, size_t stream_size);

u32 xz_crc32(const u8 *data, size_t size);
