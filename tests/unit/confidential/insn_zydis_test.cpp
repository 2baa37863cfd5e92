// The decoder's instruction lengths against Zydis (Debian's libzydis-dev): over
// real machine code, over random bytes, and over every cell of the opcode tables
// under each prefix column and ModRM form.
//
// Where Zydis cannot decode, nothing is compared (real code steps one byte).
// Every disagreement must fall into one of the classes of
// known_length_difference() (zydis_peer.cpp), which says why the two decoders
// differ there.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "code_sections.h"
#include "differential_corpus.h"
#include "zydis_peer.h"

namespace {

class Comparison {
public:
    explicit Comparison(bool x86_64) : x86_64_(x86_64), zydis_(x86_64)
    {
        set_up_attribute_tables();
    }

    // Compares the instruction at p (avail readable bytes); returns Zydis's
    // length, or 1 when Zydis cannot decode it.
    size_t compare(const u8 *p, size_t avail, const std::string &where, size_t at = 0)
    {
        size_t n = avail < MAX_INSN_SIZE ? avail : MAX_INSN_SIZE;
        ZydisDecodedInstruction zi;
        if (!zydis_.decode(p, n, &zi)) {
            unknown_++;
            return 1;
        }
        compared_++;
        insn in;
        int r = insn_decode(&in, p, static_cast<int>(n), x86_64_ ? INSN_MODE_64 : INSN_MODE_32);
        if (r == 0 && in.length == zi.length)
            return zi.length;
        if (const char *why = known_length_difference(p, n, x86_64_, r, in, zi)) {
            classes_[why]++;
            return zi.length;
        }
        unexplained_++;
        if (examples_.size() < 40) {
            std::string hex;
            for (size_t k = 0; k < size_t(zi.length) + 2 && k < n; k++) {
                char h[4];
                std::snprintf(h, sizeof(h), "%02x ", p[k]);
                hex += h;
            }
            char line[256];
            std::snprintf(line, sizeof(line), "%s+%#zx: %s| zydis %s (%d), ours %d/%d",
                          where.c_str(), at, hex.c_str(), ZydisMnemonicGetString(zi.mnemonic),
                          zi.length, r, r ? 0 : in.length);
            examples_.push_back(line);
        }
        return zi.length;
    }

    void report(const char *title) const
    {
        std::printf("%s: %zu compared, %zu skipped (not decodable by zydis), %zu unexplained\n",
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
    zydis_peer zydis_;
    size_t compared_ = 0, unknown_ = 0, unexplained_ = 0;
    std::map<std::string, size_t> classes_;
    std::vector<std::string> examples_;
};

TEST(DecoderAgainstZydis, RealCodeLengthsAgree)
{
    Comparison cmp(true);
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
                at += cmp.compare(s.bytes.data() + at, s.bytes.size() - at, s.name, at);
    }
    cmp.report("real 64-bit code");
    EXPECT_EQ(files, real_code_files().size());
    EXPECT_GE(cmp.compared(), 1000000u);
    EXPECT_EQ(cmp.unexplained(), 0u);
}

void random_bytes(bool x86_64)
{
    Comparison cmp(x86_64);
    std::mt19937_64 rng(x86_64 ? 0x64 : 0x32);
    std::vector<u8> buf(MAX_INSN_SIZE);
    for (int round = 0; round < 1000000; round++) {
        for (auto &byte : buf)
            byte = static_cast<u8>(rng());
        cmp.compare(buf.data(), buf.size(), "random");
    }
    cmp.report(x86_64 ? "random bytes, 64-bit" : "random bytes, 32-bit");
    EXPECT_GE(cmp.compared(), 800000u);
    EXPECT_EQ(cmp.unexplained(), 0u);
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
    Comparison cmp(x86_64);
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
