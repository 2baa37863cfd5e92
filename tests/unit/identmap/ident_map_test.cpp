#include "identmap_fixture.h"

namespace identmap_test {
namespace {

using IdentityRanges = IdentMapTest;
using Builder = IdentMapTest;

// A map of our own to extend: built from foreign tables, so every later range
// takes pages from a pool whose use the tests can count.
void own_map(IdentMapTest &t, boot_params *bp)
{
    machine().cr3 = 0xE00000 + t.base;
    build_identity_map(bp);
}

TEST_F(IdentityRanges, RoundOutToWholeBlocks)
{
    struct row {
        uint64_t start, end;
        std::vector<uint64_t> in, out;  // block starts, relative to 6 GiB
    };
    const row rows[] = {
        // One byte maps its whole block.
        {0x234567, 0x234568, {0x200000}, {0x0, 0x400000}},
        // A range ending on a boundary does not reach the next block.
        {0x200000, 0x600000, {0x200000, 0x400000}, {0x0, 0x600000}},
        {0x1FFFFF, 0x200001, {0x0, 0x200000}, {0x400000}},
        // Empty after rounding: nothing.
        {0x400000, 0x400000, {}, {0x400000}},
        {0x600000, 0x400000, {}, {0x400000, 0x600000}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.start << "-" << r.end);
        place(0x10000000);
        own_map(*this, bp);
        const uint64_t at = 6 * GiB;
        add_identity_range(at + r.start, at + r.end);
        for (uint64_t b : r.in) {
            EXPECT_TRUE(mapped(at + b)) << std::hex << b;
            EXPECT_TRUE(mapped(at + b + MiB2 - 1)) << std::hex << b;
        }
        for (uint64_t b : r.out)
            EXPECT_FALSE(walk(top_level_table, at + b, 4)) << std::hex << b;
    }
}

TEST_F(IdentityRanges, MappingAgainTakesNoPageAndChangesNoEntry)
{
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five levels" : "four levels");
        place(0x10000000);
        five_levels(five);
        own_map(*this, bp);
        const uint64_t a = 0x123400000000ull, e = a + 5 * MiB2 + 1;
        add_identity_range(a, e);
        uint64_t used = page_table_pool.used;
        auto pool = snapshot(page_table_pool.base, page_table_pool.size);
        add_identity_range(a, e);
        add_identity_range(a + MiB2, a + MiB2 + 1);
        EXPECT_EQ(page_table_pool.used, used);
        EXPECT_EQ(snapshot(page_table_pool.base, page_table_pool.size), pool);
        for (uint64_t b = a; b < a + 6 * MiB2; b += MiB2)
            EXPECT_TRUE(mapped(b));
    }
}

TEST_F(IdentityRanges, LeavesCarryTheRequestedBitsAndTheEncryptionMask)
{
    memory_encryption_mask = 1ull << 47;
    own_map(*this, bp);
    add_identity_range(7 * GiB, 7 * GiB + 1);
    uint64_t top = read64(top_level_table + 8 * ((7 * GiB >> 39) & 511));
    uint64_t pud = read64((top & ADDRESS_BITS & ~memory_encryption_mask) + 8 * 7);
    uint64_t pmd = read64((pud & ADDRESS_BITS & ~memory_encryption_mask));
    EXPECT_EQ(top & ~ADDRESS_BITS, 0x63u);
    EXPECT_EQ(top & memory_encryption_mask, memory_encryption_mask);
    EXPECT_EQ(pud & ~ADDRESS_BITS, 0x63u);
    EXPECT_EQ(pmd, 7 * GiB | memory_encryption_mask | 0x1E3);
    // The mask is no address bit any more.
    EXPECT_EQ(physical_address_mask, 0x000FFFFFFFFFFFFFull & ~(1ull << 47));
}

// Indices come from bits 48-56 (top) and 39-47 (p4d) with five levels, from bits
// 39-47 (top) with four, where the top-level entry itself names the pud table.
TEST_F(IdentityRanges, TableIndicesComeFromTheRightBits)
{
    const uint64_t va = (3ull << 48) | (5ull << 39) | (9ull << 30) | (17ull << 21);
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five levels" : "four levels");
        place(0x10000000);
        five_levels(five);
        own_map(*this, bp);
        uint64_t before = page_table_pool.used;
        uint64_t addr = five ? va : va & ((1ull << 48) - 1);
        add_identity_range(addr, addr + 1);
        uint64_t top = top_level_table;
        uint64_t pud_table;
        if (five) {
            uint64_t t = read64(top + 8 * 3);
            ASSERT_TRUE(t & 1);
            uint64_t p = read64((t & ADDRESS_BITS) + 8 * 5);
            ASSERT_TRUE(p & 1);
            pud_table = p & ADDRESS_BITS;
            EXPECT_EQ(page_table_pool.used - before, 3 * 0x1000u);
        } else {
            uint64_t t = read64(top + 8 * 5);
            ASSERT_TRUE(t & 1);
            pud_table = t & ADDRESS_BITS;
            EXPECT_EQ(page_table_pool.used - before, 2 * 0x1000u);
        }
        uint64_t pud = read64(pud_table + 8 * 9);
        ASSERT_TRUE(pud & 1);
        EXPECT_EQ(read64((pud & ADDRESS_BITS) + 8 * 17), addr | 0x1E3);
        EXPECT_TRUE(mapped(addr));
    }
}

