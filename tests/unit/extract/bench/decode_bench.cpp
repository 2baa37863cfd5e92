// Times unpack_and_relocate_kernel against the decoder library's single call
// alone, on a synthetic kernel of realistic make-up (instruction-like code with
// near calls, text, tables, zero-filled and random data, relocation lists).
// Prints both times and their ratio. Not a test: run it by hand.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "extract/console.h"
#include "extract/extract.h"
#include "machine_fake.h"

namespace {

constexpr uint64_t LINK = 0x1000000;
constexpr uint64_t VIRT = 0xffffffff81000000ull;
constexpr size_t MiB = 1 << 20;

template <typename T> void put(std::vector<uint8_t> &b, size_t at, T v) { std::memcpy(b.data() + at, &v, sizeof v); }

struct synthetic_kernel {
    std::vector<uint8_t> file;
    uint64_t memory_span, reloc_limit;
};

synthetic_kernel make_kernel()
{
    std::mt19937_64 rng(12345);
    const size_t code = 24 * MiB, rodata = 8 * MiB, data = 4 * MiB;
    const size_t seg_off = 2 * MiB;  // segments start 2 MiB into the file, as linked
    std::vector<uint8_t> f(seg_off + code + rodata + data, 0);

    // Code: a few dozen instruction shapes, many near calls to nearby functions.
    static const std::vector<std::vector<uint8_t>> shapes = {
        {0x55}, {0x48, 0x89, 0xe5}, {0x48, 0x83, 0xec, 0x20}, {0x41, 0x57}, {0x41, 0x56}, {0x53},
        {0x48, 0x8b, 0x47, 0x08}, {0x48, 0x89, 0x7d, 0xf8}, {0x85, 0xc0}, {0x74, 0x0c}, {0x75, 0x1a},
        {0x31, 0xc0}, {0x5d}, {0xc3}, {0x0f, 0x1f, 0x44, 0x00, 0x00}, {0x48, 0x8d, 0x05}, {0x8b, 0x45, 0xfc},
        {0x48, 0xc7, 0xc0}, {0x0f, 0xb6, 0x07}, {0x39, 0xd0}, {0x48, 0x01, 0xd8}};
    size_t p = seg_off;
    const size_t code_end = seg_off + code;
    while (p + 16 < code_end) {
        if (rng() % 6 == 0) {
            f[p] = 0xe8;
            int32_t rel = static_cast<int32_t>(rng() % 0x40000) - 0x20000;
            std::memcpy(&f[p + 1], &rel, 4);
            p += 5;
        } else {
            const auto &s = shapes[rng() % shapes.size()];
            std::memcpy(&f[p], s.data(), s.size());
            p += s.size();
            if (s.back() == 0x05 || s.back() == 0xc0)  // displacement or immediate
                for (int i = 0; i < 4; i++)
                    f[p++] = static_cast<uint8_t>(rng() & (i < 2 ? 0xff : 0x03));
        }
    }

    // Read-only data: messages built from a vocabulary, then pointer-like tables.
    static const char *words[] = {"device", "failed", "memory", "%s: ", "error", "init", "kernel", "page",
                                  "driver", "timeout", "queue", "\n", "0x%lx", "buffer", "irq", "module"};
    p = code_end;
    const size_t text_end = code_end + rodata * 3 / 4;
    while (p + 16 < text_end) {
        const char *w = words[rng() % 16];
        size_t n = std::strlen(w);
        std::memcpy(&f[p], w, n);
        p += n;
        f[p++] = rng() % 5 ? ' ' : 0;
    }
    for (p = text_end; p + 8 <= code_end + rodata; p += 8)
        put<uint64_t>(f, p, VIRT + (rng() % code));

    // Data: mostly zero with scattered words, a random quarter.
    const size_t data_start = code_end + rodata;
    for (p = data_start; p + 8 <= data_start + data; p += 8) {
        if (p >= data_start + data * 3 / 4)
            put<uint64_t>(f, p, rng());
        else if (rng() % 16 == 0)
            put<uint64_t>(f, p, rng() % 4096);
    }

    // ELF header and one program header per part.
    const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
    std::memcpy(f.data(), magic, 4);
    f[4] = 2, f[5] = 1, f[6] = 1;
    put<uint16_t>(f, 0x10, 2);
    put<uint16_t>(f, 0x12, 0x3e);
    put<uint64_t>(f, 0x18, LINK);
    put<uint64_t>(f, 0x20, 64);
    put<uint16_t>(f, 0x36, 56);
    put<uint16_t>(f, 0x38, 3);
    const uint64_t parts[3][2] = {{0, code}, {code, rodata}, {code + rodata, data}};
    for (int i = 0; i < 3; i++) {
        size_t h = 64 + 56 * i;
        put<uint32_t>(f, h, 1);
        put<uint64_t>(f, h + 0x08, seg_off + parts[i][0]);
        put<uint64_t>(f, h + 0x10, VIRT + parts[i][0]);
        put<uint64_t>(f, h + 0x18, LINK + parts[i][0]);
        put<uint64_t>(f, h + 0x20, parts[i][1]);
        put<uint64_t>(f, h + 0x28, parts[i][1]);
        put<uint64_t>(f, h + 0x30, 0x200000);
    }

    // Relocation lists: sorted places, as a linker emits them.
    const uint64_t limit = code + rodata + data - 8;
    auto places = [&](size_t n) {
        std::vector<int32_t> v;
        for (size_t i = 0; i < n; i++)
            v.push_back(static_cast<int32_t>(static_cast<uint32_t>(VIRT + (rng() % limit))));
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<int32_t> r32 = places(300000), inv = places(2000), r64 = places(60000);
    std::vector<int32_t> words_out{0};
    words_out.insert(words_out.end(), r64.rbegin(), r64.rend());
    words_out.push_back(0);
    words_out.insert(words_out.end(), inv.rbegin(), inv.rend());
    words_out.push_back(0);
    words_out.insert(words_out.end(), r32.rbegin(), r32.rend());
    size_t at = f.size();
    f.resize(at + 4 * words_out.size());
    std::memcpy(f.data() + at, words_out.data(), 4 * words_out.size());
    return {f, code + rodata + data + 2 * MiB, limit};
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &in, uint32_t dict)
{
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 6);
    lz.dict_size = dict;
    lzma_filter f[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> out(lzma_stream_buffer_bound(in.size()) + 4);
    size_t pos = 0;
    if (lzma_stream_buffer_encode(f, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), out.data(), &pos,
                                  out.size() - 4) != LZMA_OK) {
        std::fprintf(stderr, "compression failed\n");
        std::exit(1);
    }
    uint32_t size = static_cast<uint32_t>(in.size());
    std::memcpy(out.data() + pos, &size, 4);
    out.resize(pos + 4);
    return out;
}

template <typename F> double best_seconds(int runs, F f)
{
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

void decoder_failed(const char *m)
{
    std::fprintf(stderr, "decoder: %s\n", m);
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const uint32_t dict = 32 * MiB;
    synthetic_kernel k = make_kernel();
    std::printf("synthetic kernel: %zu bytes; compressing (x86 + LZMA2, 32 MiB dictionary, CRC-32)...\n",
                k.file.size());
    std::fflush(stdout);
    std::vector<uint8_t> payload = compress(k.file, dict);
    std::printf("payload: %zu bytes (%.1f%%)\n", payload.size(), 100.0 * payload.size() / k.file.size());

    std::vector<uint8_t> arena(dict + 4 * MiB);
    payload_start = payload.data();
    payload_size = static_cast<uint32_t>(payload.size());
    decoded_size = static_cast<uint32_t>(k.file.size());
    kernel_memory_span = k.memory_span;
    relocation_limit = k.reloc_limit;
    decoder_arena_start = arena.data();
    decoder_arena_end = arena.data() + arena.size();

    const uint64_t output = 0x1000000;
    reset_machine();
    machine().map_arena(output, kernel_needed_size());
    std::vector<uint8_t> plain(k.file.size());

    double t_lib = best_seconds(runs, [&] {
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, payload.data(), &in_pos, payload.size(), plain.data(),
                                      &out_pos, plain.size()) != LZMA_OK)
            decoder_failed("library decode failed");
    });
    double t_fixed = best_seconds(runs, [&] {
        if (unpack_and_relocate_kernel(output, LINK, decoder_failed) != 0)
            decoder_failed("wrong entry");
    });
    double t_unpack = best_seconds(runs, [&] {
        uint64_t entry = unpack_and_relocate_kernel(output, LINK + 0x3200000, decoder_failed);
        if (entry != 0)
            decoder_failed("wrong entry");
    });

    std::printf("lzma_stream_buffer_decode alone:       %8.1f ms (%.0f MiB/s)\n", t_lib * 1e3,
                k.file.size() / t_lib / MiB);
    std::printf("unpack_and_relocate_kernel (link base):  %6.1f ms\n", t_fixed * 1e3);
    std::printf("unpack_and_relocate_kernel (randomised): %6.1f ms\n", t_unpack * 1e3);
    std::printf("ratio unpack / decode: %.3f (best of %d runs each)\n", t_unpack / t_lib, runs);
    return 0;
}
