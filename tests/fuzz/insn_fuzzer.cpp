// The instruction decoder in 32- and 64-bit mode, on bytes that end right where
// an inaccessible page begins: a read past the readable bytes is a fault.
// A decoded instruction is at most 15 bytes long and no longer than the bytes
// given, its parts add up to its length, and decoding exactly its bytes gives
// the same record, while one byte fewer leaves it short of data.
//
// Input: a mode byte (bits 1:0 the mode, bit 7: claim more bytes than the 15
// readable ones, or a negative length), a length byte, then the bytes.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "confidential/insn.h"
#include "fuzz_support.h"

namespace {

constexpr size_t PAGE = 0x1000;

uint8_t *page_end()
{
    static uint8_t *end = [] {
        void *p = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED || mprotect(static_cast<uint8_t *>(p) + PAGE, PAGE, PROT_NONE) != 0)
            std::abort();
        set_up_attribute_tables();
        return static_cast<uint8_t *>(p) + PAGE;
    }();
    return end;
}

// The bytes copied so that they end at the inaccessible page.
const uint8_t *placed(const uint8_t *bytes, size_t n)
{
    uint8_t *at = page_end() - n;
    copy_bytes(at, bytes, n);
    return at;
}

int parts(const insn &a)
{
    return a.emulate_prefix_size + a.prefixes.nbytes + a.rex_prefix.nbytes + a.vex_prefix.nbytes + a.opcode.nbytes +
           a.modrm.nbytes + a.sib.nbytes + a.displacement.nbytes + a.immediate1.nbytes + a.immediate2.nbytes;
}

bool same_field(const insn_field &x, const insn_field &y)
{
    return x.value == y.value && x.got == y.got && x.nbytes == y.nbytes;
}

// Everything but where the bytes lay.
bool same_record(const insn &a, const insn &b)
{
    return same_field(a.prefixes, b.prefixes) && same_field(a.rex_prefix, b.rex_prefix) &&
           same_field(a.vex_prefix, b.vex_prefix) && same_field(a.opcode, b.opcode) && same_field(a.modrm, b.modrm) &&
           same_field(a.sib, b.sib) && same_field(a.displacement, b.displacement) &&
           same_field(a.immediate1, b.immediate1) && same_field(a.immediate2, b.immediate2) &&
           a.emulate_prefix_size == b.emulate_prefix_size && a.attr == b.attr && a.opnd_bytes == b.opnd_bytes &&
           a.addr_bytes == b.addr_bytes && a.length == b.length && a.x86_64 == b.x86_64 &&
           a.next_byte - a.kaddr == b.next_byte - b.kaddr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t settings = in.u8();
    const uint8_t claim = in.u8();
    const auto bytes = in.bytes(MAX_INSN_SIZE);
    const size_t n = bytes.size();
    const insn_mode mode = static_cast<insn_mode>(settings % 3);
    const char *mode_name = mode == INSN_MODE_32 ? "32" : mode == INSN_MODE_64 ? "64" : "kern";

    // The length handed over: the readable bytes, or more than 15 when all 15
    // are readable (the decoder must stop at 15), or a negative one.
    int length = static_cast<int>(n);
    if (settings & 0x80) {
        if (claim & 0x80)
            length = -1 - (claim & 0x7f);
        else if (n == MAX_INSN_SIZE)
            length = MAX_INSN_SIZE + 1 + claim * 1000;
    }

    const uint8_t *at = placed(bytes.data(), n);
    insn a;
    const int r = insn_decode(&a, at, length, mode);
    FUZZ_CHECK(r == 0 || r == INSN_ERR_NO_DATA || r == INSN_ERR_INVALID, "result %d for %s (%s)", r,
               shown(bytes.data(), n).c_str(), mode_name);
    FUZZ_CHECK(a.x86_64 == (mode != INSN_MODE_32 ? 1 : 0), "mode not recorded");
    FUZZ_CHECK(a.next_byte >= at && a.next_byte <= at + n, "cursor outside the bytes");
    if (length < 0) {
        FUZZ_CHECK(r == INSN_ERR_NO_DATA, "a negative length decoded (%d) for %s", r, shown(bytes.data(), n).c_str());
        return 0;
    }
    if (r != 0)
        return 0;

    const int len = a.length;
    FUZZ_CHECK(len >= 1 && len <= MAX_INSN_SIZE && static_cast<size_t>(len) <= n,
               "length %d from %zu bytes %s (%s)", len, n, shown(bytes.data(), n).c_str(), mode_name);
    FUZZ_CHECK(a.next_byte - a.kaddr == len, "length %d but the cursor moved %td", len, a.next_byte - a.kaddr);
    FUZZ_CHECK(parts(a) == len, "parts add up to %d, the length is %d, for %s (%s)", parts(a), len,
               shown(bytes.data(), len).c_str(), mode_name);
    FUZZ_CHECK(a.prefixes.got && a.rex_prefix.got && a.vex_prefix.got && a.opcode.got && a.modrm.got && a.sib.got &&
                   a.displacement.got && a.immediate1.got,
               "a stage without its mark after a complete decode of %s", shown(bytes.data(), len).c_str());
    FUZZ_CHECK(a.opnd_bytes == 2 || a.opnd_bytes == 4 || a.opnd_bytes == 8, "operand size %d", a.opnd_bytes);
    FUZZ_CHECK(a.addr_bytes == 2 || a.addr_bytes == 4 || a.addr_bytes == 8, "address size %d", a.addr_bytes);
    FUZZ_CHECK(a.opcode.nbytes >= 1 && a.opcode.nbytes <= 3, "%d opcode bytes", a.opcode.nbytes);
    const bool rip = a.x86_64 && a.modrm.nbytes && (a.modrm.bytes[0] & 0xc7) == 5;
    FUZZ_CHECK(insn_rip_relative(&a) == (rip ? 1 : 0), "RIP-relative answer for %s", shown(bytes.data(), len).c_str());

    // Exactly its own bytes: the same record.
    insn b;
    const int r2 = insn_decode(&b, placed(bytes.data(), len), len, mode);
    FUZZ_CHECK(r2 == 0 && same_record(a, b), "cut to its %d bytes, %s decodes differently (%d) (%s)", len,
               shown(bytes.data(), len).c_str(), r2, mode_name);
    // One byte fewer: a byte it needs is missing.
    insn c;
    const int r3 = insn_decode(&c, placed(bytes.data(), len - 1), len - 1, mode);
    FUZZ_CHECK(r3 == INSN_ERR_NO_DATA, "%s without its last byte gives %d (%s)", shown(bytes.data(), len).c_str(), r3,
               mode_name);
    return 0;
}
