/*
 * Checks the number, size and option parsers for command-line text, and the table of character
 * classes. Most tests are tables pairing an input with its result; kstrtoull reports -22 for
 * malformed text and -34 for a value that does not fit 64 bits. next_arg is tested directly and
 * through split_line, which loops over a line until the terminator. It cuts the line up in place,
 * so it needs a writable copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/parse.h"

namespace {

struct kstrtoull_case {
    const char *input;
    unsigned base;
    int result;
    u64 value;
};

TEST(Kstrtoull, Table)
{
    // Base 0 picks the base from the prefix: 0x gives 16, a leading 0 gives 8, which is why "08"
    // fails on its second digit. One plus sign and one final newline are accepted, a second of
    // either is not.
    const kstrtoull_case cases[] = {
        {"0x1f", 0, 0, 31},
        {"0X1F", 0, 0, 31},
        {"1f", 16, 0, 31},
        {"0x1f", 16, 0, 31},
        {"0x", 0, -22, 0},           // '0' in base 8, 'x' left over
        {"0x", 16, -22, 0},          // prefix skipped, then nothing
        {"010", 0, 0, 8},
        {"08", 0, -22, 0},
        {"0", 0, 0, 0},
        {"12", 10, 0, 12},
        {"12\n", 10, 0, 12},
        {"12\n\n", 10, -22, 0},
        {"12 ", 10, -22, 0},
        {"", 10, -22, 0},
        {"+5", 10, 0, 5},
        {"-5", 10, -22, 0},
        {"++5", 10, -22, 0},
        {"18446744073709551615", 10, 0, ~0ull},
        {"18446744073709551616", 10, -34, 0},
        {"99999999999999999999x", 10, -34, 0},  // overflow wins over a bad tail
        {"0xffffffffffffffff", 0, 0, ~0ull},
        {"0x10000000000000000", 0, -34, 0},
        {"01777777777777777777777", 0, 0, ~0ull},
        {"02000000000000000000000", 0, -34, 0},
        {"101", 2, 0, 5},
        {"102", 2, -22, 0},
        {"z", 36, -22, 0},           // only a-f are digits
        {"ff", 10, -22, 0},
    };
    for (const auto &c : cases) {
        // The marker differs from every expected value, so an output left alone on failure can be
        // told from one set to 0.
        u64 v = 0xdeadbeef;
        EXPECT_EQ(kstrtoull(c.input, c.base, &v), c.result) << '"' << c.input << "\" base " << c.base;
        EXPECT_EQ(v, c.result == 0 ? c.value : 0xdeadbeef) << '"' << c.input << "\": written only on success";
    }
}

TEST(Memparse, SuffixesAndEndPointer)
{
    struct row { const char *input; u64 value; size_t end; };
    // The end is the offset of the first character not used. "0x1000k" is 4096 times 1024, or
    // 0x400000, with all 7 characters used; "3X" stops at 1 because X is no suffix. Without digits
    // the value is 0 and the end stays at the start.
    const row rows[] = {
        {"4G", 0x100000000ull, 2},
        {"4g#", 0x100000000ull, 2},
        {"512", 512, 3},
        {"0x1000k", 0x400000, 7},
        {"1K", 1ull << 10, 2},
        {"1m", 1ull << 20, 2},
        {"1T", 1ull << 40, 2},
        {"1p", 1ull << 50, 2},
        {"1E", 1ull << 60, 2},
        {"3X", 3, 1},
        {"010M", 8ull << 20, 4},
        {"abc", 0, 0},
        {"", 0, 0},
        {"64M@16M", 64ull << 20, 3},
    };
    for (const auto &r : rows) {
        char *end = nullptr;
        EXPECT_EQ(memparse(r.input, &end), r.value) << r.input;
        EXPECT_EQ(end - r.input, static_cast<ptrdiff_t>(r.end)) << r.input;
    }
    EXPECT_EQ(memparse("2M", nullptr), 2ull << 20);
}

TEST(ParseOptionStr, WholeElementsOnly)
{
    EXPECT_FALSE(parse_option_str("", "debug"));
    EXPECT_TRUE(parse_option_str("nochunk,debug", "nochunk"));
    EXPECT_TRUE(parse_option_str("nochunk,debug", "debug"));
    EXPECT_FALSE(parse_option_str("debugger", "debug"));
    EXPECT_FALSE(parse_option_str("nodebug", "debug"));
    // The empty element between the two commas does not end the search.
    EXPECT_TRUE(parse_option_str("a,,debug", "debug"));
    EXPECT_FALSE(parse_option_str("debu", "debug"));
    EXPECT_TRUE(parse_option_str("x,debug,", "debug"));
}

TEST(SkipSpaces, UsesTheWhiteSpaceClass)
{
    const char s[] = " \t\n\v\f\r\xa0x";
    EXPECT_EQ(skip_spaces(s), s + 7);
    const char t[] = "\x85x";  // 0x80-0x9f belong to no class
    EXPECT_EQ(skip_spaces(t), t);
    EXPECT_EQ(*skip_spaces("   "), '\0');
}

// Splits a whole line the way callers do: skip leading blanks, then loop.
struct split { std::string param; const char *val; };

std::vector<std::pair<std::string, std::string>> split_line(const char *line)
{
    // The copy includes the terminator, which the loop below needs in order to stop. param and val
    // point into this buffer, so the results are stored as strings that outlive it.
    std::vector<char> buf(line, line + strlen(line) + 1);
    char *args = skip_spaces(buf.data());
    std::vector<std::pair<std::string, std::string>> out;
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        // The "=" in front keeps an empty value, as in "k=", apart from an argument with no value
        // at all.
        out.emplace_back(param, val ? std::string("=") + val : std::string("<null>"));
    }
    return out;
}

TEST(NextArg, Table)
{
    using P = std::vector<std::pair<std::string, std::string>>;
    struct row { const char *line; P expect; };
    // Quotes are dropped and keep blanks inside one argument; without a closing quote the value
    // runs to the end of the line. The literal with \xa0 is split before "c" because c is a hex
    // digit and would extend the escape.
    const row rows[] = {
        {"nokaslr", {{"nokaslr", "<null>"}}},
        {"a=\"b c\"", {{"a", "=b c"}}},
        {"\"x=1 2\"", {{"x", "=1 2"}}},
        {"console=ttyS0,115200 nokaslr  mem=512M",
         {{"console", "=ttyS0,115200"}, {"nokaslr", "<null>"}, {"mem", "=512M"}}},
        {"=a=b", {{"=a", "=b"}}},          // '=' at index 0 is not the separator
        {"=ab", {{"=ab", "<null>"}}},
        {"\"quoted word\" next", {{"quoted word", "<null>"}, {"next", "<null>"}}},
        {"k=\"a=b\"", {{"k", "=a=b"}}},
        {"k=", {{"k", "="}}},
        {"a\tb\xa0" "c", {{"a", "<null>"}, {"b", "<null>"}, {"c", "<null>"}}},
        {"k=\"unterminated rest", {{"k", "=unterminated rest"}}},
        {"  lead", {{"lead", "<null>"}}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(split_line(r.line), r.expect) << r.line;
}

TEST(NextArg, LeadingWhiteSpaceGivesEmptyParam)
{
    // next_arg does not skip leading blanks: the one at index 0 ends an empty parameter. This is
    // why split_line calls skip_spaces first.
    char line[] = " nokaslr";
    char *param, *val;
    char *next = next_arg(line, &param, &val);
    EXPECT_EQ(param, line);
    EXPECT_STREQ(param, "");
    EXPECT_EQ(val, nullptr);
    EXPECT_STREQ(next, "nokaslr");
}

TEST(NextArg, ReturnsTheTerminatorAtTheEnd)
{
    char line[] = "last";
    char *param, *val;
    char *next = next_arg(line, &param, &val);
    EXPECT_EQ(next, line + 4);
}

// The class table, rebuilt from the ranges it is defined by.
TEST(Ctype, EveryEntryMatchesTheClassRanges)
{
    auto in = [](int v, std::initializer_list<std::pair<int, int>> ranges) {
        for (auto [lo, hi] : ranges)
            if (v >= lo && v <= hi)
                return true;
        return false;
    };
    // Bits add up where ranges overlap: 'A' lies in 0x41-0x5a (0x01) and in 0x41-0x46 (0x40),
    // giving 0x41, and 0x09 collects 0x08 and 0x20, giving 0x28.
    for (int v = 0; v < 256; v++) {
        u8 want = 0;
        if (in(v, {{0x41, 0x5a}, {0xc0, 0xd6}, {0xd8, 0xde}})) want |= 0x01;
        if (in(v, {{0x61, 0x7a}, {0xdf, 0xf6}, {0xf8, 0xff}})) want |= 0x02;
        if (in(v, {{0x30, 0x39}})) want |= 0x04;
        if (in(v, {{0x00, 0x1f}, {0x7f, 0x7f}})) want |= 0x08;
        if (in(v, {{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}, {0xa1, 0xbf},
                   {0xd7, 0xd7}, {0xf7, 0xf7}})) want |= 0x10;
        if (in(v, {{0x09, 0x0d}, {0x20, 0x20}, {0xa0, 0xa0}})) want |= 0x20;
        if (in(v, {{0x41, 0x46}, {0x61, 0x66}})) want |= 0x40;
        if (in(v, {{0x20, 0x20}, {0xa0, 0xa0}})) want |= 0x80;
        EXPECT_EQ(_ctype[v], want) << "byte 0x" << std::hex << v;
    }
    EXPECT_EQ(_ctype[0x09], 0x28);
    EXPECT_EQ(_ctype[0x20], 0xa0);
    EXPECT_EQ(_ctype['A'], 0x41);
    EXPECT_EQ(_ctype['a'], 0x42);
}

}  // namespace
