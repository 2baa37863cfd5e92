/*
 * Runs load_initial_ramdisk against the fake firmware and checks where the initrd comes from, what
 * is published and what remains after a failure. The device path is tried first, then the files
 * named by initrd= in the load options; noinitrd stops both. A success must leave one record in
 * the configuration table, with the data in pages of its own, and a failure must leave no table,
 * block or open file. Rows in a loop share one fake, so those that succeed are followed by wiping
 * the table and the live block maps by hand.
 */
#include <cstring>
#include <string>
#include <vector>

#include "boot/efi_protocols.h"
#include "firmware/devices/initrd.h"
#include "firmware/flow/options.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

constexpr const char *FROM_DEVICE = "EFI stub: Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n";
constexpr const char *MEASURED = "EFI stub: Measured initrd data into PCR 9\n";
constexpr const char *FROM_OPTION = "EFI stub: Loaded initrd from command line option\n";
constexpr u64 ALL = ~0ull;

// The step of 7 gives 256 different bytes before the pattern repeats, and the seed shifts it, so
// files joined in the wrong order do not compare equal.
std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

struct result {
    // Starts as something other than EFI_SUCCESS, so a load that never stored its status cannot
    // pass for a good one.
    efi_status_t status = 1;
    orvek_efi_initrd *record = nullptr;
};

class initrd_fixture {
public:
    static std::vector<uint8_t> contents(const orvek_efi_initrd *r)
    {
        // The fake's pages are ordinary host memory, so the published base can be read directly.
        const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(r->base));
        return {p, p + r->size};
    }
};

std::string fail_line(efi_status_t s)
{
    char text[80];
    snprintf(text, sizeof(text), "EFI stub: ERROR: Failed to load initrd: 0x%llx\n",
             static_cast<unsigned long long>(s));
    return text;
}

class InitrdBase : public stub_test {
protected:
    // A null image stands for an entry without a loaded image. The default limits allow any
    // address.
    result load(const void *image, u64 soft = ALL, u64 hard = ALL)
    {
        result r;
        run([&] { r.status = load_initial_ramdisk(image, soft, hard, &r.record); });
        return r;
    }
    void expect_published(const result &r, const std::vector<uint8_t> &data)
    {
        ASSERT_EQ(r.status, EFI_SUCCESS);
        ASSERT_NE(r.record, nullptr);
        // The table entry must be the very record the caller got, not a copy of it.
        EXPECT_EQ(fw.table(ORVEK_EFI_INITRD_MEDIA_GUID), r.record);
        EXPECT_EQ(fw.live_pool.at(reinterpret_cast<uintptr_t>(r.record)).type, EFI_LOADER_DATA);
        EXPECT_EQ(initrd_fixture::contents(r.record), data);
        const auto &pages = fw.live_pages.at(r.record->base);
        EXPECT_EQ(pages.type, EFI_LOADER_DATA);
        // Pages are sized by the real data, rounded up: 5000 bytes give 2 pages, 8192 bytes.
        EXPECT_EQ(pages.size, (data.size() + 4095) / 4096 * 4096);
    }
    // The state after a failure or when there is no initrd. Besides leaks it catches double or
    // mismatched frees through bad_frees.
    void expect_nothing_left(const result &r)
    {
        EXPECT_EQ(r.record, nullptr);
        EXPECT_EQ(fw.table(ORVEK_EFI_INITRD_MEDIA_GUID), nullptr);
        EXPECT_EQ(fw.live_blocks(), 0u);
        EXPECT_EQ(fw.open_files(), 0u);
        EXPECT_EQ(fw.bad_frees, 0u);
    }
};

class InitrdDevice : public InitrdBase {};
class InitrdFromFiles : public InitrdBase {
protected:
    // The options must be in place before the load, which reads them through the 64-bit loaded
    // image.
    result load_with(const std::u16string &options, u64 soft = ALL, u64 hard = ALL)
    {
        fw.set_load_options(options);
        return load(fw.loaded_image64, soft, hard);
    }
};

