#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "paging_fixture.h"

namespace {

// Tables of the running mode: a four-level table at FOUR_TOP (with one lower
// table under entry 0) and, for five levels, FIVE_TOP whose entry 0 points at it.
constexpr uint64_t FOUR_TOP = 0x100000;
constexpr uint64_t FOUR_LOWER = 0x101000;
constexpr uint64_t FIVE_TOP = 0x200000;
constexpr uint64_t CALLER_TOP = 0x300000;  // the moved image's top-level page
constexpr uint64_t LA57 = 1ull << 12;

// What the stand-in for the trampoline saw when it ran.
struct switch_call {
    uint64_t copy, table;
    std::vector<uint8_t> area;  // both pages of the area at the call
};
std::vector<switch_call> calls;

class ConfigurePaging : public PagingTest {
protected:
    void SetUp() override
    {
        PagingTest::SetUp();
        calls.clear();
        paging_switch_stand_in = [](uint64_t copy, uint64_t table) {
            auto &m = machine();
            uint64_t area = copy - 0x1000;
            calls.push_back({copy, table,
                             std::vector<uint8_t>(m.arena.begin() + area, m.arena.begin() + area + 0x2000)});
            m.cr4 ^= LA57;
            m.cr3 = table;
        };
        // A BIOS machine with 639 KiB of base memory and its EBDA just above:
        // the area is [0x9D000, 0x9F000).
        set_bios_data(639, 0x9FC0);
        add_e820(0, 0x9FC00, E820_TYPE_RAM);
        add_e820(0xF0000, 0x10000, E820_TYPE_RESERVED);
        add_e820(0x100000, ARENA_SIZE - 0x100000, E820_TYPE_RAM);

        word(FOUR_TOP) = FOUR_LOWER | 0x63;
        word(FOUR_TOP + 8 * 511) = 0x123000 | 0x63;
        word(FOUR_LOWER) = 0x83;
        word(FIVE_TOP) = FOUR_TOP | 0x63;
    }

    void enter(bool five)
    {
        machine().cr4 = five ? (0x20 | LA57) : 0x20;
        machine().cr3 = five ? FIVE_TOP : FOUR_TOP;
    }

