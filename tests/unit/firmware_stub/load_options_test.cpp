/*
 * Runs load_options_to_command_line and the measuring helper against a fake firmware, and checks
 * the UTF-8 text, its size, the console output, the measured bytes and the pool blocks left
 * behind. A conversion test first looks up the loaded image protocol, which fills
 * loaded_image_ptr, then sets the raw options in the fake and converts them. Output, measurements
 * and pool blocks build up in fw over several calls, so the table-driven tests clear what they
 * compare before each row.
 */
#include <cstring>
#include <string>
#include <vector>

#include "boot/efi_protocols.h"
#include "firmware/flow/load_options.h"
#include "firmware/security/measure.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using LoadOptions = stub_test;

std::u16string ascii16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::string convert(fake_uefi &fw, stub_test *t, int *size_out = nullptr)
{
    (void)t;
    // Not a size a conversion can give, so a call that returns text without storing the size fails
    // the check below.
    int size = -7;
    char *cmdline = nullptr;
    auto body = [&] { cmdline = load_options_to_command_line(loaded_image_ptr, &size); };
    // 32-bit firmware can take only addresses below 4 GiB, so in the bridge32 form the call goes
    // through run_below_4g.
    if (fw.call_form() == fake_uefi::form::bridge32)
        fw.run_below_4g(body);
    else
        body();
    if (!cmdline)
        return "<null>";
    std::string s(cmdline);
    // The size counts the terminator, and the pool block must be exactly that long: "quiet" gives
    // 6 for both. at() throws if the returned pointer is not the start of a live block. The block
    // is not freed here, so it stays in live_pool for the caller to count.
    EXPECT_EQ(size, static_cast<int>(s.size()) + 1);
    EXPECT_EQ(fw.live_pool.at(reinterpret_cast<uintptr_t>(cmdline)).size, s.size() + 1);
    if (size_out)
        *size_out = size;
    return s;
}

std::string too_long(int kept)
{
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(kept) + " bytes\n";
}

struct text_row {
    const char *name;
    std::u16string options;
    std::string cmdline;
    std::string message;
};

TEST_P(LoadOptions, TextToCommandLine)
{
    // At most 2047 bytes and the terminator are kept, so this is the longest text that passes
    // whole.
    const std::string a2047(2047, 'a');
    // 1000 + 1 + 1047 is 2048 bytes, one too many. The cut goes back to the blank at offset 1000
    // and drops that blank too, so 1000 bytes stay.
    const std::string cut = std::string(1000, 'a') + " " + std::string(1047, 'b');
    // 2104 bytes with blanks at offsets 1000 and 1502. The second is nearer the limit but lies
    // inside the quotes, so the cut falls on the first.
    const std::string quoted = std::string(1000, 'a') + " \"" + std::string(500, 'b') + " " +
                               std::string(600, 'c') + "\"";
    // The limit counts UTF-8 bytes, not units. In the last row 2045 letters, a blank and a
    // three-byte character are 2047 units but 2049 bytes, so the text is cut at the blank. The row
    // with an embedded NUL passes its length of 7, as the string would otherwise be built from
    // "abc" alone.
    const text_row rows[] = {
        {"plain", u"root=/dev/sda quiet", "root=/dev/sda quiet", ""},
        {"line feed ends it", u"a b\nnokaslr", "a b", ""},
        {"NUL ends it", std::u16string(u"abc\0def", 7), "abc", ""},
        {"2047 bytes kept", ascii16(a2047), a2047, ""},
        {"2048 bytes cut at the last blank", ascii16(cut), std::string(1000, 'a'), too_long(1000)},
        {"no blank: nothing kept", ascii16(std::string(3000, 'x')), "", too_long(0)},
        {"blanks inside quotes are no cut", ascii16(quoted), std::string(1000, 'a'), too_long(1000)},
        {"quotes kept", u"say=\"a b\"", "say=\"a b\"", ""},
        {"two and three bytes", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac", ""},
        {"surrogate pair", u"x\U0001F600y", "x\xf0\x9f\x98\x80y", ""},
        {"lone low surrogate", std::u16string(u"a") + char16_t(0xdc00) + u"b", "a\xef\xbf\xbd" "b", ""},
        {"high surrogate last is dropped", std::u16string(u"ab") + char16_t(0xd800), "ab", ""},
        {"tab is a cut point", ascii16(std::string(2000, 'a') + "\t" + std::string(100, 'b')),
         std::string(2000, 'a'), too_long(2000)},
        {"a multi-byte character passing the limit", ascii16(std::string(2045, 'a') + " ") + u"\u20ac",
         std::string(2045, 'a'), too_long(2045)},
    };
    run([&] {
        ASSERT_EQ(firmware_handle_protocol(fw.image_handle(), &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr),
                  EFI_SUCCESS);
    });
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.set_load_options(r.options);
        fw.output.clear();
        EXPECT_EQ(convert(fw, this), r.cmdline);
        EXPECT_EQ(screen(), r.message);
    }
}