TEST_F(IdentityRanges, ExhaustedPoolFailsAndLinksNoHalfFilledTable)
{
    struct row {
        bool five;
        int pages_left;
    };
    // A fresh top-level slot needs p4d (five levels), pud and pmd pages.
    const row rows[] = {{false, 0}, {false, 1}, {true, 0}, {true, 1}, {true, 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.five ? 5 : 4) << " levels, " << r.pages_left << " left");
        place(0x10000000);
        five_levels(r.five);
        own_map(*this, bp);
        page_table_pool.size = page_table_pool.used + 0x1000ull * r.pages_left;
        auto top = snapshot(top_level_table, 0x1000);
        uint64_t va = r.five ? 2ull << 48 : 2ull << 39;
        EXPECT_EQ(kernel_ident_mapping_init(&identity_map_info,
                                            static_cast<u64 *>(phys_to_virt(top_level_table)), va, va + MiB2),
                  -12);
        EXPECT_EQ(page_table_pool.used, page_table_pool.size);
        EXPECT_EQ(snapshot(top_level_table, 0x1000), top);
        EXPECT_FALSE(walk(top_level_table, va, levels()));
    }
}

TEST_F(IdentityRanges, PoolFailureThroughTheRangeCallIsFatalAndPrinted)
{
    own_map(*this, bp);
    page_table_pool.size = page_table_pool.used;
    serial_console_on();
    EXPECT_THROW(add_identity_range(9 * GiB, 9 * GiB + 1), fake_halt);
    EXPECT_NE(bytes_out(0x3f8).find("Error: kernel_ident_mapping_init() failed\r\n"), std::string::npos);
}

TEST_F(IdentityRanges, PoolHandsOutPagesInOrderUntilFull)
{
    page_table_pool = {base + 0x5000, 0x3000, 0};
    EXPECT_EQ(virt_to_phys(alloc_pgt_page(&page_table_pool)), base + 0x5000);
    EXPECT_EQ(virt_to_phys(alloc_pgt_page(&page_table_pool)), base + 0x6000);
    EXPECT_EQ(virt_to_phys(alloc_pgt_page(&page_table_pool)), base + 0x7000);
    EXPECT_EQ(alloc_pgt_page(&page_table_pool), nullptr);
    EXPECT_EQ(page_table_pool.used, 0x3000u);
}

// Entries that are present, large or global belong to someone and stay; a 1 GiB
// leaf stays; other entries are rewritten.
TEST_F(IdentityRanges, ExistingEntriesAreKept)
{
    own_map(*this, bp);
    add_identity_range(6 * GiB, 6 * GiB + 1);
    uint64_t pud_table = read64(top_level_table) & ADDRESS_BITS;
    uint64_t pmd_table = read64(pud_table + 8 * 6) & ADDRESS_BITS;
    struct row {
        uint64_t entry;
        bool kept;
    };
    const row rows[] = {{0x7777000 | 0x001, true}, {0x7777000 | 0x080, true}, {0x7777000 | 0x100, true},
                        {0x7777000 | 0x002, false}, {0x7777000 | 0x040, false}, {0, false}};
    for (const auto &r : rows) {
        write64(pmd_table + 8 * 3, r.entry);
        add_identity_range(6 * GiB + 3 * MiB2, 6 * GiB + 4 * MiB2);
        EXPECT_EQ(read64(pmd_table + 8 * 3), r.kept ? r.entry : (6 * GiB + 3 * MiB2) | 0x1E3) << std::hex << r.entry;
    }
    write64(pud_table + 8 * 25, 25 * GiB | 0x1E3);  // a 1 GiB leaf
    uint64_t used = page_table_pool.used;
    add_identity_range(25 * GiB + 5 * MiB2, 25 * GiB + 6 * MiB2);
    EXPECT_EQ(read64(pud_table + 8 * 25), 25 * GiB | 0x1E3);
    EXPECT_EQ(page_table_pool.used, used);
}

