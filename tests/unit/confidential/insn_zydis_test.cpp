// The decoder's instruction lengths against Zydis (Debian's libzydis-dev): over
// real machine code, over random bytes, and over every cell of the opcode tables
// under each prefix column and ModRM form.
//
// Where Zydis cannot decode, nothing is compared (real code steps one byte).
// Every disagreement must fall into one of the classes of
// known_length_difference() (zydis_peer.cpp), which says why the two decoders
// differ there (the walks: length_comparison.h).
#include <gtest/gtest.h>

#include <vector>

#include "length_comparison.h"
#include "zydis_peer.h"

namespace {

class zydis_comparison : public length_comparison {
public:
    explicit zydis_comparison(bool x86_64) : length_comparison(x86_64, "zydis"), zydis_(x86_64) {}

protected:
    bool peer_decode(const u8 *p, size_t avail, peer_view *out) override
    {
        if (!zydis_.decode(p, avail < MAX_INSN_SIZE ? avail : MAX_INSN_SIZE, &zi_))
            return false;
        *out = {zi_.length, ZydisMnemonicGetString(zi_.mnemonic)};
        return true;
    }
    const char *known_difference(const u8 *p, size_t n, int ours_result, const insn &ours) override
    {
        return known_length_difference(p, n, x86_64_, ours_result, ours, zi_);
    }

private:
    zydis_peer zydis_;
    ZydisDecodedInstruction zi_;
};

TEST(DecoderAgainstZydis, RealCodeLengthsAgree)
{
    zydis_comparison cmp(true);
    compare_real_code(cmp);
}

void random_bytes(bool x86_64)
{
    zydis_comparison cmp(x86_64);
    compare_random_bytes(cmp, x86_64);
}

TEST(DecoderAgainstZydis, RandomBytes64) { random_bytes(true); }
TEST(DecoderAgainstZydis, RandomBytes32) { random_bytes(false); }

// Every opcode byte of the primary and the three escape tables under the
// prefix columns (alone, with REX.W, and two prefixes in either order), every
// opcode of VEX maps 1-3 and EVEX maps 1-3, 5 and 6 under each pp, W and
// vector length, each followed by ModRM forms of every ModRM.reg with a memory
// operand (plain, SIB, RIP/disp32, disp8, disp32) and a register operand. A
// missing or wrong row shows here even where real code never has it.
void every_opcode_cell(bool x86_64)
{
    zydis_comparison cmp(x86_64);
    std::vector<u8> modrms;
    for (int reg = 0; reg < 8; reg++)
        for (int form : {0x00, 0x04, 0x05, 0x44, 0x84, 0xC0, 0xC5})
            modrms.push_back(static_cast<u8>(form | reg << 3));
    auto check = [&](std::vector<u8> b, const char *family) {
        b.push_back(0x25); // SIB: no base, so a 32-bit displacement follows
        b.resize(MAX_INSN_SIZE, 0x01);
        cmp.compare(b.data(), b.size(), family);
    };

    std::vector<std::vector<u8>> prefix_sets = {
        {}, {0x66}, {0xF3}, {0xF2}, {0x67}, {0x66, 0xF2}, {0xF2, 0x66}, {0xF3, 0x66}, {0x67, 0x66},
    };
    if (x86_64)
        for (std::vector<u8> rex_w : {std::vector<u8>{0x48}, {0x66, 0x48}, {0xF3, 0x48}})
            prefix_sets.push_back(rex_w);
    const std::vector<u8> escapes[] = {{}, {0x0F}, {0x0F, 0x38}, {0x0F, 0x3A}};
    for (const auto &prefixes : prefix_sets)
        for (const auto &escape : escapes)
            for (int op = 0; op < 256; op++)
                for (u8 m : modrms) {
                    std::vector<u8> b = prefixes;
                    b.insert(b.end(), escape.begin(), escape.end());
                    b.push_back(static_cast<u8>(op));
                    b.push_back(m);
                    check(b, "legacy");
                }

    for (int op = 0; op < 256; op++)
        for (u8 m : modrms)
            for (int l = 0; l < 2; l++)
                for (int pp = 0; pp < 4; pp++) {
                    // 2-byte VEX: R, vvvv all set; L, pp.
                    check({0xC5, static_cast<u8>(0xF8 | l << 2 | pp), static_cast<u8>(op), m},
                          "vex2");
                    for (int map = 1; map <= 3; map++)
                        for (int w = 0; w < 2; w++)
                            check({0xC4, static_cast<u8>(0xE0 | map),
                                   static_cast<u8>(w << 7 | 0x78 | l << 2 | pp),
                                   static_cast<u8>(op), m},
                                  "vex3");
                }
    for (int op = 0; op < 256; op++)
        for (u8 m : modrms)
            for (int map : {1, 2, 3, 5, 6})
                for (int w = 0; w < 2; w++)
                    for (int ll = 0; ll < 3; ll++)
                        for (int pp = 0; pp < 4; pp++)
                            // R X B R' set, mmm; W, vvvv all set, bit 2 set, pp;
                            // L'L, V' set.
                            check({0x62, static_cast<u8>(0xF0 | map),
                                   static_cast<u8>(w << 7 | 0x7C | pp),
                                   static_cast<u8>(ll << 5 | 0x08), static_cast<u8>(op), m},
                                  "evex");
    cmp.report(x86_64 ? "every opcode cell, 64-bit" : "every opcode cell, 32-bit");
    EXPECT_GE(cmp.compared(), 350000u);
    EXPECT_EQ(cmp.unexplained(), 0u);
}

TEST(DecoderAgainstZydis, EveryOpcodeCell64) { every_opcode_cell(true); }
TEST(DecoderAgainstZydis, EveryOpcodeCell32) { every_opcode_cell(false); }

} // namespace
