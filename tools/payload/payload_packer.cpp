#include "payload_packer.h"

#include <lzma.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "kernel_layout.h"
#include "relocation_lists.h"
#include "tool_support.h"

namespace tools {

namespace {

constexpr uint64_t u32_limit = 0xFFFFFFFFull;
constexpr size_t xz_stream_header_size = 12;

std::string lzma_failure(const char *step, lzma_ret ret)
{
    return std::string(step) + " failed (liblzma error " + std::to_string(static_cast<int>(ret)) + ")";
}

}  // namespace

uint64_t payload_content_size(const std::vector<uint8_t> &decoded)
{
    constexpr size_t long_run = 4096;
    uint64_t zeros_in_long_runs = 0;
    size_t run = 0;
    for (size_t i = 0; i <= decoded.size(); i++) {
        if (i < decoded.size() && decoded[i] == 0) {
            run++;
            continue;
        }
        if (run >= long_run)
            zeros_in_long_runs += run;
        run = 0;
    }
    return decoded.size() - zeros_in_long_runs;
}

// A dictionary larger than the data buys nothing: matches never reach back
// before the first byte. Long runs of zeros (the file padding that 2 MiB
// segment alignment puts between segments) cost a few bytes whatever the
// dictionary, so only the other bytes count. Past 8 MiB the gain on kernel
// code and data is small while the decoder's arena, which the image must
// reserve in its footprint, grows with the dictionary. Powers of two are
// exactly representable in the block header's dictionary property. The
// 1 MiB floor keeps the arena the same for every small kernel; below it the
// saving is negligible next to the image's own footprint. The choice only
// ever trades compression ratio; any size decodes correctly.
uint32_t choose_dictionary_size(uint64_t content_size)
{
    constexpr uint64_t floor = 1u << 20, ceiling = 8u << 20;
    const uint64_t want = content_size < ceiling ? content_size : ceiling;
    uint64_t dict = floor;
    while (dict < want)
        dict <<= 1;
    return static_cast<uint32_t>(dict);
}

std::vector<uint8_t> compress_payload(const std::vector<uint8_t> &decoded, uint32_t dictionary_size)
{
    lzma_options_lzma lzma2;
    if (lzma_lzma_preset(&lzma2, 9))
        fail("liblzma has no preset 9");
    lzma2.dict_size = dictionary_size;
    lzma_filter filters[] = {
        {LZMA_FILTER_X86, nullptr},
        {LZMA_FILTER_LZMA2, &lzma2},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    std::vector<uint8_t> out(lzma_stream_buffer_bound(decoded.size()));
    size_t out_pos = 0;
    const lzma_ret ret = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, decoded.data(),
                                                   decoded.size(), out.data(), &out_pos, out.size());
    if (ret != LZMA_OK)
        fail(lzma_failure("compressing the payload", ret));
    out.resize(out_pos);
    return out;
}

std::vector<uint8_t> add_size_trailer(std::vector<uint8_t> stream, uint64_t decoded_size)
{
    if (decoded_size > u32_limit)
        fail("decoded payload of " + hex(decoded_size) + " bytes does not fit the 32-bit size trailer");
    for (int i = 0; i < 4; i++)
        stream.push_back(static_cast<uint8_t>(decoded_size >> (8 * i)));
    return stream;
}

// In the image the decoder runs once over the whole payload. Its LZMA2 stage
// writes decoded bytes into the output no earlier than it has read the input
// bytes that determine them; the branch converter only rewrites bytes the
// LZMA2 stage has already written. So for every input position a, the
// decoder cannot have written past out(a), the most LZMA2 output that the
// first a payload bytes determine. Feeding the block's LZMA2 data one byte at
// a time with unlimited output space yields out(a) exactly; the lead is the
// largest out(a) - a. The header bytes before the block data and everything
// after it (check, index, footer, trailer) are read before, respectively
// after, all output is written.
inplace_measure measure_inplace_decoding(const std::vector<uint8_t> &payload, uint64_t decoded_size)
{
    if (payload.size() < xz_stream_header_size + payload_trailer_size + 1)
        fail("payload too short to hold an .xz stream");
    lzma_stream_flags flags;
    lzma_ret ret = lzma_stream_header_decode(&flags, payload.data());
    if (ret != LZMA_OK)
        fail(lzma_failure("reading the payload's stream header", ret));

    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(payload[xz_stream_header_size]);
    const uint64_t data_start = xz_stream_header_size + block.header_size;
    if (data_start >= payload.size())
        fail("payload's block header runs past its end");
    ret = lzma_block_header_decode(&block, nullptr, payload.data() + xz_stream_header_size);
    if (ret != LZMA_OK)
        fail(lzma_failure("reading the payload's block header", ret));

    // Decode the last filter of the chain (LZMA2) alone: its output has the
    // same length and positions as the final output.
    size_t last = 0;
    while (filters[last + 1].id != LZMA_VLI_UNKNOWN)
        last++;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_filter lz_only[] = {filters[last], {LZMA_VLI_UNKNOWN, nullptr}};
    ret = lzma_raw_decoder(&strm, lz_only);
    if (ret != LZMA_OK) {
        lzma_filters_free(filters, nullptr);
        fail(lzma_failure("starting the LZMA2 decoder", ret));
    }

    std::vector<uint8_t> out(decoded_size);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    int64_t lead = 0;
    uint64_t consumed = data_start;
    const uint64_t data_end = payload.size() - payload_trailer_size;
    for (;;) {
        if (consumed >= data_end) {
            ret = LZMA_DATA_ERROR;
            break;
        }
        strm.next_in = payload.data() + consumed;
        strm.avail_in = 1;
        ret = lzma_code(&strm, LZMA_RUN);
        consumed += 1 - strm.avail_in;
        const int64_t l = static_cast<int64_t>(strm.total_out) - static_cast<int64_t>(consumed);
        if (l > lead)
            lead = l;
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK)
            break;
        if (strm.avail_in != 0) {
            ret = LZMA_BUF_ERROR;  // no progress with input available
            break;
        }
    }
    const uint64_t produced = strm.total_out;
    lzma_end(&strm);
    lzma_filters_free(filters, nullptr);
    if (ret != LZMA_STREAM_END)
        fail(lzma_failure("decoding the payload while measuring its in-place margin", ret));
    if (produced != decoded_size)
        fail("payload decodes to " + hex(produced) + " bytes, expected " + hex(decoded_size));

