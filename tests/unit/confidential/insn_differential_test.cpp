// The decoder's instruction lengths against an independent decoder (Capstone,
// Debian's libcapstone-dev), over real machine code and over random bytes.
//
// Real code is walked linearly from the start of every executable section. Where
// Capstone cannot decode (data in text, or forms it does not know), both decoders
// step one byte and go on; elsewhere both step by Capstone's length. Every
// disagreement must fall into one of the classes listed in by_design() below,
// which says why the two decoders differ there (the walks: length_comparison.h).
#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <string>

#include "confidential/insn.h"
#include "known_differences.h"
#include "length_comparison.h"

namespace {

// The classes where the two decoders differ by design, each with the reason.
// p: the instruction's bytes (n of them readable); ours_result: our decode's
// result, the record `in` when it is 0.
const char *by_design(const u8 *p, size_t n, bool x86_64, const insn &in, int ours_result)
{
    if (const char *why = rex_before_another_prefix(p, n, x86_64))
        return why;
    if (ours_result != 0)
        return nullptr;
    const u8 *op = in.opcode.bytes;
    bool vex = in.vex_prefix.nbytes != 0;
    // 8F with ModRM.reg other than 0 is AMD's XOP prefix; the attribute words
    // know no XOP maps, so the decoder sees POP Ev there.
    if (!vex && in.opcode.nbytes == 1 && op[0] == 0x8F && ((in.modrm.bytes[0] >> 3) & 7) != 0)
        return "XOP prefix (8F, ModRM.reg not 0): no XOP maps, decoded as POP Ev";
    // 0F FF (UD0) and 0F B9 (UD1) take a ModRM byte in the manuals; capstone
    // decodes both as two-byte instructions.
    if (!vex && in.opcode.nbytes == 2 && op[0] == 0x0F && (op[1] == 0xFF || op[1] == 0xB9))
        return "UD0/UD1: ModRM per the manuals, none in capstone";
    if (const char *why = mov_control_register_with_memory_mod(in))
        return why;
    // In 64-bit code near branches take a 32-bit offset whatever 66 says (as on
    // Intel processors, and as the decoder's default-64 rule gives); capstone
    // follows AMD's 16-bit offset, and takes one for 67 as well.
    if (x86_64 && (has_prefix(in, 0x66) || has_prefix(in, 0x67)) && !vex &&
        ((in.opcode.nbytes == 1 && (op[0] == 0xE8 || op[0] == 0xE9)) ||
         (in.opcode.nbytes == 2 && op[0] == 0x0F && (op[1] & 0xF0) == 0x80)))
        return "66 or 67 with a near branch in 64-bit code: 32-bit offset";
    // VIA's PadLock instructions (0F A6, 0F A7 with a fixed ModRM byte) are in
    // neither the Intel nor the AMD opcode map.
    if (!vex && in.opcode.nbytes == 2 && op[0] == 0x0F && (op[1] == 0xA6 || op[1] == 0xA7))
        return "VIA PadLock 0F A6/A7: not in the published maps";
    // A cell whose form depends on the mandatory prefix has no form for the last
    // prefix given (F2 or F3 with an MMX or SSE opcode): its word is 0 and no
    // ModRM is read; capstone ignores the prefix.
    if (!vex && in.attr == 0 && in.opcode.nbytes >= 2 && in.prefixes.bytes[3]) {
        unsigned esc = in.opcode.nbytes == 2 ? 1 : (op[1] == 0x38 ? 2 : 3);
        const insn_attr_t *t0 = escape_attribute_tables[esc][0];
        if (t0 && inat_has_variant(t0[op[in.opcode.nbytes - 1]]) &&
            inat_get_last_prefix_id(in.prefixes.bytes[3]) != 0)
            return "mandatory-prefix cell without a form for the given prefix";
    }
    return nullptr;
}

class capstone_comparison : public length_comparison {
public:
    explicit capstone_comparison(bool x86_64) : length_comparison(x86_64, "capstone")
    {
        ok_ = cs_open(CS_ARCH_X86, x86_64 ? CS_MODE_64 : CS_MODE_32, &cs_) == CS_ERR_OK;
        if (ok_)
            ci_ = cs_malloc(cs_);
    }
    ~capstone_comparison() override
    {
        if (ci_)
            cs_free(ci_, 1);
        if (ok_)
            cs_close(&cs_);
    }
    bool ok() const { return ok_ && ci_; }

protected:
    bool peer_decode(const u8 *p, size_t avail, peer_view *out) override
    {
        const uint8_t *code = p;
        size_t size = avail < 16 ? avail : 16;
        uint64_t addr = 0x1000;
        if (!cs_disasm_iter(cs_, &code, &size, &addr, ci_))
            return false;
        *out = {ci_->size, std::string(ci_->mnemonic) + " " + ci_->op_str};
        return true;
    }
    const char *known_difference(const u8 *p, size_t n, int ours_result, const insn &ours) override
    {
        return by_design(p, n, x86_64_, ours, ours_result);
    }

private:
    bool ok_ = false;
    csh cs_{};
    cs_insn *ci_ = nullptr;
};

TEST(DecoderAgainstCapstone, RealCodeLengthsAgree)
{
    capstone_comparison cmp(true);
    ASSERT_TRUE(cmp.ok());
    compare_real_code(cmp);
}

void random_bytes(bool x86_64)
{
    capstone_comparison cmp(x86_64);
    ASSERT_TRUE(cmp.ok());
    compare_random_bytes(cmp, x86_64);
}

TEST(DecoderAgainstCapstone, RandomBytes64) { random_bytes(true); }
TEST(DecoderAgainstCapstone, RandomBytes32) { random_bytes(false); }

} // namespace
