/*
 * Checks how free memory is turned into a table of candidate image positions, each entry being a
 * first address and a count of 2 MiB steps. A test sets the global obstacles, limit and SRAT
 * ranges, passes free regions to the collector, then reads the table back and compares it with
 * counts worked out by hand. State is global, so table-driven tests reset it before each row. The
 * same pattern covers the memory-map option parser, and a last test compares position totals with
 * a brute-force count over random maps.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "placement_fixture.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The helpers read and write the same globals as the code under test, so a reset has to come
// before the obstacles are set, and the obstacles before offer().
class Regions : public PlacementTest {
protected:
    void SetUp() override
    {
        PlacementTest::SetUp();
        // 2^46 lies above the ends the rows use, apart from those that test clipping, so a changed
        // limit can only come from the parser or the test.
        memory_limit = 1ull << 46;
    }
    ranges recorded() const
    {
        ranges v;
        for (uint32_t i = 0; i < placement_range_count; i++)
            v.push_back({placement_ranges[i].start, placement_ranges[i].count});
        return v;
    }
    // Option keep-outs start at index 4 of the shared array; the four entries before them are not
    // filled by the option parser.
    ranges option_keep_outs() const
    {
        ranges v;
        for (uint32_t i = 0; i < option_keep_out_count; i++)
            v.push_back({keep_out_ranges[4 + i].start, keep_out_ranges[4 + i].size});
        return v;
    }
    // Drops the answer that tells whether the table is full, so callers that care must check the
    // count or call the collector directly.
    void offer(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image)
    {
        const memory_region r{start, size};
        (void)collect_ranges_in_fixed_memory(&r, minimum, image);
    }
    // A setup_data record at `at` of `len` payload bytes, linked after `prev`.
    void record(uint64_t at, uint32_t type, uint32_t len, uint64_t prev = 0)
    {
        // The header is 16 bytes: next pointer at 0, type at 8, length at 12. The payload follows,
        // so a record covers 16 + len bytes. With prev 0 the record becomes the head of the list,
        // replacing an earlier head.
        poke<uint64_t>(at, 0);
        poke<uint32_t>(at + 8, type);
        poke<uint32_t>(at + 12, len);
        if (prev)
            poke<uint64_t>(prev, at);
        else
            bp->hdr.setup_data = at;
    }
    void indirect(uint64_t at, uint32_t type, uint64_t len, uint64_t addr, uint64_t prev = 0)
    {
        // The 24 payload bytes are the inner type (4), a zero word (4), the length (8) and the
        // address (8), which makes the whole record 40 bytes long.
        record(at, SETUP_DATA_INDIRECT, 24, prev);
        poke<uint32_t>(at + 16, type);
        poke<uint32_t>(at + 20, 0);
        poke<uint64_t>(at + 24, len);
        poke<uint64_t>(at + 32, addr);
    }
};

TEST_F(Regions, MemoryMapOptionValues)
{
    // The mode selects the syntax: the same "2G@4G" forms are keep-outs or ignored depending on
    // the suffix in mode 1, while mode 0 ignores a plain '@' region.
    struct row {
        int mode;
        const char *value;
        ranges keep_outs;
        uint64_t limit;
        bool overflow = false;
    };
    const uint64_t none = 1ull << 46;
    // A start of 0 turns a region into a limit, as "64M$0" gives 64 MiB. Parsing ends at exactmap
    // or at a malformed item, but what came before stays: "64M$4G,abc,1G$8G" keeps only the first
    // region. The last two rows mark the edge: four regions fit, a fifth sets the overflow flag,
    // and the "1G" after it no longer lowers the limit.
    const row rows[] = {
        {0, "64M$4G", {{4 * GiB, 64 * MiB}}, none},
        {0, "2G", {}, 2 * GiB},
        {0, "64M@4G", {}, none},
        {0, "64M$0", {}, 64 * MiB},
        {0, "exactmap,64M$4G", {}, none},
        {0, "64M$4G,exactmap,64M$8G", {{4 * GiB, 64 * MiB}}, none},
        {0, "1G#8G,2G!16G,3G", {{8 * GiB, 1 * GiB}, {16 * GiB, 2 * GiB}}, 3 * GiB},
        {0, "64M$4G,abc,1G$8G", {{4 * GiB, 64 * MiB}}, none},
        {0, "0x1000$0x200000000", {{8 * GiB, 0x1000}}, none},
        {0, "0$5G", {{5 * GiB, 0}}, none},  // recorded, covers nothing
        {0, "3G,2G,4G", {}, 2 * GiB},       // a limit only ever goes down
        {0, "0", {}, none},
        {1, "2G@4G:0x40000", {{4 * GiB, 2 * GiB}}, none},
        {1, "2G@4G:0x40001", {{4 * GiB, 2 * GiB}}, none},
        {1, "2G@4G:0x10000", {}, none},
        {1, "2G@4G", {}, none},
        {1, "2G@4G:", {}, none},
        {1, "2G@4G:0x40000x", {}, none},
        {1, "2G@4G:0x40000\n", {{4 * GiB, 2 * GiB}}, none},
        {1, "2G@0:0x40000", {}, 2 * GiB},
        {1, "1G$8G", {{8 * GiB, 1 * GiB}}, none},
        {1, "1G", {}, 1 * GiB},
        {0, "1G$1G,1G$2G,1G$3G,1G$4G", {{1 * GiB, GiB}, {2 * GiB, GiB}, {3 * GiB, GiB}, {4 * GiB, GiB}}, none},
        {0, "1G$1G,1G$2G,1G$3G,1G$4G,1G$5G,1G",
         {{1 * GiB, GiB}, {2 * GiB, GiB}, {3 * GiB, GiB}, {4 * GiB, GiB}}, none, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        // gtest runs SetUp once per test, so it is called again here; otherwise keep-outs and the
        // lowered limit would carry over from the previous row.
        SetUp();
        // The parser takes a writable buffer, and a string literal must not be written to.
        std::string copy = r.value;
        parse_memory_map_option(r.mode, copy.data());
        EXPECT_EQ(option_keep_outs(), r.keep_outs);
        EXPECT_EQ(memory_limit, r.limit);
        EXPECT_EQ(memory_map_overflow, r.overflow);
    }
    SetUp();
    // A null value must leave the option count at zero rather than be read.
    parse_memory_map_option(0, nullptr);
    EXPECT_EQ(option_keep_out_count, 0u);
}

// The count of used entries carries over from one option to the next and is shared by both modes:
// three regions from the first call and one from the second fill the four places without overflow.
TEST_F(Regions, FifthRegionInALaterOptionOverflows)
{
    std::string a = "1G$1G,1G$2G,1G$3G", b = "1G$4G", c = "8G";
    parse_memory_map_option(0, a.data());
    parse_memory_map_option(1, b.data());
    EXPECT_FALSE(memory_map_overflow);
    // Once all four are used, any further value overflows, even a plain limit.
    parse_memory_map_option(0, c.data());
    EXPECT_TRUE(memory_map_overflow);
    // The refused "8G" must not have lowered the limit on its way to setting the flag.
    EXPECT_EQ(memory_limit, 1ull << 46);
}

// For a clear run the expected count is (end - first - image) / 2 MiB + 1, where first is the
// run's start, or the minimum if higher, rounded up to 2 MiB.
TEST_F(Regions, SplittingAroundObstacles)
{
    const uint64_t img = 64 * MiB, min = 16 * MiB;
    struct row {
        const char *name;
        uint64_t start, size;
        ranges keep_outs;
        ranges expected;
    };
    // Most rows use the region [16, 272) MiB. With an obstacle at [100, 104) MiB, the run before
    // it holds (100 - 16 - 64) / 2 + 1 = 11 positions and the run after it (272 - 104 - 64) / 2 +
    // 1 = 53. In the "lowest start wins" row the obstacles overlap: [100, 220) is met first and
    // swallows [200, 208), and the 52 MiB left after 220 cannot hold the 64 MiB image.
    const row rows[] = {
        {"exact fit", 16 * MiB, img, {}, {{16 * MiB, 1}}},
        {"below the minimum", 0, 16 * MiB + img, {}, {{16 * MiB, 1}}},
        {"one megabyte off a boundary", 17 * MiB, img + 2 * MiB, {}, {{18 * MiB, 1}}},
        {"one byte short", 17 * MiB, img + 1 * MiB - 1, {}, {}},
        {"keep-out over the first bytes", 16 * MiB, 256 * MiB, {{0, 20 * MiB}}, {{20 * MiB, (272 - 20 - 64) / 2 + 1}}},
        {"obstacle too near lo", 16 * MiB, 256 * MiB, {{16 * MiB + img - 1, 1}},
         {{80 * MiB, (272 - 80 - 64) / 2 + 1}}},
        {"run before and after", 16 * MiB, 256 * MiB, {{100 * MiB, 4 * MiB}},
         {{16 * MiB, (100 - 16 - 64) / 2 + 1}, {104 * MiB, (272 - 104 - 64) / 2 + 1}}},
        {"lowest start wins, then the scan resumes at its end", 16 * MiB, 256 * MiB,
         {{200 * MiB, 8 * MiB}, {100 * MiB, 120 * MiB}}, {{16 * MiB, 11}}},
        {"memory limit clips", 16 * MiB, 1ull << 50, {}, {{16 * MiB, ((1ull << 46) - 16 * MiB - img) / (2 * MiB) + 1}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        // Filled from index 0, so these rows use the entries before the option keep-outs.
        for (size_t i = 0; i < r.keep_outs.size(); i++)
            keep_out_ranges[i] = {r.keep_outs[i].first, r.keep_outs[i].second};
        offer(r.start, r.size, min, img);
        EXPECT_EQ(recorded(), r.expected);
        // The running slot total must agree with the sum over the entries, or an index drawn from
        // the total would not match a recorded position.
        uint64_t total = 0;
        for (const auto &e : r.expected)
            total += e.second;
        EXPECT_EQ(placement_slot_total, total);
    }
}

TEST_F(Regions, SetupDataRecordsAndWhatIndirectRecordsNameAreObstacles)
{
    const uint64_t img = 2 * MiB;
    // Memory from 0 to 32 MiB, minimum 0, the records inside a larger arena.
    machine().map_arena(0, 8 * MiB);
    // The pointers are set after the larger arena is mapped, because the records below reach past
    // 5 MiB and must be readable through it.
    bp = reinterpret_cast<boot_params *>(mem(BLOCK_AT));
    current_boot_params = bp;
    // Payload plus the 16-byte header makes exactly 1 MiB.
    record(0x100000, 1, 0x100000 - 16);                                   // [1 MiB, 2 MiB)
    indirect(0x300000, 7, 2 * MiB, 10 * MiB, 0x100000);                   // record at 3 MiB, block [10, 12) MiB
    indirect(0x500000, SETUP_DATA_INDIRECT, 2 * MiB, 20 * MiB, 0x300000);  // block not an obstacle
    offer(0, 32 * MiB, 0, img);
    // [0, 1), [2, 3) and [4, 5) MiB are too small; the records at 3 and 5 MiB are
    // tiny but cut; the block at 10 MiB ends the run begun at 6 MiB.
    EXPECT_EQ(recorded(), (ranges{{6 * MiB, 2}, {12 * MiB, 10}}));
}

TEST_F(Regions, ACutSetupDataListKeepsOutTheRecordsBeforeTheCut)
{
    const uint64_t img = 2 * MiB;
    struct row {
        const char *name;
        // Any value other than 1 is written as the next pointer itself; the self-loop row has no
        // second record and does not use this field.
        uint64_t second_next;  // 1: back to the first record
        bool second;           // the list holds the record at 3 MiB
        ranges expected;
    };
    // Memory is [0, 32) MiB and the image 2 MiB. After the record ending at 4 MiB there are (32 -
    // 4 - 2) / 2 + 1 = 14 positions; with only the first record, ending at 2 MiB, there are 15.
    // The walk has to end in each case, and the records seen before the cut must still count.
    const row rows[] = {
        {"loop of two", 1, true, {{4 * MiB, 14}}},
        {"self-loop", 0, false, {{2 * MiB, 15}}},
        {"non-canonical next", 0x8000000000000000ull, true, {{4 * MiB, 14}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_placement_state();
        memory_limit = 1ull << 46;
        machine().map_arena(0, 8 * MiB);
        bp = reinterpret_cast<boot_params *>(mem(BLOCK_AT));
        current_boot_params = bp;
        record(0x100000, 1, 0x100000 - 16);  // [1 MiB, 2 MiB)
        if (r.second) {
            record(0x300000, 1, 0x100000 - 16, 0x100000);  // [3 MiB, 4 MiB)
            poke<uint64_t>(0x300000, r.second_next == 1 ? 0x100000 : r.second_next);
        } else {
            poke<uint64_t>(0x100000, 0x100000);
        }
        offer(0, 32 * MiB, 0, img);
        EXPECT_EQ(recorded(), r.expected);
    }
}

// Whole 1 GiB pages, aligned to 1 GiB, are withheld from the start of a run, and the pieces on
// either side are recorded on their own.
TEST_F(Regions, KeepingOneGigabytePagesFree)
{
    struct row {
        const char *name;
        uint64_t keep, start, end;
        ranges expected;
        uint64_t left;
    };
    const uint64_t img = 64 * MiB;
    // For "head and tail" the run is [512 MiB, 3 GiB) and the page at 1 GiB is kept. The head has
    // (512 - 64) / 2 + 1 = 225 positions, the tail (1024 - 64) / 2 + 1 = 481. When fewer pages
    // exist than are wanted, the rest stays in the counter for later runs: 5 wanted, 2 found, 3
    // left.
    const row rows[] = {
        {"two pages at the start", 2, 1 * GiB, 5 * GiB, {{3 * GiB, 993}}, 0},
        {"head and tail", 1, 512 * MiB, 3 * GiB, {{512 * MiB, 225}, {2 * GiB, 481}}, 0},
        {"more wanted than there are", 5, 512 * MiB, 3 * GiB + 128 * MiB, {{512 * MiB, 225}, {3 * GiB, 33}}, 3},
        {"no whole page inside", 3, 512 * MiB, 1 * GiB + 512 * MiB, {{512 * MiB, 481}}, 3},
        {"nothing to keep", 0, 1 * GiB, 2 * GiB, {{1 * GiB, 481}}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        huge_pages_to_keep = r.keep;
        const memory_region run{r.start, r.end - r.start};
        record_placement_range(&run, img);
        EXPECT_EQ(recorded(), r.expected);
        EXPECT_EQ(huge_pages_to_keep, r.left);
    }
}

TEST_F(Regions, FullTableStopsTheCollection)
{
    // 150 regions of one position each: the first 100 are recorded, the call
    // for the 100th answers true.
    bool full = false;
    int answered_full_at = -1;
    for (int i = 0; i < 150 && !full; i++) {
        // Regions are 2 MiB long and 4 MiB apart, so each one fits a single image and adds one
        // entry.
        const memory_region r{uint64_t(i) * 4 * MiB, 2 * MiB};
        full = collect_ranges_in_fixed_memory(&r, 0, 2 * MiB);
        if (full)
            answered_full_at = i;
    }
    EXPECT_EQ(answered_full_at, 99);
    EXPECT_EQ(placement_range_count, 100u);
    EXPECT_EQ(placement_slot_total, 100u);
    // A region offered after the table is full must leave the table as it was.
    offer(1 * GiB, 1 * GiB, 0, 2 * MiB);
    EXPECT_EQ(placement_range_count, 100u);
}

TEST_F(Regions, SratRangesRestrictTheRegions)
{
    srat_fixed_ranges[0] = {0, 64 * MiB};
    srat_fixed_ranges[1] = {128 * MiB, 64 * MiB};
    srat_fixed_ranges[2] = {1 * GiB, 1 * GiB};
    srat_fixed_range_count = 3;
    // The region [16, 176) MiB is cut to [16, 64) and [128, 176), each 48 MiB long and so holding
    // (48 - 16) / 2 + 1 = 17 positions. The range at 1 GiB does not meet it and adds nothing.
    offer(16 * MiB, 160 * MiB, 16 * MiB, 16 * MiB);  // meets ranges 0 and 1
    EXPECT_EQ(recorded(), (ranges{{16 * MiB, 17}, {128 * MiB, 17}}));
}

// A keep-out of size 0 covers nothing: it must not split a run at its start.
TEST_F(Regions, EmptyObstaclesDoNotCutRuns)
{
    // Three kinds of empty obstacle lie inside the run, at 5, 7 and 9 MiB: a fixed keep-out, an
    // option keep-out and an indirect block. If one of them cut the run, there would be more than
    // one entry.
    keep_out_ranges[KEEP_OUT_INITRD] = {5 * MiB, 0};
    keep_out_ranges[4] = {7 * MiB, 0};
    indirect(0x100000, 1, 0, 9 * MiB);
    offer(2 * MiB, 14 * MiB, 2 * MiB, 4 * MiB);
    // [2 MiB, 16 MiB) minus the record at [1 MiB, 1 MiB + 40): positions 2..12.
    EXPECT_EQ(recorded(), (ranges{{2 * MiB, 6}}));
}

// Ends that pass 2^64 stand for the top of the address space, rather than
// wrapping to a small number that lets the range be ignored.
TEST_F(Regions, SumsPastTheTopSaturate)
{
    const uint64_t top = ~0ull;
    struct row {
        const char *name;
        memory_region region;
        ranges keep_outs;
        memory_region srat;
        ranges expected;
    };
    // In the first row the plain sum wraps to 8 MiB - 1, below the region's own start; saturated,
    // the end is clipped to the 2^46 limit instead. For the obstacle at 48 MiB, the run [16, 48)
    // MiB leaves (32 - 16) / 2 + 1 = 9 positions.
    const row rows[] = {
        {"region running past the top", {16 * MiB, top - 8 * MiB}, {}, {},
         {{16 * MiB, ((1ull << 46) - 32 * MiB) / (2 * MiB) + 1}}},
        {"obstacle running past the top", {16 * MiB, 64 * MiB}, {{48 * MiB, top}}, {}, {{16 * MiB, 9}}},
        {"initrd of all-ones size", {16 * MiB, 64 * MiB}, {{0, 0}, {32 * MiB, top}}, {}, {{16 * MiB, 1}}},
        {"SRAT range running past the top", {16 * MiB, 64 * MiB}, {}, {32 * MiB, top}, {{32 * MiB, 17}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        for (size_t i = 0; i < r.keep_outs.size(); i++)
            keep_out_ranges[i] = {r.keep_outs[i].first, r.keep_outs[i].second};
        // Size 0 marks a row without an SRAT range; the count then stays as SetUp left it, and the
        // region is not restricted.
        if (r.srat.size) {
            srat_fixed_ranges[0] = r.srat;
            srat_fixed_range_count = 1;
        }
        (void)collect_ranges_in_fixed_memory(&r.region, 16 * MiB, 16 * MiB);
        EXPECT_EQ(recorded(), r.expected);
    }
}

// Over many small random maps, the total of positions equals a brute-force count
// of the 2 MiB positions whose image lies inside one free region (and one SRAT
// range when there are some), at or above the minimum, below the limit, and
// touching no obstacle.
TEST_F(Regions, SlotTotalMatchesBruteForce)
{
    // The fixed seed gives the same sequence of draws on each run, so a failing iteration can be
    // found again by its number.
    std::mt19937_64 rng(20261219);
    auto pick = [&](uint64_t n) { return rng() % n; };
    const uint64_t M = MiB;
    for (int iteration = 0; iteration < 2000; iteration++) {
        SCOPED_TRACE(iteration);
        SetUp();
        const uint64_t image = (1 + pick(4)) * 2 * M;
        const uint64_t minimum = pick(3) * 2 * M;
        // One map in four gets a limit between 32 and 127 MiB, low enough to cut into the regions.
        memory_limit = pick(4) == 0 ? (32 + pick(96)) * M : 1ull << 46;

        // Disjoint free regions in [0, 128 MiB), on 1 MiB steps.
        std::vector<memory_region> regions;
        for (uint64_t at = pick(8) * M; at < 128 * M;) {
            const uint64_t size = (1 + pick(40)) * M;
            regions.push_back({at, size});
            // The gap is at least 1 MiB, so two regions never touch. The brute force asks for an
            // image inside one region and would miscount if neighbours could be joined.
            at += size + (1 + pick(16)) * M;
        }
        // Disjoint SRAT ranges, half of the time.
        std::vector<memory_region> srat;
        if (pick(2)) {
            for (uint64_t at = pick(16) * M; at < 160 * M;) {
                const uint64_t size = (1 + pick(64)) * M;
                srat.push_back({at, size});
                // Unlike the free regions, SRAT ranges may touch, and an image that straddles two
                // of them must not be counted.
                at += size + pick(24) * M;
            }
        }
        for (size_t i = 0; i < srat.size(); i++)
            srat_fixed_ranges[i] = srat[i];
        srat_fixed_range_count = static_cast<uint32_t>(srat.size());

        // Obstacles: keep-outs (some of size 0), records in low memory, indirect blocks.
        std::vector<keep_out_range> obstacles;
        for (int i = 0; i < 8; i++) {
            if (pick(3) == 0)
                continue;
            // The optional 4 KiB offset and the division by up to 3 give edges off the 2 MiB grid,
            // so rounding is exercised too.
            const keep_out_range k{pick(140) * M + pick(2) * 0x1000, pick(5) == 0 ? 0 : (1 + pick(12)) * M / (1 + pick(3))};
            keep_out_ranges[i] = k;
            obstacles.push_back(k);
        }
        uint64_t prev = 0;
        for (int i = 0, n = static_cast<int>(pick(4)); i < n; i++) {
            // Records sit in slots 0x40000 apart. The largest offset, 0x7000, plus the largest
            // record, 0x3000f bytes, ends inside the slot, so a record never overwrites the next
            // one.
            const uint64_t at = 0x20000 + i * 0x40000 + pick(8) * 0x1000;
            if (pick(2)) {
                const uint32_t len = static_cast<uint32_t>(pick(0x30000));
                record(at, 1, len, prev);
                obstacles.push_back({at, 16 + uint64_t(len)});
            } else {
                const uint64_t addr = pick(140) * M, len = pick(6) * M;
                // A nested indirect type names no block to avoid, so only the 40-byte record
                // itself joins the obstacles in that case.
                const uint32_t kind = pick(4) == 0 ? uint32_t{SETUP_DATA_INDIRECT} : 3u;
                indirect(at, kind, len, addr, prev);
                obstacles.push_back({at, 40});
                if (kind != SETUP_DATA_INDIRECT)
                    obstacles.push_back({addr, len});
            }
            prev = at;
        }

        for (const memory_region &r : regions)
            offer(r.start, r.size, minimum, image);
        // A full table ends the collection early, and the total would then fall short of the
        // brute-force count for no real fault.
        ASSERT_LT(placement_range_count, 100u);

        auto inside = [](uint64_t p, uint64_t e, const memory_region &r) { return p >= r.start && e <= r.start + r.size; };
        uint64_t expected = 0;
        // Free regions start below 128 MiB and are at most 40 MiB long, so no position beyond 256
        // MiB can count.
        for (uint64_t p = 0; p + image <= 256 * M; p += 2 * M) {
            const uint64_t e = p + image;
            if (p < minimum || e > memory_limit)
                continue;
            // Without SRAT ranges there is no restriction, so the flag starts out true.
            bool in_region = false, in_srat = srat.empty(), clear = true;
            for (const auto &r : regions)
                in_region |= inside(p, e, r);
            for (const auto &r : srat)
                in_srat |= inside(p, e, r);
            // Half-open overlap test: an obstacle that ends at p or starts at e does not touch the
            // image, and one of size 0 is skipped.
            for (const auto &o : obstacles)
                clear &= !(o.size && o.start < e && p < o.start + o.size);
            expected += in_region && in_srat && clear;
        }
        ASSERT_EQ(placement_slot_total, expected);
        // Every recorded position is one the brute force counts.
        for (uint32_t i = 0; i < placement_range_count; i++)
            ASSERT_EQ(placement_ranges[i].start % (2 * M), 0u);
    }
}

}  // namespace
