/*
 * Feeds command lines to scan_firmware_path_options() on fake firmware and compares the globals it
 * leaves behind with a table of expected values. Those globals (stub_option_flags, log_level,
 * framebuffer_request) outlive a scan, so the table loops call reset_firmware_path() before each
 * row. The scans go through run(), and the fake's call log shows which firmware services were used
 * and how much memory was asked for.
 */
#include <string>

#include "firmware/flow/options.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using Options = stub_test;

// Unnamed members stay 0, so a row's {} means that no flag may be set.
struct want {
    u8 nokaslr = 0, noinitrd = 0, no5lvl = 0, nochunk = 0, nosoftreserve = 0, disable_early_pci_dma = 0;
};

struct flags_row {
    const char *cmdline;
    want flags;
    int log_level;
};

// Each row starts from a fresh firmware path.
TEST_P(Options, WordsSetFlagsAndLevel)
{
    // Flags come from the last efi= word alone: "efi=nosoftreserve efi=nochunk" leaves just
    // nochunk. The log level instead survives a later word, and the last word to set it wins:
    // "quiet efi=debug" gives 10, "efi=debug quiet" gives 4. A bare "--" ends the scan, "--=1"
    // does not.
    const flags_row rows[] = {
        {"", {}, 7},
        {"nokaslr=1", {.nokaslr = 1}, 7},
        {"efi", {}, 7},
        {"efi=nochunk efi=debug", {}, 10},
        {"efi=nochunk,debug", {.nochunk = 1}, 10},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}, 7},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {.disable_early_pci_dma = 1}, 7},
        {"quiet efi=debug", {}, 10},
        {"efi=debug quiet", {}, 4},
        {"-- nokaslr", {}, 7},
        {"--=1 nokaslr", {.nokaslr = 1}, 7},
        {"  noinitrd\tno5lvl", {.noinitrd = 1, .no5lvl = 1}, 7},
        {"efi=nosoftreserve,nochunkx", {.nosoftreserve = 1}, 7},
        {"efi=nosoftreserve efi=nochunk", {.nochunk = 1}, 7},
        {"NOKASLR nokaslrx xnokaslr", {}, 7},
        {"\"nokaslr\" root=/dev/sda", {.nokaslr = 1}, 7},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmdline);
        reset_firmware_path();
        firmware_set_log_level(LOG_LEVEL_DEFAULT);
        // Starts at a value other than EFI_SUCCESS, so a scan that never assigned it would fail
        // the check.
        efi_status_t status = 1;
        run([&] { status = scan_firmware_path_options(r.cmdline); });
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(stub_option_flags.nokaslr, r.flags.nokaslr);
        EXPECT_EQ(stub_option_flags.noinitrd, r.flags.noinitrd);
        EXPECT_EQ(stub_option_flags.no5lvl, r.flags.no5lvl);
        EXPECT_EQ(stub_option_flags.nochunk, r.flags.nochunk);
        EXPECT_EQ(stub_option_flags.nosoftreserve, r.flags.nosoftreserve);
        EXPECT_EQ(stub_option_flags.disable_early_pci_dma, r.flags.disable_early_pci_dma);
        EXPECT_EQ(log_level, r.log_level);
        EXPECT_EQ(__efi_soft_reserve_enabled(), !r.flags.nosoftreserve);
    }
    // Every working copy was released.
    EXPECT_EQ(fw.live_blocks(), 0u);
    // The log is not cleared between rows, so the totals demand one allocation and one release per
    // row, even for the empty line.
    EXPECT_EQ(fw.count("AllocatePool"), std::size(rows));
    EXPECT_EQ(fw.count("FreePool"), std::size(rows));
}

TEST_P(Options, NullCommandLineAndFailedCopy)
{
    efi_status_t status = 1;
    run([&] { status = scan_firmware_path_options(nullptr); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(log_level, 7);

    // Without its working copy the scan must apply nothing, so neither nokaslr nor quiet may take
    // effect.
    fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    run([&] { status = scan_firmware_path_options("nokaslr quiet"); });
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub_option_flags.nokaslr, 0);
    EXPECT_EQ(log_level, 7);
    EXPECT_EQ(fw.live_blocks(), 0u);
}

// Only the first 2047 bytes are seen; the copy is exactly that long plus a NUL.
TEST_P(Options, OnlyTheFirst2047BytesAreSeen)
{
    // The word has 7 bytes: at 2040 it ends at byte 2046, the last one seen, while at 2041 its
    // final letter is cut off and "nokasl" matches nothing.
    struct row {
        size_t at;
        u8 seen;
    } rows[] = {{2500, 0}, {2040, 1}, {2041, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.at);
        reset_firmware_path();
        fw.reset_calls();
        std::string line(3000, 'a');
        line[r.at - 1] = ' ';
        line.replace(r.at, 7, "nokaslr");
        line[r.at + 7] = ' ';
        // ASSERT_EQ returns from the lambda only, so the checks below still run after a failure.
        run([&] { ASSERT_EQ(scan_firmware_path_options(line.c_str()), EFI_SUCCESS); });
        EXPECT_EQ(stub_option_flags.nokaslr, r.seen);
        EXPECT_EQ(fw.calls.at(0).args.at(1), 2048u);
    }
}

struct fb_row {
    const char *cmdline;
    framebuffer_request_t expected;
};

TEST_P(Options, GraphicsRequests)
{
    const framebuffer_request_t none{};
    // A pixel format of -1 means none was given. "list" after a resolution changes the kind but
    // keeps 1024, 768 and the format. Mode numbers follow C prefixes, so 010 is 8, and a depth of
    // 300 is cut to 8 bits, giving 44.
    const fb_row rows[] = {
        {"video=efifb:1024x768-bgr,list", {FB_REQUEST_LIST, 1024, 768, 1, 0}},
        {"video=efifb:mode=0x10", {FB_REQUEST_MODE, 16, 0, 0, 0}},
        {"video=efifb:mode=010", {FB_REQUEST_MODE, 8, 0, 0, 0}},
        {"video=efifb:mode=", {FB_REQUEST_MODE, 0, 0, 0, 0}},
        {"video=efifb:800x600-24", {FB_REQUEST_RESOLUTION, 800, 600, -1, 24}},
        {"video=efifb:800x600", {FB_REQUEST_RESOLUTION, 800, 600, -1, 0}},
        {"video=efifb:640x480-rgb", {FB_REQUEST_RESOLUTION, 640, 480, 0, 0}},
        {"video=efifb:800x600-rgbx", none},
        {"video=efifb:800x", none},
        {"video=efifb:autox", none},
        {"video=efifb:junk,auto", {FB_REQUEST_AUTO, 0, 0, 0, 0}},
        {"video=vesafb:1024x768", none},
        {"video=efifb:auto video=efifb:mode=3", {FB_REQUEST_MODE, 3, 0, 0, 0}},
        {"video=efifb:800x600-300", {FB_REQUEST_RESOLUTION, 800, 600, -1, 300 & 0xff}},
        {"video", none},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmdline);
        reset_firmware_path();
        run([&] { ASSERT_EQ(scan_firmware_path_options(r.cmdline), EFI_SUCCESS); });
        EXPECT_EQ(framebuffer_request.kind, r.expected.kind);
        EXPECT_EQ(framebuffer_request.mode_or_width, r.expected.mode_or_width);
        EXPECT_EQ(framebuffer_request.height, r.expected.height);
        EXPECT_EQ(framebuffer_request.pixel_format, r.expected.pixel_format);
        EXPECT_EQ(framebuffer_request.depth, r.expected.depth);
    }
}

BOTH_CALL_FORMS(Options);

}  // namespace
