// The 32-bit entry's memory-table routine, run in a 32-bit code segment of the
// test process, gives the answer of the rule it follows (lib/memory_table.h)
// for every range below 4 GiB: the 32-bit entry and the 64-bit entry must agree,
// or the early tables would lie where the 64-bit entry does not expect them.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "boot/boot_params.h"
#include "lib/memory_table.h"

extern "C" {
uint32_t run_memory_table_short_32(uint32_t block, uint32_t start, uint32_t end, uint32_t stack_top);
extern uint32_t memory_table32_kept[3];
}

namespace {

constexpr u64 MiB = 1ull << 20, GiB = 1ull << 30;

class MemoryTable32 : public ::testing::Test {
protected:
    boot_params *bp = nullptr;
    uint32_t stack_top = 0;

    void SetUp() override
    {
        // The block and the stack below 4 GiB, where 32-bit code reaches them.
        void *low = mmap(nullptr, 0x4000 + sizeof(boot_params), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(low, MAP_FAILED);
        stack_top = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low)) + 0x4000;
        bp = reinterpret_cast<boot_params *>(static_cast<uint8_t *>(low) + 0x4000);
    }

    void set_table(const std::vector<boot_e820_entry> &table)
    {
        std::memset(bp->e820_table, 0, sizeof(bp->e820_table));
        for (size_t i = 0; i < table.size() && i < E820_MAX_ENTRIES_ZEROPAGE; i++)
            bp->e820_table[i] = table[i];
        bp->e820_entries = static_cast<u8>(table.size());
    }

    // Runs both and checks that they agree; returns the 32-bit answer.
    bool short_32(uint32_t start, uint32_t end)
    {
        const uint32_t block = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bp));
        const uint32_t got = run_memory_table_short_32(block, start, end, stack_top);
        EXPECT_LE(got, 1u);
        EXPECT_EQ(memory_table32_kept[0], 0x0bbbbbbbu) << "EBX";
        EXPECT_EQ(memory_table32_kept[1], block) << "ESI";
        EXPECT_EQ(memory_table32_kept[2], 0x0eeeeeeeu) << "EBP";
        const bool rule = memory_table_verdict(bp->e820_table, bp->e820_entries, start, end) == MEMORY_SHORT;
        EXPECT_EQ(got == 1, rule) << std::hex << "range [" << start << ", " << end << ")";
        return got == 1;
    }
};

TEST_F(MemoryTable32, AnswersAsTheRuleDoes)
{
    const u32 RAM = E820_TYPE_RAM, RESERVED = E820_TYPE_RESERVED;
    struct row {
        const char *name;
        std::vector<boot_e820_entry> table;
        uint32_t start, end;
        bool is_short;
    };
    const row rows[] = {
        {"QEMU 24M", {{0, 0x9fc00, RAM}, {0x100000, 0x16e0000, RAM}, {0x17e0000, 0x20000, RESERVED}},
         0x1000000, 0x17e0000, false},
        {"QEMU 23M", {{0, 0x9fc00, RAM}, {0x100000, 0x15e0000, RAM}, {0x16e0000, 0x20000, RESERVED}},
         0x1000000, 0x1796000, true},
        {"adjoining out of order", {{20 * MiB, 4 * MiB, RAM}, {16 * MiB, 4 * MiB, RAM}}, 16 * MiB, 24 * MiB, false},
        {"a gap", {{16 * MiB, 4 * MiB, RAM}, {20 * MiB + 1, 4 * MiB, RAM}}, 16 * MiB, 24 * MiB, true},
        {"reserved over the range", {{0, 4 * GiB, RESERVED}}, 16 * MiB, 24 * MiB, true},
        {"RAM that ends past 4 GiB", {{16 * MiB, 8 * GiB, RAM}}, 16 * MiB, 0xffffffffu, false},
        {"RAM whose low size half carries past 4 GiB", {{3 * GiB, 0xc0000000ull, RAM}}, 3 * GiB, 0xfffff000u, false},
        {"RAM above 4 GiB only", {{4 * GiB, 4 * GiB, RAM}}, 16 * MiB, 24 * MiB, true},
        {"RAM at 4 GiB plus a low start", {{4 * GiB + 16 * MiB, 8 * MiB, RAM}}, 16 * MiB, 24 * MiB, true},
        {"no table", {}, 16 * MiB, 24 * MiB, false},
        {"an empty range", {{0, 1 * MiB, RAM}}, 16 * MiB, 16 * MiB, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_table(r.table);
        EXPECT_EQ(short_32(r.start, r.end), r.is_short);
    }

    // A full table says nothing.
    set_table(std::vector<boot_e820_entry>(128, {0, 0x1000, RESERVED}));
    EXPECT_FALSE(short_32(16 * MiB, 24 * MiB));
}

TEST_F(MemoryTable32, AgreesWithTheRuleOnRandomTables)
{
    // Entries on a coarse grid so that adjoining, overlapping and gapped
    // entries all occur, some of every kind, some reaching past 4 GiB.
    std::mt19937_64 random(20240601);
    const u32 kinds[] = {E820_TYPE_RAM, E820_TYPE_RAM, E820_TYPE_RAM, E820_TYPE_RESERVED, E820_TYPE_ACPI};
    for (int round = 0; round < 2000; round++) {
        std::vector<boot_e820_entry> table(random() % 9);
        for (auto &e : table) {
            e.addr = (random() % 80) * 64 * MiB;
            e.size = (random() % 24) * 64 * MiB + (random() % 3 == 0 ? 0x1000 : 0);
            e.type = kinds[random() % 5];
        }
        set_table(table);
        const uint32_t start = static_cast<uint32_t>((random() % 64) * 64 * MiB);
        const uint32_t length = static_cast<uint32_t>((random() % 16) * 64 * MiB + 0x796000);
        if (static_cast<u64>(start) + length > 0xffffffffull)
            continue;  // the 32-bit entry does not ask about such a range
        (void)short_32(start, start + length);
        if (HasFailure())
            break;
    }
}

}  // namespace
