/*
 * Drives the walk over a linked list of setup_data records, using real records in a host buffer
 * that the walker reaches through host_memory. Tests link records in a record_arena, run walk_all
 * from a head address and compare what was yielded and why the walk stopped. The first cut is also
 * kept in the global setup_data_list_cut, so the SetupDataWalk fixture clears it around each test,
 * and loops that walk several lists clear it for each list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "lib/setup_data_walk.h"

namespace {

// Records live in a host buffer and their addresses are host addresses.
void *host_memory(u64 addr) { return reinterpret_cast<void *>(addr); }
// For tests where reach is not the point: user addresses on x86-64 with four-level paging lie
// below 2^47, so the arena's records are within it.
constexpr u64 HOST_REACH = 1ull << 47;

struct record_arena {
    // A slot holds the 16-byte header and the 16 data bytes that the chain shapes declare as
    // length.
    static constexpr size_t STRIDE = 32;
    std::vector<u8> bytes;
    // The 16 extra bytes make room for at() to round the base up by as much as 15.
    explicit record_arena(size_t count) : bytes(count * STRIDE + 16, 0) {}

    // Slot i's address; i equal to the count gives the address just past the last slot, which
    // serves as an end of reach. Records store these absolute addresses as links, so the arena
    // must not be copied or resized once set() has been called.
    u64 at(size_t i)
    {
        // 16-byte aligned slots whatever the vector's own alignment.
        const u64 base = (reinterpret_cast<u64>(bytes.data()) + 15) & ~15ull;
        return base + i * STRIDE;
    }
    void set(size_t i, u64 next, u32 type, u32 len)
    {
        setup_data header{next, type, len};
        std::memcpy(host_memory(at(i)), &header, sizeof(header));
    }
};

struct walked {
    std::vector<u64> addresses;
    std::vector<u32> types;
    setup_data_cut_reason cut;
};

walked walk_all(u64 head, u64 reach_end)
{
    walked w{};
    setup_data_walk walk(head, reach_end, host_memory);
    // next() fills r before the body reads it. The loop ends the same way for a complete list and
    // a cut one; only cut() tells them apart.
    for (setup_data_record r; walk.next(&r);) {
        w.addresses.push_back(r.address);
        w.types.push_back(r.type);
    }
    w.cut = walk.cut();
    // Once ended, a walk stays ended.
    setup_data_record again;
    EXPECT_FALSE(walk.next(&again));
    return w;
}

class SetupDataWalk : public ::testing::Test {
protected:
    void SetUp() override { setup_data_list_cut = {}; }
    void TearDown() override { setup_data_list_cut = {}; }
};

// Chain shapes over five slots: links[i] is slot i's next, as a slot number, a
// raw address (NONCANONICAL, HIGH) or 0 (END); the walk starts at slot 0.
constexpr long END = -1, NONCANONICAL = -2, WRAPS = -3, BEYOND = -4;

TEST_F(SetupDataWalk, YieldsSoundListsInOrderAndCutsBadOnesWhereTheyGoWrong)
{
    struct shape {
        const char *name;
        std::vector<long> links;        // slot i links to links[i]
        std::vector<size_t> yielded;    // slots in yield order
        setup_data_cut_reason cut;
        long cut_at;                    // slot (or address kind) recorded as the cut
    };
    // A loop is recorded at the record met for the second time. With links {1, 2, 3, 1} slots 0 to
    // 3 are yielded once each, then slot 3 leads back to slot 1, which is the cut. For a list that
    // is not cut, cut_at is ignored.
    const shape shapes[] = {
        {"one record", {END}, {0}, SETUP_DATA_NOT_CUT, 0},
        {"three records", {1, 2, END}, {0, 1, 2}, SETUP_DATA_NOT_CUT, 0},
        {"records out of address order", {3, END, 0, 1}, {0, 3, 1}, SETUP_DATA_NOT_CUT, 0},
        {"self-loop", {0}, {0}, SETUP_DATA_CUT_LOOP, 0},
        {"loop of two", {1, 0}, {0, 1}, SETUP_DATA_CUT_LOOP, 0},
        {"loop back into the middle", {1, 2, 3, 1}, {0, 1, 2, 3}, SETUP_DATA_CUT_LOOP, 1},
        {"self-loop at the end", {1, 2, 2}, {0, 1, 2}, SETUP_DATA_CUT_LOOP, 2},
        {"non-canonical next", {1, NONCANONICAL}, {0, 1}, SETUP_DATA_CUT_UNREACHABLE, NONCANONICAL},
        {"next whose header wraps around", {WRAPS}, {0}, SETUP_DATA_CUT_UNREACHABLE, WRAPS},
        {"next beyond the physical address width", {1, BEYOND}, {0, 1}, SETUP_DATA_CUT_UNREACHABLE, BEYOND},
    };
    for (const shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        setup_data_list_cut = {};
        record_arena arena(sh.links.size());
        // The physical width in this shape ends right after the arena.
        const u64 reach = arena.at(sh.links.size());
        // Turns a link into the address written to a record. The special kinds are negative so
        // that they cannot clash with slot numbers. WRAPS lies 8 bytes below 2^64, so a 16-byte
        // header there would end at 8 after wrapping; BEYOND is the first address past the arena.
        auto address_of = [&](long link) -> u64 {
            switch (link) {
            case END: return 0;
            case NONCANONICAL: return 0x8000000000000000ull;
            case WRAPS: return 0xfffffffffffffff8ull;
            case BEYOND: return reach;
            default: return arena.at(static_cast<size_t>(link));
            }
        };
        for (size_t i = 0; i < sh.links.size(); i++)
            arena.set(i, address_of(sh.links[i]), static_cast<u32>(100 + i), 16);

        const walked w = walk_all(arena.at(0), reach);

        std::vector<u64> want;
        std::vector<u32> want_types;
        // The types, 100 plus the slot number, show that each yielded record carries its own
        // header's content and not just the right address.
        for (size_t slot : sh.yielded) {
            want.push_back(arena.at(slot));
            want_types.push_back(static_cast<u32>(100 + slot));
        }
        EXPECT_EQ(w.addresses, want);
        EXPECT_EQ(w.types, want_types);
        EXPECT_EQ(w.cut, sh.cut);
        EXPECT_EQ(setup_data_list_cut.reason, static_cast<u32>(sh.cut));
        if (sh.cut != SETUP_DATA_NOT_CUT) {
            EXPECT_EQ(setup_data_list_cut.address, address_of(sh.cut_at));
        }
    }
}

TEST_F(SetupDataWalk, AnEmptyListYieldsNothingAndIsNotCut)
{
    const walked w = walk_all(0, HOST_REACH);
    EXPECT_TRUE(w.addresses.empty());
    EXPECT_EQ(w.cut, SETUP_DATA_NOT_CUT);
    EXPECT_EQ(setup_data_list_cut.reason, static_cast<u32>(SETUP_DATA_NOT_CUT));
}

TEST_F(SetupDataWalk, AnUnreachableHeadIsNeverRead)
{
    // Reading 0x8000000000000000 on the host would crash the test.
    const walked w = walk_all(0x8000000000000000ull, HOST_REACH);
    EXPECT_TRUE(w.addresses.empty());
    EXPECT_EQ(w.cut, SETUP_DATA_CUT_UNREACHABLE);
}

TEST_F(SetupDataWalk, AHeaderMustEndAtOrBelowTheEndOfReach)
{
    record_arena arena(2);
    // Both lengths are 0, so the header size alone decides whether a record is within reach.
    arena.set(0, arena.at(1), 1, 0);
    arena.set(1, 0, 2, 0);
    // The second header ends exactly at the end of reach: still read.
    EXPECT_EQ(walk_all(arena.at(0), arena.at(1) + sizeof(setup_data)).addresses.size(), 2u);
    // One byte less: cut before it.
    const walked w = walk_all(arena.at(0), arena.at(1) + sizeof(setup_data) - 1);
    EXPECT_EQ(w.addresses.size(), 1u);
    EXPECT_EQ(w.cut, SETUP_DATA_CUT_UNREACHABLE);
}

TEST_F(SetupDataWalk, ALongListEndsAtTheRecordLimit)
{
    // A list of exactly the limit ends by its own zero link and is not cut. One record more yields
    // the same number of records, but then the cut is reported.
    for (size_t length : {size_t{SETUP_DATA_RECORD_LIMIT}, size_t{SETUP_DATA_RECORD_LIMIT} + 1}) {
        SCOPED_TRACE(length);
        setup_data_list_cut = {};
        record_arena arena(length);
        for (size_t i = 0; i < length; i++)
            arena.set(i, i + 1 < length ? arena.at(i + 1) : 0, 1, 0);
        const walked w = walk_all(arena.at(0), HOST_REACH);
        EXPECT_EQ(w.addresses.size(), static_cast<size_t>(SETUP_DATA_RECORD_LIMIT));
        EXPECT_EQ(w.cut, length > SETUP_DATA_RECORD_LIMIT ? SETUP_DATA_CUT_LIMIT : SETUP_DATA_NOT_CUT);
    }
}

TEST_F(SetupDataWalk, TheFirstCutIsTheOneKeptAndToldOnce)
{
    char buffer[SETUP_DATA_CUT_MESSAGE_SIZE];
    EXPECT_EQ(setup_data_cut_message(buffer, sizeof(buffer)), nullptr);

    record_arena arena(1);
    arena.set(0, arena.at(0), 1, 0);
    (void)walk_all(arena.at(0), HOST_REACH);
    (void)walk_all(0x8000000000000000ull, HOST_REACH);
    // The second walk was cut as unreachable at its head, yet the note still holds the self-loop
    // found by the first.
    EXPECT_EQ(setup_data_list_cut.reason, static_cast<u32>(SETUP_DATA_CUT_LOOP));
    EXPECT_EQ(setup_data_list_cut.address, arena.at(0));

    struct text {
        setup_data_cut_note note;
        std::string want;
    };
    // For a cut at the limit the note's address field holds the record count, here 256, and is
    // printed in decimal.
    const text texts[] = {
        {{SETUP_DATA_CUT_LOOP, 0x70040}, "setup_data list cut: record 0x70040 appears twice"},
        {{SETUP_DATA_CUT_UNREACHABLE, 0x8000000000000000ull},
         "setup_data list cut: record 0x8000000000000000 lies beyond the processor's reach"},
        {{SETUP_DATA_CUT_LIMIT, 256}, "setup_data list cut after 256 records"},
    };
    for (const text &t : texts) {
        setup_data_list_cut = t.note;
        const char *m = setup_data_cut_message(buffer, sizeof(buffer));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m), t.want);
    }
}

TEST(SetupDataReach, PhysicalWidthWithinTheCanonicalHalfOfThePagingMode)
{
    struct row {
        unsigned bits;
        bool five_levels;
        u64 end;
    };
    // The end is the smaller of 2^bits and the canonical half, which is 2^47 with four levels and
    // 2^56 with five. A width of 52 thus gives 2^47 or 2^52 depending on the mode.
    const row rows[] = {
        {40, false, 1ull << 40},  // QEMU's default width
        {46, false, 1ull << 46},
        {52, false, 1ull << 47},  // wider than four levels reach
        {52, true, 1ull << 52},
        {57, true, 1ull << 56},
        {0, false, 1ull << 47},   // width not reported: the canonical bound alone
        {0, true, 1ull << 56},
    };
    for (const row &r : rows)
        EXPECT_EQ(setup_data_reach_end_for(r.bits, r.five_levels), r.end) << r.bits << " " << r.five_levels;
}

TEST_F(SetupDataWalk, TheLastRecordOfACutListIsTheOneBeforeTheCut)
{
    record_arena arena(3);
    arena.set(0, arena.at(1), 1, 0);
    arena.set(1, arena.at(2), 1, 0);
    arena.set(2, arena.at(1), 1, 0);
    // Slot 2 links back to slot 1, so the walk yields 0, 1, 2 and slot 2 is the last sound record.
    // A list that yields nothing gives 0.
    EXPECT_EQ(setup_data_last_record(arena.at(0), HOST_REACH, host_memory), arena.at(2));
    EXPECT_EQ(setup_data_last_record(0, HOST_REACH, host_memory), 0u);
    EXPECT_EQ(setup_data_last_record(0x8000000000000000ull, HOST_REACH, host_memory), 0u);
}

}  // namespace
