// Load values of the page-table words the paging switch reads, for images that do
// not link their owners. Weak, so that the owners' own definitions take over; in
// the initialised data, as the owners' are (the switch runs before the move).
#include "entry/paging_masks.h"

extern "C" {
__attribute__((weak, section(".data.paging_masks"))) u64 memory_encryption_mask = 0;
__attribute__((weak, section(".data.paging_masks"))) u64 physical_address_mask = 0x000FFFFFFFFFFFFFull;
}
