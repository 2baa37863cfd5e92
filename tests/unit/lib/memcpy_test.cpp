#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/libc.h"
#include "lib/report.h"

namespace {
std::vector<std::string> warnings;
}

extern "C" void report_warning(const char *message) { warnings.emplace_back(message); }

namespace {

std::vector<u8> pattern(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<u8>(i * 13 + 1);
    return v;
}

struct overlap_case {
    const char *name;
    ptrdiff_t dst_minus_src;  // destination offset relative to the source
    size_t count;
    bool warns;
};

class Memcpy : public ::testing::TestWithParam<overlap_case> {};

TEST_P(Memcpy, CopiesCorrectlyAndWarnsOnlyOnUnsafeForwardOverlap)
{
    const overlap_case &c = GetParam();
    warnings.clear();
    const size_t margin = 64;
    std::vector<u8> buf = pattern(c.count + 2 * margin + 64);
    std::vector<u8> expect = buf;
    u8 *src = buf.data() + margin;
    u8 *dst = src + c.dst_minus_src;
    // Expected: the source bytes as they were, at the destination.
    std::vector<u8> original(src, src + c.count);
    for (size_t i = 0; i < c.count; i++)
        expect[margin + c.dst_minus_src + i] = original[i];

    EXPECT_EQ(memcpy(dst, src, c.count), dst);
    EXPECT_EQ(buf, expect);
    if (c.warns) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "Avoiding potentially unsafe overlapping memcpy()!");
    } else {
        EXPECT_TRUE(warnings.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Memcpy,
    ::testing::Values(
        overlap_case{"dst_src_plus_1", 1, 16, true},
        overlap_case{"dst_src_minus_1", -1, 16, false},
        overlap_case{"adjacent_above", 16, 16, false},
        overlap_case{"adjacent_below", -16, 16, false},
        overlap_case{"same", 0, 16, false},
        overlap_case{"odd_length_overlap_up", 3, 29, true},
        overlap_case{"odd_length_overlap_down", -5, 37, false},
        overlap_case{"odd_length_disjoint", 40, 13, false},
        overlap_case{"last_byte_overlaps", 22, 23, true},
        overlap_case{"zero_length", 1, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Every size class of the routines (the short moves up to 32 bytes, the 32-byte
// loop, the string moves from 2048 bytes on) at every alignment, with the
// destination below, on and above an overlapping source, and at page distances
// that keep a long move on the loop. Each result must equal a byte-at-a-time
// move of the original bytes, and nothing outside the destination may change.
namespace {

const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100,
                        2047, 2048, 2049, 2055, 4096, 5003};
// Destination minus source: overlaps by one byte to one word and by more than
// a 32-byte block, both ways; disjoint; and long moves whose destination lies
// just above the source within a page (1, 31 bytes) or just far enough (32).
const ptrdiff_t shifts[] = {-33, -32, -9, -8, -1, 1, 7, 8, 9, 31, 32, 33, 4097, 4096 + 31, 4096 + 32, 9000};

std::vector<u8> reference_move(std::vector<u8> buf, size_t dst, size_t src, size_t n)
{
    std::vector<u8> original(buf.begin() + static_cast<ptrdiff_t>(src),
                             buf.begin() + static_cast<ptrdiff_t>(src + n));
    for (size_t i = 0; i < n; i++)
        buf[dst + i] = original[i];
    return buf;
}

TEST(MemoryRoutines, MovesMatchAByteMoveAcrossSizesAlignmentsAndOverlaps)
{
    const size_t margin = 9100;
    for (size_t n : sizes) {
        for (ptrdiff_t shift : shifts) {
            for (size_t align = 0; align < 8; align++) {
                std::vector<u8> buf = pattern(n + 2 * margin + 16);
                const size_t src = margin + align;
                const size_t dst = static_cast<size_t>(static_cast<ptrdiff_t>(src) + shift);
                const std::vector<u8> want = reference_move(buf, dst, src, n);
                const bool unsafe_forward = shift > 0 && static_cast<size_t>(shift) < n;

                std::vector<u8> moved = buf;
                EXPECT_EQ(memmove(moved.data() + dst, moved.data() + src, n), moved.data() + dst);
                EXPECT_EQ(moved, want) << "memmove n " << n << " shift " << shift << " align " << align;

                warnings.clear();
                std::vector<u8> copied = buf;
                EXPECT_EQ(memcpy(copied.data() + dst, copied.data() + src, n), copied.data() + dst);
                EXPECT_EQ(copied, want) << "memcpy n " << n << " shift " << shift << " align " << align;
                EXPECT_EQ(warnings.size(), unsafe_forward ? 1u : 0u)
                    << "memcpy n " << n << " shift " << shift << " align " << align;
            }
        }
    }
}

TEST(MemoryRoutines, SetFillsExactlyTheRangeAtEveryAlignment)
{
    for (size_t n : sizes) {
        for (size_t align = 0; align < 8; align++) {
            std::vector<u8> buf = pattern(n + 32);
            std::vector<u8> want = buf;
            for (size_t i = 0; i < n; i++)
                want[8 + align + i] = 0xa7;
            EXPECT_EQ(memset(buf.data() + 8 + align, 0x1a7, n), buf.data() + 8 + align);
            EXPECT_EQ(buf, want) << "memset n " << n << " align " << align;
        }
    }
}

}  // namespace