// Every shape of surrogate the count meets, as the count sees them: the size
// in bytes decides which units are counted. A surrogate without its partner
// becomes U+FFFD, and the copy holds exactly the counted bytes, also when that
// U+FFFD is the last character kept.
TEST_P(LoadOptions, SurrogateShapesLandAsCounted)
{
    run([&] { (void)firmware_handle_protocol(fw.image_handle(), &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr); });
    const std::string fffd = "\xef\xbf\xbd";
    const std::string x2044(2044, 'x');
    struct row {
        const char *name;
        std::u16string units;
        // May cover less than units holds. In the row where the count cuts a pair, 4 bytes cover
        // 'a' and the high half, and the low half just behind them must not be taken as its
        // partner. An odd last byte belongs to no unit, so 5 bytes are two units.
        u32 bytes;
        std::string cmdline;
        std::string message;
    };
    // A lone high surrogate becomes U+FFFD when another counted unit follows, even a NUL or a line
    // feed, and is dropped when it is the last counted unit. In the last row 2044 letters and the
    // three bytes of U+FFFD make 2047 bytes, so the blank sits at offset 2047, right behind the
    // longest text that fits, and still serves as the cut.
    const row rows[] = {
        {"lone high before the NUL", {u'a', u'b', 0xd800, 0}, 8, "ab" + fffd, ""},
        {"lone high before a line feed", {u'a', 0xd800, u'\n', u'b'}, 8, "a" + fffd, ""},
        {"lone high as the last unit", {u'a', u'b', 0xd800}, 6, "ab", ""},
        {"lone high as the last counted unit, an odd byte after it", {u'a', 0xd800, u'b'}, 5, "a", ""},
        {"lone high mid-text", {u'a', 0xd800, u'b'}, 6, "a" + fffd + "b", ""},
        {"two high, the second last", {0xd800, 0xdbff}, 4, fffd, ""},
        {"lone low", {0xdc00}, 2, fffd, ""},
        {"lone low after a pair", {0xd83d, 0xde00, 0xdfff}, 6, "\xf0\x9f\x98\x80" + fffd, ""},
        {"valid pair", {u'a', 0xd83d, 0xde00}, 6, "a\xf0\x9f\x98\x80", ""},
        {"valid pair at the end of a NUL-ended text", {0xdbff, 0xdfff, 0}, 6, "\xf4\x8f\xbf\xbf", ""},
        {"pair cut by the count", {u'a', 0xd83d, 0xde00}, 4, "a", ""},
        {"pair cut by the count and an odd byte", {u'a', 0xd83d, 0xde00}, 5, "a", ""},
        {"cut at the blank just after a lone high",
         ascii16(x2044) + char16_t(0xd800) + ascii16(" yyyy"), 2 * (2044 + 1 + 5), x2044 + fffd, too_long(2047)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.set_load_options(r.units.data(), r.bytes);
        fw.output.clear();
        int size = 0;
        EXPECT_EQ(convert(fw, this, &size), r.cmdline);
        EXPECT_EQ(size, static_cast<int>(r.cmdline.size()) + 1);
        EXPECT_EQ(screen(), r.message);
    }
}

TEST_P(LoadOptions, AbsentOptionsAndOddSizes)
{
    run([&] { (void)firmware_handle_protocol(fw.image_handle(), &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr); });
    fw.add_tcg2();
    struct row {
        const void *bytes;
        u32 size;
        std::string cmdline;
        bool measured;
    };
    const char16_t two[] = u"ab";
    // Nothing is measured when the address or the size is zero. One byte is measured although it
    // is only half a unit and gives empty text; three bytes give "a".
    const row rows[] = {{nullptr, 0, "", false}, {two, 0, "", false}, {nullptr, 4, "", false},
                        {two, 1, "", true}, {two, 3, "a", true}};
    for (const auto &r : rows) {
        fw.measured.clear();
        fw.set_load_options(r.bytes, r.size);
        if (!r.bytes) {
            // Both layouts get a zero address, so whichever the call form reads, the row with size
            // 4 has a length but no text behind it.
            fw.loaded_image64->load_options = 0;
            fw.loaded_image32->load_options = 0;
        }
        int size = 0;
        EXPECT_EQ(convert(fw, this, &size), r.cmdline);
        EXPECT_EQ(fw.measured.size(), r.measured ? 1u : 0u);
    }
}

const u8 golden_load_options_event[] = {
    0x34, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
    0xed, 0x22, 0x3b, 0x8f, 0x1a, 0x00, 0x00, 0x00, 'L',  'O',  'A',  'D',  'E',  'D',  '_',  'I',  'M',  'A',
    'G',  'E',  ':',  ':',  'L',  'o',  'a',  'd',  'O',  'p',  't',  'i',  'o',  'n',  's',  0x00,
};
const u8 golden_initrd_event[] = {
    0x27, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x00,
    0x00, 0x00, 0xec, 0x22, 0x3b, 0x8f, 0x0d, 0x00, 0x00, 0x00, 'O',  'r',  'v',  'e',  'k',  ' ',
    'i',  'n',  'i',  't',  'r',  'd',  0x00,
};

// The raw options are measured exactly as found, before any repair.
TEST_P(LoadOptions, RawOptionsAreMeasuredWithTheTaggedEvent)
{
    run([&] { (void)firmware_handle_protocol(fw.image_handle(), &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr); });
    fw.add_tcg2();
    // 22 units, so 44 bytes are measured, including the line feed, which ends the text and is not
    // part of the 21-byte command line.
    const std::u16string text = u"console=ttyS0 nokaslr\n";
    fw.set_load_options(text);
    EXPECT_EQ(convert(fw, this), "console=ttyS0 nokaslr");
    ASSERT_EQ(fw.measured.size(), 1u);
    const auto &m = fw.measured[0];
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.size, text.size() * 2);
    EXPECT_EQ(m.data, std::vector<u8>(reinterpret_cast<const u8 *>(text.data()),
                                      reinterpret_cast<const u8 *>(text.data()) + text.size() * 2));
    EXPECT_EQ(m.event, std::vector<u8>(std::begin(golden_load_options_event), std::end(golden_load_options_event)));
    // The event record went back to the firmware; only the command line stays.
    EXPECT_EQ(fw.live_pool.size(), 1u);
}

