// Making memory that the firmware path allocated executable before code runs
// from it: the kernel proper's code and the paging trampoline's copy.
#pragma once

#include "boot/efi.h"

// Read-only and executable through the memory-attribute protocol (its failure
// is returned), else without write and execute protection through the DXE
// services (always success), else nothing.
[[nodiscard]] efi_status_t protect_code_range(u64 start, u64 size);
