// Lookups over the generated opcode attribute tables.
#include "confidential/inat.h"

// Zero-initialised: the slots hold run-time addresses only, stored by
// set_up_attribute_tables(), so the image carries no load-time pointers here.
const insn_attr_t *escape_attribute_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
const insn_attr_t *group_attribute_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
const insn_attr_t *avx_attribute_tables[INAT_AVX_MAP_MAX + 1][INAT_LSTPFX_MAX + 1];

const u8 emulate_prefixes[2][5] = {
    {0x0F, 0x0B, 'q', 'a', 'j'},
    {0x0F, 0x0B, 'w', 'i', 'b'},
};

insn_attr_t inat_get_opcode_attribute(u8 opcode)
{
    return inat_primary_table[opcode];
}

int inat_get_last_prefix_id(u8 last_prefix)
{
    unsigned c = inat_prefix_class(inat_get_opcode_attribute(last_prefix));
    return c >= INAT_PFX_OPNDSZ && c <= INAT_PFX_REPNE ? static_cast<int>(c) : 0;
}

// Variant ids come from the decoder (0-3); anything else selects no table rather
// than a slot outside the arrays.
static bool valid_variant(int id)
{
    return id >= 0 && id <= static_cast<int>(INAT_LSTPFX_MAX);
}

insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr)
{
    unsigned n = inat_escape_id(esc_attr);
    const insn_attr_t *table = escape_attribute_tables[n][0];
    if (!table)
        return 0;
    insn_attr_t word = table[opcode];
    if (inat_has_variant(word) && lpfx_id != 0) {
        if (!valid_variant(lpfx_id))
            return 0;
        table = escape_attribute_tables[n][lpfx_id];
        return table ? table[opcode] : 0;
    }
    return word;
}

insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr)
{
    unsigned n = inat_group_id(grp_attr);
    unsigned reg = (modrm >> 3) & 7;
    insn_attr_t base = grp_attr & ~INAT_GRP_MASK;
    const insn_attr_t *table = group_attribute_tables[n][0];
    if (!table)
        return base;
    insn_attr_t word = table[reg];
    if (inat_has_variant(word) && lpfx_id != 0) {
        table = valid_variant(lpfx_id) ? group_attribute_tables[n][lpfx_id] : nullptr;
        word = table ? table[reg] : 0;
    }
    return base | word;
}

insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_p)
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
