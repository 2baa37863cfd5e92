/*
 * Puts made-up GOP and UGA devices into the fake firmware, runs set_up_screen on them and checks
 * the screen_info it fills, the mode it leaves set and the text it prints. Table rows go through
 * one cycle: clear_devices, add the row's devices, setup, compare. The fixture's si is refilled
 * with junk before each run, so nothing carries over from the row before. The requested mode
 * travels through the global framebuffer_request, which has to be set before setup and put back to
 * its empty value when a test ends.
 */
#include <cstring>
#include <string>
#include <vector>

#include "boot/efi_protocols.h"
#include "boot/efi_device_protocols.h"
#include "firmware/devices/graphics.h"
#include "firmware/flow/options.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

// Builds one mode record. A stride of 0 means that lines have no padding; otherwise it is the line
// length in pixels, not bytes, and may exceed the width.
efi_graphics_output_mode_info_t mode(u32 w, u32 h, s32 format, efi_pixel_bitmask_t masks = {}, u32 stride = 0)
{
    efi_graphics_output_mode_info_t m{};
    m.horizontal_resolution = w;
    m.vertical_resolution = h;
    m.pixel_format = format;
    m.pixel_information = masks;
    m.pixels_per_scan_line = stride ? stride : w;
    return m;
}

constexpr efi_pixel_bitmask_t RGB565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr efi_pixel_bitmask_t RGB888 = {0xff0000, 0x00ff00, 0x0000ff, 0};

class GraphicsTest : public stub_test {
protected:
    screen_info si{};
    void setup()
    {
        // Junk instead of zeros: a field that set_up_screen forgets to write then shows up as 0xee
        // bytes and cannot pass for a proper zero.
        memset(&si, 0xee, sizeof(si));
        run([&] { set_up_screen(&si); });
    }
    // Takes every graphics device away again.
    void clear_devices()
    {
        // Only protocols are taken off the handles; the loop erases no entry from fw.gops. Tests
        // that need the newest device therefore use gops.back() or the reference add_gop returned.
        for (const auto &d : fw.gops) {
            fw.remove_protocol(d.handle, GRAPHICS_OUTPUT_PROTOCOL_GUID);
            fw.remove_protocol(d.handle, EFI_CONSOLE_OUT_DEVICE_GUID);
        }
        for (const auto &d : fw.ugas) {
            fw.remove_protocol(d.handle, UGA_DRAW_PROTOCOL_GUID);
            fw.remove_protocol(d.handle, PCI_IO_PROTOCOL_GUID);
        }
    }
    bool all_zero() const
    {
        static const screen_info zero{};
        // Because setup fills si with 0xee first, equality here proves that the whole structure
        // was cleared, not merely left alone.
        return memcmp(&si, &zero, sizeof(si)) == 0;
    }
};

// Formats 0, 1 and 3 are 32 bits whatever the masks say; format 2 takes its depth from the masks.
// RGB565 gives 5 + 6 + 5 = 16, and a lone 0xf0 gives 4, not 8, so unused low bits do not count.
TEST(GraphicsMasks, BitsPerPixelAndMaskPositions)
{
    struct row {
        u32 format;
        efi_pixel_bitmask_t masks;
        u8 bits;
    } rows[] = {
        {0, {}, 32}, {1, RGB565, 32}, {3, {}, 32}, {2, RGB565, 16}, {2, RGB888, 24},
        {2, {0, 0, 0, 0}, 0}, {2, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000}, 32}, {2, {0xf0, 0, 0, 0}, 4},
    };
    for (const auto &r : rows)
        EXPECT_EQ(mode_bits_per_pixel(r.format, r.masks), r.bits) << r.format << " " << r.masks.red_mask;
    // The size is the span from the lowest to the highest set bit, holes included: 0x101 starts at
    // bit 0 and spans 9 bits. An empty mask gives 0 for both.
    struct mrow {
        u32 mask;
        u8 pos, size;
    } masks[] = {{0, 0, 0}, {0xf800, 11, 5}, {0x07e0, 5, 6}, {0x1f, 0, 5}, {0x80000000, 31, 1}, {0x0ff0, 4, 8},
                 {0x101, 0, 9}};
    for (const auto &m : masks) {
        // Preset to a value no row expects, so both outputs must be written even for a mask of 0.
        u8 pos = 0xaa, size = 0xaa;
        mask_position_and_size(m.mask, &pos, &size);
        EXPECT_EQ(pos, m.pos) << m.mask;
        EXPECT_EQ(size, m.size) << m.mask;
    }
}

