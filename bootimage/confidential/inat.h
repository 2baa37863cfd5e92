// Opcode attribute words and their tables.
//
// Everything the instruction decoder knows about an opcode lies in one 32-bit
// attribute word per opcode byte and prefix variant. The tables are generated at
// build time from tools/inatgen/x86_opcodes.map. The primary table is a plain
// read-only array; the others are stored compactly (most of their words are
// zero) and reached only through the pointer arrays below:
// set_up_attribute_tables() expands them into the zero-filled area and fills
// the slots with their run-time addresses before the first decode.
#pragma once

#include "boot/types.h"

typedef u32 insn_attr_t;

// Bits 3:0: prefix class.
constexpr insn_attr_t INAT_PFX_MASK = 0xF;
constexpr unsigned INAT_PFX_OPNDSZ = 1;  // 0x66
constexpr unsigned INAT_PFX_REPE = 2;    // 0xF3
constexpr unsigned INAT_PFX_REPNE = 3;   // 0xF2
constexpr unsigned INAT_PFX_LOCK = 4;    // 0xF0
constexpr unsigned INAT_PFX_CS = 5;      // 0x2E
constexpr unsigned INAT_PFX_DS = 6;      // 0x3E
constexpr unsigned INAT_PFX_ES = 7;      // 0x26
constexpr unsigned INAT_PFX_FS = 8;      // 0x64
constexpr unsigned INAT_PFX_GS = 9;      // 0x65
constexpr unsigned INAT_PFX_SS = 10;     // 0x36
constexpr unsigned INAT_PFX_ADDRSZ = 11; // 0x67
constexpr unsigned INAT_PFX_REX = 12;    // 0x40-0x4F
constexpr unsigned INAT_PFX_VEX2 = 13;   // 0xC5
constexpr unsigned INAT_PFX_VEX3 = 14;   // 0xC4
constexpr unsigned INAT_PFX_EVEX = 15;   // 0x62
constexpr unsigned INAT_LSTPFX_MAX = 3;  // highest prefix variant (0 none, 1 66, 2 F3, 3 F2)

// Bits 5:4: escape id (1: 0F, 2: 0F 38, 3: 0F 3A).
constexpr unsigned INAT_ESC_OFFS = 4;
constexpr insn_attr_t INAT_ESC_MASK = 0x3u << INAT_ESC_OFFS;
constexpr unsigned INAT_ESC_MAX = 3;
// Bits 10:6: opcode group id.
constexpr unsigned INAT_GRP_OFFS = 6;
constexpr insn_attr_t INAT_GRP_MASK = 0x1Fu << INAT_GRP_OFFS;
constexpr unsigned INAT_GRP_MAX = 31;
// Bits 13:11: immediate class.
constexpr unsigned INAT_IMM_OFFS = 11;
constexpr insn_attr_t INAT_IMM_MASK = 0x7u << INAT_IMM_OFFS;
constexpr unsigned INAT_IMM_BYTE = 1;
constexpr unsigned INAT_IMM_WORD = 2;
constexpr unsigned INAT_IMM_DWORD = 3;
constexpr unsigned INAT_IMM_QWORD = 4;
constexpr unsigned INAT_IMM_PTR = 5;    // offset of operand size, then a selector
constexpr unsigned INAT_IMM_VWORD32 = 6; // 16 or 32 bits by operand size
constexpr unsigned INAT_IMM_VWORD = 7;   // 16, 32 or 64 bits by operand size
// Single flags.
constexpr insn_attr_t INAT_MODRM = 1u << 14;
constexpr insn_attr_t INAT_FORCE64 = 1u << 15;
constexpr insn_attr_t INAT_SCNDIMM = 1u << 16;
constexpr insn_attr_t INAT_MOFFSET = 1u << 17;
constexpr insn_attr_t INAT_VARIANT = 1u << 18;
constexpr insn_attr_t INAT_VEXOK = 1u << 19;
constexpr insn_attr_t INAT_VEXONLY = 1u << 20;
constexpr insn_attr_t INAT_EVEXONLY = 1u << 21;

constexpr unsigned INAT_AVX_MAP_MAX = 31;

// The primary table: one word per first opcode byte.
extern const insn_attr_t inat_primary_table[256];

// Table-of-tables pointer arrays, zero-initialised; a null slot means no table.
extern const insn_attr_t *escape_attribute_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *group_attribute_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *avx_attribute_tables[INAT_AVX_MAP_MAX + 1][INAT_LSTPFX_MAX + 1];

// Expands the compact tables and stores every table's address in its slot:
// escape ids 1-3 with their four variants, maps 1-3 (the same tables) and maps 5
// and 6, and each group row. Runs before the first decode, from set_up_ghcb's
// table step; running it again changes nothing.
void set_up_attribute_tables();

