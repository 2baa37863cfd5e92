// Page-table words the paging switch reads but does not own: the encryption bit of
// a confidential guest (defined by the SEV support) and the address bits of an
// entry (defined by the identity-map builder). Every image links both owners.
#pragma once

#include "boot/types.h"

extern "C" {
// Page-table bit that marks memory encrypted (0 without encryption).
extern u64 memory_encryption_mask;
// Address bits of a page-table entry (the encryption bit included until the
// identity-map builder removes it).
extern u64 physical_address_mask;
}