TEST_P(GraphicsTest, ScreenInformationFromTheCurrentMode)
{
    // The line length in bytes is the stride times the bytes per pixel: 1040 * 4 = 4160 for the
    // padded mode, where the width alone would give 4096, and 640 * 2 = 1280 for 565. The base
    // above 4 GiB sets one more capability bit, hence 3 instead of 1.
    struct row {
        const char *name;
        efi_graphics_output_mode_info_t mode;
        u64 base;
        u16 depth, linelength;
        u8 colours[8];  // red size/pos, green, blue, reserved
        u32 capabilities;
    } rows[] = {
        {"rgb", mode(1024, 768, 0, {}, 1040), 0x80000000, 32, 4160, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        {"bgr above 4 GiB", mode(800, 600, 1), 0x4000000000ull, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 3},
        {"565", mode(640, 480, 2, RGB565, 640), 0xc0000000, 16, 1280, {5, 11, 6, 5, 5, 0, 0, 0}, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        clear_devices();
        // The row's mode is number 1 and the current one. Mode 0 is a small decoy that would show
        // up in the sizes if the code described the first mode instead.
        fw.add_gop({mode(320, 200, 0), r.mode}, 1, r.base);
        setup();
        EXPECT_EQ(si.orig_video_isVGA, 0x70);
        EXPECT_EQ(si.lfb_width, r.mode.horizontal_resolution);
        EXPECT_EQ(si.lfb_height, r.mode.vertical_resolution);
        EXPECT_EQ(si.lfb_depth, r.depth);
        EXPECT_EQ(si.lfb_linelength, r.linelength);
        EXPECT_EQ(si.lfb_size, u32(r.linelength) * r.mode.vertical_resolution);
        EXPECT_EQ(si.lfb_base, static_cast<u32>(r.base));
        // The base is split into two 32-bit fields: 0x4000000000 is stored as 0 in lfb_base and
        // 0x40 here.
        EXPECT_EQ(si.ext_lfb_base, static_cast<u32>(r.base >> 32));
        EXPECT_EQ(si.capabilities, r.capabilities);
        EXPECT_EQ(si.pages, 1);
        const u8 colours[8] = {si.red_size, si.red_pos, si.green_size, si.green_pos,
                               si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos};
        EXPECT_EQ(memcmp(colours, r.colours, 8), 0);
        EXPECT_EQ(si.orig_x, 0);
        EXPECT_EQ(si.orig_video_mode, 0);
        EXPECT_EQ(si.vesapm_seg, 0);
        EXPECT_EQ(fw.live_pool.size(), 0u);  // handle buffer and mode records released
        // Describing the current mode must not switch to it again.
        EXPECT_EQ(fw.gops.back().set_modes.size(), 0u);
    }
}

TEST_P(GraphicsTest, DeviceChoice)
{
    // A blt-only first device is never chosen; a later console-out device wins.
    fw.add_gop({mode(640, 480, 3)}, 0, 0x1000);
    fw.add_gop({mode(800, 600, 0)}, 0, 0x2000);
    fw.add_gop({mode(1024, 768, 1)}, 0, 0x3000, true);
    // A second console-out device, so the first result also shows that the earlier of two wins.
    fw.add_gop({mode(1280, 1024, 0)}, 0, 0x4000, true);
    setup();
    EXPECT_EQ(si.lfb_base, 0x3000u);
    // Without a console-out device: the first usable.
    fw.remove_protocol(fw.gops[2].handle, EFI_CONSOLE_OUT_DEVICE_GUID);
    // With neither marked, 0x2000 wins over 0x1000, because the device at 0x1000 can only blt.
    fw.remove_protocol(fw.gops[3].handle, EFI_CONSOLE_OUT_DEVICE_GUID);
    setup();
    EXPECT_EQ(si.lfb_base, 0x2000u);
}

TEST_P(GraphicsTest, Requests)
{
    // Modes 1, 2 and 4 share one resolution and differ in format, so format, depth and tie rules
    // decide between them. Mode 3 is blt-only and must never be chosen.
    const std::vector<efi_graphics_output_mode_info_t> modes = {
        mode(800, 600, 0), mode(1024, 768, 0), mode(1024, 768, 2, RGB888), mode(640, 480, 3),
        mode(1024, 768, 1), mode(1024, 600, 2, RGB565)};
    // In a resolution request, format -1 and depth 0 leave that property open. A refused or
    // unmatched request keeps the current mode, so expected equals current there. For automatic,
    // modes 1, 2 and 4 tie on area, mode 2 drops out with 24 bits against 32, and 1 beats 4 by its
    // lower number unless 4 is already current.
    struct row {
        const char *name;
        framebuffer_request_t request;
        u32 current;
        u32 expected;  // the mode described
        const char *message;
        bool set;
    } rows[] = {
        {"none", {FB_REQUEST_NONE, 0, 0, -1, 0}, 1, 1, "", false},
        {"mode number", {FB_REQUEST_MODE, 2, 0, -1, 0}, 0, 2, "", true},
        {"the current mode number", {FB_REQUEST_MODE, 1, 0, -1, 0}, 1, 1, "", false},
        {"mode number at MaxMode", {FB_REQUEST_MODE, 6, 0, -1, 0}, 1, 1, "EFI stub: ERROR: Requested mode is invalid\n", false},
        {"blt-only mode number", {FB_REQUEST_MODE, 3, 0, -1, 0}, 1, 1, "EFI stub: ERROR: Invalid PixelFormat\n", false},
        {"resolution any format", {FB_REQUEST_RESOLUTION, 1024, 768, -1, 0}, 0, 1, "", true},
        {"resolution bgr", {FB_REQUEST_RESOLUTION, 1024, 768, 1, 0}, 0, 4, "", true},
        {"resolution depth 24", {FB_REQUEST_RESOLUTION, 1024, 768, -1, 24}, 0, 2, "", true},
        {"resolution current", {FB_REQUEST_RESOLUTION, 800, 600, 0, 32}, 0, 0, "", false},
        {"resolution missing", {FB_REQUEST_RESOLUTION, 1920, 1080, -1, 0}, 0, 0,
         "EFI stub: ERROR: Couldn't find requested mode\n", false},
        {"resolution blt-only never", {FB_REQUEST_RESOLUTION, 640, 480, -1, 0}, 0, 0,
         "EFI stub: ERROR: Couldn't find requested mode\n", false},
        // Largest area, then more bits, ties to the lower number.
        {"automatic", {FB_REQUEST_AUTO, 0, 0, -1, 0}, 0, 1, "", true},
        {"automatic keeps an equal current mode", {FB_REQUEST_AUTO, 0, 0, -1, 0}, 4, 4, "", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        clear_devices();
        fw.output.clear();
        auto &gop = fw.add_gop(modes, r.current, 0x80000000);
        framebuffer_request = r.request;
        setup();
        EXPECT_EQ(screen(), r.message);
        EXPECT_EQ(si.lfb_width, modes[r.expected].horizontal_resolution);
        EXPECT_EQ(si.lfb_depth, r.expected == 2 ? 24 : 32);
        EXPECT_EQ(gop.current, r.expected);
        // SetMode is called only when the chosen mode differs from the current one.
        EXPECT_EQ(gop.set_modes.size(), r.set ? 1u : 0u);
        EXPECT_EQ(fw.live_pool.size(), 0u);
    }
    // A refused SetMode describes the mode the firmware keeps.
    clear_devices();
    fw.output.clear();
    auto &gop = fw.add_gop(modes, 0, 0x80000000);
    // The device refuses the switch to mode 1, so the description must show the 800 pixels of mode
    // 0 and not the mode that was asked for.
    gop.set_mode_status = EFI_DEVICE_ERROR;
    framebuffer_request = {FB_REQUEST_MODE, 1, 0, -1, 0};
    setup();
    EXPECT_EQ(screen(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(si.lfb_width, 800);
    // A mode whose information cannot be had.
    clear_devices();
    fw.output.clear();
    fw.add_gop(modes, 0, 0x80000000);
    // The call record is cleared before the failure is armed, so that 1 means the first QueryMode
    // of this run.
    fw.reset_calls();
    fw.fail_call("QueryMode", 1, EFI_DEVICE_ERROR);
    setup();
    EXPECT_EQ(screen(), "EFI stub: ERROR: Couldn't get mode information\n");
    // The request is global and would otherwise reach the tests that run after this one.
    framebuffer_request = {};
}

// The list marks the current mode with a star and modes without a usable frame buffer with a dash:
// blt-only and the unknown format 7. A mode described by masks is named by its depth, here 24.
TEST_P(GraphicsTest, ListingAndItsWait)
{
    const std::vector<efi_graphics_output_mode_info_t> modes = {
        mode(800, 600, 0), mode(1024, 768, 0), mode(640, 480, 3), mode(800, 600, 2, RGB888), mode(320, 200, 7)};
    fw.add_gop(modes, 1, 0x80000000);
    framebuffer_request = {FB_REQUEST_LIST, 0, 0, -1, 0};
    fw.press_key({0, 'x'}, 5000);
    setup();
    EXPECT_EQ(screen(),
              "Available graphics modes are 0-4\n"
              "  * = current mode\n  - = unusable mode\n"
              "Mode   0   : Resolution 800x600-rgb\n"
              "Mode   1 * : Resolution 1024x768-rgb\n"
              "Mode   2  -: Resolution 640x480-blt\n"
              "Mode   3   : Resolution 800x600-24\n"
              "Mode   4  -: Resolution 320x200-xxx\n"
              "\nPress any key to continue (or wait 10 seconds)\n");
    EXPECT_EQ(fw.keys_left(), 0u);
    // The fake's clock counts units of 100 ns, so 100000000 is the full 10 seconds.
    EXPECT_LT(fw.now, 100000000u);  // the key ended the wait
    // Listing changes no mode: the current one is described afterwards as usual.
    EXPECT_EQ(si.lfb_width, 1024);
    // Without a keyboard: the message and a 10-second stall.
    fw.remove_con_in();
    fw.output.clear();
    fw.reset_calls();
    setup();
    EXPECT_NE(screen().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"), std::string::npos);
    EXPECT_EQ(fw.count("Stall"), 1u);
    framebuffer_request = {};
}

// A device with PCI I/O beats those without and ends the walk at once, even when it reports 0x0,
// which then leaves screen_info zero. Without one, the rows expect the device whose GetMode
// worked. In the third row 1024x768 and 640x480 both yield to the later 1280x1024 PCI device.
TEST_P(GraphicsTest, UgaFallback)
{
    struct dev {
        u32 w, h;
        bool pci;
        efi_status_t status;
    };
    struct row {
        const char *name;
        std::vector<dev> devices;
        u16 width, height;  // 0: screen_info stays zero
    } rows[] = {
        {"single without PCI I/O", {{800, 600, false, EFI_SUCCESS}}, 800, 600},
        {"later PCI device reporting nothing wins", {{1024, 768, false, EFI_SUCCESS}, {0, 0, true, EFI_SUCCESS}}, 0, 0},
        {"later PCI device", {{1024, 768, false, EFI_SUCCESS}, {640, 480, false, EFI_SUCCESS}, {1280, 1024, true, EFI_SUCCESS}}, 1280, 1024},
        {"first PCI device ends the walk", {{640, 480, true, EFI_SUCCESS}, {1280, 1024, true, EFI_SUCCESS}}, 640, 480},
        {"failing GetMode skipped", {{640, 480, true, EFI_DEVICE_ERROR}, {1280, 1024, false, EFI_SUCCESS}}, 1280, 1024},
        {"none", {}, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        clear_devices();
        for (const auto &d : r.devices)
            fw.add_uga(d.w, d.h, d.pci, d.status);
        setup();
        if (!r.width) {
            EXPECT_TRUE(all_zero());
        } else {
            EXPECT_EQ(si.orig_video_isVGA, 0x70);
            EXPECT_EQ(si.lfb_width, r.width);
            EXPECT_EQ(si.lfb_height, r.height);
            EXPECT_EQ(si.lfb_depth, 32);
            // UGA reports a resolution but no frame buffer address or stride, so base and line
            // length stay 0.
            EXPECT_EQ(si.lfb_base, 0u);
            EXPECT_EQ(si.lfb_linelength, 0);
            EXPECT_EQ(si.capabilities, 0u);
            const u8 colours[8] = {si.red_size, si.red_pos, si.green_size, si.green_pos,
                                   si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos};
            const u8 expected[8] = {8, 16, 8, 8, 8, 0, 8, 24};
            EXPECT_EQ(memcmp(colours, expected, 8), 0);
        }
        EXPECT_EQ(fw.live_pool.size(), 0u);
    }
    // A GOP device that is unusable falls back to UGA.
    clear_devices();
    // The base tells the two apart: 0x1000 would mean that the blt-only GOP device was described,
    // 0 means UGA.
    fw.add_gop({mode(640, 480, 3)}, 0, 0x1000);
    fw.add_uga(800, 600, false);
    setup();
    EXPECT_EQ(si.lfb_width, 800);
    EXPECT_EQ(si.lfb_base, 0u);
}

BOTH_CALL_FORMS(GraphicsTest);

}  // namespace