// The emulation prefixes that may precede an instruction: UD2 and a three-letter
// hypervisor tag.
extern const u8 emulate_prefixes[2][5];

// Field accessors.
inline unsigned inat_prefix_class(insn_attr_t attr) { return attr & INAT_PFX_MASK; }
inline bool inat_is_legacy_prefix(insn_attr_t attr)
{
    unsigned c = inat_prefix_class(attr);
    return c >= INAT_PFX_OPNDSZ && c <= INAT_PFX_ADDRSZ;
}
inline bool inat_is_rex_prefix(insn_attr_t attr) { return inat_prefix_class(attr) == INAT_PFX_REX; }
inline bool inat_is_vex_prefix(insn_attr_t attr)
{
    unsigned c = inat_prefix_class(attr);
    return c == INAT_PFX_VEX2 || c == INAT_PFX_VEX3 || c == INAT_PFX_EVEX;
}
inline unsigned inat_escape_id(insn_attr_t attr) { return (attr & INAT_ESC_MASK) >> INAT_ESC_OFFS; }
inline unsigned inat_group_id(insn_attr_t attr) { return (attr & INAT_GRP_MASK) >> INAT_GRP_OFFS; }
inline unsigned inat_immediate_size_class(insn_attr_t attr) { return (attr & INAT_IMM_MASK) >> INAT_IMM_OFFS; }
inline bool inat_has_modrm(insn_attr_t attr) { return attr & INAT_MODRM; }
inline bool inat_is_force64(insn_attr_t attr) { return attr & INAT_FORCE64; }
inline bool inat_has_second_immediate(insn_attr_t attr) { return attr & INAT_SCNDIMM; }
inline bool inat_has_moffset(insn_attr_t attr) { return attr & INAT_MOFFSET; }
inline bool inat_has_variant(insn_attr_t attr) { return attr & INAT_VARIANT; }
inline bool inat_accept_vex(insn_attr_t attr) { return attr & INAT_VEXOK; }
inline bool inat_must_vex(insn_attr_t attr) { return attr & (INAT_VEXONLY | INAT_EVEXONLY); }
inline bool inat_must_evex(insn_attr_t attr) { return attr & INAT_EVEXONLY; }

// The lookups. They sit on every step of a decode, so they are defined here and
// inlined into the decoder's stages.

inline insn_attr_t inat_get_opcode_attribute(u8 opcode)
{
    return inat_primary_table[opcode];
}

inline int inat_get_last_prefix_id(u8 last_prefix)
{
    unsigned c = inat_prefix_class(inat_get_opcode_attribute(last_prefix));
    return c >= INAT_PFX_OPNDSZ && c <= INAT_PFX_REPNE ? static_cast<int>(c) : 0;
}

// Variant ids come from the decoder (0-3); anything else selects no table rather
// than a slot outside the arrays.
inline bool inat_valid_variant(int id)
{
    return id >= 0 && id <= static_cast<int>(INAT_LSTPFX_MAX);
}

inline insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr)
{
    unsigned n = inat_escape_id(esc_attr);
    const insn_attr_t *table = escape_attribute_tables[n][0];
    if (!table)
        return 0;
    insn_attr_t word = table[opcode];
    if (inat_has_variant(word) && lpfx_id != 0) {
        if (!inat_valid_variant(lpfx_id))
            return 0;
        table = escape_attribute_tables[n][lpfx_id];
        return table ? table[opcode] : 0;
    }
    return word;
}

inline insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr)
{
    unsigned n = inat_group_id(grp_attr);
    unsigned reg = (modrm >> 3) & 7;
    insn_attr_t base = grp_attr & ~INAT_GRP_MASK;
    const insn_attr_t *table = group_attribute_tables[n][0];
    if (!table)
        return base;
    insn_attr_t word = table[reg];
    if (inat_has_variant(word) && lpfx_id != 0) {
        table = inat_valid_variant(lpfx_id) ? group_attribute_tables[n][lpfx_id] : nullptr;
        word = table ? table[reg] : 0;
    }
    return base | word;
}

inline insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_p)
{
    if (vex_m > INAT_AVX_MAP_MAX || vex_p > INAT_LSTPFX_MAX)
        return 0;
    const insn_attr_t *table = avx_attribute_tables[vex_m][0];
    if (!table)
        return 0;
    insn_attr_t word = table[opcode];
    if (inat_group_id(word))
        return word;
    if (vex_p != 0) {
        table = avx_attribute_tables[vex_m][vex_p];
        return table ? table[opcode] : 0;
    }
    return word;
}
