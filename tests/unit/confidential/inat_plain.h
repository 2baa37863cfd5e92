// The attribute tables as plain arrays, generated from the same opcode map by
// inatgen.py --plain: the reference for the tables the image expands at run time.
#pragma once

#include "confidential/inat.h"

namespace inat_plain {

extern const insn_attr_t primary[256];
// The table of pointer array (0 escape, 1 group, 2 avx) slot [id][variant], or
// null where that slot stays empty.
const insn_attr_t *table(unsigned array, unsigned id, unsigned variant);

} // namespace inat_plain
