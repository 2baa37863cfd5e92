// Changes of the entry bits of one 4 KiB page of the identity map. The 2 MiB
// leaf that holds the page is split into a 4 KiB table first (for good); when
// the encryption bit changes, caches are flushed and the page's hypervisor
// assignment follows the entry.
#pragma once

#include "boot/types.h"

extern "C" {
// The page's entry becomes (entry | set) & ~clear. 0, or -12 when no table page
// was left for the split (the map is then unchanged).
[[nodiscard]] int change_page_bits(u64 address, u64 set, u64 clear);
int mark_page_unencrypted(u64 address);
int mark_page_encrypted(u64 address);
int mark_page_not_present(u64 address);

// Page-state changes of the confidential-guest support; nothing outside SNP.
void make_page_private(u64 address);
void make_page_shared(u64 address);
}

constexpr u64 CACHE_LINE_SIZE = 64;
