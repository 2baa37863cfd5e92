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
