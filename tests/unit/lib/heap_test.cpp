/*
 * Exercises a bump allocator through its global pointers and live count. Fixture tests compare
 * returned addresses with the start of the area, so rounding to 8 bytes and resets show up as
 * exact offsets. No single block is ever handed back: the position returns to the start only when
 * a release brings the live count to zero.
 */
#include <gtest/gtest.h>

#include "lib/heap.h"

namespace {

class LoaderHeap : public ::testing::Test {
protected:
    void SetUp() override
    {
        loader_heap_start = loader_heap_end = loader_heap_next = nullptr;
        loader_heap_live = 0;
        loader_heap_setup();
    }
    u8 *base() { return loader_heap_area; }
};

TEST_F(LoaderHeap, LargestBlockFitsAndExactFitFails)
{
    EXPECT_EQ(loader_heap_alloc(LOADER_HEAP_SIZE - 8), base());
    loader_heap_release(nullptr);
    // An allocation that would end exactly on the end is refused.
    EXPECT_EQ(loader_heap_alloc(LOADER_HEAP_SIZE), nullptr);
    EXPECT_EQ(loader_heap_live, 0);
}

TEST_F(LoaderHeap, SizeZeroReturnsTheAlignedPositionAndCounts)
{
    ASSERT_EQ(loader_heap_alloc(3), base());
    EXPECT_EQ(loader_heap_alloc(0), base() + 8);
    EXPECT_EQ(loader_heap_live, 2);
}

TEST_F(LoaderHeap, ResetOnlyWhenLiveCountReturnsToZero)
{
    u8 *a = static_cast<u8 *>(loader_heap_alloc(100));
    u8 *b = static_cast<u8 *>(loader_heap_alloc(100));
    EXPECT_EQ(a, base());
    EXPECT_EQ(b, base() + 104);
    loader_heap_release(a);
    // Blocks a and b are 100 bytes each, but starts are rounded up to 8: b begins at 104 and ends
    // at 204, so c begins at 208.
    u8 *c = static_cast<u8 *>(loader_heap_alloc(8));
    EXPECT_EQ(c, base() + 208) << "one release of two must not reset";
    loader_heap_release(b);
    loader_heap_release(c);
    EXPECT_EQ(loader_heap_alloc(100), base());
}

TEST_F(LoaderHeap, FailureSticksUntilLiveCountIsZero)
{
    void *a = loader_heap_alloc(16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(loader_heap_alloc(LOADER_HEAP_SIZE), nullptr);
    EXPECT_EQ(loader_heap_alloc(8), nullptr);
    EXPECT_EQ(loader_heap_live, 1) << "a failed allocation is not counted";
    loader_heap_release(a);
    EXPECT_EQ(loader_heap_alloc(8), base());
}

TEST_F(LoaderHeap, NegativeSizeAndNegativeLiveCount)
{
    u8 *before = loader_heap_next;
    // A negative size moves nothing and does not stick, as the 40-byte allocation below shows.
    EXPECT_EQ(loader_heap_alloc(-1), nullptr);
    EXPECT_EQ(loader_heap_next, before);
    EXPECT_EQ(loader_heap_live, 0);

    ASSERT_EQ(loader_heap_alloc(40), base());
    loader_heap_release(nullptr);  // live 0: reset
    loader_heap_release(nullptr);  // live -1: no reset
    ASSERT_EQ(loader_heap_alloc(40), base());
    EXPECT_EQ(loader_heap_live, 0);
    EXPECT_EQ(loader_heap_alloc(8), base() + 40) << "reaching 0 by allocation resets nothing";
    // The last allocation raised the count from 0 to 1, so this release reaches 0 and resets.
    loader_heap_release(nullptr);
    EXPECT_EQ(loader_heap_alloc(8), base());
}

TEST(LoaderHeapUnset, NoUpperBoundWhenEndIsZero)
{
    // The alignment makes arena + 8 the next multiple of 8 after arena + 1.
    alignas(8) static u8 arena[256];
    loader_heap_start = arena + 1;
    loader_heap_end = nullptr;
    loader_heap_next = nullptr;
    loader_heap_live = 0;
    EXPECT_EQ(loader_heap_alloc(16), arena + 8) << "start is rounded up to 8";
    loader_heap_start = loader_heap_end = loader_heap_next = nullptr;
    loader_heap_live = 0;
}

}  // namespace