TEST_P(LoadOptions, MeasurementOutcomes)
{
    static u8 data[64];
    // The buffer's address goes to the firmware, and a static array need not lie where 32-bit
    // firmware can reach it.
    u8 *buffer = fw.call_form() == fake_uefi::form::bridge32 ? static_cast<u8 *>(fw.low_alloc(64)) : data;
    const u64 address = reinterpret_cast<uintptr_t>(buffer);
    efi_status_t status = 0;

    run([&] { status = extend_pcr_with_buffer(address, 64, EVENT_INITRD); });
    EXPECT_EQ(status, EFI_UNSUPPORTED);  // no TPM: silent, nothing allocated
    EXPECT_EQ(fw.count("AllocatePool"), 0u);
    EXPECT_EQ(screen(), "");

    fw.add_tcg2();
    run([&] { status = extend_pcr_with_buffer(address, 64, EVENT_INITRD); });
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(fw.measured.size(), 1u);
    EXPECT_EQ(fw.measured[0].event, std::vector<u8>(std::begin(golden_initrd_event), std::end(golden_initrd_event)));
    EXPECT_EQ(fw.measured[0].address, address);
    EXPECT_EQ(fw.measured[0].size, 64u);

    // fail_call numbers the calls over the whole test. The successful run above made the first
    // HashLogExtendEvent call, so this is the second. Each of these two runs allocates an event
    // record, which makes the AllocatePool call of the last run number 3.
    fw.fail_call("HashLogExtendEvent", 2, EFI_DEVICE_ERROR);
    run([&] { status = extend_pcr_with_buffer(address, 64, EVENT_LOAD_OPTIONS); });
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    fw.fail_call("AllocatePool", 3, EFI_OUT_OF_RESOURCES);
    run([&] { status = extend_pcr_with_buffer(address, 64, EVENT_INITRD); });
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(screen(),
              "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\n"
              "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\n");
    // The event record is freed also when the firmware refuses the measurement.
    EXPECT_EQ(fw.live_blocks(), 0u);
}

// An EFI_LOAD_OPTION record: attributes, path list length, description, path
// nodes, optional data.
std::vector<u8> load_option(u32 attributes, const std::u16string &description,
                            const std::vector<std::vector<u8>> &nodes, const std::vector<u8> &optional,
                            int path_length_delta = 0)
{
    // The header takes six bytes: the attributes at offset 0 and the path list length at offset 4.
    // The length is filled in last, once the nodes have been added up.
    std::vector<u8> v(6);
    memcpy(v.data(), &attributes, 4);
    for (char16_t c : description + u'\0') {
        v.push_back(static_cast<u8>(c));
        v.push_back(static_cast<u8>(c >> 8));
    }
    size_t paths = 0;
    for (const auto &n : nodes) {
        v.insert(v.end(), n.begin(), n.end());
        paths += n.size();
    }
    // The delta falsifies the stated length and leaves the nodes alone: one 4-byte end node with a
    // delta of 2 is stated as 6 bytes.
    const u16 length = static_cast<u16>(paths + path_length_delta);
    memcpy(v.data() + 4, &length, 2);
    v.insert(v.end(), optional.begin(), optional.end());
    return v;
}

