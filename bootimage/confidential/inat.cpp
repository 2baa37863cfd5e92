// The attribute tables' pointer arrays and the emulation prefixes; the lookups
// are inline in inat.h.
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
