// How far the processor reaches through an identity map, for walks of the
// setup_data list (lib/setup_data_walk.h): below the physical address width it
// reports and in the lower canonical half of the paging mode now active.
#pragma once

#include "boot/machine.h"
#include "boot/types.h"
#include "lib/setup_data_walk.h"

u64 setup_data_reach_end();

// A walk of the list in physical memory (phys_to_virt) as the processor
// reaches it now; an empty list asks the processor nothing.
inline setup_data_walk physical_setup_data_walk(u64 head)
{
    return setup_data_walk(head, head ? setup_data_reach_end() : 0, phys_to_virt);
}
