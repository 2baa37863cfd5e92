// The generated opcode attribute tables and their lookups.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "confidential/inat.h"
#include "inat_plain.h"

namespace {

class AttributeTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_up_attribute_tables(); }
};

insn_attr_t escape_word(u8 second, int variant = 0)
{
    return inat_get_escape_attribute(second, variant, inat_get_opcode_attribute(0x0F));
}

struct telling_word {
    std::vector<u8> opcode; // one byte: primary table; 0F xx: escape 1
    insn_attr_t word;
};

TEST_F(AttributeTables, TellingWords)
{
    std::vector<telling_word> cases = {
        {{0x0F}, 0x10},
        {{0x62}, 0x400F},
        {{0x68}, 0x3000},
        {{0x6A}, 0x8800},
        {{0x80}, 0x4840},
        {{0x81}, 0x7040},
        {{0x8F}, 0xC080},
        {{0x9A}, 0x2800},
        {{0xEA}, 0x2800},
        {{0xC4}, 0x400E},
        {{0xC5}, 0x400D},
        {{0xC8}, 0x11000},
        {{0xE8}, 0xB000},
        {{0xE9}, 0xB000},
        {{0xF0}, 0x4},
        {{0xF2}, 0x3},
        {{0xF3}, 0x2},
        {{0xF6}, 0x4180},
        {{0xF7}, 0x41C0},
        {{0xFF}, 0x4240},
        {{0x0F, 0x01}, 0x42C0},
        {{0x0F, 0x0B}, 0},
        {{0x0F, 0x31}, 0},
        {{0x0F, 0xA2}, 0},
        {{0x0F, 0x38}, 0x20},
        {{0x0F, 0x3A}, 0x30},
        {{0x0F, 0xB8}, 0x40000},
    };
    for (int op = 0x40; op <= 0x4F; op++)
        cases.push_back({{static_cast<u8>(op)}, 0xC});
    for (int op = 0x50; op <= 0x5F; op++)
        cases.push_back({{static_cast<u8>(op)}, 0x8000});
    for (int op : {0x6C, 0x6D, 0x6E, 0x6F, 0xEC, 0xED, 0xEE, 0xEF})
        cases.push_back({{static_cast<u8>(op)}, 0});
    for (int op = 0xA0; op <= 0xA3; op++)
        cases.push_back({{static_cast<u8>(op)}, 0x20000});
    for (int op = 0xB8; op <= 0xBF; op++)
        cases.push_back({{static_cast<u8>(op)}, 0x3800});
    for (int op = 0xE4; op <= 0xE7; op++)
        cases.push_back({{static_cast<u8>(op)}, 0x800});
    for (int op = 0x80; op <= 0x8F; op++)
        cases.push_back({{0x0F, static_cast<u8>(op)}, 0xB000});

    for (const auto &c : cases) {
        insn_attr_t got = c.opcode.size() == 1 ? inat_get_opcode_attribute(c.opcode[0])
                                               : escape_word(c.opcode[1]);
        EXPECT_EQ(got, c.word) << "opcode " << std::hex << int(c.opcode.back())
                               << (c.opcode.size() == 2 ? " after 0F" : "");
    }
    // 0F B8 under F3 is popcnt: a ModRM form.
    EXPECT_EQ(escape_word(0xB8, 2), INAT_MODRM);
}

TEST_F(AttributeTables, TellingGroupRows)
{
    const insn_attr_t m = INAT_MODRM, ib = INAT_IMM_BYTE << INAT_IMM_OFFS,
                      iz = INAT_IMM_VWORD32 << INAT_IMM_OFFS, d64 = INAT_FORCE64;
    struct row {
        unsigned group;
        u8 opcode;
        insn_attr_t words[8];
    } rows[] = {
        {6, 0xF6, {ib | m, ib | m, m, m, m, m, m, m}},
        {7, 0xF7, {iz | m, iz | m, m, m, m, m, m, m}},
        {9, 0xFF, {m, m, m | d64, m, m | d64, m, m | d64, 0}},
    };
    for (const auto &r : rows) {
        const insn_attr_t *table = group_attribute_tables[r.group][0];
        ASSERT_NE(table, nullptr) << r.group;
        insn_attr_t opcode_word = inat_get_opcode_attribute(r.opcode);
        for (unsigned reg = 0; reg < 8; reg++) {
            EXPECT_EQ(table[reg], r.words[reg]) << "group " << r.group << " /" << reg;
            // The lookup drops the group id and adds the row's word.
            EXPECT_EQ(inat_get_group_attribute(static_cast<u8>(0xC0 | reg << 3), 0, opcode_word),
                      (opcode_word & ~INAT_GRP_MASK) | r.words[reg]);
        }
    }
}