TEST_P(InitrdDevice, LoadsPublishesAndMeasuresWhenATpmIsThere)
{
    // With 500 bytes missing, the load delivers 4500 of the 5000 announced, and the record, the
    // contents and the measured size must follow the 4500.
    struct row {
        bool tpm;
        uint64_t short_by;  // the load delivers fewer bytes than the size query said
    };
    // 4500 of the 5000 bytes the query named still take the same two pages.
    // Rows without a TPM first: one is added for the first row with it.
    const row rows[] = {{false, 0}, {true, 0}, {true, 500}};
    bool tpm = false;
    for (const auto &rw : rows) {
        SCOPED_TRACE(testing::Message() << "tpm " << rw.tpm << ", short by " << rw.short_by);
        // The TPM protocol is added once, as the fake is shared by the rows.
        if (rw.tpm && !tpm)
            fw.add_tcg2();
        tpm = rw.tpm;
        fw.add_initrd_device(bytes(5000, 3));
        fw.initrd_short_by = rw.short_by;
        // A successful load leaves its record and pages in place on purpose, so the previous row's
        // must go before this one can be judged.
        fw.install_table(ORVEK_EFI_INITRD_MEDIA_GUID, nullptr);
        fw.live_pages.clear();
        fw.live_pool.clear();
        fw.output.clear();
        fw.measured.clear();
        fw.reset_calls();
        result r = load(fw.loaded_image());
        // What was loaded is what is published and measured.
        const auto loaded = bytes(5000 - rw.short_by, 3);
        expect_published(r, loaded);
        EXPECT_EQ(screen(), std::string(FROM_DEVICE) + (rw.tpm ? MEASURED : ""));
        ASSERT_EQ(fw.measured.size(), rw.tpm ? 1u : 0u);
        if (rw.tpm) {
            // The published pages themselves are measured, not a temporary copy.
            EXPECT_EQ(fw.measured[0].address, r.record->base);
            EXPECT_EQ(fw.measured[0].size, loaded.size());
        }
        // The load call was asked the size first, then loaded: boot policy FALSE.
        ASSERT_EQ(fw.count("LoadFile"), 2u);
    }
}

TEST_P(InitrdDevice, NoinitrdWinsOverEverySource)
{
    fw.add_initrd_device(bytes(100, 1));
    fw.add_file(u"a", bytes(10, 2));
    stub_option_flags.noinitrd = 1;
    fw.set_load_options(u"initrd=a");
    result r = load(fw.loaded_image());
    // Having no initrd is a success with a null record, not an error.
    EXPECT_EQ(r.status, EFI_SUCCESS);
    expect_nothing_left(r);
    // The flag is checked before the search for a device starts.
    EXPECT_EQ(fw.count("LocateDevicePath"), 0u);
    EXPECT_EQ(screen(), "");
}

// Each row breaks one step of the load, from finding the protocol to publishing the record, and
// whatever the earlier steps had taken must be given back.
TEST_P(InitrdDevice, DeviceFailuresLeaveNothingAllocated)
{
    struct row {
        const char *service;
        unsigned nth;  // 0: no failure injected
        efi_status_t injected, result;
        uint64_t long_by = 0;  // the load reports this many bytes more than the query said
    } rows[] = {
        // Any first answer but "too small" is a load error, success included.
        {"LoadFile", 1, EFI_SUCCESS, EFI_LOAD_ERROR},
        {"LoadFile", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"LoadFile", 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        // More than the pages hold: nothing of it is published.
        {"LoadFile", 0, EFI_SUCCESS, EFI_LOAD_ERROR, 4096},
        {"HandleProtocol", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        {"AllocatePages", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    };
    // 9000 bytes take 3 pages, 12288 bytes. The row that reports 4096 bytes too many reaches
    // 13096, which no longer fits; a small excess would still lie inside the last page.
    fw.add_initrd_device(bytes(9000, 5));
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.service) + " " + std::to_string(r.nth));
        // Failures are counted by call number, so each row starts from an empty call log.
        fw.reset_calls();
        fw.output.clear();
        fw.fail_call(r.service, r.nth, r.injected);
        fw.initrd_long_by = r.long_by;
        result out = load(fw.loaded_image());
        EXPECT_EQ(out.status, r.result);
        expect_nothing_left(out);
        EXPECT_NE(screen().find(fail_line(r.result)), std::string::npos) << screen();
    }
}

