// Load value of the address-bit word the paging switch reads, for images that do
// not link its owner (the encryption mask comes from the SEV support, which every
// image links). Weak, so that the owners' own definitions take over; in
// the initialised data, as the owners' are (the switch runs before the move).
#include "entry/paging_masks.h"

extern "C" {
__attribute__((weak, section(".data.paging_masks"))) u64 physical_address_mask = 0x000FFFFFFFFFFFFFull;
}
