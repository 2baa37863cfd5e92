// The decoder's instruction lengths against an independent decoder (Capstone,
// Debian's libcapstone-dev), over real machine code and over random bytes.
//
// Real code is walked linearly from the start of every executable section. Where
// Capstone cannot decode (data in text, or forms it does not know), both decoders
// step one byte and go on; elsewhere both step by Capstone's length. Every
// disagreement must fall into one of the classes listed in by_design() below,
// which says why the two decoders differ there.
#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "code_sections.h"
#include "differential_corpus.h"
#include "confidential/insn.h"

namespace {

struct verdict {
    int ours_result;
    int ours_length;
    int their_length;
};

bool is_legacy_prefix(u8 b)
{
    return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E ||
           b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65 || b == 0x36;
}

bool has_prefix(const insn &in, u8 b)
{
    for (int i = 0; i < 4; i++)
        if (in.prefixes.bytes[i] == b)
            return true;
    return false;
}

// The classes where the two decoders differ by design, each with the reason.
// p: the instruction's bytes (n of them readable).
const char *by_design(const u8 *p, size_t n, bool x86_64, const insn &in, const verdict &v)
{
    // The decoder takes legacy prefixes, then one REX, then the opcode. A REX
    // followed by another prefix (legacy or REX) is ignored by the processor and
    // by capstone; here it ends the prefixes and the next byte is the opcode.
    if (x86_64) {
        for (size_t i = 0; i + 1 < n && (is_legacy_prefix(p[i]) || (p[i] & 0xF0) == 0x40); i++)
            if ((p[i] & 0xF0) == 0x40 && (is_legacy_prefix(p[i + 1]) || (p[i + 1] & 0xF0) == 0x40))
                return "REX not immediately before the opcode: ends the prefixes here";
    }
    if (v.ours_result != 0)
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
    // MOV to/from control and debug registers ignore ModRM.mod (always a register
    // operand); the attribute words cannot say so, so mod 0-2 reads a memory
    // operand's SIB and displacement. Real code always has mod 3.
    if (!vex && in.opcode.nbytes == 2 && op[0] == 0x0F && op[1] >= 0x20 && op[1] <= 0x23 &&
        (in.modrm.bytes[0] >> 6) != 3)
        return "MOV CR/DR with ModRM.mod below 3: mod not ignored";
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

class Comparison {
public:
    explicit Comparison(bool x86_64) : x86_64_(x86_64)
    {
        set_up_attribute_tables();
        ok_ = cs_open(CS_ARCH_X86, x86_64 ? CS_MODE_64 : CS_MODE_32, &cs_) == CS_ERR_OK;
        if (ok_)
            ci_ = cs_malloc(cs_);
    }
    ~Comparison()
    {
        if (ci_)
            cs_free(ci_, 1);
        if (ok_)
            cs_close(&cs_);
    }
    bool ok() const { return ok_ && ci_; }

    // Compares the instruction at b[at]; returns the step to the next one.
    size_t compare(const std::vector<u8> &b, size_t at, const std::string &where)
    {
        size_t avail = b.size() - at;
        const uint8_t *code = b.data() + at;
        size_t size = avail < 16 ? avail : 16;
        uint64_t addr = 0x1000;
        if (!cs_disasm_iter(cs_, &code, &size, &addr, ci_)) {
            unknown_++;
            return 1;
        }
        compared_++;
        insn in;
        int r = insn_decode(&in, b.data() + at, avail > 15 ? 15 : static_cast<int>(avail),
                            x86_64_ ? INSN_MODE_64 : INSN_MODE_32);
        verdict v{r, r ? 0 : in.length, static_cast<int>(ci_->size)};
        if (r == 0 && in.length == v.their_length)
            return ci_->size;
        if (const char *why = by_design(b.data() + at, avail < 15 ? avail : 15, x86_64_, in, v)) {
            classes_[why]++;
        } else {
            unexplained_++;
            if (examples_.size() < 40) {
                char line[256];
                std::string hex;
                for (size_t k = 0; k < size_t(ci_->size) + 2 && k < avail; k++) {
                    char h[4];
                    std::snprintf(h, sizeof(h), "%02x ", b[at + k]);
                    hex += h;
                }
                std::snprintf(line, sizeof(line), "%s+%#zx: %s| capstone %s %s (%d), ours %d/%d",
                              where.c_str(), at, hex.c_str(), ci_->mnemonic, ci_->op_str,
                              ci_->size, r, r ? 0 : in.length);
                examples_.push_back(line);
            }
        }
        return ci_->size;
    }

    void report(const char *title) const
    {
        std::printf("%s: %zu compared, %zu skipped (not decodable by capstone), %zu unexplained\n",
                    title, compared_, unknown_, unexplained_);
        for (const auto &[why, count] : classes_)
            std::printf("  by design: %zu  %s\n", count, why.c_str());
        for (const auto &e : examples_)
            std::printf("  MISMATCH %s\n", e.c_str());
    }

    size_t compared() const { return compared_; }
    size_t unexplained() const { return unexplained_; }

private:
    bool x86_64_;
    bool ok_ = false;
    csh cs_{};
    cs_insn *ci_ = nullptr;
    size_t compared_ = 0, unknown_ = 0, unexplained_ = 0;
    std::map<std::string, size_t> classes_;
    std::vector<std::string> examples_;
};

TEST(DecoderAgainstCapstone, RealCodeLengthsAgree)
{
    Comparison cmp(true);
    ASSERT_TRUE(cmp.ok());
    size_t files = 0;
    for (const auto &path : real_code_files()) {
        std::vector<code_section> sections;
        if (!read_code_sections(path, sections)) {
            ADD_FAILURE() << "cannot read " << path;
            continue;
        }
        files++;
        for (const auto &s : sections)
            for (size_t at = 0; at < s.bytes.size();)
                at += cmp.compare(s.bytes, at, s.name);
    }
    cmp.report("real 64-bit code");
    EXPECT_EQ(files, real_code_files().size());
    EXPECT_GE(cmp.compared(), 1000000u);
    EXPECT_EQ(cmp.unexplained(), 0u);
}

void random_bytes(bool x86_64)
{
    Comparison cmp(x86_64);
    ASSERT_TRUE(cmp.ok());
    std::mt19937_64 rng(x86_64 ? 0x64 : 0x32);
    std::vector<u8> buf(15);
    for (int round = 0; round < 1000000; round++) {
        for (auto &byte : buf)
            byte = static_cast<u8>(rng());
        cmp.compare(buf, 0, "random");
    }
    cmp.report(x86_64 ? "random bytes, 64-bit" : "random bytes, 32-bit");
    EXPECT_GE(cmp.compared(), 800000u);
    EXPECT_EQ(cmp.unexplained(), 0u);
}

TEST(DecoderAgainstCapstone, RandomBytes64) { random_bytes(true); }
TEST(DecoderAgainstCapstone, RandomBytes32) { random_bytes(false); }

} // namespace