TEST_P(InitrdDevice, WithoutDeviceOrFileRoadThereIsNoInitrd)
{
    // A handover entry (no loaded image) or 32-bit firmware: no file road.
    fw.add_file(u"a", bytes(10, 2));
    fw.set_load_options(u"initrd=a");
    // Without a loaded image there are no options to read, so the file named by them is never
    // found.
    result r = load(nullptr);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    expect_nothing_left(r);
    if (GetParam() == fake_uefi::form::bridge32) {
        // Here the image and its options are present, and it is the 32-bit firmware alone that
        // rules out files.
        r = load(fw.loaded_image());
        EXPECT_EQ(r.status, EFI_SUCCESS);
        expect_nothing_left(r);
        EXPECT_EQ(fw.count("OpenVolume"), 0u);
    }
    EXPECT_EQ(screen(), "");
}

// An empty device still gets a record of size 0, unlike an empty file named by an option, which
// gives none. No pages are asked for, since there would be nothing to put in them.
TEST_P(InitrdDevice, AnEmptyDevicePublishesAnEmptyRecordWithoutPages)
{
    fw.add_initrd_device({});
    result r = load(fw.loaded_image());
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_NE(r.record, nullptr);
    EXPECT_EQ(r.record->size, 0u);
    EXPECT_EQ(fw.live_pages.size(), 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

TEST_P(InitrdFromFiles, DeviceWinsOverOptions)
{
    fw.add_initrd_device(bytes(300, 9));
    fw.add_file(u"a", bytes(10, 2));
    result r = load_with(u"initrd=a");
    expect_published(r, bytes(300, 9));
    // Once the device has delivered, the boot volume is not even opened.
    EXPECT_EQ(fw.count("OpenVolume"), 0u);
}

TEST_P(InitrdFromFiles, OptionsNameFilesJoinedInOrder)
{
    fw.add_tcg2();  // files are never measured, with a TPM or without
    const auto a = bytes(5000, 1), b = bytes(3000, 2), c = bytes(4096, 3);
    fw.add_file(u"a", a);
    fw.add_file(u"b", b);
    fw.add_file(u"c", c);
    fw.add_file(u"boot\\x", b);
    fw.add_file(u"e", {});
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // The rows fix how names are read: slashes become backslashes, leading ones are dropped, and a
    // space, newline or NUL ends the name. The prefix also matches inside a word, as in xinitrd=a.
    // The explicit length 17 is 8 + 1 + 8; without it the string would stop at the embedded NUL.
    struct row {
        std::u16string options;
        std::vector<std::u16string> opened;
        std::vector<uint8_t> data;  // empty: no initrd
    } rows[] = {
        {u"initrd=a initrd=b", {u"a", u"b"}, cat({a, b})},
        {u"initrd=b initrd=e initrd=a initrd=c", {u"b", u"e", u"a", u"c"}, cat({b, a, c})},
        {u"initrd=/boot/x", {u"boot\\x"}, b},
        {u"initrd=\\\\boot\\x\nquiet", {u"boot\\x"}, b},
        {u"xinitrd=a", {u"a"}, a},
        {std::u16string(u"initrd=a\0initrd=c", 17), {u"a", u"c"}, cat({a, c})},
        // A bare prefix at the very end is no option.
        {u"quiet initrd=", {}, {}},
        {u"initrd=e", {u"e"}, {}},
        {u"", {}, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(ascii(r.options));
        fw.reset_calls();
        fw.opened.clear();
        fw.output.clear();
        fw.install_table(ORVEK_EFI_INITRD_MEDIA_GUID, nullptr);
        fw.live_pages.clear();
        fw.live_pool.clear();
        result out = load_with(r.options);
        // Files are opened in the order of the options, and empty ones are opened too although
        // they add no data.
        EXPECT_EQ(fw.opened, r.opened);
        EXPECT_EQ(fw.open_files(), 0u);
        // Naming only empty files counts as no initrd at all, just like naming none.
        if (r.data.empty()) {
            EXPECT_EQ(out.status, EFI_SUCCESS);
            expect_nothing_left(out);
            EXPECT_EQ(fw.count("AllocatePages"), 0u);
            EXPECT_EQ(screen(), "");
        } else {
            expect_published(out, r.data);
            EXPECT_EQ(screen(), FROM_OPTION);
            EXPECT_EQ(fw.measured.size(), 0u);
        }
    }
}

TEST_P(InitrdFromFiles, LongNamesStopAt255Units)
{
    const std::u16string name(300, u'n');
    // Only the name cut to 255 units exists as a file, so the load succeeds only if the cut is
    // exactly there.
    fw.add_file(name.substr(0, 255), bytes(20, 4));
    result r = load_with(u"initrd=" + name);
    expect_published(r, bytes(20, 4));
    // The remaining 45 units hold no further option.
    EXPECT_EQ(fw.opened.size(), 1u);
}

TEST_P(InitrdFromFiles, FileFailuresReportAndReleaseEverything)
{
    // The first file takes 2 pages and both together, 12000 bytes, take 3, so the second file
    // forces a new allocation. Failing at the second file means that the first one's handle and
    // pages must be released as well.
    fw.add_file(u"a", bytes(5000, 1));
    fw.add_file(u"b", bytes(7000, 2));
    struct row {
        std::u16string options;
        const char *service;
        unsigned nth;
        efi_status_t injected;
        const char *message;  // the file loader's own
        efi_status_t result;  // 0: quiet success without initrd
    } rows[] = {
        {u"initrd=a initrd=missing", nullptr, 0, 0, "EFI stub: ERROR: Failed to open file: missing\n", EFI_NOT_FOUND},
        {u"initrd=a initrd=b", "GetInfo", 2, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\n",
         EFI_DEVICE_ERROR},
        {u"initrd=a initrd=b", "Read", 2, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n",
         EFI_DEVICE_ERROR},
        {u"initrd=a initrd=b", "AllocatePages", 2, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for files\n", EFI_OUT_OF_RESOURCES},
        {u"initrd=a", "OpenVolume", 1, EFI_MEDIA_CHANGED, "EFI stub: ERROR: Failed to open volume\n",
         EFI_MEDIA_CHANGED},
        // A boot device without a file system ends the search quietly.
        {u"initrd=a", "HandleProtocol", 1, EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\n", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.message);
        fw.reset_calls();
        fw.output.clear();
        if (r.service)
            fw.fail_call(r.service, r.nth, r.injected);
        result out = load_with(r.options);
        EXPECT_EQ(out.status, r.result);
        expect_nothing_left(out);
        // The file loader prints its own line first and the caller adds the general failure line,
        // except when the status is success.
        std::string expected = r.message;
        if (r.result)
            expected += fail_line(r.result);
        EXPECT_EQ(screen(), expected);
    }
}

TEST_P(InitrdFromFiles, ReadsInChunksUnlessNochunk)
{
    // 0x280000 bytes are two and a half chunks of 0x100000, so the last read must ask for just the
    // remaining 0x80000.
    const auto big = bytes(0x280000, 6);
    fw.add_file(u"big", big);
    for (bool nochunk : {false, true}) {
        SCOPED_TRACE(nochunk);
        stub_option_flags.nochunk = nochunk;
        fw.read_requests.clear();
        fw.live_pages.clear();
        fw.live_pool.clear();
        fw.install_table(ORVEK_EFI_INITRD_MEDIA_GUID, nullptr);
        result r = load_with(u"initrd=big");
        expect_published(r, big);
        if (nochunk)
            EXPECT_EQ(fw.read_requests, std::vector<uint64_t>({0x280000}));
        else
            EXPECT_EQ(fw.read_requests, std::vector<uint64_t>({0x100000, 0x100000, 0x80000}));
    }
    // Short reads advance by what arrived.
    stub_option_flags.nochunk = 0;
    // Each read now yields at most 0x30000 bytes, less than a chunk. Advancing by the requested
    // size would leave holes in the data.
    fw.read_limit = 0x30000;
    fw.live_pages.clear();
    fw.live_pool.clear();
    fw.install_table(ORVEK_EFI_INITRD_MEDIA_GUID, nullptr);
    expect_published(load_with(u"initrd=big"), big);
}

TEST_P(InitrdFromFiles, AReadThatDeliversNothingFailsInsteadOfSpinning)
{
    fw.add_file(u"a", bytes(5000, 1));
    // A read that succeeds with zero bytes makes no progress, so a loop that waits for the rest
    // would never end.
    fw.read_limit = 0;
    result r = load_with(u"initrd=a");
    EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
    expect_nothing_left(r);
}

TEST_P(InitrdFromFiles, SoftLimitFirstThenHardLimit)
{
    fw.add_file(u"a", bytes(5000, 1));
    // The first allocation below the soft limit finds no room; the hard one does.
    fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    // The retry is limited to the case of no room: EFI_OUT_OF_RESOURCES below 0x7fffffff leads to
    // one more request with the hard limit.
    result r = load_with(u"initrd=a", 0x7fffffff, ALL);
    expect_published(r, bytes(5000, 1));
    std::vector<uint64_t> limits;
    for (const auto &c : fw.calls)
        if (c.service == "AllocatePages")
            limits.push_back(c.args[4]);
    EXPECT_EQ(limits, std::vector<uint64_t>({0x7fffffff, ALL}));
    // Another failure below the soft limit is final.
    fw.reset_calls();
    fw.fail_call("AllocatePages", 1, EFI_DEVICE_ERROR);
    fw.install_table(ORVEK_EFI_INITRD_MEDIA_GUID, nullptr);
    fw.live_pages.clear();
    fw.live_pool.clear();
    r = load_with(u"initrd=a", 0x7fffffff, ALL);
    EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
    // A device error is not cured by another limit, so there must be no second request.
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
}

// A whole load-option record whose device path has a node of odd length: its
// optional data, where the names are, starts at an odd address.
TEST_P(InitrdFromFiles, NamesInOptionalDataAtAnOddAddress)
{
    const auto a = bytes(600, 5), b = bytes(70, 6);
    fw.add_file(u"a", a);
    fw.add_file(u"boot\\b", b);
    // The optional data starts at 4 + 2 bytes of header, 4 of description and 11 of device path,
    // which is offset 21. The path length 11 is the 7-byte node plus the 4-byte end node.
    std::vector<uint8_t> record = {1, 0, 0, 0, 11, 0, 'L', 0, 0, 0,  // attributes, path length, "L"
                                   4, 4, 7, 0, 'v', 0, 'm',            // a 7-byte file node
                                   0x7f, 0xff, 4, 0};                  // the end node
    // The text is appended as bytes, low byte first, because its units do not fall on even
    // addresses. No terminator follows, so the record's size has to end the last name.
    for (char16_t c : std::u16string(u"quiet initrd=a initrd=/boot/b")) {
        record.push_back(static_cast<uint8_t>(c));
        record.push_back(static_cast<uint8_t>(c >> 8));
    }
    fw.set_load_options(record.data(), static_cast<u32>(record.size()));
    // Guards the premise of the test: if the fake placed the record at an odd address, the names
    // would be aligned and nothing would be tested.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(fw.loaded_image64->load_options + 21) % 2, 1u);
    result r = load(fw.loaded_image64);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    expect_published(r, both);
    EXPECT_EQ(fw.opened, (std::vector<std::u16string>{u"a", u"boot\\b"}));
}

TEST_P(InitrdFromFiles, NullOutputsAreRejected)
{
    u64 a = 0, s = 0;
    efi_status_t st1 = 0, st2 = 0;
    // The prefix has no terminator; its length is passed in bytes, 7 units of 2 bytes each, which
    // is 14.
    const efi_char16_t prefix[7] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    run([&] {
        // One output is null in each call, so both checks are exercised separately.
        st1 = load_files_from_option(fw.loaded_image64, prefix, 14, ALL, ALL, nullptr, &s);
        st2 = load_files_from_option(fw.loaded_image64, prefix, 14, ALL, ALL, &a, nullptr);
    });
    EXPECT_EQ(st1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(st2, EFI_INVALID_PARAMETER);
}

BOTH_CALL_FORMS(InitrdDevice);
// The file road exists on 64-bit firmware only.
INSTANTIATE_TEST_SUITE_P(CallForms, InitrdFromFiles, ::testing::Values(fake_uefi::form::native64), form_name);

}  // namespace
