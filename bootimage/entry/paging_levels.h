// The paging-level choice of the boot-protocol path and the switch between four-
// and five-level paging through a copy of paging_switch_trampoline in low memory.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"
#include "extract/paging_mode.h"

// The borrowed low-memory area: page 0 becomes the new top-level table, page 1
// holds the trampoline copy.
constexpr u64 TRAMPOLINE_AREA_SIZE = 0x2000;
// Highest end of the area: below the BIOS's reserved top of conventional memory.
constexpr u64 TRAMPOLINE_AREA_CEILING = 0x9F000;
// Lowest plausible BIOS base-memory size / EBDA start.
constexpr u64 TRAMPOLINE_AREA_FLOOR = 0x20000;
// BIOS data area words: base memory in KiB, EBDA segment.
constexpr u64 BIOS_BASE_MEMORY_KIB = 0x413;
constexpr u64 BIOS_EBDA_SEGMENT = 0x40E;
// Bytes of paging_switch_trampoline copied: code, relocation word, filler.
constexpr size_t PAGING_SWITCH_COPY_SIZE = 0xA0;

constexpr u64 CR4_LA57 = 1ull << 12;
constexpr u32 CPUID_7_ECX_LA57 = 1u << 16;
// Present, writable, user, accessed, dirty.
constexpr u64 TOP_TABLE_ENTRY_FLAGS = 0x67;
// Table address bits of CR3 (PCID and flag bits below, bit 63 above).
constexpr u64 CR3_TABLE_ADDRESS_MASK = 0x7FFFFFFFFFFFF000ull;

extern "C" {
// The trampoline as linked: code followed by the relocation word (a u16 holding the
// offset of the far jump's 32-bit target operand) and zero filler up to
// PAGING_SWITCH_COPY_SIZE bytes.
extern const u8 paging_switch_trampoline[];
extern const u8 paging_switch_trampoline_relocation[];

// What the borrowed area held before the switch (zero-initialised area).
extern u8 trampoline_backup[TRAMPOLINE_AREA_SIZE];

// Decides the paging mode of the rest of the boot, records it in the paging-mode
// words and switches to it when the processor runs the other one. On a switch the
// new top-level table ends up in `top_level_page` (a 4 KiB page below 4 GiB, mapped
// by the current tables) and CR3 points at it.
void configure_paging_levels(struct boot_params *bp, u64 top_level_page);
}

// Where the 32-bit entry's early tables lie relative to the top-level page of the
// page-table area, and the end of what they map.
constexpr u64 EARLY_TABLES_BELOW_TOP_LEVEL = 32 * 0x1000;
constexpr u64 EARLY_TABLES_MAPPED_END = 1ull << 32;

// True when five-level paging is wanted: no "no5lvl" on the command line at
// `cmdline` (a missing command line, address 0, counts as "no5lvl") and the
// processor reports it.
bool five_level_paging_wanted(u64 cmdline);
// The block's command-line address, without the upper word when the sentinel says
// the loader did not fill it (the main routine's scrub clears that word later).
u64 scrubbed_command_line_address(const struct boot_params *bp);
// The command line the choice reads: scrubbed_command_line_address, or 0 when the
// live tables are the 32-bit entry's early ones and the line lies above them.
u64 readable_command_line_address(const struct boot_params *bp, u64 top_level_page);

// Upper end of the borrowed area: 0x9F000 under firmware-path loaders, else the
// BIOS base memory or the EBDA below it, 4 KiB aligned.
u64 trampoline_area_limit(const struct boot_params *bp);

// Start of the borrowed area below `limit`: the top of the highest usable memory
// entry that holds 8 KiB below the limit, else limit - 8 KiB.
u64 trampoline_area_start(const struct boot_params *bp, u64 limit);

// Writes the top-level table of the other paging mode into page 0 of `area`, built
// from the live tables in CR3: with `to_five_levels`, one entry pointing at the
// current four-level table; else a copy of the table under entry 0 of the current
// five-level one.
void prepare_top_level_table(u64 area, bool to_five_levels);

// Runs the copy of the trampoline at `copy` with `table`. Host builds call
// paging_switch_stand_in instead, which a test sets.
void run_paging_switch(u64 copy, u64 table);
#if defined(BOOT_HOSTED)
extern void (*paging_switch_stand_in)(u64 copy, u64 table);
#endif
