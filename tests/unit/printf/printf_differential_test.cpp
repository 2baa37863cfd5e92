// The formatter against the host C library over generated formats and values,
// for every conversion where the two agree by design. The deliberate
// differences ('#' with a zero hexadecimal value, 'p', '0' with strings, UTF-16
// strings, unknown conversions) have their own cases in printf_test.cpp.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/printf/host_printf.h"
#include "lib/printf.h"

namespace {

// Values around the powers of ten (the decimal groups), of 2^16 (the pieces the
// decimal conversion splits into) and the ends of every width.
std::vector<uint64_t> boundary_values()
{
    std::vector<uint64_t> v = {0, 1, 2, 7, 8, 9, 15, 16, 127, 128, 255, 256, 32767, 32768,
                               0x7fffffff, 0x80000000, 0xffffffff, 0x100000000,
                               static_cast<uint64_t>(INT64_MAX), static_cast<uint64_t>(INT64_MIN),
                               UINT64_MAX, UINT64_MAX - 1};
    uint64_t p = 1;
    for (int i = 0; i <= 19; i++) {
        // Adding -1 cast to unsigned wraps to a subtraction, so p = 1 gives 0, 1 and 2.
        for (int64_t d : {-1, 0, 1})
            v.push_back(p + static_cast<uint64_t>(d));
        // The last power is 10^19; one more multiplication would pass 2^64.
        if (i < 19)
            p *= 10;
    }
    for (int shift = 16; shift <= 63; shift += 16) {
        const uint64_t q = uint64_t{1} << shift;
        for (int64_t d : {-1, 0, 1})
            v.push_back(q + static_cast<uint64_t>(d));
        // A value whose 16-bit pieces are all at their largest below this one.
        v.push_back(q * 9999 + 9999);
    }
    for (uint64_t x : {uint64_t{9999}, uint64_t{99999999}, uint64_t{999999999999},
                       uint64_t{9999999999999999}, uint64_t{10000} * 65536})
        for (int64_t d : {-1, 0, 1})
            v.push_back(x + static_cast<uint64_t>(d));
    return v;
}

// The stars are the int arguments for each '*' in the text, in order: width first, then precision.
struct spec {
    std::string text;
    std::vector<int> stars;
};

// One formatted call to both formatters with the same arguments.
template <typename T>
void compare(const spec &s, T value, size_t size, unsigned &checked)
{
    char ours[96], theirs[96];
    // Both buffers start with the same filler and are compared in full, so a byte written past the
    // terminator or past the given size shows up as a difference.
    memset(ours, 0x55, sizeof(ours));
    memset(theirs, 0x55, sizeof(theirs));
    int a, b;
    const char *f = s.text.c_str();
    // The number of variadic arguments is fixed when the call is compiled, so each count of stars
    // needs its own call.
    switch (s.stars.size()) {
    case 0:
        a = snprintf(ours, size, f, value);
        b = host_snprintf(theirs, size, f, value);
        break;
    case 1:
        a = snprintf(ours, size, f, s.stars[0], value);
        b = host_snprintf(theirs, size, f, s.stars[0], value);
        break;
    default:
        a = snprintf(ours, size, f, s.stars[0], s.stars[1], value);
        b = host_snprintf(theirs, size, f, s.stars[0], s.stars[1], value);
        break;
    }
    // The return value is the full length even when the output is cut, so it is compared for short
    // sizes as well.
    ASSERT_EQ(a, b) << "format '" << s.text << "' value " << +value << " size " << size;
    ASSERT_EQ(0, memcmp(ours, theirs, sizeof(ours)))
        << "format '" << s.text << "' value " << +value << " size " << size << ": '"
        << std::string(ours, strnlen(ours, sizeof(ours))) << "' vs '"
        << std::string(theirs, strnlen(theirs, sizeof(theirs))) << "'";
    checked++;
}

// Builds a random format between brackets, which show where padding starts and ends, and leaves
// out combinations that C does not define or where the two formatters differ by design.
TEST(FormatAgainstHostLibrary, NumbersStringsAndCharacters)
{
    std::mt19937_64 rng(20261219);
    const auto values = boundary_values();
    const char *lengths[] = {"", "h", "hh", "l", "ll"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X', 's', 'c'};
    const char *strings[] = {"", "a", "boot", "EFI stub: ", "0123456789abcdefghij"};
    unsigned checked = 0;

    for (int round = 0; round < 40000; round++) {
        const char conv = conversions[rng() % sizeof(conversions)];
        const bool text = conv == 's' || conv == 'c';
        const bool sign_matters = conv == 'd' || conv == 'i';
        const bool alternate_ok = conv == 'o' || conv == 'x' || conv == 'X';
        spec s{"[%", {}};
        const char flag_chars[] = "-+ #0";
        for (int i = 0; i < 5; i++) {
            if (rng() % 3 != 0)
                continue;
            const char flag = flag_chars[i];
            if ((flag == '#' && !alternate_ok) || (flag == '0' && text))
                continue;
            // This drops '+' and space only for 's' and 'c'; the unsigned conversions keep them.
            if ((flag == '+' || flag == ' ') && !sign_matters && !alternate_ok && conv != 'u')
                continue;
            s.text += flag;
        }
        switch (rng() % 4) {
        case 1: s.text += std::to_string(1 + rng() % 30); break;
        case 2:
            s.text += '*';
            // Widths run from -30 to 30; a negative one means left-justified with the positive
            // width.
            s.stars.push_back(static_cast<int>(rng() % 61) - 30);
            break;
        default: break;
        }
        // A precision has no defined meaning with 'c', so none is generated.
        if (conv != 'c') {
            switch (rng() % 5) {
            case 1: s.text += "." + std::to_string(rng() % 25); break;
            case 2: s.text += "."; break;
            case 3:
                s.text += ".*";
                // Precisions run from -10 to 30, and a negative one counts as if none were given.
                s.stars.push_back(static_cast<int>(rng() % 41) - 10);
                break;
            default: break;
            }
        }
        const char *length = text ? "" : lengths[rng() % 5];
        s.text += length;
        s.text += conv;
        s.text += ']';
        // One round in four uses a size from 0 to 23 to exercise truncation, including size 0,
        // where nothing may be written. The full 96 bytes hold any output generated here.
        const size_t size = rng() % 4 == 0 ? rng() % 24 : 96;

        const uint64_t v = values[rng() % values.size()];
        const std::string len(length);
        // The value as the conversion sees it after narrowing. With "hh", 256 is shown as 0, so
        // "%#hhx" meets the zero case although v is not zero.
        const uint64_t shown = len == "hh" ? (v & 0xff) : len == "h" ? (v & 0xffff)
                               : len.empty() ? (v & 0xffffffff) : v;
        if (conv == 's') {
            compare(s, strings[rng() % 5], size, checked);
        } else if (conv == 'c') {
            // Stays within 0x20 to 0x7e, the printable ASCII characters, so no terminator is
            // printed in the middle of the output.
            compare(s, static_cast<int>(0x20 + v % 0x5f), size, checked);
        } else if ((conv == 'x' || conv == 'X') && shown == 0 &&
                   s.text.find('#') != std::string::npos) {
            continue;  // '#' with a zero hexadecimal value differs on purpose ("0x0")
        } else if (len[0] == 'l') {
            // One long argument serves both "l" and "ll", which relies on the two types having the
            // same width on the host.
            compare(s, static_cast<long>(v), size, checked);
        } else {
            // For "h" and "hh" the argument is still passed as an int, and the formatter does the
            // narrowing.
            compare(s, static_cast<int>(static_cast<uint32_t>(v)), size, checked);
        }
        // A failed ASSERT returns only from compare(), so the loop has to stop itself.
        if (HasFatalFailure())
            return;
    }
    // Guards against a generator that skips so many rounds that the test passes while comparing
    // little.
    EXPECT_GT(checked, 30000u);
}

}  // namespace