TEST_F(AttributeTables, EverySlotIsFilledAsListedAndNoOther)
{
    // (group id, variants with a row)
    std::set<std::pair<unsigned, unsigned>> rows;
    for (unsigned g : {4, 5, 6, 7, 8, 9, 10, 13, 14, 27})
        rows.insert({g, 0});
    for (unsigned g : {11, 15})
        rows.insert({g, 0}), rows.insert({g, 2});
    for (unsigned g : {16, 17, 18, 25, 26})
        rows.insert({g, 0}), rows.insert({g, 1});
    for (unsigned v : {0, 1, 2})
        rows.insert({24, v});
    for (unsigned v : {0, 1, 2, 3})
        rows.insert({21, v});
    ASSERT_EQ(rows.size(), 31u);

    for (unsigned v = 0; v <= INAT_LSTPFX_MAX; v++) {
        EXPECT_EQ(escape_attribute_tables[0][v], nullptr);
        for (unsigned id = 1; id <= 3; id++) {
            EXPECT_NE(escape_attribute_tables[id][v], nullptr) << id << "/" << v;
            EXPECT_EQ(avx_attribute_tables[id][v], escape_attribute_tables[id][v]);
        }
        for (unsigned map = 0; map <= INAT_AVX_MAP_MAX; map++) {
            bool filled = (map >= 1 && map <= 3) || map == 5 || map == 6;
            EXPECT_EQ(avx_attribute_tables[map][v] != nullptr, filled) << map << "/" << v;
        }
        for (unsigned g = 0; g <= INAT_GRP_MAX; g++)
            EXPECT_EQ(group_attribute_tables[g][v] != nullptr, rows.count({g, v}) == 1)
                << "group " << g << " variant " << v;
    }
    // The four variants of each table are distinct tables.
    for (unsigned map : {1u, 2u, 3u, 5u, 6u})
        for (unsigned v = 1; v <= 3; v++)
            EXPECT_NE(avx_attribute_tables[map][v], avx_attribute_tables[map][0]);
}

// The tables the image expands from its compact form hold, slot by slot and
// word by word, what the plain tables generated from the same map hold.
TEST_F(AttributeTables, ExpandedTablesMatchThePlainTables)
{
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(inat_primary_table[i], inat_plain::primary[i]) << i;
    struct family {
        unsigned array;
        const insn_attr_t *const *slots; // [id][variant], 4 variants per id
        unsigned ids;
        unsigned words;
    } families[] = {
        {0, &escape_attribute_tables[0][0], INAT_ESC_MAX + 1, 256},
        {1, &group_attribute_tables[0][0], INAT_GRP_MAX + 1, 8},
        {2, &avx_attribute_tables[0][0], INAT_AVX_MAP_MAX + 1, 256},
    };
    unsigned tables = 0;
    for (const auto &f : families)
        for (unsigned id = 0; id < f.ids; id++)
            for (unsigned v = 0; v <= INAT_LSTPFX_MAX; v++) {
                const insn_attr_t *got = f.slots[id * 4 + v];
                const insn_attr_t *want = inat_plain::table(f.array, id, v);
                ASSERT_EQ(got != nullptr, want != nullptr) << f.array << " " << id << "/" << v;
                if (!want)
                    continue;
                tables++;
                for (unsigned i = 0; i < f.words; i++)
                    ASSERT_EQ(got[i], want[i]) << f.array << " " << id << "/" << v << " @" << i;
            }
    // Escape tables 1-3 are counted twice, as maps 1-3.
    EXPECT_EQ(tables, 12u + 31u + 20u);
}

