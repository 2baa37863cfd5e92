/*
 * Checks the decoder's arena allocator and the processor state set up around decoding. The arena
 * cases share globals that point into the fixture's buffer, so both bounds must be set before
 * decoder_arena_prepare(), and each case frees what it took. The environment case works on the
 * machine() registers instead and pairs each enter with a leave.
 */
#include <gtest/gtest.h>

#include <vector>

#include "extract_fixture.h"

namespace {

class DecoderArena : public ::testing::Test {
protected:
    // The non-zero fill keeps CallocClears from passing on memory that was zero from the start.
    // The 8 extra bytes leave exactly 0x10000 after the shifted start.
    std::vector<uint8_t> area = std::vector<uint8_t>(0x10000 + 8, 0xcc);

    void SetUp() override
    {
        // Deliberately misaligned start: blocks must still be 16-byte aligned.
        decoder_arena_start = area.data() + 8;
        decoder_arena_end = area.data() + area.size();
        decoder_arena_prepare();
        ASSERT_EQ(decoder_arena_live(), 0);
    }
};

TEST_F(DecoderArena, BlocksAreAlignedDisjointAndReusedAfterFree)
{
    auto *a = static_cast<uint8_t *>(decoder_arena_alloc(100));
    auto *b = static_cast<uint8_t *>(decoder_arena_alloc(1000));
    auto *c = static_cast<uint8_t *>(decoder_arena_alloc(10));
    ASSERT_TRUE(a && b && c);
    for (auto *p : {a, b, c})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_GE(b, a + 100);
    EXPECT_GE(c, b + 1000);
    EXPECT_EQ(decoder_arena_live(), 3);

    // A freed block in the middle serves a request that fits in it.
    decoder_arena_free(b);
    auto *d = static_cast<uint8_t *>(decoder_arena_alloc(500));
    EXPECT_EQ(d, b);
    // 500 and 400 both fit in the 1000 bytes b had, so the rest left by d must be usable and e
    // must land before c.
    auto *e = static_cast<uint8_t *>(decoder_arena_alloc(400));
    EXPECT_GT(e, d);
    EXPECT_LT(e, c);

    for (auto *p : {a, c, d, e})
        decoder_arena_free(p);
    EXPECT_EQ(decoder_arena_live(), 0);
    EXPECT_EQ(decoder_arena_alloc(16), a);
    decoder_arena_free(a);
}

TEST_F(DecoderArena, NeighbouringFreeBlocksMergeForALargerRequest)
{
    auto *a = static_cast<uint8_t *>(decoder_arena_alloc(0x1000));
    auto *b = static_cast<uint8_t *>(decoder_arena_alloc(0x1000));
    // Holds the space after b, so a and b can merge only with each other. Neither 0x1000 block
    // alone can serve 0x1800.
    void *keep = decoder_arena_alloc(16);
    decoder_arena_free(a);
    decoder_arena_free(b);
    void *merged = decoder_arena_alloc(0x1800);
    EXPECT_EQ(merged, a);
    decoder_arena_free(merged);
    decoder_arena_free(keep);
}

TEST_F(DecoderArena, ExhaustionAndOverflowGiveNull)
{
    EXPECT_EQ(decoder_arena_alloc(0x10000), nullptr);
    // Rounding this size up to 16 would wrap: SIZE_MAX - 4 + 15 is 10. The calloc product below
    // does not fit in size_t either.
    EXPECT_EQ(decoder_arena_alloc(SIZE_MAX - 4), nullptr);
    EXPECT_EQ(decoder_arena_calloc(SIZE_MAX / 2, 4), nullptr);
    // Leaves 32 bytes of the area for alignment and bookkeeping, after which not even one byte can
    // be served.
    void *all = decoder_arena_alloc(0x10000 - 32);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(decoder_arena_alloc(1), nullptr);
    decoder_arena_free(all);
    decoder_arena_free(nullptr);
    EXPECT_EQ(decoder_arena_live(), 0);
}

TEST_F(DecoderArena, CallocClears)
{
    auto *p = static_cast<uint8_t *>(decoder_arena_calloc(10, 30));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + 300, [](uint8_t b) { return b == 0; }));
    decoder_arena_free(p);
}

TEST(DecoderEnvironment, SseAndCanaryAreSetWhileDecodingAndRestoredAfter)
{
    struct row {
        uint64_t cr0, cr4;
    };
    const row rows[] = {
        {0x80000015, 0x20},     // x87 emulation on, monitor off: as a loader may leave it
        {0x8000003b, 0x20},     // task-switched flag set
        {0x80050033, 0x1060},   // as the 32-bit entry sets it
        {0x80000033, 0x6f0},    // firmware: already on
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.cr0 << " " << r.cr4);
        reset_machine();
        machine().cr0 = r.cr0;
        machine().cr4 = r.cr4;
        machine().msr[MSR_FS_BASE] = 0x7000;
        decoder_environment env;
        decoder_environment_enter(&env);
        // The first row loses EM (0x4) and gains MP (0x2): 0x80000015 becomes 0x80000013. Its cr4
        // goes from 0x20 to 0x620.
        EXPECT_EQ(machine().cr0, (r.cr0 & ~(X86_CR0_EM | X86_CR0_TS)) | X86_CR0_MP);
        EXPECT_EQ(machine().cr4, r.cr4 | X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT);
        uint64_t fs = machine().msr[MSR_FS_BASE];
        EXPECT_EQ(fs, reinterpret_cast<uintptr_t>(decoder_canary_block));
        uint64_t canary = get<uint64_t>(reinterpret_cast<const uint8_t *>(fs) + STACK_CANARY_OFFSET);
        EXPECT_NE(canary, 0u);
        // The low byte comes first in memory, so a zero there stops a string read from running
        // into the rest of the canary.
        EXPECT_EQ(canary & 0xff, 0u);
        // Leaving must put back the saved values, not just clear the bits: the last row's cr4 had
        // both SSE bits on before entry.
        decoder_environment_leave(&env);
        EXPECT_EQ(machine().cr0, r.cr0);
        EXPECT_EQ(machine().cr4, r.cr4);
        EXPECT_EQ(machine().msr[MSR_FS_BASE], 0x7000u);
    }
}

}  // namespace
