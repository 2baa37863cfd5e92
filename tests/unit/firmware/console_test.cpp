/*
 * Runs console_write_utf16 and console_write_utf8 against the fake firmware and compares what its
 * OutputString received. The fake keeps one entry per successful write in fw.output, the calls
 * themselves in fw.calls, and joins the written text in fw.screen(). Text that reaches firmware by
 * its address is copied below 4 GiB first, because the 32-bit form passes addresses as 32-bit
 * words. The table-driven tests share one fake between rows, so they empty fw.output before each
 * row.
 */
#include <string>
#include <vector>

#include "tests/unit/firmware/fixture.h"

namespace {

using Console = firmware_test;

TEST_P(Console, Utf16TextIsOneOutputStringCall)
{
    char16_t *text = fw.low_text(u"Hello");
    efi_status_t status = 1;
    run([&] { status = console_write_utf16(reinterpret_cast<const efi_char16_t *>(text)); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(fw.output, std::vector<std::u16string>{u"Hello"});
    EXPECT_EQ(fw.call_names(), std::vector<std::string>{"OutputString"});
    // The route has to match the form under test: through the bridge for bridge32, directly for
    // native64.
    EXPECT_EQ(fw.calls[0].via_32bit, GetParam() == fake_uefi::form::bridge32);
}

TEST_P(Console, Utf16StatusIsPassedBack)
{
    fw.con_out_status = EFI_WARN_UNKNOWN_GLYPH;
    // The scripted failure applies to the second call and takes precedence over con_out_status
    // there, so one run covers a warning and an error, both returned unchanged.
    fw.fail_call("OutputString", 2, EFI_DEVICE_ERROR);
    char16_t *text = fw.low_text(u"x");
    efi_status_t first = 0, second = 0;
    run([&] {
        first = console_write_utf16(reinterpret_cast<const efi_char16_t *>(text));
        second = console_write_utf16(reinterpret_cast<const efi_char16_t *>(text));
    });
    EXPECT_EQ(first, EFI_WARN_UNKNOWN_GLYPH);
    EXPECT_EQ(second, EFI_DEVICE_ERROR);
}

// UTF-8 in, the units that reach the console out.
TEST_P(Console, Utf8Conversion)
{
    struct row {
        const char *what;
        std::string text;
        std::u16string units;
    };
    // A valid sequence becomes one unit or a surrogate pair: f0 9f 98 80 is 0x1f600, less 0x10000
    // is 0xf600, whose upper ten bits give 0xd83d and lower ten 0xde00. In an invalid sequence the
    // bytes come out one by one, as units of the same value.
    const row rows[] = {
        {"line feed gets a carriage return", "a\nb", units({'a', 0x0d, 0x0a, 'b'})},
        {"an existing carriage return is kept", "\r\n", units({0x0d, 0x0d, 0x0a})},
        {"two-byte sequence", "\xc3\xa9", units({0x00e9})},
        {"four bytes become a surrogate pair", "\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
        {"largest code point", "\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
        {"above the largest code point", "\xf4\x90\x80\x80", units({0xf4, 0x90, 0x80, 0x80})},
        {"overlong NUL", "\xc0\x80", units({0x00c0, 0x0080})},
        {"overlong three-byte form", "\xe0\x81\x81", units({0xe0, 0x81, 0x81})},
        {"broken sequence resumes at the next byte", "\xe2\x28\xa1", units({0x00e2, 0x0028, 0x00a1})},
        {"encoded surrogate", "\xed\xa0\x80", units({0x00ed, 0x00a0, 0x0080})},
        {"stray continuation byte", "\x80x", units({0x0080, 'x'})},
        {"five leading ones", "\xf8\x88\x80\x80\x80", units({0xf8, 0x88, 0x80, 0x80, 0x80})},
        {"all ones", "\xff", units({0xff})},
        {"sequence cut by the end of the text", "a\xe2\x82", units({'a', 0xe2, 0x82})},
        {"three-byte sequence", "\xe2\x82\xac", units({0x20ac})},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fw.output.clear();
        // The extra byte holds the terminator, which is how console_write_utf8 finds the end of
        // the text.
        char *text = static_cast<char *>(fw.low_alloc(r.text.size() + 1));
        memcpy(text, r.text.c_str(), r.text.size() + 1);
        run([&] { console_write_utf8(text); });
        EXPECT_EQ(fw.screen(), r.units);
        EXPECT_EQ(fw.output.size(), 1u);
    }
}

TEST_P(Console, EmptyTextMakesNoCall)
{
    run([] { console_write_utf8(""); });
    EXPECT_TRUE(fw.calls.empty());
}

// Chunks go out at 126 pending units or at the end of the text; a character
// that straddles the limit stays whole, so a chunk may hold 127 units.
TEST_P(Console, OutputGoesOutInChunks)
{
    struct row {
        const char *what;
        std::string text;
        std::vector<size_t> chunk_units;
    };
    // With 125 units pending the limit is not yet reached, so a two-unit character still joins the
    // chunk and makes it 127; the "y" then goes out alone.
    const row rows[] = {
        {"300 characters", std::string(300, 'x'), {126, 126, 48}},
        {"exactly 126", std::string(126, 'x'), {126}},
        {"127", std::string(127, 'x'), {126, 1}},
        {"pair at the limit", std::string(125, 'x') + "\xf0\x9f\x98\x80" + "y", {127, 1}},
        {"line feed at the limit", std::string(125, 'x') + "\n" + "y", {127, 1}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fw.output.clear();
        char *text = static_cast<char *>(fw.low_alloc(r.text.size() + 1));
        memcpy(text, r.text.c_str(), r.text.size() + 1);
        run([&] { console_write_utf8(text); });
        // The sizes are taken per call, since the joined screen text would look the same wherever
        // the chunks were split.
        std::vector<size_t> sizes;
        for (const auto &o : fw.output)
            sizes.push_back(o.size());
        EXPECT_EQ(sizes, r.chunk_units);
    }
}

TEST_P(Console, FailingOutputIsIgnored)
{
    fw.fail_call("OutputString", 1, EFI_DEVICE_ERROR);
    // 130 characters split into 126 and 4; the failed first chunk leaves nothing on the screen, so
    // the last 4 are what shows.
    const std::string text = std::string(130, 'x');
    char *low = static_cast<char *>(fw.low_alloc(text.size() + 1));
    memcpy(low, text.c_str(), text.size() + 1);
    run([&] { console_write_utf8(low); });
    EXPECT_EQ(fw.count("OutputString"), 2u) << "the second chunk still goes out";
    EXPECT_EQ(fw.screen(), std::u16string(4, u'x'));
}

TEST_P(Console, NoConsoleOutDropsTheText)
{
    fw.remove_con_out();
    efi_status_t status = 0;
    run([&] {
        console_write_utf8("lost\n");
        status = console_write_utf16(reinterpret_cast<const efi_char16_t *>(u""));
    });
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.calls.empty());
}

// A TEST_P suite gets its parameters here; without this line its tests would not run in either
// form.
BOTH_CALL_FORMS(Console);

}  // namespace
