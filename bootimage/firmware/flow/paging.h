// Four- or five-level paging for the kernel proper on the firmware path: a copy
// of paging_switch_trampoline below 4 GiB prepared under boot services, and the
// switch through it after they have ended.
#pragma once

#include "boot/efi.h"

// Two pages below 4 GiB: the trampoline copy (the rest of its page filled with
// 0x90) and a page for a new top-level table. 0 when none was prepared.
extern "C" u64 paging_trampoline_copy;
// Null, 32-bit code at 0x08, 64-bit code at 0x10: the selectors the trampoline uses.
extern const u64 trampoline_gdt[3];

constexpr u64 PAGING_TRAMPOLINE_AREA_SIZE = 0x2000;
constexpr u8 TRAMPOLINE_FILL = 0x90;

// Prepares the copy on 64-bit firmware whose processor has five-level paging;
// fails only when the pages cannot be allocated.
[[nodiscard]] efi_status_t efi_setup_5level_paging();
// After boot services: enters five-level paging unless "no5lvl" was given, four
// levels otherwise, when the processor runs the other mode and a copy exists.
void switch_paging_levels();
