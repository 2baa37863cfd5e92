// Whether the memory table of a boot parameter block says that RAM holds a
// range of physical memory: the real-mode stage asks it of the table it has
// just read from the BIOS, the 64-bit entry of the table a loader handed over
// (the 32-bit entry asks the same in its own code, entry.S), before either
// writes anything where the image will decode and move itself.
//
// The table can only refuse what it describes: an empty table, and a full one
// (the rest may follow in a setup_data record, or past what the BIOS was asked
// for), say nothing either way.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

enum memory_verdict {
    MEMORY_HOLDS = 0,    // RAM entries cover the range without a gap
    MEMORY_SHORT = 1,    // some byte of it is not RAM in the table
    MEMORY_UNKNOWN = 2,  // the table cannot tell
};

// [start, end) against the first `entries` entries of `table`. RAM entries may
// come in any order, overlap or adjoin one another.
inline memory_verdict memory_table_verdict(const boot_e820_entry *table, unsigned entries, u64 start, u64 end)
{
    if (entries == 0 || entries >= E820_MAX_ENTRIES_ZEROPAGE)
        return MEMORY_UNKNOWN;
    // Each pass moves the covered end past one RAM entry that holds it; a pass
    // that moves nothing leaves a gap.
    u64 covered = start;
    for (bool moved = true; covered < end && moved;) {
        moved = false;
        for (unsigned i = 0; i < entries; i++) {
            const boot_e820_entry &e = table[i];
            if (e.type != E820_TYPE_RAM || e.addr > covered)
                continue;
            u64 entry_end;
            if (__builtin_add_overflow(e.addr, e.size, &entry_end))
                entry_end = ~static_cast<u64>(0);
            if (entry_end > covered) {
                covered = entry_end;
                moved = true;
            }
        }
    }
    return covered >= end ? MEMORY_HOLDS : MEMORY_SHORT;
}

// The range the image needs from the loader's protected-mode load address:
// from the output address (the load address rounded up to the alignment in
// 32 bits, at least 16 MiB, as the 32-bit entry computes it) init_size bytes.
struct boot_memory_range {
    u64 start, end;
};
constexpr u32 LOWEST_OUTPUT_ADDRESS = 0x1000000;

inline boot_memory_range boot_memory_from_load_address(u32 load, u32 alignment, u32 init_size)
{
    const u32 mask = alignment - 1;
    u32 output = (load + mask) & ~mask;
    if (output < LOWEST_OUTPUT_ADDRESS)
        output = LOWEST_OUTPUT_ADDRESS;
    return {output, static_cast<u64>(output) + init_size};
}
