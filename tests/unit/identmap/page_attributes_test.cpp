// Single-page attribute changes: the split of a 2 MiB leaf, the bits of the new
// entries, and the order of cache flushes, page-state changes, the entry write
// and the TLB flush around a change of the encryption bit.
#include "extract/page_attributes.h"

#include "identmap_fixture.h"

namespace identmap_test {
namespace {

constexpr uint64_t C_BIT = 1ull << 51;
constexpr uint64_t PAGE_IN_IMAGE = 0x123000;  // inside the image's first block

class PageAttributes : public IdentMapTest {
public:
    std::vector<std::string> events;

    // The map the builder makes on a loader's tables, under encryption.
    void build(uint64_t at, bool five)
    {
        place(at);
        five_levels(five);
        memory_encryption_mask = C_BIT;
        foreign_tables();
        build_identity_map(bp);
        machine().clflush_log.clear();
        machine().mfence_count = 0;
    }

    // The last-level entry (4 KiB or 2 MiB) of va, found through the address
    // bits without the encryption bit.
    uint64_t *entry_of(uint64_t va, bool *large = nullptr)
    {
        uint64_t bits = ADDRESS_BITS & ~C_BIT;
        uint64_t table = top_level_table & bits;
        for (int level = levels(); level >= 1; level--) {
            int shift = 12 + 9 * (level - 1);
            auto *e = static_cast<uint64_t *>(phys_to_virt(table + 8 * ((va >> shift) & 511)));
            if (level == 1 || (level == 2 && (*e & 0x80))) {
                if (large)
                    *large = level == 2;
                return e;
            }
            EXPECT_TRUE(*e & 1) << "level " << level;
            table = *e & bits;
        }
        return nullptr;
    }

    // Logs cache operations, page-state calls (with the entry's encryption bit
    // at that moment) and whether CR3 was reloaded since the change began.
    void record(uint64_t page)
    {
        machine().cr3 = 0;
        machine().on_cache_op = [this](const char *op, uint64_t) {
            if (events.empty() || events.back() != op)
                events.push_back(op);
        };
        confidential().on_page_state = [this, page](const char *kind, uint64_t at) {
            EXPECT_EQ(at, page);
            events.push_back(std::string(kind) + ((*entry_of(page) & C_BIT) ? " c-bit" : " no c-bit") +
                             (machine().cr3 ? " flushed" : " unflushed"));
        };
    }
};

TEST_F(PageAttributes, FirstChangeSplitsTheLeafWithTheMapsBitsAndTheSameFrames)
{
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five levels" : "four levels");
        build(0x10000000, five);
        uint64_t page = base + PAGE_IN_IMAGE, block = base;
        bool large = false;
        entry_of(page, &large);
        ASSERT_TRUE(large);
        uint64_t used = pages_used();
        uint64_t pool_page = page_table_pool.base + page_table_pool.used;

        EXPECT_EQ(mark_page_not_present(page), 0);
        EXPECT_EQ(pages_used(), used + 1);
        for (uint64_t i = 0; i < 512; i++) {
            uint64_t va = block + i * 0x1000;
            bool leaf_large = true;
            uint64_t e = *entry_of(va, &leaf_large);
            EXPECT_FALSE(leaf_large);
            uint64_t expected = va | C_BIT | 0x163;
            if (va == page)
                expected &= ~1ull;
            ASSERT_EQ(e, expected) << std::hex << va;
        }
        EXPECT_EQ(read64(pool_page), block | C_BIT | 0x163);

        // A second change in the same block takes no page; the split stays.
        EXPECT_EQ(mark_page_unencrypted(block + 0x1FF000), 0);
        EXPECT_EQ(pages_used(), used + 1);
        EXPECT_EQ(*entry_of(block + 0x1FF000), (block + 0x1FF000) | 0x163);
        EXPECT_EQ(*entry_of(page), page | C_BIT | 0x162);
    }
}

TEST_F(PageAttributes, EncryptionChangesFlushTheLinesAndMoveThePageStateInOrder)
{
    struct row {
        const char *name;
        int (*change)(u64);
        std::vector<std::string> expected;
        uint64_t entry_after;
    };
    const row rows[] = {
        {"unencrypted", mark_page_unencrypted,
         {"mfence", "clflush", "shared c-bit unflushed"}, 0x163},
        {"encrypted", mark_page_encrypted,
         {"mfence", "clflush", "private c-bit unflushed"}, C_BIT | 0x163},
        {"not present", mark_page_not_present, {}, C_BIT | 0x162},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        build(0x10000000, false);
        events.clear();
        uint64_t page = base + PAGE_IN_IMAGE;
        // Split the block first, so that the only CR3 write below is the
        // change's own; a page to encrypt starts shared.
        ASSERT_EQ(mark_page_not_present(base + 0x1000), 0);
        if (r.change == mark_page_encrypted)
            *entry_of(page) &= ~C_BIT;
        machine().clflush_log.clear();
        record(page);

        EXPECT_EQ(r.change(page + 0x456), 0);  // any address inside the page
        EXPECT_EQ(events, r.expected);
        EXPECT_EQ(*entry_of(page), page | r.entry_after);
        EXPECT_EQ(machine().cr3, top_level_table);  // the TLB flush comes last

        std::vector<uint64_t> lines;
        if (!r.expected.empty())
            for (uint64_t off = 0; off < 0x1000; off += 64)
                lines.push_back(page + off);
        EXPECT_EQ(machine().clflush_log, lines);
    }
}

TEST_F(PageAttributes, EmptyPoolFailsWithoutChangingTheMap)
{
    build(0x10000000, false);
    page_table_pool.used = page_table_pool.size;
    auto tables = snapshot(page_table_pool.base, page_table_pool.size);
    auto top = snapshot(top_level_table, 0x1000);
    record(base + PAGE_IN_IMAGE);

    EXPECT_EQ(mark_page_unencrypted(base + PAGE_IN_IMAGE), ERROR_NO_MEMORY);
    EXPECT_EQ(snapshot(page_table_pool.base, page_table_pool.size), tables);
    EXPECT_EQ(snapshot(top_level_table, 0x1000), top);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(machine().clflush_log.empty());
}

TEST_F(PageAttributes, TheWalkReachesThePageAtEveryDepth)
{
    struct row {
        uint64_t at;
        bool five;
    };
    // Below and above 512 GiB, with four and five levels.
    for (const row &r : {row{0x10000000, false}, row{0x10000000000, false}, row{0x10000000, true},
                         row{0x10000000000, true}}) {
        SCOPED_TRACE(testing::Message() << std::hex << r.at << (r.five ? " five" : " four"));
        build(r.at, r.five);
        uint64_t page = base + PAGE_IN_IMAGE;
        EXPECT_EQ(mark_page_not_present(page), 0);
        EXPECT_EQ(*entry_of(page), page | C_BIT | 0x162);
        EXPECT_EQ(*entry_of(page + 0x1000), (page + 0x1000) | C_BIT | 0x163);
        EXPECT_EQ(*entry_of(page - 0x1000), (page - 0x1000) | C_BIT | 0x163);
    }
}

}  // namespace
}  // namespace identmap_test
