/*
 * Checks how firmware_log filters messages by level, adds the prefix, formats, cuts long text and
 * reports a result. The tests log through the fixture's run and compare the fake's screen with the
 * expected text, which wide turns into the console's form. The level is one global setting shared
 * by all tests in the process, so the fixture restores the default before and after each of its
 * tests.
 */
#include <string>
#include <vector>

#include "tests/unit/firmware/fixture.h"

namespace {

using Log = firmware_test;

// Builds the expected screen text from plain bytes, adding the carriage return that the console
// output puts before a line feed.
std::u16string wide(const std::string &ascii)
{
    std::u16string s;
    for (char c : ascii) {
        if (c == '\n')
            s += u'\r';
        // Going through unsigned char keeps a byte above 0x7f from being sign-extended into a unit
        // such as 0xffe9.
        s += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return s;
}

// Which messages show at each log level, with or without the prefix.
TEST_P(Log, LevelAndMarker)
{
    struct row {
        int level;
        const char *text;
        std::string shown;
        int result;
    };
    // The result counts the message without its level marker and prefix: "WARNING: w\n" gives 11,
    // though "EFI stub: " goes out too. Digits 8 and 9 form no marker, so those two bytes are
    // shown and counted: "\001" "9" "nine" gives 6. Continued and unmarked text passes at the
    // quiet level but not at -1.
    const row rows[] = {
        {LOG_LEVEL_DEFAULT, FW_LOG_ERROR "ERROR: Failed to parse options\n",
         "EFI stub: ERROR: Failed to parse options\n", 31},
        {LOG_LEVEL_DEFAULT, FW_LOG_WARNING "WARNING: w\n", "EFI stub: WARNING: w\n", 11},
        {LOG_LEVEL_DEFAULT, FW_LOG_INFO "Measured initrd data into PCR 9\n",
         "EFI stub: Measured initrd data into PCR 9\n", 32},
        {LOG_LEVEL_DEFAULT, FW_LOG_DEBUG "DEBUG: d\n", "", 0},
        {LOG_LEVEL_DEFAULT, "\001" "0" "zero\n", "EFI stub: zero\n", 5},
        {LOG_LEVEL_DEFAULT, FW_LOG_CONTINUE "more\n", "more\n", 5},
        {LOG_LEVEL_DEFAULT, "plain\n", "plain\n", 6},
        {LOG_LEVEL_DEFAULT, "\001" "9" "nine", "\001" "9" "nine", 6},
        {LOG_LEVEL_DEFAULT, "\001" "8" "eight", "\001" "8" "eight", 7},
        {LOG_LEVEL_DEFAULT, "\001", "\001", 1},
        {LOG_LEVEL_QUIET, FW_LOG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\n", 9},
        {LOG_LEVEL_QUIET, FW_LOG_WARNING "WARNING: w\n", "", 0},
        {LOG_LEVEL_QUIET, FW_LOG_INFO "i\n", "", 0},
        {LOG_LEVEL_QUIET, FW_LOG_DEBUG "DEBUG: d\n", "", 0},
        {LOG_LEVEL_QUIET, FW_LOG_CONTINUE "more\n", "more\n", 5},
        {LOG_LEVEL_QUIET, "plain\n", "plain\n", 6},
        {LOG_LEVEL_DEBUG, FW_LOG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\n", 9},
        {LOG_LEVEL_DEBUG, FW_LOG_INFO "i\n", "EFI stub: i\n", 2},
        {LOG_LEVEL_DEBUG, FW_LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\n", 9},
        {LOG_LEVEL_DEBUG, "plain\n", "plain\n", 6},
        {-1, FW_LOG_ERROR "ERROR: e\n", "", 0},
        {-1, FW_LOG_CONTINUE "more\n", "", 0},
        {-1, "plain\n", "", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("level ") + std::to_string(r.level) + " text " + r.text);
        fw.output.clear();
        fw.calls.clear();
        firmware_set_log_level(r.level);
        // No row expects 99, so a result that was not assigned would show.
        int result = 99;
        run([&] { result = firmware_log(r.text); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(fw.screen(), wide(r.shown));
        if (r.shown.empty()) {
            EXPECT_TRUE(fw.calls.empty()) << "a filtered message makes no firmware call";
        }
    }
}

TEST_P(Log, FormatsWithArguments)
{
    int result = 0;
    run([&] { result = firmware_log(FW_LOG_INFO "%s: %d of %#x\n", "pages", 3, 0x1000); });
    // "pages: 3 of 0x1000" is 18 characters, and the line feed makes 19.
    EXPECT_EQ(result, 19);
    EXPECT_EQ(fw.screen(), wide("EFI stub: pages: 3 of 0x1000\n"));
}

TEST_P(Log, FilteredMessageIsNotFormatted)
{
    int result = 1;
    // An argument that would fault if the format were looked at.
    run([&] { result = firmware_log(FW_LOG_DEBUG "DEBUG: %s\n", reinterpret_cast<const char *>(8)); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fw.calls.empty());
}

TEST_P(Log, LongMessagesAreCut)
{
    struct row {
        const char *what;
        size_t length;
        std::string shown;
        int result;
    };
    // 255 bytes is the longest message shown whole. From 256 on, the first 255 are kept, the
    // notice follows and the result is -1 instead of a count.
    const row rows[] = {
        {"255 bytes show whole", 255, std::string(255, 'm'), 255},
        {"256 bytes are cut", 256, std::string(255, 'm') + "[Message truncated]\n", -1},
        {"300 bytes are cut", 300, std::string(255, 'm') + "[Message truncated]\n", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fw.output.clear();
        const std::string body(r.length, 'm');
        int result = 0;
        // Passing the body as an argument applies the limit to the formatted text; the prefix is
        // not counted against it.
        run([&] { result = firmware_log(FW_LOG_ERROR "%s", body.c_str()); });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(fw.screen(), u"EFI stub: " + wide(r.shown));
    }
}

// Text from UTF-16 is cut before a whole character at the byte limit.
TEST_P(Log, Utf16TextIsCutAtWholeCharacters)
{
    // The last character takes three bytes in UTF-8, and 253 + 3 = 256 is over the limit of 255,
    // so it is dropped whole and 253 bytes remain.
    std::u16string units(253, u'w');
    units += u'\u20ac';  // needs bytes 253..255: one too many
    char16_t *low = fw.low_text(units);
    int result = 0;
    run([&] { result = firmware_log("%ls", low); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fw.screen(), std::u16string(253, u'w') + wide("[Message truncated]\n"));
}

TEST(LogLevel, LastSettingWins)
{
    // The option parser calls the setter for each level word in order.
    firmware_set_log_level(LOG_LEVEL_QUIET);
    firmware_set_log_level(LOG_LEVEL_DEBUG);
    // The later call replaces the level outright: quiet then debug gives 10, debug then quiet
    // gives 4, with no highest or lowest value kept.
    EXPECT_EQ(log_level, 10);
    firmware_set_log_level(LOG_LEVEL_DEBUG);
    firmware_set_log_level(LOG_LEVEL_QUIET);
    EXPECT_EQ(log_level, 4);
    // This test does not use the fixture, so it has to put the default back itself.
    firmware_set_log_level(LOG_LEVEL_DEFAULT);
    EXPECT_EQ(log_level, 7);
}

BOTH_CALL_FORMS(Log);

}  // namespace
