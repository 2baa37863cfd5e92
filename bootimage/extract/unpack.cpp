// Payload decoding, segment loading and relocation, shared by both boot paths.
// types.h first: in the image it makes every declaration after it hidden, so the
// decoder's entry points are called directly rather than through a GOT.
#include "boot/types.h"

#include <lzma.h>

#include "boot/machine.h"
#include "extract/console.h"
#include "extract/decoder_arena.h"
#include "extract/decoder_environment.h"
#include "extract/extract.h"
#include "extract/xz_settings.h"
#include "lib/heap.h"
#include "lib/libc.h"

namespace {

constexpr u64 ENTRY_FAILED = ~0ull;
// Place of a relocation entry e: output + RELOCATION_BIAS + (s64)e, which is the
// output plus e's full virtual address minus the kernel's link address.
constexpr u64 RELOCATION_BIAS = 0x7f000000;

constexpr size_t ELF_HEADER_SIZE = 64;
constexpr size_t ELF_PHDR_SIZE = 56;
constexpr u32 PT_LOAD = 1;
constexpr u8 ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};

constexpr const char *MSG_OUT_OF_MEMORY = "XZ decompressor ran out of memory";
constexpr const char *MSG_UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder";
constexpr const char *MSG_CORRUPT = "XZ-compressed data is corrupt";
constexpr const char *MSG_BUG = "Bug in the XZ decompressor";

u16 rd16(const u8 *p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
u32 rd32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
u64 rd64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
void wr32(u8 *p, u32 v) { memcpy(p, &v, sizeof(v)); }
void wr64(u8 *p, u64 v) { memcpy(p, &v, sizeof(v)); }

const char *decoder_message(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return MSG_OUT_OF_MEMORY;
    case LZMA_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case LZMA_OPTIONS_ERROR:
        return MSG_UNSUPPORTED;
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR:  // output full or input cut short: no progress possible
        return MSG_CORRUPT;
    default:
        return MSG_BUG;
    }
}

// The payload ends with the decoded size as a little-endian u32.
constexpr size_t SIZE_TRAILER_BYTES = 4;

// The decoder clears what it needs cleared itself; clearing here would add a
// pass over its whole dictionary to every run.
void *arena_alloc(void *, size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    return decoder_arena_alloc(bytes);
}
void arena_free(void *, void *block) { decoder_arena_free(block); }

// Decodes the whole payload into `out` in one call: null on success, else the
// message for the callback.
const char *decode_payload(u8 *out)
{
    const u8 *in = payload_start;
    size_t in_size = payload_size;

    // Settings the format forbids but the library would accept are refused
    // before any output is written: the stream flags and, through the index at
    // the stream's end, every block's filter chain. Nothing of the input is read
    // after decoding, which may overwrite payload bytes it has consumed. A stream
    // whose index cannot be read here is left to the decoder to judge, with its
    // first block still checked.
    const size_t stream_size = in_size >= SIZE_TRAILER_BYTES ? in_size - SIZE_TRAILER_BYTES : 0;
    const xz_settings settings = xz_check_stream_blocks(in, stream_size);
    if (settings == xz_settings::unsupported)
        return MSG_UNSUPPORTED;
    if (settings == xz_settings::unsupported_check)
        return MSG_BUG;
    // Only a stream whose header is sound gets its first block looked at here:
    // a wrong magic or a damaged header is the decoder's to name.
    if (settings == xz_settings::unreadable && in_size > 12 &&
        xz_check_stream_flags(in, in_size) == xz_settings::supported &&
        xz_check_block_header(in + 12, in_size - 12) == xz_settings::unsupported)
        return MSG_UNSUPPORTED;

    decoder_arena_prepare();
    lzma_allocator allocator;
    allocator.alloc = arena_alloc;
    allocator.free = arena_free;
    allocator.opaque = nullptr;

    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    decoder_environment env;
    decoder_environment_enter(&env);
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, &allocator, in, &in_pos, in_size,
                                             out, &out_pos, decoded_size);
    decoder_environment_leave(&env);

    if (ret != LZMA_OK)
        return decoder_message(ret);
    // The decoder accepted a stream whose index the check above could not read:
    // either the stream does not end where the size trailer begins, or the two
    // readings of the index disagree.
    if (settings != xz_settings::supported)
        return in_pos == stream_size ? MSG_BUG : MSG_CORRUPT;
    // The relocation lists are read back from decoded_size: a stream that ends
    // short of it would leave stale bytes in their place.
    if (out_pos != decoded_size)
        return MSG_CORRUPT;
    return nullptr;
}