TEST_F(IdentityRanges, OneGigabyteLeavesOnlyWhenAllowedAndAligned)
{
    own_map(*this, bp);
    identity_map_info.direct_gbpages = true;
    uint64_t used = page_table_pool.used;
    add_identity_range(12 * GiB, 14 * GiB);
    uint64_t pud_table = read64(top_level_table) & ADDRESS_BITS;
    EXPECT_EQ(read64(pud_table + 8 * 12), 12 * GiB | 0x1E3);
    EXPECT_EQ(read64(pud_table + 8 * 13), 13 * GiB | 0x1E3);
    EXPECT_EQ(page_table_pool.used, used);
    // Not aligned at its end: a directory.
    add_identity_range(20 * GiB, 20 * GiB + MiB2);
    EXPECT_EQ(read64(pud_table + 8 * 20) & 0x80, 0u);
    EXPECT_EQ(page_table_pool.used, used + 0x1000);
}

TEST_F(IdentityRanges, RangesAtTheTopOfTheAddressSpaceNeitherWrapNorLoop)
{
    five_levels(true);
    own_map(*this, bp);
    uint64_t used = page_table_pool.used;
    // The last block: its end rounds to 0, so the range is empty.
    add_identity_range(0xFFFFFFFFFFE00000ull, ~0ull);
    EXPECT_EQ(page_table_pool.used, used);
    // Directly: the last 1 GiB step ends at the end of the address space, not at 0.
    EXPECT_EQ(kernel_ident_mapping_init(&identity_map_info, static_cast<u64 *>(phys_to_virt(top_level_table)),
                                        0xFFFFFFFFFFA00000ull, 0xFFFFFFFFFFE00000ull),
              0);
    EXPECT_FALSE(walk(top_level_table, 0, 5));
    EXPECT_EQ(page_table_pool.used, used + 3 * 0x1000);
}

// --- The builder -----------------------------------------------------------

TEST_F(Builder, WithTheEarlyTablesLiveLowRangesTakeNothing)
{
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five levels" : "four levels");
        place(0x10000000);
        five_levels(five);
        early_tables_live();
        add_record(base + RECORDS_AT, 100);
        add_record(base + RECORDS_AT + 0x300000, 0x10);
        auto tables = snapshot(area_page(0), 33 * 0x1000);
        uint64_t cr3 = machine().cr3;
        build_identity_map(bp);
        EXPECT_EQ(pages_used(), 0u);
        EXPECT_EQ(snapshot(area_page(0), 33 * 0x1000), tables);
        EXPECT_EQ(top_level_table, cr3);
        EXPECT_EQ(machine().cr3, cr3);
        EXPECT_EQ(page_table_pool.base, area_page(6));
        EXPECT_EQ(page_table_pool.size, 26 * 0x1000u);
        EXPECT_EQ(current_boot_params, bp);
    }
}

TEST_F(Builder, WithTheEarlyTablesLiveAHighBlockTakesOnlyMissingTables)
{
    // Image and block above 512 GiB, in one 1 GiB region: the early top-level
    // page has no entry there yet.
    place((1ull << 39) + 0x10000000);
    early_tables_live();
    set_command_line(0x800000);   // below 4 GiB: already mapped
    build_identity_map(bp);
    EXPECT_EQ(pages_used(), 2u);  // one pud and one pmd page
    EXPECT_TRUE(mapped(base));
    EXPECT_TRUE(mapped(base + BLOCK_AT));
    EXPECT_TRUE(mapped(0x800000));
    EXPECT_TRUE(mapped(0xFFE00000));
    // The pool was cleared, the early pages were not.
    EXPECT_EQ(read64(area_page(2) + 8 * 5), 5 * MiB2 | 0x183);
}