    inplace_measure m;
    m.decode_lead = static_cast<uint64_t>(lead);
    m.inplace_margin = payload.size() + m.decode_lead - decoded_size;
    return m;
}

namespace {

struct counting_allocator {
    std::unordered_map<void *, size_t> live;
    uint64_t live_bytes = 0;
    decoder_memory peak;

    static void *alloc(void *opaque, size_t nmemb, size_t size)
    {
        auto *self = static_cast<counting_allocator *>(opaque);
        size_t bytes;
        if (__builtin_mul_overflow(nmemb, size, &bytes))
            return nullptr;
        void *p = std::malloc(bytes ? bytes : 1);
        if (!p)
            return nullptr;
        self->live[p] = bytes;
        self->live_bytes += bytes;
        self->peak.total_bytes += bytes;
        self->peak.total_blocks++;
        if (self->live_bytes > self->peak.peak_bytes)
            self->peak.peak_bytes = self->live_bytes;
        if (self->live.size() > self->peak.peak_blocks)
            self->peak.peak_blocks = self->live.size();
        return p;
    }

    static void release(void *opaque, void *ptr)
    {
        auto *self = static_cast<counting_allocator *>(opaque);
        if (!ptr)
            return;
        auto it = self->live.find(ptr);
        if (it != self->live.end()) {
            self->live_bytes -= it->second;
            self->live.erase(it);
        }
        std::free(ptr);
    }
};

}  // namespace

decoder_memory check_inplace_decoding(const std::vector<uint8_t> &payload, const std::vector<uint8_t> &decoded,
                                      uint64_t window)
{
    if (window < payload.size() || window < decoded.size())
        fail("in-place window of " + hex(window) + " bytes is smaller than the payload or the decoded data");
    std::vector<uint8_t> buffer(window);
    uint8_t *in = buffer.data() + (window - payload.size());
    std::memcpy(in, payload.data(), payload.size());

    counting_allocator counter;
    const lzma_allocator allocator = {&counting_allocator::alloc, &counting_allocator::release, &counter};
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, &allocator, in, &in_pos, payload.size(),
                                                   buffer.data(), &out_pos, buffer.size());
    if (ret != LZMA_OK)
        fail(lzma_failure("decoding the payload in place", ret));
    if (in_pos != payload.size() - payload_trailer_size || out_pos != decoded.size() ||
        std::memcmp(buffer.data(), decoded.data(), decoded.size()) != 0)
        fail("decoding the payload in place with a margin of " + hex(window - decoded.size()) +
             " bytes did not reproduce the decoded data");
    if (!counter.live.empty())
        fail("the decoder left memory allocated");
    return counter.peak;
}

