/*
 * Checks snprintf, vsnprintf and the digit and field-number helpers for exact output and return
 * values. Most tests are tables: CASE turns one format call into a format_case, and check runs it
 * in a guarded buffer. Stored text and returned count are compared separately, because a short
 * buffer cuts the text but not the count. The other tests cover what a table cannot show: the
 * state of the argument list, bytes left untouched and reads next to an unreadable page.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/printf.h"

namespace {

struct format_case {
    const char *what;
    size_t size;
    std::function<int(char *, size_t)> call;
    std::string stored;
    int result;
};

// stored must be a string literal, because sizeof(stored) - 1 drops its closing NUL and would
// measure a pointer otherwise. The lambda captures nothing, so the arguments can name constants,
// statics and namespace-scope objects but not ordinary locals; that is why the UTF-16 arrays below
// are static.
#define CASE(size, stored, result, ...)                                                   \
    format_case                                                                           \
    {                                                                                     \
        #__VA_ARGS__, size, [](char *b, size_t n) { return snprintf(b, n, __VA_ARGS__); }, \
            std::string(stored, sizeof(stored) - 1), result                               \
    }

// Runs one case into a buffer with guard bytes on both sides: nothing may be
// written outside [0, size), and a NUL must end what was stored.
void check(const format_case &c)
{
    SCOPED_TRACE(c.what);
    // Size 4 makes 36 bytes with buf at offset 16. The same fill lies inside the buffer, so a
    // terminator that was never written shows up as well.
    std::string area(c.size + 32, '\x7e');
    char *buf = area.data() + 16;
    EXPECT_EQ(c.call(buf, c.size), c.result);
    EXPECT_EQ(std::string(buf, strnlen(buf, c.size)), c.stored);
    if (c.size) {
        EXPECT_EQ(buf[std::min(c.stored.size(), c.size - 1)], '\0');
    }
    EXPECT_EQ(area.substr(0, 16), std::string(16, '\x7e'));
    EXPECT_EQ(area.substr(16 + c.size), std::string(16, '\x7e'));
}

const uint64_t u64_max = UINT64_MAX;
const int64_t s64_min = INT64_MIN;

TEST(Format, EdgeCases)
{
    // An unknown or unfinished conversion ends the output there, so "%d %q %d" gives "1 " and 2. A
    // negative * width aligns left, while a negative * precision counts as none given. h and hh
    // narrow the argument first: 0x180 as %hhd is the byte 0x80, or -128. The 0 flag does not put
    // zeros before %s or %c. A null string prints as (null) only if the precision leaves room for
    // all six characters.
    const format_case cases[] = {
        CASE(4, "abc", 6, "abcdef"),
        CASE(1, "", 6, "abcdef"),
        CASE(64, "1 ", 2, "%d %q %d", 1, 2),
        CASE(64, "ab", 2, "ab%5%cd"),
        CASE(64, "ab", 2, "ab%"),
        CASE(64, "ab", 2, "ab%-"),
        CASE(64, "a", 1, "a%Lf", 1.0),
        CASE(64, "a", 1, "a%D", 1),
        CASE(64, "a", 1, "a%n", nullptr),
        CASE(64, "%x", 2, "%%x"),
        CASE(64, "-0042", 5, "%05d", -42),
        CASE(64, "42   |", 6, "%-5d|", 42),
        CASE(64, "+5", 2, "%+d", 5),
        CASE(64, "+5", 2, "%+ d", 5),
        CASE(64, " 5", 2, "% d", 5),
        CASE(64, "42   |", 6, "%*d|", -5, 42),
        CASE(64, "   42", 5, "%*.*d", 5, -3, 42),
        CASE(64, "ff", 2, "%x", 255),
        CASE(64, "FF", 2, "%X", 255),
        CASE(64, "0xff", 4, "%#x", 255),
        CASE(64, "0XFF", 4, "%#X", 255),
        CASE(64, "0x0", 3, "%#x", 0),
        CASE(64, "     ", 5, "%#5.0x", 0),
        CASE(64, "010", 3, "%#o", 8),
        CASE(64, "00010", 5, "%#.5o", 8),
        CASE(64, "0000000000001234", 16, "%p", reinterpret_cast<void *>(0x1234)),
        CASE(64, "0x0000000000001234", 18, "%#p", reinterpret_cast<void *>(0x1234)),
        CASE(64, "ffffffff00000000", 16, "%hp", reinterpret_cast<void *>(0xffffffff00000000)),
        CASE(64, "0x0001234", 9, "%#.7p", reinterpret_cast<void *>(0x1234)),
        CASE(64, "0", 1, "%u", 0),
        CASE(64, "", 0, "%.0u", 0),
        CASE(64, "", 0, "%.0hhu", 0),
        CASE(64, "32", 2, "%.0hhu", 32),
        CASE(64, "1", 1, "%hhu", 257),
        CASE(64, "-1", 2, "%hd", 65535),
        CASE(64, "-128", 4, "%hhd", 0x180),
        CASE(64, "18446744073709551615", 20, "%llu", u64_max),
        CASE(64, "1777777777777777777777", 22, "%llo", u64_max),
        CASE(64, "-9223372036854775808", 20, "%ld", s64_min),
        CASE(64, "   ab", 5, "%05s", "ab"),
        CASE(64, "a", 1, "%.1s", "ab"),
        CASE(64, "ab  |", 5, "%-4s|", "ab"),
        CASE(64, "(null)", 6, "%s", nullptr),
        CASE(64, "(null)", 6, "%.6s", nullptr),
        CASE(64, "", 0, "%.5s", nullptr),
        CASE(64, "   |", 4, "%3.5s|", nullptr),
        CASE(64, "(null)", 6, "%ls", nullptr),
        CASE(64, "A", 1, "%c", 0x141),
        CASE(64, "    x", 5, "%05c", 'x'),
        CASE(64, "x  |", 4, "%-3.0c|", 'x'),
        CASE(64, "\xe2\x82\xac", 3, "%lc", 0x20ac),
        CASE(64, "\xef\xbf\xbd", 3, "%lc", 0xd800),
        CASE(64, "A", 1, "%hc", 0x41),
        CASE(64, "ab", 2, "%hs", "ab"),
        CASE(64, "ab", 2, "%lls", "ab"),
        // Gigabytes of padding: nothing past the buffer is stored and the count
        // still reads as too long, never as a small number.
        CASE(8, "       ", INT_MAX, "%2147483647d%2147483647d%2147483647d", 1, 2, 3),
    };
    for (const auto &c : cases)
        check(c);
}

TEST(Format, SizeZeroStoresNothing)
{
    EXPECT_EQ(snprintf(nullptr, 0, "abc"), 3);
    char b = 'z';
    // A real address with size 0: b would change if even the closing NUL were written.
    EXPECT_EQ(snprintf(&b, 0, "%d", 12345), 5);
    EXPECT_EQ(b, 'z');
}

TEST(Format, CallerArgumentListIsNotAdvanced)
{
    // The second vsnprintf reuses args with no new va_start, so it prints 7-8 again only if the
    // first call left the list where it was.
    auto twice = [](const char *fmt, ...) {
        va_list args;
        va_start(args, fmt);
        char a[16], b[16];
        vsnprintf(a, sizeof(a), fmt, args);
        vsnprintf(b, sizeof(b), fmt, args);
        va_end(args);
        return std::string(a) + "|" + b;
    };
    EXPECT_EQ(twice("%d-%d", 7, 8), "7-8|7-8");
}

TEST(Format, FieldNumbersAndFourDigitGroups)
{
    // Returns the number read, the characters consumed and the next int in the list. The last one
    // shows whether an argument was taken: 123 takes none and leaves 9, while * takes -7 and then
    // leaves 9.
    auto field = [](const char *text, ...) {
        va_list args;
        va_start(args, text);
        va_list copy;
        va_copy(copy, args);
        const char *cursor = text;
        const int v = read_field_number(&cursor, &copy);
        const int next = va_arg(copy, int);
        va_end(copy);
        va_end(args);
        return std::make_tuple(v, cursor - text, next);
    };
    EXPECT_EQ(field("123x", 9), std::make_tuple(123, 3, 9));
    EXPECT_EQ(field("*x", -7, 9), std::make_tuple(-7, 1, 9));
    EXPECT_EQ(field("x", 9), std::make_tuple(0, 0, 9));

    char area[9] = "xxxxxxxx";
    // Both helpers take the end of a group and fill the four bytes before it, so a number is built
    // from right to left. 123456789 stores 6789 and returns 12345 for the groups still to come.
    put_four_digits(area + 4, 42);
    EXPECT_EQ(std::string(area, 4), "0042");
    EXPECT_EQ(put_low_four_digits(area + 8, 123456789), 12345u);
    EXPECT_EQ(std::string(area, 8), "00426789");
}

// UTF-16 strings as UTF-8: sizes in bytes of whole characters, budgets (the
// precision or the end of the buffer) that end inside a character.
TEST(Format, Utf16Strings)
{
    // These characters take 2, 3 and 4 bytes as UTF-8, 9 in all; the last is a surrogate pair.
    static const char16_t mixed[] = {0x00e9, 0x20ac, 0xd83d, 0xde00, 0};
    static const char16_t high_then_a[] = {0xd800, 0x0041, 0};
    static const char16_t low_alone[] = {0xdc00, 0};
    static const char16_t high_alone[] = {0xd800, 0};
    static const char16_t pair[] = {0xd83d, 0xde00, 0};
    static const char16_t a_euro[] = {0x0061, 0x20ac, 0};
    static const char16_t a_pair[] = {0x0061, 0xd83d, 0xde00, 0};
    static const char16_t ascii[] = u"load options";
    // A character goes out whole or not at all: under %.4ls the first takes 2 bytes and the second
    // would end at 5, so output stops at 2. Widths count bytes too, so %6.2ls puts four spaces
    // before a 2-byte character. An unpaired surrogate becomes the three-byte U+FFFD, yet a high
    // one with a budget of 3 prints nothing, since a pair would need four. After a cut at the
    // buffer end, later text is counted but not stored.
    const format_case cases[] = {
        CASE(64, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 9, "%ls", mixed),
        CASE(64, "\xc3\xa9\xe2\x82\xac", 5, "%.5ls", mixed),
        CASE(64, "\xc3\xa9", 2, "%.4ls", mixed),
        CASE(64, "\xc3\xa9\xe2\x82\xac", 5, "%.8ls", mixed),
        CASE(64, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 9, "%.9ls", mixed),
        CASE(64, "", 0, "%.1ls", mixed),
        CASE(64, "\xef\xbf\xbd" "A", 4, "%ls", high_then_a),
        CASE(64, "\xef\xbf\xbd", 3, "%ls", low_alone),
        CASE(64, "\xef\xbf\xbd", 3, "%ls", high_alone),
        CASE(64, "", 0, "%.3ls", high_alone),
        CASE(64, "", 0, "%.3ls", pair),
        CASE(64, "\xf0\x9f\x98\x80", 4, "%.4ls", pair),
        CASE(64, "    \xc3\xa9|", 7, "%6.2ls|", mixed),
        CASE(64, "\xc3\xa9  |", 5, "%-4.3ls|", mixed),
        CASE(64, "load", 4, "%.*ls", 4, ascii),
        // The end of the buffer: a character is stored only when it ends before
        // the buffer's last byte; the stored text stops cleanly in front of it.
        CASE(4, "a", 4, "%ls", a_euro),
        CASE(5, "a\xe2\x82\xac", 4, "%ls", a_euro),
        CASE(3, "a", 4, "%ls", a_euro),
        CASE(2, "a", 4, "%ls", a_euro),
        CASE(1, "", 4, "%ls", a_euro),
        CASE(5, "a", 5, "%ls", a_pair),
        CASE(6, "a\xf0\x9f\x98\x80", 5, "%ls", a_pair),
        CASE(4, "a", 7, "%lsxyz", a_euro),
        CASE(3, "", 4, "%lsb", a_euro + 1),
    };
    for (const auto &c : cases)
        check(c);
}

TEST(Format, CutCharacterLeavesNulAtItsStart)
{
    static const char16_t a_euro[] = {0x0061, 0x20ac, 0};
    char buf[8];
    // The fill tells written bytes from untouched ones. Size 4 has room for three bytes of text;
    // after the a, the three-byte character does not fit, so one NUL goes to index 1 and another
    // to the last byte, index 3.
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(snprintf(buf, 4, "%ls", a_euro), 4);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(buf[2], 'z') << "nothing more of the output is stored";
    EXPECT_EQ(buf[3], '\0');
    EXPECT_EQ(buf[4], 'z');
}

// A budget that ends exactly at the end of a readable page: the formatter must
// not look at the next (unreadable) page.
TEST(Format, BudgetAtPageEndReadsNothingBeyond)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto *area = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // An access past page_end now faults, so reading too far kills the test instead of passing
    // unseen.
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    char *const page_end = area + page;
    char out[32];

    // No NUL follows these four bytes; the precision alone must stop the read.
    memcpy(page_end - 4, "abcd", 4);
    EXPECT_EQ(snprintf(out, sizeof(out), "%.*s|", 4, page_end - 4), 5);
    EXPECT_STREQ(out, "abcd|");

    auto *units = reinterpret_cast<char16_t *>(page_end);
    units[-3] = u'a';
    units[-2] = u'b';
    units[-1] = 0x20ac;
    // 1 + 1 + 3 bytes use up the budget of 5 exactly, so the formatter must stop without fetching
    // another unit to look for a NUL.
    EXPECT_EQ(snprintf(out, sizeof(out), "%.*ls|", 5, units - 3), 6);
    EXPECT_STREQ(out, "ab\xe2\x82\xac|");
    // The budget runs out inside the last character: nothing beyond it is read.
    EXPECT_EQ(snprintf(out, sizeof(out), "%.*ls|", 4, units - 3), 3);
    EXPECT_STREQ(out, "ab|");
    // A high surrogate as the last readable unit with too little budget for a
    // pair is not looked past.
    units[-1] = 0xd83d;
    EXPECT_EQ(snprintf(out, sizeof(out), "%.*ls|", 5, units - 3), 3);
    EXPECT_STREQ(out, "ab|");

    munmap(area, 2 * page);
}

}  // namespace