// Structural facts of every generated word, whatever the opcode map says.
TEST_F(AttributeTables, GeneratedWordsKeepTheLayout)
{
    const std::set<unsigned> ids_without_rows = {1, 2, 3, 12, 19, 20, 22, 23};
    std::set<unsigned> ids_seen;
    auto check = [&](insn_attr_t w, bool primary, bool escape1, const char *where, int i) {
        EXPECT_EQ(w >> 22, 0u) << where << " " << i;
        if (!primary) {
            EXPECT_EQ(inat_prefix_class(w), 0u) << where << " " << i;
        }
        if (!primary && !escape1) {
            EXPECT_EQ(inat_escape_id(w), 0u) << where << " " << i;
        }
        if (inat_group_id(w)) {
            ids_seen.insert(inat_group_id(w));
            // Group resolution happens in the ModRM stage only.
            EXPECT_TRUE(inat_has_modrm(w)) << where << " " << i;
        }
        if (inat_has_moffset(w)) {
            EXPECT_EQ(inat_immediate_size_class(w), 0u) << where << " " << i;
        }
    };
    for (int i = 0; i < 256; i++)
        check(inat_primary_table[i], true, false, "primary", i);
    for (unsigned map : {1u, 2u, 3u, 5u, 6u})
        for (unsigned v = 0; v <= 3; v++)
            for (int i = 0; i < 256; i++)
                check(avx_attribute_tables[map][v][i], false, map == 1 && v == 0, "map", i);
    for (unsigned g = 0; g <= INAT_GRP_MAX; g++)
        for (unsigned v = 0; v <= 3; v++)
            if (const insn_attr_t *row = group_attribute_tables[g][v])
                for (int i = 0; i < 8; i++) {
                    check(row[i], false, false, "row", i);
                    EXPECT_EQ(inat_group_id(row[i]), 0u);
                }
    for (unsigned g : ids_without_rows) {
        EXPECT_TRUE(ids_seen.count(g)) << "group " << g << " unused";
        EXPECT_EQ(group_attribute_tables[g][0], nullptr);
    }
    for (unsigned g : ids_seen) {
        EXPECT_TRUE(ids_without_rows.count(g) || group_attribute_tables[g][0]) << g;
    }
    // Escapes 2 and 3 come only after 0F; escape 1 only as the first byte.
    EXPECT_EQ(escape_word(0x38), 2u << INAT_ESC_OFFS);
    for (int i = 0; i < 256; i++) {
        if (i != 0x38 && i != 0x3A) {
            EXPECT_EQ(inat_escape_id(escape_attribute_tables[1][0][i]), 0u) << i;
        }
    }
}

TEST_F(AttributeTables, LastPrefixId)
{
    const std::pair<u8, int> cases[] = {
        {0x66, 1}, {0xF3, 2}, {0xF2, 3}, {0xF0, 0}, {0x2E, 0}, {0x3E, 0}, {0x26, 0},
        {0x64, 0}, {0x65, 0}, {0x36, 0}, {0x67, 0}, {0x48, 0}, {0x90, 0}, {0xC5, 0},
    };
    for (auto [byte, id] : cases)
        EXPECT_EQ(inat_get_last_prefix_id(byte), id) << std::hex << int(byte);
}

TEST_F(AttributeTables, EscapeLookup)
{
    const insn_attr_t esc1 = inat_get_opcode_attribute(0x0F);
    // A variant word sends the lookup to the prefix's table; variant 0 keeps it.
    EXPECT_EQ(inat_get_escape_attribute(0xB8, 2, esc1), INAT_MODRM);
    EXPECT_EQ(inat_get_escape_attribute(0xB8, 0, esc1), INAT_VARIANT);
    // The prefix's table has no form for 66 0F B8.
    EXPECT_EQ(inat_get_escape_attribute(0xB8, 1, esc1), 0u);
    // A word without the variant bit ignores the prefix.
    EXPECT_EQ(inat_get_escape_attribute(0xAF, 3, esc1), INAT_MODRM);
    // movups/movupd/movss/movsd: every variant is a VEX-capable ModRM form.
    for (int v = 0; v <= 3; v++)
        EXPECT_TRUE(inat_get_escape_attribute(0x10, v, esc1) & INAT_MODRM) << v;
    // No escape id: the null slot of escape 0.
    EXPECT_EQ(inat_get_escape_attribute(0x10, 0, 0), 0u);
    // 0F 3A forms carry an 8-bit immediate.
    EXPECT_EQ(inat_immediate_size_class(inat_get_escape_attribute(0x0F, 1, 0x30)), INAT_IMM_BYTE);

    // A null variant table yields 0.
    const insn_attr_t *saved = escape_attribute_tables[1][2];
    escape_attribute_tables[1][2] = nullptr;
    EXPECT_EQ(inat_get_escape_attribute(0xB8, 2, esc1), 0u);
    escape_attribute_tables[1][2] = saved;
    // A null variant-0 table yields 0.
    saved = escape_attribute_tables[2][0];
    escape_attribute_tables[2][0] = nullptr;
    EXPECT_EQ(inat_get_escape_attribute(0x00, 1, 0x20), 0u);
    escape_attribute_tables[2][0] = saved;
}

