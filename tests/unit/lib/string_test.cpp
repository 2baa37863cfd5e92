/*
 * Checks the string and memory routines against fixed results and a byte-at-a-time reference move,
 * including empty strings, length bounds and overlapping ranges.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/libc.h"

namespace {

TEST(Strings, CompareAndLength)
{
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    EXPECT_EQ(strnlen("abcdef", 4), 4u);
    EXPECT_EQ(strnlen("ab", 4), 2u);
    EXPECT_EQ(strcmp("abc", "abc"), 0);
    EXPECT_LT(strcmp("abc", "abd"), 0);
    // As signed characters \xff would be -1 and sort below \x01; as unsigned bytes it is 255.
    EXPECT_GT(strcmp("ab\xff", "ab\x01"), 0) << "bytes compare unsigned";
    EXPECT_LT(strcmp("ab", "abc"), 0);
    EXPECT_EQ(strncmp("abcx", "abcy", 3), 0);
    EXPECT_LT(strncmp("abcx", "abcy", 4), 0);
    EXPECT_EQ(strncmp("a", "b", 0), 0);
    EXPECT_EQ(memcmp("a\0b", "a\0b", 3), 0);
    // The difference lies after the null byte, so a comparison that stopped there would return 0.
    EXPECT_GT(memcmp("a\0c", "a\0b", 3), 0);
}

TEST(Strings, Search)
{
    const char *s = "console=ttyS0 earlyprintk";
    EXPECT_EQ(strchr(s, '='), s + 7);
    // The terminator counts as part of the string and is found at index 25, its length.
    EXPECT_EQ(strchr(s, '\0'), s + 25);
    EXPECT_EQ(strchr(s, 'z'), nullptr);
    EXPECT_EQ(strstr(s, "early"), s + 14);
    EXPECT_EQ(strstr(s, ""), s);
    EXPECT_EQ(strstr(s, "printkx"), nullptr);
    EXPECT_EQ(strstr("ab", "abc"), nullptr);
}

TEST(Strings, SetAndMoveOverEveryAlignmentAndOverlap)
{
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 31u, 64u}) {
        for (ptrdiff_t shift : {-9, -8, -1, 1, 8, 9}) {
            // With src at offset 16, the 40 extra bytes leave 16 before the block and 24 after it,
            // enough for shifts of 9 either way.
            std::vector<u8> buf(len + 40), want;
            for (size_t i = 0; i < buf.size(); i++)
                buf[i] = static_cast<u8>(i);
            want = buf;
            u8 *src = buf.data() + 16;
            std::vector<u8> orig(src, src + len);
            for (size_t i = 0; i < len; i++)
                want[16 + shift + i] = orig[i];
            memmove(src + shift, src, len);
            EXPECT_EQ(buf, want) << "len " << len << " shift " << shift;
        }
        // One guard byte on each side shows a fill that strays outside its range.
        std::vector<u8> buf(len + 2, 0x11);
        memset(buf.data() + 1, 0xab, len);
        EXPECT_EQ(buf.front(), 0x11);
        EXPECT_EQ(buf.back(), 0x11);
        for (size_t i = 1; i <= len; i++)
            EXPECT_EQ(buf[i], 0xab);
    }
}

}  // namespace
