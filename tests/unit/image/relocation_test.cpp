// The image's relocation pass over a synthetic table: every RELATIVE entry
// becomes base + addend, a second pass at another base rewrites the same
// words (the move), and a foreign entry stops the pass.
#include <cstring>
#include <gtest/gtest.h>

#include "boot/image.h"

namespace {

image_rela relative(u64 offset, s64 addend)
{
    return {offset, IMAGE_RELOC_RELATIVE, addend};
}

TEST(image_relocations, relative_entries_are_assignments_and_survive_a_second_base)
{
    alignas(8) u8 first[64] = {};
    alignas(8) u8 second[64] = {};
    const image_rela table[] = {relative(0, 0x10), relative(8, 0), relative(40, 0x123456)};
    u64 words[8];

    ASSERT_TRUE(apply_relative_relocations(table, table + 3, reinterpret_cast<u64>(first)));
    std::memcpy(words, first, sizeof words);
    const u64 b1 = reinterpret_cast<u64>(first);
    EXPECT_EQ(words[0], b1 + 0x10);
    EXPECT_EQ(words[1], b1);
    EXPECT_EQ(words[5], b1 + 0x123456);
    EXPECT_EQ(words[2], 0u) << "words without an entry stay untouched";

    // The moved copy carries the first pass's values; applying the table for
    // the new base must give exactly the new pointers.
    std::memcpy(second, first, sizeof first);
    const u64 b2 = reinterpret_cast<u64>(second);
    ASSERT_TRUE(apply_relative_relocations(table, table + 3, b2));
    std::memcpy(words, second, sizeof words);
    EXPECT_EQ(words[0], b2 + 0x10);
    EXPECT_EQ(words[1], b2);
    EXPECT_EQ(words[5], b2 + 0x123456);
}

TEST(image_relocations, empty_table_and_foreign_entry)
{
    alignas(8) u8 area[32] = {};
    const u64 base = reinterpret_cast<u64>(area);
    EXPECT_TRUE(apply_relative_relocations(nullptr, nullptr, base));

    const image_rela table[] = {relative(0, 1), {8, 1 /* R_X86_64_64 */, 2}, relative(16, 3)};
    EXPECT_FALSE(apply_relative_relocations(table, table + 3, base));
    u64 words[3];
    std::memcpy(words, area, sizeof words);
    EXPECT_EQ(words[0], base + 1);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0u) << "nothing after the foreign entry is written";
}

}  // namespace
