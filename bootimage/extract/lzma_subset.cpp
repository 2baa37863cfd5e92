// The decoder library, as far as the payload's stream can reach it.
//
// The library's table of decoding filters names every filter it knows, and its
// integrity-check dispatch names every check, so a static link pulls in all of
// them. The payload format allows only the x86 branch converter and LZMA2, and
// a CRC-32 check, and the unpacker refuses every other filter and check before
// decoding starts (xz_settings.h). Defining the entries the table and the
// dispatch name here, in an object linked before the library, keeps the
// library's own objects for the other filters and for CRC-64 out of the image.
//
// Each stand-in behaves as the library does when it is built without that
// filter: its decoder cannot be set up and its properties are not understood,
// both "unsupported options". CRC-64 keeps its full meaning, computed a bit at
// a time without the library's 8 KiB table.
//
// SHA-256 stays: the library checks the stream's index against the blocks it
// decoded with a SHA-256 hash, whatever the stream's own check.
#include "boot/types.h"

#include <lzma.h>

#include "extract/lzma_subset.h"

u64 bitwise_crc64(const u8 *bytes, size_t size, u64 crc)
{
    // ECMA-182, reflected, as the .xz format uses it.
    constexpr u64 POLYNOMIAL = 0xC96C5795D7870F42ull;
    crc = ~crc;
    for (size_t i = 0; i < size; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (POLYNOMIAL & (0 - (crc & 1)));
    }
    return ~crc;
}

#if !defined(BOOT_HOSTED)
extern "C" {

LZMA_API(uint64_t) lzma_crc64(const uint8_t *buf, size_t size, uint64_t crc) lzma_nothrow
{
    return bitwise_crc64(buf, size, crc);
}

// Decoder set-up: (next coder, allocator, filter chain) -> lzma_ret.
lzma_ret lzma_simple_powerpc_decoder_init(void *, const void *, const void *) { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_simple_ia64_decoder_init(void *, const void *, const void *) { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_simple_arm_decoder_init(void *, const void *, const void *) { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_simple_armthumb_decoder_init(void *, const void *, const void *) { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_simple_arm64_decoder_init(void *, const void *, const void *) { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_simple_sparc_decoder_init(void *, const void *, const void *) { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_delta_decoder_init(void *, const void *, const void *) { return LZMA_OPTIONS_ERROR; }

// Properties: (options out, allocator, bytes, count) -> lzma_ret.
lzma_ret lzma_delta_props_decode(void **options, const void *, const uint8_t *, size_t)
{
    *options = nullptr;
    return LZMA_OPTIONS_ERROR;
}

// Memory use of the options: UINT64_MAX means they are not supported.
uint64_t lzma_delta_coder_memusage(const void *) { return UINT64_MAX; }

}  // extern "C"
#endif
