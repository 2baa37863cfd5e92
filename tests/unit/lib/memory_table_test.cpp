/*
 * Checks how a firmware memory map is judged against an address range, and how that range is
 * derived from a load address. The verdict has three values: RAM entries cover the whole range,
 * they do not, or the table cannot tell. The map is passed as a pointer and a count, so order,
 * overlap, gaps and a full table can each be tried with small literal tables.
 */
#include <gtest/gtest.h>

#include <vector>

#include "boot/boot_params.h"
#include "lib/memory_table.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u32 RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI;

struct verdict_case {
    const char *name;
    std::vector<boot_e820_entry> table;
    u64 start, end;
    memory_verdict want;
};

// QEMU's map for -m 24M as SeaBIOS reports it, and pieces of it.
const std::vector<boot_e820_entry> qemu_24m = {
    {0, 0x9fc00, RAM}, {0x9fc00, 0x400, RESERVED}, {0xf0000, 0x10000, RESERVED},
    {0x100000, 24 * MiB - 0x20000 - 0x100000, RAM}, {24 * MiB - 0x20000, 0x20000, RESERVED},
    {0xfffc0000, 0x40000, RESERVED}};

TEST(MemoryTable, SaysWhetherRamHoldsTheRange)
{
    // RAM in qemu_24m ends 128 KiB below 24 MiB, at 0x17e0000. Range ends are exclusive, so a
    // range ending at top still holds and top + 1 does not.
    const u64 top = 24 * MiB - 0x20000;
    // In the out-of-order case one pass in table order gets from 17 MiB only to 20 MiB, because
    // the entries that continue from there come earlier in the table. In the case of size ~0,
    // start plus size wraps to 0xffffff, below the entry's own start, and the entry must still
    // count as reaching the top.
    const verdict_case cases[] = {
        {"QEMU 24M holds a window up to its top", qemu_24m, 16 * MiB, top, MEMORY_HOLDS},
        {"one byte past the top", qemu_24m, 16 * MiB, top + 1, MEMORY_SHORT},
        {"window beyond all RAM", qemu_24m, 32 * MiB, 40 * MiB, MEMORY_SHORT},
        {"window across the reserved hole below 1 MiB", qemu_24m, 0x90000, 0x110000, MEMORY_SHORT},
        {"an empty range", qemu_24m, 30 * MiB, 30 * MiB, MEMORY_HOLDS},
        {"adjoining entries", {{16 * MiB, 4 * MiB, RAM}, {20 * MiB, 4 * MiB, RAM}}, 16 * MiB, 24 * MiB,
         MEMORY_HOLDS},
        {"adjoining entries out of order",
         {{20 * MiB, 2 * MiB, RAM}, {22 * MiB, 2 * MiB, RAM}, {16 * MiB, 4 * MiB, RAM}}, 17 * MiB, 24 * MiB,
         MEMORY_HOLDS},
        {"overlapping entries", {{16 * MiB, 5 * MiB, RAM}, {18 * MiB, 6 * MiB, RAM}}, 16 * MiB, 24 * MiB,
         MEMORY_HOLDS},
        {"a one-page gap", {{16 * MiB, 4 * MiB, RAM}, {20 * MiB + 0x1000, 4 * MiB, RAM}}, 16 * MiB, 24 * MiB,
         MEMORY_SHORT},
        {"another kind in between", {{16 * MiB, 4 * MiB, RAM}, {20 * MiB, 0x1000, ACPI}, {20 * MiB + 0x1000, 4 * MiB, RAM}},
         16 * MiB, 24 * MiB, MEMORY_SHORT},
        {"RAM starting inside the range", {{17 * MiB, 8 * MiB, RAM}}, 16 * MiB, 24 * MiB, MEMORY_SHORT},
        {"entries of size 0", {{16 * MiB, 0, RAM}, {16 * MiB, 8 * MiB, RAM}, {24 * MiB, 0, RAM}}, 16 * MiB,
         24 * MiB, MEMORY_HOLDS},
        {"an entry that runs past the top of the address space", {{16 * MiB, ~0ull, RAM}}, 16 * MiB,
         1ull << 52, MEMORY_HOLDS},
        {"above 4 GiB", {{0x100000000ull, 0x100000000ull, RAM}}, 0x140000000ull, 0x180000000ull, MEMORY_HOLDS},
        {"no table", {}, 16 * MiB, 24 * MiB, MEMORY_UNKNOWN},
    };
    for (const verdict_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memory_table_verdict(c.table.data(), static_cast<unsigned>(c.table.size()), c.start, c.end), c.want);
    }
}

TEST(MemoryTable, AFullTableMayGoOnElsewhereAndSaysNothing)
{
    // 128 entries of reserved memory: it could hold RAM in an extension record.
    std::vector<boot_e820_entry> table(E820_MAX_ENTRIES_ZEROPAGE, {0, 0x1000, RESERVED});
    EXPECT_EQ(memory_table_verdict(table.data(), 128, 16 * MiB, 24 * MiB), MEMORY_UNKNOWN);
    EXPECT_EQ(memory_table_verdict(table.data(), 127, 16 * MiB, 24 * MiB), MEMORY_SHORT);
}

TEST(MemoryTable, TheWindowFollowsTheLoadAddressAsThe32BitEntryComputesIt)
{
    struct row {
        u32 load, alignment, init_size;
        u64 start, end;
    };
    // The load address is rounded up to the alignment in 32 bits: 0x2100000 with 0x200000 becomes
    // 0x2200000, while 0xfff00000 rounds up to 2^32 and wraps to 0.
    const row rows[] = {
        {0x100000, 0x200000, 0x796000, 0x1000000, 0x1796000},   // loaded at 1 MiB: 16 MiB
        {0x2000000, 0x200000, 0x796000, 0x2000000, 0x2796000},  // aligned, above 16 MiB
        {0x2100000, 0x200000, 0x1000, 0x2200000, 0x2201000},    // rounded up
        {0x2001000, 0x1000, 0x1000, 0x2001000, 0x2002000},      // a 4 KiB alignment
        {0xfff00000, 0x200000, 0x800000, 0, 0x800000},          // the 32-bit sum wraps, as in the entry
    };
    for (const row &r : rows) {
        const boot_memory_range got = boot_memory_from_load_address(r.load, r.alignment, r.init_size);
        // The wrapped row states the raw sum of 0, which is raised to the lowest output address
        // here. The end is measured from the returned start, so it moves along with it.
        EXPECT_EQ(got.start, r.start < LOWEST_OUTPUT_ADDRESS ? LOWEST_OUTPUT_ADDRESS : r.start) << std::hex << r.load;
        EXPECT_EQ(got.end, got.start + r.init_size) << std::hex << r.load;
    }
}

}  // namespace