namespace {

struct constant_row {
    const char *macro;
    const char *symbol;
    uint64_t payload_constants::*member;
    const char *meaning;
};

constexpr constant_row constant_rows[] = {
    {"PAYLOAD_SIZE", "__payload_size", &payload_constants::payload_size,
     "bytes of the payload, size trailer included"},
    {"DECODED_SIZE", "__decoded_size", &payload_constants::decoded_size,
     "bytes of decoded data (ELF file + relocation lists), = the trailer"},
    {"KERNEL_MEMORY_SPAN", "__kernel_memory_span", &payload_constants::kernel_memory_span,
     "kernel's first byte to the end of its zero-initialised data (_end)"},
    {"KERNEL_CODE_SPAN", "__kernel_code_span", &payload_constants::kernel_code_span,
     "kernel's first byte to the start of its read-only data (__start_rodata or __rodata_start)"},
    {"RELOCATION_LIMIT", "__relocation_limit", &payload_constants::relocation_limit,
     "kernel's first byte to the start of its zero-initialised data (__bss_start)"},
    {"PAYLOAD_DICTIONARY_SIZE", "__payload_dictionary_size", &payload_constants::dictionary_size,
     "LZMA2 dictionary size of the stream"},
    {"PAYLOAD_INPLACE_MARGIN", "__payload_inplace_margin", &payload_constants::inplace_margin,
     "window bytes needed beyond DECODED_SIZE when the payload ends at the window's end"},
    {"PAYLOAD_DECODE_LEAD", "__payload_decode_lead", &payload_constants::decode_lead,
     "most output bytes written ahead of payload bytes consumed (both from their starts)"},
    {"PAYLOAD_DECODER_MEMORY", "__payload_decoder_memory", &payload_constants::decoder_memory,
     "bytes of all the decoder's allocations in one run (enough even if nothing is freed)"},
    {"PAYLOAD_DECODER_ALLOCATIONS", "__payload_decoder_allocations", &payload_constants::decoder_allocations,
     "number of the decoder's allocations in one run"},
};

}  // namespace

std::string render_header(const payload_constants &c)
{
    std::string out = "/* Build constants of the payload, written by boot_payload; do not edit.\n"
                      "   Plain numbers, usable from C, C++ and assembly. */\n"
                      "#ifndef BOOT_PAYLOAD_CONSTANTS_H\n#define BOOT_PAYLOAD_CONSTANTS_H\n\n";
    for (const constant_row &row : constant_rows) {
        char line[200];
        std::snprintf(line, sizeof line, "#define %-28s 0x%llx /* %s */\n", row.macro,
                      static_cast<unsigned long long>(c.*row.member), row.meaning);
        out += line;
    }
    out += "\n#endif\n";
    return out;
}

std::string render_ldscript(const payload_constants &c)
{
    std::string out = "/* Build constants of the payload, written by boot_payload; do not edit. */\n";
    for (const constant_row &row : constant_rows) {
        char line[200];
        std::snprintf(line, sizeof line, "%s = 0x%llx; /* %s */\n", row.symbol,
                      static_cast<unsigned long long>(c.*row.member), row.meaning);
        out += line;
    }
    return out;
}

packed_payload pack_payload(std::vector<uint8_t> kernel_elf, const std::string &kernel_path,
                            const std::vector<uint8_t> &lists)
{
    const elf::elf_file elf(std::move(kernel_elf), kernel_path);
    const kernel_layout k = read_kernel_layout(elf);
    // The kernel's relocations are held to the contract here as well, so a
    // kernel that breaks it is refused whichever tool meets it first.
    (void)extract_relocation_lists(elf);

    // The lists must be well formed and name only places the image accepts.
    const relocation_lists parsed = decode_relocation_lists(lists);
    for (const std::vector<uint32_t> *list : {&parsed.list32, &parsed.inverse32, &parsed.list64}) {
        for (uint32_t e : *list) {
            const uint64_t place = 0xFFFFFFFF00000000ull | e;
            if ((e & 0x80000000u) == 0 || place < kernel_link_virtual ||
                place - kernel_link_virtual > k.relocation_limit)
                fail(kernel_path + ": relocation entry " + hex(e) + " lies outside the kernel's relocatable part");
        }
    }

    std::vector<uint8_t> decoded(elf.bytes().begin(), elf.bytes().end());
    decoded.insert(decoded.end(), lists.begin(), lists.end());
    if (decoded.size() > u32_limit)
        fail(kernel_path + ": decoded payload of " + hex(decoded.size()) + " bytes exceeds 4 GiB");

    payload_constants c;
    c.decoded_size = decoded.size();
    c.kernel_memory_span = k.kernel_memory_span;
    c.kernel_code_span = k.kernel_code_span;
    c.relocation_limit = k.relocation_limit;
    c.dictionary_size = choose_dictionary_size(payload_content_size(decoded));

    std::vector<uint8_t> payload = add_size_trailer(
        compress_payload(decoded, static_cast<uint32_t>(c.dictionary_size)), decoded.size());
    if (payload.size() > u32_limit)
        fail(kernel_path + ": payload exceeds 4 GiB");
    c.payload_size = payload.size();

    const inplace_measure m = measure_inplace_decoding(payload, decoded.size());
    c.inplace_margin = m.inplace_margin;
    c.decode_lead = m.decode_lead;
    const decoder_memory mem = check_inplace_decoding(payload, decoded, decoded.size() + m.inplace_margin);
    c.decoder_memory = mem.total_bytes;
    c.decoder_allocations = mem.total_blocks;
    return {std::move(payload), c};
}

}  // namespace tools
