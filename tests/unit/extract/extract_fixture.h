// Shared helpers of the extraction-stage tests: state reset, serial capture, and
// small kernel images packed the way the build packs the payload.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "extract/console.h"
#include "extract/decoder_arena.h"
#include "extract/decoder_environment.h"
#include "extract/extract.h"
#include "extract/ident_map.h"
#include "extract/paging_mode.h"
#include "machine_fake.h"
#include "lib/heap.h"
#include "lib/setup_data_walk.h"

// Everything the stage keeps between calls, back to its load state.
inline void reset_extract_state()
{
    reset_machine();
    io_port_access_table = {};
    serial_console_port = screen_columns = screen_lines = 0;
    video_memory = nullptr;
    crt_index_port = 0;
    current_boot_params = nullptr;
    loader_heap_start = loader_heap_end = loader_heap_next = nullptr;
    loader_heap_live = 0;
    setup_data_list_cut = {};
    identity_map_info = {};
    top_level_table = 0;
    page_table_pool = {};
    physical_address_mask = 0x000FFFFFFFFFFFFFull;
    five_level_paging = 0;
    top_level_shift = 39;
    p4d_entry_count = 1;
}

// The text a serial console at `port` sent: the bytes written to its transmit
// register right after a line-status read (UART programming writes there too).
inline std::string bytes_out(uint16_t port)
{
    std::string s;
    const auto &log = machine().port_log;
    for (size_t i = 1; i < log.size(); i++)
        if (log[i].kind == port_access::OUT8 && log[i].port == port && log[i - 1].kind == port_access::IN8 &&
            log[i - 1].port == port + 5)
            s += static_cast<char>(log[i].value);
    return s;
}

// Turns the serial console on at 0x3f8 without programming the UART.
inline void serial_console_on()
{
    io_port_access_table = {port_read_byte, port_write_byte, port_write_word};
    serial_console_port = 0x3f8;
}

