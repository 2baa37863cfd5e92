// The payload packer: compresses the kernel proper and its relocation lists
// into the payload the image carries, and derives the build constants that
// describe it.
//
// Payload = one .xz stream (x86 branch converter, then LZMA2; CRC-32 check;
// one block) of the decoded data, followed by a u32 little-endian trailer
// holding the decoded size. Decoded data = the kernel's ELF file followed by
// its relocation lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

inline constexpr uint64_t payload_trailer_size = 4;

// Bytes of the decoded data outside runs of at least 4 KiB zero bytes.
[[nodiscard]] uint64_t payload_content_size(const std::vector<uint8_t> &decoded);

// LZMA2 dictionary size for decoded data with that much content: the
// smallest power of two that is at least min(content_size, 8 MiB), and at
// least 1 MiB.
[[nodiscard]] uint32_t choose_dictionary_size(uint64_t content_size);

// The .xz stream alone (no trailer).
[[nodiscard]] std::vector<uint8_t> compress_payload(const std::vector<uint8_t> &decoded, uint32_t dictionary_size);

// Appends the size trailer.
[[nodiscard]] std::vector<uint8_t> add_size_trailer(std::vector<uint8_t> stream, uint64_t decoded_size);

struct inplace_measure {
    // Largest value of (bytes written to the output) - (bytes of the payload
    // consumed) over the whole decoding run, both counted from their starts,
    // at least 0: the output start must lie at least this far below the
    // payload start.
    uint64_t decode_lead = 0;
    // Smallest safe distance from the end of the decoded data to the end of
    // the payload when the payload (trailer included) ends where the output
    // window ends: window = decoded_size + margin = payload_size + decode_lead.
    uint64_t inplace_margin = 0;
};

// Measures the lead by decoding the stream's block with a few input bytes at
// a time (see the definition for why this bounds every decoder write).
[[nodiscard]] inplace_measure measure_inplace_decoding(const std::vector<uint8_t> &payload, uint64_t decoded_size);

struct decoder_memory {
    uint64_t peak_bytes = 0;    // most bytes the decoder held at once
    uint64_t peak_blocks = 0;   // most allocations it held at once
    uint64_t total_bytes = 0;   // bytes of all its allocations together
    uint64_t total_blocks = 0;  // number of its allocations
};

// Decodes the payload in one call the way the image does, with the payload
// ending at the end of a window of `window` bytes and the output starting at
// the window's start; fails unless the result is exactly `decoded`. Returns
// what the decoder allocated.
[[nodiscard]] decoder_memory check_inplace_decoding(const std::vector<uint8_t> &payload,
                                                    const std::vector<uint8_t> &decoded, uint64_t window);

struct payload_constants {
    uint64_t payload_size = 0;
    uint64_t decoded_size = 0;
    uint64_t kernel_memory_span = 0;
    uint64_t kernel_code_span = 0;
    uint64_t relocation_limit = 0;
    uint64_t dictionary_size = 0;
    uint64_t inplace_margin = 0;
    uint64_t decode_lead = 0;
    uint64_t decoder_memory = 0;
    uint64_t decoder_allocations = 0;
};

[[nodiscard]] std::string render_header(const payload_constants &c);
[[nodiscard]] std::string render_ldscript(const payload_constants &c);

struct packed_payload {
    std::vector<uint8_t> payload;
    payload_constants constants;
};

// Whole packing step for a kernel ELF file and its relocation-list block;
// throws tool_error naming `kernel_path` on any broken rule.
[[nodiscard]] packed_payload pack_payload(std::vector<uint8_t> kernel_elf, const std::string &kernel_path,
                                          const std::vector<uint8_t> &lists);

}  // namespace tools