TEST_F(AttributeTables, GroupLookup)
{
    // Group 1 has no row: the opcode's own word without its group id.
    EXPECT_EQ(inat_get_group_attribute(0x38, 0, 0x4840), 0x4800u);
    EXPECT_EQ(inat_get_group_attribute(0x38, 2, 0x7040), 0x7000u);
    // 0F 01 /5 differs under F3 (a row exists); under 66 the row is missing and
    // adds nothing.
    const insn_attr_t grp7 = escape_word(0x01);
    EXPECT_TRUE(group_attribute_tables[11][0][5] & INAT_VARIANT);
    EXPECT_EQ(inat_get_group_attribute(0x28, 1, grp7), grp7 & ~INAT_GRP_MASK);
    EXPECT_EQ(inat_get_group_attribute(0x28, 2, grp7),
              (grp7 & ~INAT_GRP_MASK) | group_attribute_tables[11][2][5]);
    // 0F 71 /2: the MMX form without a prefix, the VEX-capable form under 66.
    const insn_attr_t grp12 = escape_word(0x71);
    insn_attr_t plain = inat_get_group_attribute(0xD0, 0, grp12);
    insn_attr_t with66 = inat_get_group_attribute(0xD0, 1, grp12);
    EXPECT_EQ(inat_immediate_size_class(plain), INAT_IMM_BYTE);
    EXPECT_FALSE(inat_accept_vex(plain));
    EXPECT_TRUE(inat_accept_vex(with66));
    EXPECT_EQ(inat_immediate_size_class(with66), INAT_IMM_BYTE);
    // A variant id out of range picks no row.
    EXPECT_EQ(inat_get_group_attribute(0xD0, 9, grp12), grp12 & ~INAT_GRP_MASK);
}

TEST_F(AttributeTables, AvxLookup)
{
    // Maps without tables, and out-of-range maps and variants.
    for (u8 map : {0, 4, 7, 8, 31, 32, 255})
        EXPECT_EQ(inat_get_avx_attribute(0x58, map, 0), 0u) << int(map);
    EXPECT_EQ(inat_get_avx_attribute(0x58, 1, 4), 0u);
    // vaddps / vaddpd / vaddss / vaddsd: each variant's own table.
    for (u8 pp = 0; pp <= 3; pp++)
        EXPECT_EQ(inat_get_avx_attribute(0x58, 1, pp), escape_attribute_tables[1][pp][0x58]);
    // The variant table is used even without the variant bit: VEX.66 0F 41 is
    // kandb, while 0F 41 itself keeps no variant bit (66 0F 41 is a 16-bit cmov).
    EXPECT_FALSE(inat_has_variant(escape_word(0x41)));
    EXPECT_TRUE(inat_must_vex(inat_get_avx_attribute(0x41, 1, 1)));
    EXPECT_EQ(escape_word(0x41, 1), escape_word(0x41, 0));
    // A word with a group id comes from the variant-0 table.
    EXPECT_EQ(inat_get_avx_attribute(0x71, 1, 1), escape_word(0x71));
    EXPECT_EQ(inat_group_id(inat_get_avx_attribute(0xF3, 2, 0)), 27u);
    // Maps 5 and 6 hold EVEX-only forms.
    insn_attr_t vaddph = inat_get_avx_attribute(0x58, 5, 0);
    EXPECT_TRUE(inat_must_evex(vaddph) && inat_has_modrm(vaddph) && inat_accept_vex(vaddph));
    EXPECT_TRUE(inat_must_evex(inat_get_avx_attribute(0x98, 6, 1)));
}

TEST(EmulatePrefixes, AreUd2AndATag)
{
    const u8 qaj[5] = {0x0F, 0x0B, 'q', 'a', 'j'}, wib[5] = {0x0F, 0x0B, 'w', 'i', 'b'};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(emulate_prefixes[0][i], qaj[i]);
        EXPECT_EQ(emulate_prefixes[1][i], wib[i]);
    }
}

} // namespace