template <typename T> void put(std::vector<uint8_t> &b, size_t at, T v)
{
    if (b.size() < at + sizeof(T))
        b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
}
template <typename T> T get(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

struct test_segment {
    uint32_t type = 1;
    uint64_t offset, paddr, filesz, align = 0x200000;
};

// A minimal ELF64 image: header, program headers at 64, segment bytes where the
// caller put them in `body`, then the three relocation lists (each given in
// processing order) with their zero words.
struct test_kernel {
    uint64_t entry = 0x1000000;
    std::vector<test_segment> segments;
    std::vector<uint8_t> body;  // the file image; header and table are written over it
    std::vector<int32_t> rel32, inv32, rel64;

    std::vector<uint8_t> build() const
    {
        std::vector<uint8_t> b = body;
        size_t table_end = 64 + 56 * segments.size();
        if (b.size() < table_end)
            b.resize(table_end);
        const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
        std::memcpy(b.data(), magic, 4);
        b[4] = 2;  // 64-bit
        b[5] = 1;  // little-endian
        b[6] = 1;
        put<uint16_t>(b, 0x10, 2);     // executable
        put<uint16_t>(b, 0x12, 0x3e);  // x86-64
        put<uint64_t>(b, 0x18, entry);
        put<uint64_t>(b, 0x20, 64);
        put<uint16_t>(b, 0x36, 56);
        put<uint16_t>(b, 0x38, static_cast<uint16_t>(segments.size()));
        for (size_t i = 0; i < segments.size(); i++) {
            size_t p = 64 + 56 * i;
            const auto &s = segments[i];
            put<uint32_t>(b, p, s.type);
            put<uint64_t>(b, p + 0x08, s.offset);
            put<uint64_t>(b, p + 0x10, s.paddr + 0xffffffff80000000ull);
            put<uint64_t>(b, p + 0x18, s.paddr);
            put<uint64_t>(b, p + 0x20, s.filesz);
            put<uint64_t>(b, p + 0x28, s.filesz);
            put<uint64_t>(b, p + 0x30, s.align);
        }
        // Stored ascending: 0, 64-bit list reversed, 0, inverse list reversed, 0,
        // 32-bit list reversed; read from the last word down.
        std::vector<int32_t> words{0};
        for (auto it = rel64.rbegin(); it != rel64.rend(); ++it) words.push_back(*it);
        words.push_back(0);
        for (auto it = inv32.rbegin(); it != inv32.rend(); ++it) words.push_back(*it);
        words.push_back(0);
        for (auto it = rel32.rbegin(); it != rel32.rend(); ++it) words.push_back(*it);
        for (int32_t w : words) put<int32_t>(b, b.size(), w);
        return b;
    }
};

// The list entry naming the field at `offset` from the kernel's first byte: the
// low 32 bits of its link-time virtual address.
inline int32_t relocation_entry(uint64_t offset)
{
    return static_cast<int32_t>(static_cast<uint32_t>(0xffffffff81000000ull + offset));
}

struct xz_options {
    lzma_check check = LZMA_CHECK_CRC32;
    bool x86 = true;
    bool delta = false;
    uint32_t preset = 1;
};

// A small kernel linked at the link address with one 64-bit field to relocate
// (at offset 0x800 of its one loadable segment) and its entry 0x40 into it; the
// file is `file_size` bytes long, the relocation lists follow it.
inline std::vector<uint8_t> one_field_kernel(size_t file_size = 0x3000)
{
    test_kernel k;
    k.entry = 0x1000040;
    k.body.assign(file_size, 0x90);
    k.segments = {{1, 0x1000, 0x1000000, 0x2000, 0x200000}};
    put<uint64_t>(k.body, 0x1000 + 0x800, 0xffffffff81000800ull);
    k.rel64 = {relocation_entry(0x800)};
    return k.build();
}

inline std::vector<uint8_t> xz_compress(const std::vector<uint8_t> &data, const xz_options &o = {})
{
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, o.preset);
    lzma_options_delta dl{};
    dl.type = LZMA_DELTA_TYPE_BYTE;
    dl.dist = 4;
    std::vector<lzma_filter> f;
    if (o.x86)
        f.push_back({LZMA_FILTER_X86, nullptr});
    if (o.delta)
        f.push_back({LZMA_FILTER_DELTA, &dl});
    f.push_back({LZMA_FILTER_LZMA2, &lz});
    f.push_back({LZMA_VLI_UNKNOWN, nullptr});
    std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    lzma_ret r = lzma_stream_buffer_encode(f.data(), o.check, nullptr, data.data(), data.size(), out.data(),
                                           &pos, out.size());
    if (r != LZMA_OK)
        throw std::runtime_error("lzma_stream_buffer_encode failed");
    out.resize(pos);
    return out;
}

// One stream of two blocks: the first with x86 + LZMA2, the second with `second`
// (a chain without its terminator).
inline std::vector<uint8_t> xz_compress_two_blocks(const std::vector<uint8_t> &data, size_t split,
                                                   std::vector<lzma_filter> second)
{
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 1);
    lzma_filter first[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    for (auto &f : second)
        if (f.id == LZMA_FILTER_LZMA2)
            f.options = &lz;
    second.push_back({LZMA_VLI_UNKNOWN, nullptr});
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder(&s, first, LZMA_CHECK_CRC32) != LZMA_OK)
        throw std::runtime_error("lzma_stream_encoder failed");
    std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()) + 4096);
    s.next_out = out.data();
    s.avail_out = out.size();
    s.next_in = data.data();
    s.avail_in = split;
    while (lzma_code(&s, LZMA_FULL_FLUSH) == LZMA_OK) {
    }
    if (lzma_filters_update(&s, second.data()) != LZMA_OK)
        throw std::runtime_error("lzma_filters_update failed");
    s.avail_in = data.size() - split;
    lzma_ret r;
    while ((r = lzma_code(&s, LZMA_FINISH)) == LZMA_OK) {
    }
    if (r != LZMA_STREAM_END)
        throw std::runtime_error("two-block encoding failed");
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// Holds a payload and the decoder arena and points the link symbols at them.
struct payload_fixture {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> arena;

    void install(const std::vector<uint8_t> &xz, uint32_t decoded, size_t arena_size = 4 << 20)
    {
        payload = xz;
        put<uint32_t>(payload, payload.size(), decoded);
        payload_start = payload.data();
        payload_size = static_cast<uint32_t>(payload.size());
        decoded_size = decoded;
        arena.assign(arena_size, 0);
        decoder_arena_start = arena.data();
        decoder_arena_end = arena.data() + arena.size();
    }
};