    void fill_random(uint64_t at, uint64_t size, unsigned seed)
    {
        std::mt19937 gen(seed);
        for (uint64_t i = 0; i < size; i++)
            *phys(at + i) = static_cast<uint8_t>(gen());
    }
};

TEST_F(ConfigurePaging, LevelChoice)
{
    struct row {
        cpu_model cpu;
        const char *cmdline;  // null: no command line
        bool entered_five;
        bool five_wanted;
    };
    const row rows[] = {
        {NO_LA57, "", false, false},
        {NO_LA57, nullptr, false, false},
        {WITH_LA57, "", false, true},
        // No command line at all counts as "no5lvl" being there.
        {WITH_LA57, nullptr, false, false},
        {WITH_LA57, nullptr, true, false},
        {ONLY_LA57, "console=ttyS0", false, true},
        {WITH_LA57, "no5lvl", false, false},
        {WITH_LA57, "console=ttyS0 no5lvl quiet", false, false},
        {WITH_LA57, "no5lvlx xno5lvl", false, true},
        {LEAF6, "", false, false},
        {WITH_LA57, "", true, true},
        {NO_LA57, "", true, false},
        {LEAF6, "", true, false},
        {WITH_LA57, "quiet no5lvl", true, false},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(std::string(r.cpu.name) + " cmdline=" + (r.cmdline ? r.cmdline : "(none)") +
                     (r.entered_five ? " entered five" : " entered four"));
        set_cpu(r.cpu);
        if (r.cmdline)
            set_cmdline(r.cmdline);
        enter(r.entered_five);
        fill_random(0x9D000, 0x2000, 7);
        const std::vector<uint8_t> before = machine().arena;
        const uint64_t cr3_before = machine().cr3;

        configure_paging_levels(block.get(), CALLER_TOP);

        EXPECT_EQ(current_boot_params, block.get());
        EXPECT_EQ(five_level_paging, r.five_wanted ? 1 : 0);
        EXPECT_EQ(top_level_shift, r.five_wanted ? 48 : 39);
        EXPECT_EQ(p4d_entry_count, r.five_wanted ? 512 : 1);
        EXPECT_EQ((machine().cr4 & LA57) != 0, r.five_wanted);
        bool switched = r.five_wanted != r.entered_five;
        ASSERT_EQ(calls.size(), switched ? 1u : 0u);
        std::vector<uint8_t> after = machine().arena;
        if (!switched) {
            EXPECT_EQ(machine().cr3, cr3_before);
            EXPECT_TRUE(after == before) << "memory changed without a switch";
            continue;
        }
        EXPECT_EQ(machine().cr3, CALLER_TOP);
        // Only the caller's top-level page differs afterwards: the borrowed area
        // holds its old bytes again.
        std::memcpy(after.data() + CALLER_TOP, before.data() + CALLER_TOP, 0x1000);
        EXPECT_TRUE(after == before) << "memory outside the caller's top-level page changed";
    }
}

// The switch itself, in both directions: the area it borrows, the copy of the
// trampoline, the new table, and the state it leaves.
TEST_F(ConfigurePaging, SwitchBothWays)
{
    for (bool to_five : {true, false}) {
        SetUp();
        SCOPED_TRACE(to_five ? "four to five" : "five to four");
        set_cpu(to_five ? WITH_LA57 : NO_LA57);
        set_cmdline("console=ttyS0");
        enter(!to_five);
        if (to_five)
            machine().cr3 = FOUR_TOP | 0x18;  // cache-control bits in CR3 are not address bits
        fill_random(0x9D000, 0x2000, 11);
        fill_random(CALLER_TOP, 0x1000, 12);
        const std::vector<uint8_t> area_before(phys(0x9D000), phys(0x9F000));

        configure_paging_levels(block.get(), CALLER_TOP);

        ASSERT_EQ(calls.size(), 1u);
        const switch_call &c = calls[0];
        EXPECT_EQ(c.table, 0x9D000u);
        EXPECT_EQ(c.copy, 0x9E000u);

        // Page 0: the new top-level table.
        std::vector<uint8_t> expected_table(0x1000, 0);
        if (to_five) {
            uint64_t entry = FOUR_TOP | 0x67;
            std::memcpy(expected_table.data(), &entry, 8);
        } else {
            std::memcpy(expected_table.data(), phys(FOUR_TOP), 0x1000);
        }
        EXPECT_TRUE(std::equal(expected_table.begin(), expected_table.end(), c.area.begin()));

        // Page 1: the trampoline with its far-jump operand moved to the copy,
        // the rest of the page cleared.
        std::vector<uint8_t> expected_copy(0x1000, 0);
        std::memcpy(expected_copy.data(), paging_switch_trampoline, PAGING_SWITCH_COPY_SIZE);
        uint16_t operand_at;
        std::memcpy(&operand_at, paging_switch_trampoline_relocation, 2);
        uint32_t operand;
        std::memcpy(&operand, expected_copy.data() + operand_at, 4);
        operand += 0x9E000;
        std::memcpy(expected_copy.data() + operand_at, &operand, 4);
        EXPECT_TRUE(std::equal(expected_copy.begin(), expected_copy.end(), c.area.begin() + 0x1000));

        // Afterwards: the live table is the caller's page, the area is as it was.
        EXPECT_EQ(machine().cr3, CALLER_TOP);
        EXPECT_EQ(0, std::memcmp(phys(CALLER_TOP), expected_table.data(), 0x1000));
        EXPECT_EQ(0, std::memcmp(phys(0x9D000), area_before.data(), 0x2000));
        EXPECT_EQ((machine().cr4 & LA57) != 0, to_five);
    }
}

// The lookup runs before the main routine scrubs a block whose loader set the
// sentinel: the upper command-line word such a loader left must not be followed.
TEST_F(ConfigurePaging, SentinelBlockCommandLine)
{
    struct row {
        uint8_t sentinel;
        uint32_t ext;
        const char *cmdline;
        bool five_wanted;
    };
    const row rows[] = {
        {1, 0x5, "no5lvl", false},
        {1, 0x5, "quiet", true},
        {1, 0, "quiet", true},
        {0, 0, "no5lvl", false},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(::testing::Message() << "sentinel " << int(r.sentinel) << " ext " << r.ext << " " << r.cmdline);
        set_cpu(WITH_LA57);
        enter(false);
        set_cmdline(r.cmdline);
        block->sentinel = r.sentinel;
        block->ext_cmd_line_ptr = r.ext;
        EXPECT_EQ(scrubbed_command_line_address(block.get()),
                  r.sentinel ? CMDLINE_ADDR : (uint64_t{r.ext} << 32 | CMDLINE_ADDR));
        configure_paging_levels(block.get(), CALLER_TOP);
        EXPECT_EQ(five_level_paging, r.five_wanted ? 1 : 0);
        EXPECT_EQ(calls.size(), r.five_wanted ? 1u : 0u);
    }
}

// Entered through the 32-bit entry, the live tables are its early ones, which map
// only the first 4 GiB: a command line above them is not read (the fake arena
// would throw if it were), and a missing line means "no5lvl".
TEST_F(ConfigurePaging, CommandLineAboveEarlyTables)
{
    constexpr uint64_t EARLY = CALLER_TOP - 32 * 0x1000;
    struct row {
        const char *what;
        uint64_t cr3, encryption_mask, cmdline;
        uint64_t readable;
    };
    const uint64_t high = 0x140000000ull;
    const row rows[] = {
        {"early tables, line below 4 GiB", EARLY, 0, CMDLINE_ADDR, CMDLINE_ADDR},
        {"early tables, line just below 4 GiB", EARLY | 0x18, 0, 0xFFFFF000u, 0xFFFFF000u},
        {"early tables, line at 4 GiB", EARLY, 0, 0x100000000ull, 0},
        {"early tables, line above 4 GiB", EARLY | 0x18, 0, high, 0},
        {"early tables with the encryption bit, line above 4 GiB", EARLY | (1ull << 51), 1ull << 51, high, 0},
        {"a loader's tables, line above 4 GiB", FOUR_TOP, 0, high, high},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        memory_encryption_mask = r.encryption_mask;
        machine().cr3 = r.cr3;
        block->hdr.cmd_line_ptr = static_cast<uint32_t>(r.cmdline);
        block->ext_cmd_line_ptr = static_cast<uint32_t>(r.cmdline >> 32);
        EXPECT_EQ(readable_command_line_address(block.get(), CALLER_TOP), r.readable);
    }

    SetUp();
    set_cpu(WITH_LA57);
    machine().cr3 = EARLY;
    block->ext_cmd_line_ptr = 1;
    configure_paging_levels(block.get(), CALLER_TOP);
    EXPECT_EQ(five_level_paging, 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PagingTest, AreaLimit)
{
    struct row {
        const char *what;
        uint32_t signature;
        uint16_t base_kib, ebda_segment;
        uint64_t limit;
    };
    const uint32_t EL6x = 0x78364c45;  // "EL6x": not a firmware-path loader
    const row rows[] = {
        {"EL64 ignores the BIOS data area", EFI64_LOADER_SIGNATURE, 256, 0x5000, 0x9F000},
        {"EL32 ignores the BIOS data area", EFI32_LOADER_SIGNATURE, 256, 0x5000, 0x9F000},
        {"three of four signature bytes are not enough", EL6x, 256, 0, 0x40000},
        {"639 KiB with the EBDA at 0x9E000", 0, 639, 0x9E00, 0x9E000},
        {"639 KiB, EBDA at the base", 0, 639, 0x9FC0, 0x9F000},
        {"no BIOS data", 0, 0, 0, 0x9F000},
        {"base below 128 KiB", 0, 100, 0, 0x9F000},
        {"base exactly 128 KiB", 0, 128, 0, 0x20000},
        {"base 0x9F000 exactly", 0, 636, 0, 0x9F000},
        {"base not page aligned", 0, 511, 0, 0x7F000},
        {"EBDA below base, not page aligned", 0, 512, 0x7E10, 0x7E000},
        {"EBDA at 128 KiB is not believed", 0, 512, 0x2000, 0x80000},
        {"EBDA just above 128 KiB", 0, 512, 0x2001, 0x20000},
        {"EBDA above base", 0, 512, 0x9000, 0x80000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        block->efi_info.efi_loader_signature = r.signature;
        set_bios_data(r.base_kib, r.ebda_segment);
        EXPECT_EQ(trampoline_area_limit(block.get()), r.limit);
    }
}

TEST_F(PagingTest, AreaStart)
{
    struct entry {
        uint64_t addr, size;
        uint32_t type;
    };
    struct row {
        const char *what;
        uint64_t limit;
        std::vector<entry> entries;
        uint64_t area;
    };
    const uint64_t huge = 0xFFFFFFFFFFFFF000ull;
    const std::vector<row> rows = {
        {"no entries", 0x9F000, {}, 0x9D000},
        {"usable [0x1000, 0x9FC00)", 0x9F000, {{0x1000, 0x9EC00, E820_TYPE_RAM}}, 0x9D000},
        {"usable entry ending below the limit, not page aligned", 0x9F000, {{0, 0x80800, E820_TYPE_RAM}}, 0x7E000},
        {"entry ending below 8 KiB wraps: fallback", 0x9F000, {{0, 0x1000, E820_TYPE_RAM}}, 0x9D000},
        {"reserved entries are skipped", 0x9F000,
         {{0, 0x50000, E820_TYPE_RAM}, {0x50000, 0x4F000, E820_TYPE_RESERVED}}, 0x4E000},
        {"entries at or above the limit are skipped", 0x9F000,
         {{0, 0x50000, E820_TYPE_RAM}, {0x9F000, 0x1000, E820_TYPE_RAM}, {0x100000, 0x100000, E820_TYPE_RAM}},
         0x4E000},
        {"the last qualifying entry wins", 0x9F000,
         {{0x10000, 0x10000, E820_TYPE_RAM}, {0x40000, 0x10000, E820_TYPE_RAM}}, 0x4E000},
        {"too small for 8 KiB: the next one down", 0x9F000,
         {{0x10000, 0x10000, E820_TYPE_RAM}, {0x60000, 0x1000, E820_TYPE_RAM}}, 0x1E000},
        {"an entry whose end wraps is cut at the limit", 0x9F000, {{0x1000, huge, E820_TYPE_RAM}}, 0x9D000},
        {"a lower limit", 0x9E000, {{0, 0x9FC00, E820_TYPE_RAM}}, 0x9C000},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        for (const entry &e : r.entries)
            add_e820(e.addr, e.size, e.type);
        EXPECT_EQ(trampoline_area_start(block.get(), r.limit), r.area);
    }
}

// e820_entries is a byte: a count above 128 must not walk into the members
// that follow the table.
TEST_F(PagingTest, AreaStartClampsCountToTable)
{
    for (unsigned i = 0; i < E820_MAX_ENTRIES_ZEROPAGE; i++)
        add_e820(0x100000 + i * 0x1000, 0x1000, E820_TYPE_RESERVED);
    block->e820_table[0] = {0, 0x30000, E820_TYPE_RAM};
    // Right after the table: bytes that read as a usable entry [0x40000, 0x50000).
    const boot_e820_entry stray{0x40000, 0x10000, E820_TYPE_RAM};
    auto *after = reinterpret_cast<uint8_t *>(block.get()) + offsetof(boot_params, e820_table) +
                  sizeof block->e820_table;
    for (unsigned i = 0; i < 3; i++)
        std::memcpy(after + i * sizeof stray, &stray, sizeof stray);
    for (unsigned count : {128u, 129u, 200u, 255u}) {
        SCOPED_TRACE(count);
        block->e820_entries = static_cast<uint8_t>(count);
        EXPECT_EQ(trampoline_area_start(block.get(), 0x9F000), 0x2E000u);
    }
}

// The new top-level table, built from CR3 and the live tables, with and without
// an encryption bit in the table addresses.
TEST_F(PagingTest, TopLevelTable)
{
    struct row {
        const char *what;
        uint64_t encryption_mask;
        bool to_five;
    };
    const row rows[] = {
        {"to five levels", 0, true},
        {"to five levels, encrypted tables (bit 51)", 1ull << 51, true},
        {"to four levels", 0, false},
        {"to four levels, encrypted tables (bit 47)", 1ull << 47, false},
        {"to four levels, encrypted tables (bit 51)", 1ull << 51, false},
    };
    constexpr uint64_t AREA = 0x9D000, FOUR = 0x100000, FIVE = 0x200000;
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        memory_encryption_mask = r.encryption_mask;
        for (unsigned i = 0; i < 512; i++)
            word(FOUR + 8 * i) = (0x400000ull + i * 0x1000) | r.encryption_mask | 0x63;
        // The five-level entry carries flags above the address too (no-execute).
        word(FIVE) = FOUR | r.encryption_mask | (1ull << 63) | 0x67;
        machine().cr3 = (r.to_five ? FOUR : FIVE) | r.encryption_mask | 0x8;
        std::memset(phys(AREA), 0, 0x1000);

        prepare_top_level_table(AREA, r.to_five);

        if (r.to_five) {
            EXPECT_EQ(word(AREA), FOUR | 0x67);
            for (unsigned i = 1; i < 512; i++)
                ASSERT_EQ(word(AREA + 8 * i), 0u) << i;
        } else {
            EXPECT_EQ(0, std::memcmp(phys(AREA), phys(FOUR), 0x1000));
        }
    }
}

TEST_F(PagingTest, HostedSwitchWithoutStandInHalts)
{
    EXPECT_THROW(run_paging_switch(0x9E000, 0x9D000), fake_halt);
}

}  // namespace