std::vector<u8> bytes16(const std::u16string &s)
{
    return std::vector<u8>(reinterpret_cast<const u8 *>(s.data()), reinterpret_cast<const u8 *>(s.data()) + s.size() * 2);
}

TEST_P(LoadOptions, WholeLoadOptionRecordIsRepaired)
{
    run([&] { (void)firmware_handle_protocol(fw.image_handle(), &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr); });
    // A node starts with its type, its subtype and a 16-bit little-endian length that includes
    // these four bytes. A length of 3, as in short_node, therefore cannot even cover the header.
    const std::vector<u8> file_node = {4, 4, 8, 0, 'v', 0, 'm', 0};
    const std::vector<u8> end_node = {0x7f, 0xff, 4, 0};
    const std::vector<u8> end_node_top_bit = {0xff, 0xff, 4, 0};
    const std::vector<u8> short_node = {4, 4, 3, 0};
    const std::vector<u8> odd_node = {4, 4, 7, 0, 'v', 0, 'm'};
    const std::string warnings =
        "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n"
        "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\n";
    struct row {
        const char *name;
        std::vector<u8> options;
        bool repaired;
        std::string cmdline;
    };
    // The path length that is too long still fits inside the record, since 4 + 2 bytes end where
    // the optional data ends; only the mismatch with the end node rules it out. In the odd-length
    // row the optional data starts at 6 + 22 + 7 + 4 = 39. The cmdline column is compared for
    // repaired rows only.
    const row rows[] = {
        {"well formed", load_option(1, u"Boot entry", {file_node, end_node}, bytes16(u"root=/dev/vda")), true,
         "root=/dev/vda"},
        {"end node with its top bit", load_option(0x1f09, u"L", {end_node_top_bit}, bytes16(u"quiet")), true,
         "quiet"},
        {"no optional data", load_option(1, u"Boot entry", {end_node}, {}), true, ""},
        {"unknown attribute", load_option(2, u"Boot entry", {end_node}, bytes16(u"x")), false, ""},
        {"path length too long", load_option(1, u"Boot entry", {end_node}, bytes16(u"x"), 2), false, ""},
        {"node shorter than its header", load_option(1, u"Boot entry", {short_node, end_node}, bytes16(u"x")), false,
         ""},
        {"description runs off the end", {1, 0, 0, 0, 4, 0, 'L', 0, 'i'}, false, ""},
        // A node of odd length puts the optional data at an odd address.
        {"odd-length node", load_option(1, u"Boot entry", {odd_node, end_node}, bytes16(u"root=/dev/vda \u20ac\U0001F600")),
         true, "root=/dev/vda \xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The warnings come once per boot, so that state has to be reset here; otherwise only the
        // first repaired row would print them.
        reset_firmware_path();
        run([&] { (void)firmware_handle_protocol(fw.image_handle(), &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr); });
        fw.set_load_options(r.options.data(), static_cast<u32>(r.options.size()));
        fw.output.clear();
        const std::string got = convert(fw, this);
        if (r.repaired) {
            EXPECT_EQ(got, r.cmdline);
            EXPECT_EQ(screen(), warnings);
            // Once per boot: the same repair again says nothing.
            fw.output.clear();
            EXPECT_EQ(convert(fw, this), r.cmdline);
            EXPECT_EQ(screen(), "");
        } else {
            // Taken as text: the record's bytes as UTF-16 units.
            const void *p = r.options.data();
            u32 size = static_cast<u32>(r.options.size());
            // Called directly because convert() does not show the pointer and size: a refused
            // record must leave both as they were, not moved part of the way into the record.
            unwrap_load_option(&p, &size);
            EXPECT_EQ(p, r.options.data());
            EXPECT_EQ(size, r.options.size());
            EXPECT_EQ(screen(), "");
        }
    }
}

TEST_P(LoadOptions, NoMemoryForTheCommandLine)
{
    run([&] { (void)firmware_handle_protocol(fw.image_handle(), &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr); });
    fw.set_load_options(u"quiet");
    fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    int size = -7;
    // A start value other than null, so the null checked below must come from the call. The size
    // must keep its -7, because a failed conversion does not store one.
    char *cmdline = reinterpret_cast<char *>(1);
    run([&] { cmdline = load_options_to_command_line(loaded_image_ptr, &size); });
    EXPECT_EQ(cmdline, nullptr);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(fw.live_blocks(), 0u);
}

BOTH_CALL_FORMS(LoadOptions);

}  // namespace
