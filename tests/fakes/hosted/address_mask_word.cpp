// Hosted stand-in for the identity-map builder's address-bit word, for tests of
// the code that reads it without linking the builder (the paging switch and the
// firmware path's paging step). Its value is the builder's load value: the
// address bits of a machine without encryption.
#include "entry/paging_masks.h"

extern "C" {
u64 physical_address_mask = 0x000FFFFFFFFFFFFFull;
}