TEST_F(Builder, WithForeignTablesBuildsItsOwnAndLoadsItLast)
{
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five levels" : "four levels");
        place(0x10000000);
        five_levels(five);
        foreign_tables();
        auto before = snapshot(base + FOREIGN_AT, 0x2000);
        uint64_t cr3 = machine().cr3;
        add_record(base + RECORDS_AT, 0x20);
        add_record(base + RECORDS_AT + 0x100, 0x20);  // same block: free
        // Header in the block below 0xC00000, its data beyond: only the
        // record's length reaches the second block.
        add_record(base + 0xBFFFF0, 0x20);
        build_identity_map(bp);

        EXPECT_EQ(snapshot(base + FOREIGN_AT, 0x2000), before);
        EXPECT_EQ(top_level_table, area_page(0));
        EXPECT_EQ(page_table_pool.size, 32 * 0x1000u);
        // The image's blocks, the block, the command line, three record blocks.
        for (uint64_t off : std::vector<uint64_t>{0x0ull, 0x200000ull, BLOCK_AT, CMDLINE_AT, RECORDS_AT, 0xA00000ull, 0xC00000ull})
            EXPECT_TRUE(mapped(base + off)) << std::hex << off;
        EXPECT_FALSE(walk(top_level_table, base + 0xE00000, levels()));
        EXPECT_FALSE(walk(top_level_table, base + 0x1000000, levels()));
        // New top page, plus p4d (five levels), pud and pmd: all blocks lie in
        // one 1 GiB region.
        EXPECT_EQ(pages_used(), five ? 4u : 3u);

        // CR3 was the loader's until the very end; the confidential checks saw
        // the new table before it was loaded, the feature check after.
        auto &log = confidential();
        EXPECT_EQ(log.order, (std::vector<std::string>{"snp-check", "snp-features"}));
        EXPECT_EQ(log.cr3_at_snp_check, cr3);
        EXPECT_EQ(log.table_at_snp_check, area_page(0));
        EXPECT_EQ(log.cr3_at_snp_features, area_page(0));
        EXPECT_EQ(machine().cr3, area_page(0));
    }
}

TEST_F(Builder, ACutListMapsTheRecordsBeforeTheCutAndNotesIt)
{
    const uint64_t first_at = 0x10000000 + RECORDS_AT, second_at = first_at + 0x300000;
    struct row {
        const char *name;
        uint64_t second_next;
        uint32_t reason;
    };
    const row rows[] = {
        {"loop of two", first_at, SETUP_DATA_CUT_LOOP},
        {"self-loop", second_at, SETUP_DATA_CUT_LOOP},
        {"non-canonical next", 0x8000000000000000ull, SETUP_DATA_CUT_UNREACHABLE},
        {"next beyond the physical address width", 1ull << 40, SETUP_DATA_CUT_UNREACHABLE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        place(0x10000000);
        // A processor with QEMU's default 40 address bits.
        machine().set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
        machine().set_cpuid(0x80000008, 0, {40, 0, 0, 0});
        machine().cr3 = base + FOREIGN_AT;
        add_record(first_at, 0x20);
        add_record(second_at, 0x20);
        static_cast<setup_data *>(phys_to_virt(second_at))->next = r.second_next;

        build_identity_map(bp);

        EXPECT_TRUE(mapped(first_at));
        EXPECT_TRUE(mapped(second_at));
        EXPECT_EQ(setup_data_list_cut.reason, r.reason);
        EXPECT_EQ(setup_data_list_cut.address, r.second_next);
        EXPECT_EQ(machine().cr3, area_page(0));
    }
}

TEST_F(Builder, NoCommandLineMapsTheFirstBlock)
{
    machine().cr3 = base + FOREIGN_AT;
    set_command_line(0);
    build_identity_map(bp);
    EXPECT_TRUE(mapped(0));
    EXPECT_TRUE(mapped(MiB2 - 1));
    EXPECT_FALSE(walk(top_level_table, MiB2, 4));
}

TEST_F(Builder, CommandLineAboveFourGigabytesTakesItsDirectory)
{
    // 2048 bytes from 1 KiB below a block boundary: both blocks, not a third.
    const uint64_t block = 0x2C0000000ull, line = block + MiB2 - 1024;
    early_tables_live();
    set_command_line(line);
    build_identity_map(bp);
    EXPECT_TRUE(mapped(line));
    EXPECT_TRUE(mapped(line + 2047));
    EXPECT_FALSE(walk(top_level_table, block + 2 * MiB2, 4));
    EXPECT_EQ(pages_used(), 1u);
}

}  // namespace
}  // namespace identmap_test
