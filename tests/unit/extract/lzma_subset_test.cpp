#include <lzma.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "extract/lzma_subset.h"

namespace {

// The image's CRC-64, which replaces the decoder library's table-driven one,
// gives the library's values for whole buffers and for a buffer fed in pieces.
TEST(DecoderSubset, Crc64MatchesTheLibrary)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> noise(4099);
    for (uint8_t &b : noise)
        b = static_cast<uint8_t>(rng());
    const std::string check = "123456789";
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {0x00}, {0xff}, std::vector<uint8_t>(check.begin(), check.end()), std::vector<uint8_t>(64, 0), noise};
    for (const auto &in : inputs) {
        const u64 want = lzma_crc64(in.data(), in.size(), 0);
        EXPECT_EQ(bitwise_crc64(in.data(), in.size(), 0), want) << in.size() << " bytes";
        for (size_t cut : {size_t{0}, in.size() / 3, in.size()}) {
            const u64 first = bitwise_crc64(in.data(), cut, 0);
            EXPECT_EQ(bitwise_crc64(in.data() + cut, in.size() - cut, first), want)
                << in.size() << " bytes cut at " << cut;
        }
    }
    EXPECT_EQ(bitwise_crc64(reinterpret_cast<const u8 *>(check.data()), check.size(), 0), 0x995DC9BBDF1939FAull);
}

}  // namespace
