// Payload decoding, segment loading and relocation on raw payloads and on
// fuzzed kernels packed the way the build packs them. Every failure ends with
// one message of the outcome table (through the callback for the decoder's,
// through the fatal stop for the kernel's); a success returns the entry offset
// and leaves the output exactly as the rules say (segments moved in table
// order, the three lists applied); the payload is only read, and nothing is
// written outside the output (exactly the size the caller gives, between two
// inaccessible pages).
//
// Input: a settings byte (bit 0: raw payload; bit 1: relocate; bits 4-2: the
// packing settings), the build constants, then the payload or the kernel.
#include <lzma.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "extract_fixture.h"
#include "fuzz_support.h"

// The model reports a stop by returning its message, while the code under test reports one through
// this pointer. It is set to record_halt on every input before the call and cleared right after
// it, so a stop raised later by the harness cannot land in halt_message.
extern "C" void (*fatal_error_redirect)(const char *message);

namespace {

// Subtracting LINK from a physical address or the entry address gives an offset into the output,
// so a paddr of 0x1000200 means output byte 0x200.
constexpr uint64_t LINK = 0x1000000;
// Added to a sign-extended 32-bit list entry to get an output offset. The entry 0x81000010 is
// -0x7efffff0 as a signed number, and 0x7f000000 - 0x7efffff0 = 0x10.
constexpr uint64_t BIAS = 0x7f000000;

const char *const MSG_OUT_OF_MEMORY = "XZ decompressor ran out of memory";
const char *const MSG_MAGIC = "Input is not in the XZ format (wrong magic bytes)";
const char *const MSG_UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder";
const char *const MSG_CORRUPT = "XZ-compressed data is corrupt";
const char *const MSG_BUG = "Bug in the XZ decompressor";

const char *const NOT_ELF = "Kernel is not a valid ELF file";
const char *const NO_PHDRS = "Failed to allocate space for phdrs";
const char *const ALIGNMENT = "Alignment of LOAD segment isn't multiple of 2MB";
const char *const OUTSIDE = "LOAD segment lies outside the kernel's memory";
const char *const REL32 = "32-bit relocation outside of kernel!\n";
const char *const INV32 = "inverse 32-bit relocation outside of kernel!\n";
const char *const REL64 = "64-bit relocation outside of kernel!\n";
const char *const PAST_START = "Relocation lists run past the start of the kernel\n";

// Cleared at the start of each input, because the fuzzer runs many inputs in one process. It is a
// list rather than one string so that a second message for one payload can be detected.
std::vector<std::string> callback_messages;
std::string halt_message;

void record_callback(const char *m) { callback_messages.push_back(m); }
void record_halt(const char *m) { halt_message = m; }

// The output area: `size` bytes that end where an inaccessible page begins,
// after another one (the largest output the constants here can ask for is
// 4 MiB).
constexpr size_t OUTPUT_ROOM = 4 << 20;
// The mapping is made once and kept for the life of the process. A block is placed by counting
// back from the rear guard page, so its last byte touches that page and a write one byte too far
// faults at once. A size above the room gives null, which the caller reports.
uint8_t *output_area(size_t size)
{
    static uint8_t *end = [] {
        const size_t page = 4096;
        void *p = mmap(nullptr, OUTPUT_ROOM + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        auto *b = static_cast<uint8_t *>(p);
        if (p == MAP_FAILED || mprotect(b, page, PROT_NONE) != 0 ||
            mprotect(b + page + OUTPUT_ROOM, page, PROT_NONE) != 0)
            std::abort();
        return b + page + OUTPUT_ROOM;
    }();
    return size <= OUTPUT_ROOM ? end - size : nullptr;
}

// One buffer serves every input, so what an earlier run left in it is still there for the next.
std::vector<uint8_t> &decoder_arena()
{
    static std::vector<uint8_t> arena(4 << 20);
    return arena;
}

// The offsets come from fuzzed headers and list entries and need not be aligned, so a plain
// pointer cast would be undefined behaviour. memcpy works at any address.
template <typename T> T rd(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T> void wr(uint8_t *p, T v) { std::memcpy(p, &v, sizeof v); }

// The rules on a copy of the output: null on success (with *entry), else the
// fatal message.
const char *model(uint8_t *out, uint64_t output, uint64_t n, uint64_t vbase, uint64_t limit, uint64_t *entry)
{
    // The size is tested first because the header reads below reach up to offset 0x3a.
    if (n < 64 || std::memcmp(out, "\x7f" "ELF", 4) != 0)
        return NOT_ELF;
    const uint64_t e = rd<uint64_t>(out + 0x18), phoff = rd<uint64_t>(out + 0x20);
    const unsigned phnum = rd<uint16_t>(out + 0x38);
    const uint64_t table = uint64_t{phnum} * 56;
    uint64_t table_end;
    // The sum is checked for wrap before it is compared. With phoff 0xfffffffffffffff0 and one
    // header, adding 56 wraps to 0x28, which would look like a table inside the data.
    if (__builtin_add_overflow(phoff, table, &table_end) || table_end > n)
        return NOT_ELF;
    // 1170 headers take 65520 bytes and pass, 1171 take 65576 and do not. The bounds check above
    // comes first, so a table that is both too large and past the end counts as no valid ELF file.
    if (table >= 0x10000)
        return NO_PHDRS;
    // The table is copied out first because moving a segment can overwrite the headers that are
    // still to be read.
    std::vector<uint8_t> phdrs(out + phoff, out + phoff + table);
    for (unsigned i = 0; i < phnum; i++) {
        const uint8_t *ph = phdrs.data() + i * 56;
        if (rd<uint32_t>(ph) != 1)
            continue;
        // The cast keeps the low 32 bits, so an alignment of 0x100000000 passes, as does zero.
        if (static_cast<uint32_t>(rd<uint64_t>(ph + 0x30)) & 0x1fffff)
            return ALIGNMENT;
        const uint64_t off = rd<uint64_t>(ph + 8), paddr = rd<uint64_t>(ph + 0x18), filesz = rd<uint64_t>(ph + 0x20);
        uint64_t end;
        if (__builtin_add_overflow(off, filesz, &end) || end > n)
            return NOT_ELF;
        // paddr is compared with LINK before the subtraction, which would otherwise wrap to a huge
        // offset. File bounds are tested before destination bounds, and this order decides which
        // message a segment breaking both rules gives.
        if (paddr < LINK || __builtin_add_overflow(paddr - LINK, filesz, &end) || end > n)
            return OUTSIDE;
        // Source and destination lie in the same buffer and may overlap, hence memmove. A later
        // segment reads its bytes after the earlier moves, so table order affects the result.
        std::memmove(out + (paddr - LINK), out + off, filesz);
    }
    const uint64_t delta = vbase - LINK;
    if (delta) {
        // The lists are read backwards from the last four bytes of the decoded data. The cursor is
        // signed so that stepping below zero can be seen.
        int64_t cursor = static_cast<int64_t>(n) - 4;
        const char *messages[3] = {REL32, INV32, REL64};
        // From the end towards the start come the 32-bit entries, a zero, the inverse 32-bit
        // entries, a zero, the 64-bit entries and a final zero. The cursor carries on from one
        // list into the next, so a missing zero makes entries count for the wrong list.
        for (int list = 0; list < 3; list++) {
            for (;; cursor -= 4) {
                if (cursor < 0)
                    return PAST_START;
                // The entry is read from the output as it stands now. An earlier relocation may
                // have changed it, and the model has to see the same value.
                const int32_t ent = rd<int32_t>(out + cursor);
                if (!ent)
                    break;
                const uint64_t place = output + BIAS + static_cast<uint64_t>(static_cast<int64_t>(ent));
                const uint64_t offset = place - output;
                // The first test catches a sum that wrapped below the output. The limit itself is
                // a permitted offset.
                if (place < output || offset > limit)
                    return messages[list];
                uint8_t *f = out + offset;
                if (list == 0)
                    wr<uint32_t>(f, rd<uint32_t>(f) + static_cast<uint32_t>(delta));
                else if (list == 1)
                    wr<uint32_t>(f, rd<uint32_t>(f) - static_cast<uint32_t>(delta));
                else
                    wr<uint64_t>(f, rd<uint64_t>(f) + delta);
            }
            // Steps over the zero that ended this list; without it the next list would look empty.
            cursor -= 4;
        }
    }
    *entry = e - LINK;
    return nullptr;
}

// A kernel from the input, in the layout the fixtures of the unit tests use.
std::vector<uint8_t> fuzzed_kernel(fuzz_input &in)
{
    test_kernel k;
    k.entry = LINK + in.u16();
    const unsigned nseg = in.u8() % 6;
    // The body is 0x200 to 0x41ff bytes long, so it is never empty and the modulo by body below is
    // defined.
    const size_t body = 0x200 + (in.u16() % 0x4000);
    k.body.assign(body, 0);
    for (unsigned i = 0; i < nseg; i++) {
        test_segment s;
        const uint8_t kind = in.u8();
        // Values below 0xd0 give a loadable segment. The others take their low three bits as the
        // type, so the branch that skips a header is reached too.
        s.type = kind < 0xd0 ? 1 : kind & 7;
        s.offset = in.u16() % body;
        s.paddr = LINK + (kind & 8 ? in.u32() : in.u16());
        // Sizes may exceed the body by up to 0xff bytes, which lets some segments run past the
        // data and reach the failure paths.
        s.filesz = in.u16() % (body + 0x100);
        s.align = kind & 0x10 ? in.u64() : 0x200000;
        k.segments.push_back(s);
    }
    std::vector<int32_t> *lists[3] = {&k.rel32, &k.inv32, &k.rel64};
    for (auto *l : lists) {
        const unsigned n = in.u8() % 6;
        for (unsigned i = 0; i < n; i++) {
            const uint8_t kind = in.u8();
            int32_t e = kind < 0xe0 ? relocation_entry(in.u16()) : static_cast<int32_t>(in.u32());
            // A zero would end the list early and shift all that follows into the wrong list, so
            // it is replaced by 1.
            if (!e)
                e = 1;
            l->push_back(e);
        }
    }
    // The body is taken last, after all the structural choices. Bytes that the input does not
    // supply keep the zero from the assign above.
    const auto bytes = in.bytes(body);
    copy_bytes(k.body.data(), bytes.data(), bytes.size());
    return k.build();
}

// Compares text, not pointers, because the messages come from the code under test and have their
// own storage.
bool in(const char *m, std::initializer_list<const char *> set)
{
    for (const char *s : set)
        if (std::strcmp(m, s) == 0)
            return true;
    return false;
}

}  // namespace

// Each input is run once through the code under test and, if the decoder accepted it, once through
// the model on a separate buffer. Message, entry offset and every output byte must agree. A
// decoder message ends the run early, before any output is compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input input(data, size);
    reset_extract_state();
    callback_messages.clear();
    halt_message.clear();
    fatal_error_redirect = record_halt;

    const uint8_t settings = input.u8();
    const bool raw = settings & 1;
    // Relocation moves the base up by 1 to 63 steps of 2 MiB. Without it the base equals LINK, the
    // delta is zero and the lists are not applied. The extra byte is taken from the input just
    // when bit 1 is set.
    const uint64_t vbase = settings & 2 ? LINK + (1 + input.u8() % 63) * 0x200000ull : LINK;
    const unsigned packing = (settings >> 2) & 7;
    const uint32_t span_hint = input.u16();
    const uint32_t limit_hint = input.u16();

    // The payload and the decoded size, as the build would record them.
    std::vector<uint8_t> payload, decoded;
    const char *expected_decoder_message = nullptr;
    if (raw) {
        // Gives 64 to 262204 bytes in steps of four, so even the smallest size holds a whole ELF
        // header.
        decoded_size = 64 + input.u16() * 4;
        payload = input.rest();
    } else {
        decoded = fuzzed_kernel(input);
        xz_options o;
        o.x86 = packing != 1;
        o.preset = 0;
        if (packing == 1)
            o.check = LZMA_CHECK_NONE;
        if (packing == 6) {
            o.check = LZMA_CHECK_CRC64;
            expected_decoder_message = MSG_BUG;
        }
        if (packing == 7) {
            o.delta = true;
            expected_decoder_message = MSG_UNSUPPORTED;
        }
        payload = xz_compress(decoded, o);
        // The decoded size is stored as the last four bytes, behind the compressed stream.
        put<uint32_t>(payload, payload.size(), static_cast<uint32_t>(decoded.size()));
        decoded_size = static_cast<uint32_t>(decoded.size());
    }
    const uint64_t n = decoded_size;
    kernel_memory_span = n + span_hint * 16ull + 8;
    // Keeps the limit at least 8 bytes below the end of the memory span, so a 64-bit field at the
    // highest allowed offset still fits. With n = 64 and both hints zero the span is 72, the
    // modulus 65 and the highest possible limit 64, where the field ends exactly at 72.
    relocation_limit = (limit_hint * 16ull) % (kernel_memory_span - 7);
    kernel_code_span = relocation_limit / 2;

    // The payload in a block of exactly its size; the arena for the decoder.
    std::unique_ptr<uint8_t[]> held(new uint8_t[payload.size() ? payload.size() : 1]);
    copy_bytes(held.get(), payload.data(), payload.size());
    payload_start = held.get();
    payload_size = static_cast<uint32_t>(payload.size());
    decoder_arena_start = decoder_arena().data();
    decoder_arena_end = decoder_arena().data() + decoder_arena().size();

    const uint64_t needed = kernel_needed_size();
    FUZZ_CHECK(needed >= n && needed >= kernel_memory_span && needed % 0x200000 == 0, "needed size %#llx",
               (unsigned long long)needed);
    uint8_t *const out = output_area(needed);
    FUZZ_CHECK(out, "needed size %#llx beyond the room here", (unsigned long long)needed);
    // A known pattern makes stray writes show up, since the expected buffer starts from the same
    // one.
    std::memset(out, 0xa5, needed);
    const uint64_t output = reinterpret_cast<uintptr_t>(out);

    uint64_t result = 0;
    bool halted = false;
    try {
        result = unpack_and_relocate_kernel(output, vbase, record_callback);
    } catch (const fake_halt &) {
        halted = true;
    }
    fatal_error_redirect = nullptr;

    FUZZ_CHECK(same_bytes(held.get(), payload.data(), payload.size()), "the payload was written");
    FUZZ_CHECK(callback_messages.size() <= 1, "%zu callback messages", callback_messages.size());
    if (!callback_messages.empty()) {
        const char *m = callback_messages[0].c_str();
        FUZZ_CHECK(!halted && result == ~0ull, "a decoder message without returning -1");
        FUZZ_CHECK(in(m, {MSG_OUT_OF_MEMORY, MSG_MAGIC, MSG_UNSUPPORTED, MSG_CORRUPT, MSG_BUG}),
                   "decoder message '%s' is not in the outcome table", m);
        // A payload packed here may fail just for the settings that set an expected message; any
        // other refusal is reported.
        if (!raw)
            FUZZ_CHECK(expected_decoder_message && std::strcmp(m, expected_decoder_message) == 0,
                       "a payload packed as the build packs it (settings %u) gave '%s'", packing, m);
        return 0;
    }
    FUZZ_CHECK(!expected_decoder_message, "settings %u were accepted; the table says '%s'", packing,
               expected_decoder_message);
    if (halted)
        FUZZ_CHECK(in(halt_message.c_str(), {NOT_ELF, NO_PHDRS, ALIGNMENT, OUTSIDE, REL32, INV32, REL64, PAST_START}),
                   "fatal message '%s' is not in the outcome table", shown(halt_message).c_str());

    // The decoded data: packed here, or what the library makes of a raw payload.
    if (raw) {
        decoded.assign(n, 0);
        uint64_t memlimit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        // The library runs without a memory limit and serves as the reference. Bytes left over
        // after the stream are not counted as an error here.
        const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, payload.data(), &in_pos, payload.size(),
                                                     decoded.data(), &out_pos, n);
        FUZZ_CHECK(r == LZMA_OK && out_pos == n, "a payload the library cannot decode to %llu bytes (%d, %zu) passed",
                   (unsigned long long)n, r, out_pos);
    }
    static std::vector<uint8_t> want;
    want.assign(needed, 0xa5);
    copy_bytes(want.data(), decoded.data(), n);
    uint64_t want_entry = 0;
    // The model gets the real output address even though it works on the copy, because its wrap
    // test depends on that address.
    const char *want_message = model(want.data(), output, n, vbase, relocation_limit, &want_entry);
    if (halted) {
        FUZZ_CHECK(want_message && halt_message == want_message, "stopped with '%s', the rules stop with '%s'",
                   shown(halt_message).c_str(), want_message ? shown(std::string(want_message)).c_str() : "nothing");
        return 0;
    }
    FUZZ_CHECK(!want_message, "succeeded; the rules stop with '%s'", shown(std::string(want_message)).c_str());
    FUZZ_CHECK(result == want_entry, "entry offset %#llx, the rules give %#llx", (unsigned long long)result,
               (unsigned long long)want_entry);
    FUZZ_CHECK(loader_heap_live == 0, "%d heap blocks left", loader_heap_live);
    if (std::memcmp(out, want.data(), needed) != 0) {
        uint64_t i = 0;
        // Ends without a bound of its own because memcmp has already found a difference.
        while (out[i] == want[i])
            i++;
        FUZZ_CHECK(false, "output byte %#llx is %#x, the rules give %#x", (unsigned long long)i, out[i], want[i]);
    }
    return 0;
}
