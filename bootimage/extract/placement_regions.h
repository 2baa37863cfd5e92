// Candidate positions for the kernel proper: the free regions of the memory map,
// cut around everything that must survive the extraction, restricted to memory
// the firmware does not call hot-pluggable, recorded as runs of 2 MiB positions.
#pragma once

#include "boot/types.h"

constexpr u64 PLACEMENT_GRANULE = 0x200000;     // 2 MiB
constexpr u64 HUGE_PAGE_GRANULE = 0x40000000;   // 1 GiB
constexpr u32 MAX_PLACEMENT_RANGES = 100;
constexpr u32 MAX_KEEP_OUT_RANGES = 8;
constexpr u32 FIRST_OPTION_KEEP_OUT = 4;
constexpr u32 MAX_OPTION_KEEP_OUTS = 4;
constexpr u32 MAX_SRAT_FIXED_RANGES = 2048;

// Keep-out entries the placement fills itself.
enum keep_out_slot {
    KEEP_OUT_DECOMPRESSION = 0,
    KEEP_OUT_INITRD = 1,
    KEEP_OUT_CMDLINE = 2,
    KEEP_OUT_BOOT_PARAMS = 3,
};

struct placement_range {
    u64 start;  // first position, a multiple of 2 MiB
    u64 count;  // positions start, start + 2 MiB, ...
};

struct keep_out_range {
    u64 start;
    u64 size;
};

struct memory_region {
    u64 start;
    u64 size;
};

extern "C" {
extern placement_range placement_ranges[MAX_PLACEMENT_RANGES];
extern u32 placement_range_count;
extern u64 placement_slot_total;

extern keep_out_range keep_out_ranges[MAX_KEEP_OUT_RANGES];
extern u32 option_keep_out_count;
extern u64 memory_limit;
extern bool memory_map_overflow;
extern u64 huge_pages_to_keep;

extern memory_region srat_fixed_ranges[MAX_SRAT_FIXED_RANGES];
extern u32 srat_fixed_range_count;
}

// Offers one free region; true when the candidate table is full.
bool collect_ranges_in_fixed_memory(const memory_region *region, u64 minimum, u64 image_size);
void collect_ranges_in_region(u64 start, u64 size, u64 minimum, u64 image_size);
void record_placement_range(const memory_region *run, u64 image_size);

enum memory_map_option_mode {
    MEMORY_MAP_OPTION_MEMMAP = 0,
    MEMORY_MAP_OPTION_EFI_FAKE_MEM = 1,
};
// Reads one "memmap" or "efi_fake_mem" value (cut up in place; may be null).
void parse_memory_map_option(int mode, char *value);
