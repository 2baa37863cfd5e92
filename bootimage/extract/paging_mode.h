// The paging mode the rest of the boot uses. The words keep their four-level
// load values until the paging-level switch decides on five levels; they live in
// the initialised data so that what the 64-bit entry writes before the image
// moves itself is still there after the move.
#pragma once

#include "boot/types.h"

extern "C" {
extern int five_level_paging;  // 0 or 1
extern int top_level_shift;    // 39 with four levels, 48 with five
extern int p4d_entry_count;    // 1 with four levels, 512 with five
}
