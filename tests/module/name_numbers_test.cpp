// The used-number bitmap behind the host's "name%d" templates.

#include <gtest/gtest.h>

#include <climits>

#include "name_numbers.h"

namespace {

using hostsim::name_numbers;

TEST(NameNumbers, TemplatesAreSplitAtTheirOnePercentD)
{
    struct {
        const char *tmpl;
        bool ok;
        const char *largest_name; // the name of the largest number, when ok
    } cases[] = {
        {"dummy%d", true, "dummy2147483647"}, // ten digits would fit: an int's bound holds
        {"abcdefghijklm%d", true, "abcdefghijklm99"},
        {"abcdefghijklmn%d", true, "abcdefghijklmn9"},
        {"abcdefghijklmno%d", false, nullptr}, // no room for a digit in 15 bytes
        {"x%dy", true, "x2147483647y"},
        {"%d", true, "2147483647"},
        {"dummy", false, nullptr},
        {"dummy%s", false, nullptr},
        {"dummy%", false, nullptr},
        {"du%d%d", false, nullptr},
        {"du%%d", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::optional<name_numbers> t = name_numbers::from_template(c.tmpl, 15);
        ASSERT_EQ(t.has_value(), c.ok);
        if (!c.ok)
            continue;
        std::optional<uint32_t> largest = t->number_of(c.largest_name);
        ASSERT_TRUE(largest.has_value());
        EXPECT_EQ(t->name_for(*largest), c.largest_name);
        EXPECT_LE(std::string(c.largest_name).size(), 15u);
        EXPECT_FALSE(t->number_of(t->name_for(*largest) + "0").has_value()) << "one past the largest";
    }
}

TEST(NameNumbers, OnlyTheNameATemplateMakesHasANumber)
{
    name_numbers dummy = *name_numbers::from_template("dummy%d", 15);
    name_numbers framed = *name_numbers::from_template("x%dy", 15);
    struct {
        const name_numbers *t;
        const char *name;
        int64_t number; // -1: none
    } cases[] = {
        {&dummy, "dummy0", 0},
        {&dummy, "dummy12", 12},
        {&dummy, "dummy2147483647", INT_MAX},
        {&dummy, "dummy2147483648", -1},
        {&dummy, "dummy012", -1}, // "%d" never writes a leading zero
        {&dummy, "dummy00", -1},
        {&dummy, "dummy", -1},
        {&dummy, "dummy-1", -1},
        {&dummy, "dummy+1", -1},
        {&dummy, "dummy1x", -1},
        {&dummy, "dumm1", -1},
        {&dummy, "uplink", -1},
        {&framed, "x5y", 5},
        {&framed, "x5", -1},
        {&framed, "xy", -1},
        {&framed, "x05y", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<uint32_t> n = c.t->number_of(c.name);
        EXPECT_EQ(n ? int64_t(*n) : -1, c.number);
    }
}

TEST(NameNumbers, FirstFreeIsTheLowestUnusedNumberAcrossGrowth)
{
    name_numbers t = *name_numbers::from_template("dummy%d", 15);
    // A number given in full long before the bitmap reaches it.
    t.mark(1000);
    for (uint32_t want = 0; want < 1000; want++) {
        std::optional<uint32_t> n = t.first_free();
        ASSERT_TRUE(n.has_value());
        ASSERT_EQ(*n, want);
        t.mark(*n);
    }
    EXPECT_EQ(t.first_free(), 1001u) << "1000 was taken before the bitmap grew over it";
    EXPECT_GE(t.bitmap_bits(), 1002u);
    EXPECT_LE(t.bitmap_bits(), 2048u) << "grown by doubling, not to the largest number";

    // Freed numbers come back lowest first, across word boundaries.
    for (uint32_t n : {700u, 63u, 64u, 3u})
        t.clear(n);
    for (uint32_t want : {3u, 63u, 64u, 700u, 1001u}) {
        ASSERT_EQ(t.first_free(), want);
        t.mark(want);
    }

    // A number beyond the bitmap can be given back before the bitmap reaches it.
    t.mark(900000);
    EXPECT_TRUE(t.used(900000));
    t.clear(900000);
    EXPECT_FALSE(t.used(900000));
    EXPECT_LT(t.bitmap_bits(), 900000u);
}

TEST(NameNumbers, ATemplateRunsOutAtItsLargestNumber)
{
    name_numbers t = *name_numbers::from_template("abcdefghijklm%d", 15);
    for (uint32_t want = 0; want <= 99; want++) {
        ASSERT_EQ(t.first_free(), want);
        t.mark(want);
    }
    EXPECT_FALSE(t.first_free().has_value());
    t.clear(42);
    EXPECT_EQ(t.first_free(), 42u);
}

} // namespace
