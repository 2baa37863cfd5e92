// Load values: four-level paging.
#include "extract/paging_mode.h"

extern "C" {
// Explicit section: a zero value would otherwise land in the zero-initialised
// area, which is cleared after the move.
__attribute__((section(".data.paging_mode"))) int five_level_paging = 0;
__attribute__((section(".data.paging_mode"))) int top_level_shift = 39;
__attribute__((section(".data.paging_mode"))) int p4d_entry_count = 1;
}
