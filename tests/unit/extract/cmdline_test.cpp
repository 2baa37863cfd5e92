/*
 * Checks the boot command line lookups, by value and by bare word, against text placed in the fake
 * machine's memory. The fixture resets the stage's state and maps an arena; line() stores a string
 * there and returns the address, which the tests hand to a lookup directly or through the boot
 * parameter block. Table rows cover parsing, and the later tests cover the end of the scan window
 * and how the address is formed.
 */
#include <gtest/gtest.h>

#include <string>

#include "extract/cmdline.h"
#include "extract_fixture.h"

namespace {

// Not 0, because the lookups treat address 0 as having no command line and return -1.
constexpr uint64_t LINE = 0x2000;

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_extract_state();
        machine().map_arena(0, 0x40000);
    }
    // Stores the terminator itself, since s.size() leaves it out. Text and terminator must fit in
    // the 0x40000 bytes mapped by SetUp.
    uint64_t line(const std::string &s, uint64_t at = LINE)
    {
        std::memcpy(machine().arena.data() + at, s.data(), s.size());
        machine().arena[at + s.size()] = 0;
        return at;
    }
};

TEST_F(CommandLine, ValueLookup)
{
    struct row {
        const char *line, *option;
        int bufsize;
        int result;
        const char *buffer;
    };
    // The last occurrence wins, even when its value is empty. The result is the full value length,
    // so "abc" in a 3-byte buffer gives 3 but stores "ab".
    const row rows[] = {
        {"console=ttyS0 console=tty0", "console", 64, 4, "tty0"},
        {"foo=abc", "foo", 3, 3, "ab"},
        {"a foo=", "foo", 8, 0, ""},
        {"xfoo=1 foo", "foo", 8, -1, ""},
        {"foo=1=2", "foo", 8, 3, "1=2"},
        {"foo=1 foo= bar", "foo", 8, 0, ""},
        {"foo=long foo=x", "foo", 8, 1, "x"},
        {"foo=1\tbar=2", "bar", 8, 1, "2"},
        {"foo=1\x01" "bar=2", "bar", 8, 1, "2"},
        {"foo=a\xa0" "b", "foo", 8, 3, "a\xa0" "b"},
        {"\"foo=1\"", "foo", 8, -1, ""},
        {"fo=1 foobar=2", "foo", 8, -1, ""},
        {"=v", "", 8, 1, "v"},
        {"  earlyprintk=serial,ttyS1  ", "earlyprintk", 32, 12, "serial,ttyS1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        SetUp();
        char buf[64];
        // The filler shows that a lookup without a match still writes an empty string.
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(cmdline_find_option(line(r.line), r.option, buf, r.bufsize), r.result);
        EXPECT_STREQ(buf, r.buffer);
    }
}

TEST_F(CommandLine, ValueLookupWithNoBufferSpaceWritesNothing)
{
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(cmdline_find_option(line("foo=abc"), "foo", buf, 0), 3);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(cmdline_find_option(0, "foo", buf, 4), -1);
    EXPECT_EQ(buf[0], '#');
}

TEST_F(CommandLine, WordLookup)
{
    struct row {
        const char *line, *option;
        int result;
    };
    // A match returns its position counted from 1: in "a nokaslr" the word starts at index 2, so
    // 3.
    const row rows[] = {
        {"nokaslr=1", "nokaslr", 0},
        {"a nokaslr", "nokaslr", 3},
        {"nokaslr", "nokaslr", 1},
        {"no nokaslr", "nokaslr", 4},
        {"nokaslrx nokaslr nokaslr", "nokaslr", 10},
        {"a\tnokaslr", "nokaslr", 3},
        {"a\xa0nokaslr", "nokaslr", 0},
        {"nokas", "nokaslr", 0},
        {"", "nokaslr", 0},
        {"x y", "", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        SetUp();
        EXPECT_EQ(cmdline_find_option_bool(line(r.line), r.option), r.result);
    }
    EXPECT_EQ(cmdline_find_option_bool(0, "nokaslr"), -1);
}

TEST_F(CommandLine, ScanStopsAtTheWindowEnd)
{
    // A line at 0x10005 may be read up to 0x20000, exclusive; nothing beyond it.
    const uint64_t at = 0x10005, end = 0x20000;
    auto &a = machine().arena;
    std::fill(a.begin() + at, a.begin() + end, ' ');
    std::memcpy(a.data() + end - 3, "foo", 3);
    a[end] = 0;
    // The word touches the window end with no separator inside the window, so it does not count;
    // the zero at `end` must not complete it.
    EXPECT_EQ(cmdline_find_option_bool(at, "foo"), 0);
    std::memcpy(a.data() + end - 7, "foo", 3);  // a complete word before the cut one
    EXPECT_EQ(cmdline_find_option_bool(at, "foo"), static_cast<int>(end - 7 - at + 1));

    std::fill(a.begin() + at, a.begin() + end, ' ');
    std::memcpy(a.data() + end - 6, "x=abcd", 6);
    std::memcpy(a.data() + end, "efgh", 5);
    char buf[16];
    // A value, unlike a word, is accepted when the window cuts it; reading on would give 8.
    EXPECT_EQ(cmdline_find_option(at, "x", buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "abcd");
}

TEST_F(CommandLine, BootLookupsFormTheAddressFromTheCurrentBlock)
{
    boot_params bp{};
    EXPECT_EQ(boot_command_line_address(), 0u);
    current_boot_params = &bp;
    bp.hdr.cmd_line_ptr = 0x89abcdef;
    bp.ext_cmd_line_ptr = 0x1234;
    // The extension field supplies the upper 32 bits of the address.
    EXPECT_EQ(boot_command_line_address(), 0x123489abcdefull);

    bp.ext_cmd_line_ptr = 0;
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(line("nokaslr console=ttyS0"));
    char buf[16];
    EXPECT_EQ(boot_cmdline_find_option_bool("nokaslr"), 1);
    EXPECT_EQ(boot_cmdline_find_option("console", buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "ttyS0");
    bp.hdr.cmd_line_ptr = 0;
    EXPECT_EQ(boot_cmdline_find_option_bool("nokaslr"), -1);
}

}  // namespace