void place_segments(u8 *out, const u8 *phdrs, unsigned count)
{
    const u64 source_limit = decoded_size;
    // Segments move down inside the decoded data; a target beyond it could reach
    // the moved image's code, which lies above the decoded data.
    const u64 target_limit = decoded_size;
    for (unsigned i = 0; i < count; i++) {
        const u8 *ph = phdrs + i * ELF_PHDR_SIZE;
        if (rd32(ph) != PT_LOAD)
            continue;
        if (static_cast<u32>(rd64(ph + 0x30)) & (KERNEL_PLACEMENT_ALIGN - 1))
            fatal_error_halt("Alignment of LOAD segment isn't multiple of 2MB");
        u64 offset = rd64(ph + 0x08), paddr = rd64(ph + 0x18), filesz = rd64(ph + 0x20);
        u64 source_end, target_end;
        if (__builtin_add_overflow(offset, filesz, &source_end) || source_end > source_limit)
            fatal_error_halt("Kernel is not a valid ELF file");
        if (paddr < KERNEL_LINK_ADDRESS ||
            __builtin_add_overflow(paddr - KERNEL_LINK_ADDRESS, filesz, &target_end) ||
            target_end > target_limit)
            fatal_error_halt("LOAD segment lies outside the kernel's memory");
        memmove(out + (paddr - KERNEL_LINK_ADDRESS), out + offset, filesz);
    }
}

enum class relocation_kind { add32, sub32, add64 };

// Applies one zero-terminated list read downward from word index *cursor (bytes
// from the output start); leaves *cursor on the list's zero word.
void apply_relocation_list(u8 *out, u64 output, u64 delta, s64 *cursor, relocation_kind kind,
                           const char *message)
{
    const u64 limit = relocation_limit;
    for (;; *cursor -= 4) {
        if (*cursor < 0)
            fatal_error_halt("Relocation lists run past the start of the kernel\n");
        s32 entry = static_cast<s32>(rd32(out + *cursor));
        if (!entry)
            return;
        u64 place = output + RELOCATION_BIAS + static_cast<u64>(static_cast<s64>(entry));
        u64 offset = place - output;
        if (place < output || offset > limit)
            fatal_error_halt(message);
        u8 *field = out + offset;
        switch (kind) {
        case relocation_kind::add32:
            wr32(field, rd32(field) + static_cast<u32>(delta));
            break;
        case relocation_kind::sub32:
            wr32(field, rd32(field) - static_cast<u32>(delta));
            break;
        case relocation_kind::add64:
            wr64(field, rd64(field) + delta);
            break;
        }
    }
}

void apply_relocations(u8 *out, u64 output, u64 delta)
{
    s64 cursor = static_cast<s64>(decoded_size) - 4;
    apply_relocation_list(out, output, delta, &cursor, relocation_kind::add32,
                          "32-bit relocation outside of kernel!\n");
    cursor -= 4;
    apply_relocation_list(out, output, delta, &cursor, relocation_kind::sub32,
                          "inverse 32-bit relocation outside of kernel!\n");
    cursor -= 4;
    apply_relocation_list(out, output, delta, &cursor, relocation_kind::add64,
                          "64-bit relocation outside of kernel!\n");
}

}  // namespace

u64 kernel_needed_size()
{
    u64 span = decoded_size > kernel_memory_span ? decoded_size : kernel_memory_span;
    return (span + KERNEL_PLACEMENT_ALIGN - 1) & ~(KERNEL_PLACEMENT_ALIGN - 1);
}

u64 unpack_and_relocate_kernel(u64 output, u64 virtual_base, decompress_error_callback error)
{
    if (!loader_heap_start)
        loader_heap_setup();

    u8 *out = static_cast<u8 *>(phys_to_virt(output));
    if (const char *message = decode_payload(out)) {
        error(message);
        return ENTRY_FAILED;
    }

    // Placing the segments may overwrite the headers where they were decoded.
    u8 ehdr[ELF_HEADER_SIZE];
    if (decoded_size < ELF_HEADER_SIZE)
        fatal_error_halt("Kernel is not a valid ELF file");
    memcpy(ehdr, out, sizeof(ehdr));
    if (memcmp(ehdr, ELF_MAGIC, sizeof(ELF_MAGIC)) != 0)
        fatal_error_halt("Kernel is not a valid ELF file");
    u64 entry = rd64(ehdr + 0x18), phoff = rd64(ehdr + 0x20);
    unsigned phnum = rd16(ehdr + 0x38);
    u64 table_size = static_cast<u64>(phnum) * ELF_PHDR_SIZE, table_end;
    if (__builtin_add_overflow(phoff, table_size, &table_end) || table_end > decoded_size)
        fatal_error_halt("Kernel is not a valid ELF file");

    void *phdrs = loader_heap_alloc(static_cast<s32>(table_size));
    if (!phdrs)
        fatal_error_halt("Failed to allocate space for phdrs");
    memcpy(phdrs, out + phoff, table_size);
    place_segments(out, static_cast<const u8 *>(phdrs), phnum);
    loader_heap_release(phdrs);

    u64 delta = virtual_base - KERNEL_LINK_ADDRESS;
    if (delta)
        apply_relocations(out, output, delta);
    return entry - KERNEL_LINK_ADDRESS;
}
