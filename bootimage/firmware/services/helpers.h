// Configuration-table lookup and whole-page allocation on either firmware width.
#pragma once

#include "boot/efi.h"

// The table address of the first entry with this GUID, or null.
void *find_config_table(efi_guid_t guid);
// Loader-data pages for `size` bytes at or below `highest`; `*out` is written
// only on success. A limit below the first page's last byte finds nothing.
[[nodiscard]] efi_status_t allocate_pages_below(u64 size, u64 *out, u64 highest);
// Releases the pages of an allocate_pages_below of the same size; 0 does nothing.
void free_pages_for_size(u64 size, u64 address);

constexpr u64 EFI_PAGE_SIZE = 4096;
constexpr u64 pages_for(u64 size) { return size / EFI_PAGE_SIZE + ((size % EFI_PAGE_SIZE) != 0); }
