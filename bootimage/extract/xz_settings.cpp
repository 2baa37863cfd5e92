/*
 * Decides, without decoding anything, whether an XZ stream keeps to the accepted settings: no
 * check or CRC32, and LZMA2 alone or behind the x86 filter. The stream walk starts with the
 * header, goes to the footer to find the index, then uses the sizes in the index to step from
 * block header to block header. Header and footer checksums are compared before the fields they
 * cover are judged, so damage there comes out as unreadable rather than unsupported.
 */
#include "extract/xz_settings.h"

namespace {

constexpr size_t STREAM_HEADER_SIZE = 12;
constexpr size_t STREAM_FOOTER_SIZE = 12;
constexpr u8 STREAM_MAGIC[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr u8 FOOTER_MAGIC[2] = {'Y', 'Z'};

constexpr u8 CHECK_NONE = 0x00;
constexpr u8 CHECK_CRC32 = 0x01;

constexpr u64 FILTER_X86 = 0x04;
constexpr u64 FILTER_LZMA2 = 0x21;

constexpr u8 BLOCK_FLAGS_FILTER_COUNT = 0x03;
constexpr u8 BLOCK_FLAGS_RESERVED = 0x3c;
constexpr u8 BLOCK_FLAGS_COMPRESSED_SIZE = 0x40;
constexpr u8 BLOCK_FLAGS_UNCOMPRESSED_SIZE = 0x80;

u32 le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// A variable-length integer of at most 9 bytes inside [*pos, end).
bool read_vli(const u8 *in, size_t *pos, size_t end, u64 *value)
{
    u64 v = 0;
    // Seven bits per byte, lowest first: 0x80 0x01 gives 128. Nine bytes hold 63 bits, so the
    // shift stays below 64.
    for (unsigned i = 0; i < 9; i++) {
        if (*pos >= end)
            return false;
        u8 b = in[(*pos)++];
        v |= static_cast<u64>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

}  // namespace

u32 xz_crc32(const u8 *data, size_t size)
{
    u32 crc = ~0u;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // The mask is all ones when the low bit is set and zero otherwise, which applies the
        // polynomial without a branch.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

xz_settings xz_check_stream_flags(const u8 *in, size_t size)
{
    if (size < STREAM_HEADER_SIZE)
        return xz_settings::unreadable;
    for (size_t i = 0; i < sizeof(STREAM_MAGIC); i++) {
        if (in[i] != STREAM_MAGIC[i])
            return xz_settings::unreadable;
    }
    if (xz_crc32(in + 6, 2) != le32(in + 8))
        return xz_settings::unreadable;
    if (in[6] != 0 || (in[7] & 0xf0))
        return xz_settings::unsupported;
    u8 check = in[7] & 0x0f;
    return check == CHECK_NONE || check == CHECK_CRC32 ? xz_settings::supported
                                                        : xz_settings::unsupported_check;
}

xz_settings xz_check_block_header(const u8 *in, size_t size)
{
    if (size < 1 || in[0] == 0)
        return xz_settings::unreadable;
    // The size byte counts four-byte units less one: 2 means 12 bytes, with the CRC32 in the last
    // four. Zero was turned away above because an index begins with it.
    size_t header_size = (static_cast<size_t>(in[0]) + 1) * 4;
    if (header_size > size)
        return xz_settings::unreadable;
    size_t end = header_size - 4;
    if (xz_crc32(in, end) != le32(in + end))
        return xz_settings::unreadable;

    u8 flags = in[1];
    if (flags & BLOCK_FLAGS_RESERVED)
        return xz_settings::unsupported;
    size_t pos = 2;
    u64 ignored;
    if ((flags & BLOCK_FLAGS_COMPRESSED_SIZE) && !read_vli(in, &pos, end, &ignored))
        return xz_settings::unreadable;
    if ((flags & BLOCK_FLAGS_UNCOMPRESSED_SIZE) && !read_vli(in, &pos, end, &ignored))
        return xz_settings::unreadable;

    unsigned count = (flags & BLOCK_FLAGS_FILTER_COUNT) + 1u;
    u64 id[4], props[4];
    for (unsigned i = 0; i < count; i++) {
        if (!read_vli(in, &pos, end, &id[i]) || !read_vli(in, &pos, end, &props[i]))
            return xz_settings::unreadable;
        // Comparing with the space left, before the cast, keeps pos at or below end for any
        // claimed length.
        if (props[i] > end - pos)
            return xz_settings::unreadable;
        pos += static_cast<size_t>(props[i]);
    }
    for (; pos < end; pos++) {
        if (in[pos])
            return xz_settings::unsupported;
    }

    // LZMA2 has to come last with one property byte; in a chain of two, x86 goes before it with
    // none.
    bool lzma2_last = id[count - 1] == FILTER_LZMA2 && props[count - 1] == 1;
    if (count == 1 && lzma2_last)
        return xz_settings::supported;
    if (count == 2 && lzma2_last && id[0] == FILTER_X86 && props[0] == 0)
        return xz_settings::supported;
    return xz_settings::unsupported;
}

xz_settings xz_check_stream_blocks(const u8 *in, size_t stream_size)
{
    xz_settings s = xz_check_stream_flags(in, stream_size);
    if (s != xz_settings::supported)
        return s;
    if (stream_size < STREAM_HEADER_SIZE + STREAM_FOOTER_SIZE)
        return xz_settings::unreadable;

    const u8 *footer = in + stream_size - STREAM_FOOTER_SIZE;
    if (footer[10] != FOOTER_MAGIC[0] || footer[11] != FOOTER_MAGIC[1])
        return xz_settings::unreadable;
    if (xz_crc32(footer + 4, 6) != le32(footer))
        return xz_settings::unreadable;
    // A stored 1 means 8 bytes. The sum is done in 64 bits because 0xffffffff + 1 would wrap to 0
    // in 32.
    u64 index_size = (static_cast<u64>(le32(footer + 4)) + 1) * 4;
    size_t index_start = stream_size - STREAM_FOOTER_SIZE;
    if (index_size > index_start - STREAM_HEADER_SIZE)
        return xz_settings::unreadable;
    index_start -= static_cast<size_t>(index_size);
    size_t index_end = stream_size - STREAM_FOOTER_SIZE;

    size_t pos = index_start;
    u64 records;
    if (in[pos++] != 0 || !read_vli(in, &pos, index_end, &records))
        return xz_settings::unreadable;

    size_t block = STREAM_HEADER_SIZE;
    // The count comes from the input, but a record takes at least two bytes, so a huge count runs
    // out at index_end.
    for (u64 r = 0; r < records; r++) {
        u64 unpadded, uncompressed;
        if (!read_vli(in, &pos, index_end, &unpadded) || !read_vli(in, &pos, index_end, &uncompressed))
            return xz_settings::unreadable;
        s = xz_check_block_header(in + block, index_start - block);
        if (s != xz_settings::supported)
            return s;
        u64 padded;
        // The index leaves out a block's padding to four bytes, so a size of 61 advances by 64.
        if (__builtin_add_overflow(unpadded, 3u, &padded))
            return xz_settings::unreadable;
        padded &= ~static_cast<u64>(3);
        if (padded > index_start - block)
            return xz_settings::unreadable;
        block += static_cast<size_t>(padded);
    }
    // The blocks have to fill the space up to the index exactly; a remainder means the index
    // doesn't describe this stream.
    return block == index_start ? xz_settings::supported : xz_settings::unreadable;
}
