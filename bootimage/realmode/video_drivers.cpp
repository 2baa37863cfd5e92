// The video mode drivers: VGA text modes made by font and scan-line
// programming, modes of the VESA BIOS extension (text, or graphics with a
// linear frame buffer), further BIOS text modes found by trying them, and the
// display's identification block.
#include "lib/libc.h"
#include "realmode/video.h"

// Finds the modes a display offers and switches to one of them, by calling interrupt 0x10 and
// writing video ports directly. A probe stores a mode list in its driver record and returns the
// list's length; the matching set function later takes one entry of it. vga_text_probe must run
// before bios_video_probe, which depends on video_adapter. vbe_driver_probe fills vbe_controller,
// which vbe_driver_set_mode and read_display_identification read afterwards, while vbe_mode is
// scratch space overwritten by each mode query. The results reach the rest of the program through
// boot_params and the screen globals.
vbe_controller_info vbe_controller;
vbe_mode_info vbe_mode;

namespace {

constexpr u16 BDA_COLUMNS = 0x44a;
constexpr u16 BDA_ROWS_MINUS_ONE = 0x484;
constexpr u32 VESA_SIGNATURE = 0x41534556;  // "VESA"
constexpr u16 VBE_OK = 0x004f;
constexpr u16 VBE_LINEAR_FRAME_BUFFER = 0x4000;
constexpr u8 VIDEO_TYPE_VLFB = 0x23;

const video_mode_entry cga_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
};
const video_mode_entry ega_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
    {VIDEO_8POINT, 80, 43, 0},
};
const video_mode_entry vga_modes[] = {
    {VIDEO_80x25, 80, 25, 0}, {VIDEO_8POINT, 80, 50, 0}, {VIDEO_80x43, 80, 43, 0}, {VIDEO_80x28, 80, 28, 0},
    {VIDEO_80x30, 80, 30, 0}, {VIDEO_80x34, 80, 34, 0}, {VIDEO_80x60, 80, 60, 0},
};

// These accessors fix the meaning of the slots in video_drivers: reordering that table would make
// the probes fill the wrong driver's record.
video_driver &vga_driver() { return video_drivers[0]; }
video_driver &vesa_driver() { return video_drivers[1]; }
video_driver &bios_driver() { return video_drivers[2]; }

void video_bios(bios_register_frame *f) { bios_call(0x10, f, f); }

// A fresh frame with AX set, through interrupt 0x10; the registers come back in f.
void video_call(bios_register_frame *f, u16 ax)
{
    init_bios_register_frame(f);
    f->ax = ax;
    video_bios(f);
}

void set_bios_mode_number(u8 mode)
{
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ah = 0x00;
    f.al = mode;
    video_bios(&f);
}

u8 current_bios_mode()
{
    bios_register_frame f;
    video_call(&f, 0x0f00);
    return f.al;
}

// Font loads: the character set, then cursor emulation off and a cursor on the
// last scan lines of the new cell height, all on one frame.
void font_8point()
{
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x1112;
    f.bl = 0;
    video_bios(&f);
    f.ax = 0x1200;
    f.bl = 0x20;  // alternate print-screen handler
    video_bios(&f);
    f.ax = 0x1201;
    f.bl = 0x34;  // cursor emulation off
    video_bios(&f);
    f.ax = 0x0100;
    f.cx = 0x0607;
    video_bios(&f);
}

void font_14point()
{
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x1111;
    f.bl = 0;
    video_bios(&f);
    f.ax = 0x1201;
    f.bl = 0x34;
    video_bios(&f);
    f.ax = 0x0100;
    f.cx = 0x0b0c;
    video_bios(&f);
}

void scan_lines_350()
{
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x1201;
    f.bl = 0x30;
    video_bios(&f);
    set_bios_mode_number(0x03);
}

// CRT timing for 480 scan lines, and the clock of the miscellaneous output.
void scan_lines_480()
{
    // Register 0x11 has to come first: its value has bit 7 clear, which lifts the write protection
    // of CRT registers 0 to 7. Otherwise the writes to 0x06 and 0x07 would be ignored.
    static const u8 timing[][2] = {
        {0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea}, {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04},
    };
    u16 p = vga_crt_port();
    for (const auto &r : timing)
        indexed_port_write(r[1], p, r[0]);
    // The miscellaneous output register is read at 0x3cc but written at 0x3c2. Bits 0, 2 and 3
    // keep their values, so the CRT port address and clock selection survive, and both sync
    // polarity bits are set. For example, 0x67 becomes 0x05 and then 0xe7.
    u8 v = io_port_access_table.read_byte(0x3cc);
    io_port_access_table.write_byte(static_cast<u8>((v & 0x0d) | 0xe2), 0x3c2);
}

// Sets the last displayed scan line, whose low eight bits go to register 0x12 and whose bits 8 and
// 9 sit in the overflow register 0x07. The fixed 0x3e has bit 8 set and bit 9 clear, so it suits
// only 257 to 512 lines: 480 gives 479 = 0x1df and writes 0xdf, 476 writes 0xdb.
void vertical_end(u16 lines)
{
    u16 p = vga_crt_port();
    indexed_port_write(0x3e, p, 0x07);
    indexed_port_write(static_cast<u8>(lines - 1), p, 0x12);
}

// The mode information block of VBE mode n, or false when the BIOS refuses it.
bool vbe_mode_information(u16 n)
{
    // Clearing first keeps fields of the previously queried mode from showing through where the
    // BIOS leaves some unwritten.
    memset(&vbe_mode, 0, sizeof(vbe_mode));
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x4f01;
    f.cx = n;
    f.es = rm_read_ds();
    f.edi = rm_offset_of(&vbe_mode);
    video_bios(&f);
    return f.ax == VBE_OK;
}

// Bits 0 and 2 must be set and bit 4 clear: supported, with BIOS text output, and not graphics.
// The graphics test below needs bits 0, 3, 4 and 7, the last being the linear frame buffer. Bit 4
// makes the two tests exclude each other.
bool vbe_text_mode() { return (vbe_mode.attributes & 0x15) == 0x05; }
bool vbe_linear_graphics_mode() { return (vbe_mode.attributes & 0x99) == 0x99; }

// Appends an entry to the list a probe builds on the heap; false when fewer
// than 8 bytes are left.
bool append_mode(video_mode_entry **next, u16 mode, u16 x, u16 y, u16 depth)
{
    if (setup_heap_free() < static_cast<int>(sizeof(video_mode_entry)))
        return false;
    **next = {mode, x, y, depth};
    (*next)++;
    // The heap mark moves in step with the caller's pointer, so a list stays contiguous only if
    // nothing else takes heap space while it grows.
    setup_heap_next = static_cast<u16>(setup_heap_next + sizeof(video_mode_entry));
    return true;
}

// Rounds the heap mark up to an even address, such as 0x1235 to 0x1236, for the 16-bit members of
// the entries. No space is reserved until append_mode moves the mark.
video_mode_entry *heap_list_start()
{
    setup_heap_next = static_cast<u16>((setup_heap_next + 1) & ~1u);
    return static_cast<video_mode_entry *>(rm_segment_pointer(setup_heap_next));
}

}  // namespace

int vga_text_probe()
{
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x1200;
    f.bl = 0x10;  // EGA information
    video_bios(&f);
    boot_params.screen_info.orig_video_ega_bx = f.bx;

    // A BIOS without this EGA call leaves BL as it was passed in, so an unchanged 0x10 means an
    // older adapter.
    if (f.bl == 0x10) {
        video_adapter = 0;
    } else {
        video_call(&f, 0x1a00);  // display combination
        if (f.al == 0x1a) {
            video_adapter = 2;
            boot_params.screen_info.orig_video_isVGA = 1;
        } else {
            video_adapter = 1;
        }
    }

    video_driver &drv = vga_driver();
    // The returned counts must equal the lengths of the tables chosen here, since the driver
    // record receives only a pointer to the first entry.
    switch (video_adapter) {
    case 0:
        drv.name = "CGA/MDA/HGC";
        drv.modes = cga_modes;
        return 1;
    case 1:
        drv.name = "EGA";
        drv.modes = ega_modes;
        return 2;
    default:
        drv.name = "VGA";
        drv.modes = vga_modes;
        return 7;
    }
}

int vga_text_set_mode(const video_mode_entry *mode)
{
    // Starts from a plain text mode, keeping monochrome mode 7 if it is active. The font and
    // timing changes below build on that state, and a mode set after them would undo them.
    set_bios_mode_number(current_bios_mode() == 7 ? 7 : 3);
    screen_restore_needed = 1;
    forced_columns = mode->x;
    forced_rows = mode->y;

    switch (mode->mode) {
    case VIDEO_8POINT:
        font_8point();
        break;
    case VIDEO_80x43:
        // The 350-line choice takes effect only at the next mode set, which scan_lines_350 does
        // itself, so the font has to be loaded afterwards. 350 lines of 8-line cells hold 43 full
        // rows.
        scan_lines_350();
        font_8point();
        break;
    case VIDEO_80x28:
        font_14point();
        break;
    case VIDEO_80x30:
        scan_lines_480();
        vertical_end(480);
        break;
    case VIDEO_80x34:
        scan_lines_480();
        font_14point();
        // 34 rows of 14 lines use 476 of the 480 lines; ending the display there hides a partial
        // 35th row.
        vertical_end(476);
        break;
    case VIDEO_80x60:
        scan_lines_480();
        font_8point();
        vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}

int vbe_driver_probe()
{
    video_mode_entry *next = heap_list_start();
    vesa_driver().modes = next;

    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x4f00;
    f.es = rm_read_ds();
    f.edi = rm_offset_of(&vbe_controller);
    video_bios(&f);
    u32 signature;
    memcpy(&signature, vbe_controller.signature, sizeof(signature));
    if (f.ax != VBE_OK || signature != VESA_SIGNATURE || vbe_controller.version < 0x0102)
        return 0;

    int count = 0;
    // The offset is 32 bits wide so that stepping past 0xfffe ends the loop; a 16-bit one would
    // wrap to 0 and might never meet the 0xffff terminator.
    u16 seg = vbe_controller.modes_seg;
    // The list cannot be read past the end of its segment.
    for (u32 off = vbe_controller.modes_off; off <= 0xfffe; off += 2) {
        u16 n = rm_far_read16(seg, static_cast<u16>(off));
        if (n == 0xffff)
            break;
        // With this check made first, append_mode cannot fail below and the count matches the
        // entries stored.
        if (setup_heap_free() < static_cast<int>(sizeof(video_mode_entry)))
            break;
        if (n > 0x1ff)
            continue;
        if (!vbe_mode_information(n))
            continue;
        u16 depth;
        // Text modes are recorded with depth 0. The mask 0xfd ignores bit 1, so memory models 4
        // and 6 both pass.
        if (vbe_text_mode())
            depth = 0;
        else if (vbe_linear_graphics_mode() && (vbe_mode.memory_model & 0xfd) == 4 && vbe_mode.planes == 1)
            depth = vbe_mode.bits_per_pixel;
        else
            continue;
        append_mode(&next, static_cast<u16>(n + VIDEO_FIRST_VESA), vbe_mode.width, vbe_mode.height, depth);
        count++;
    }
    return count;
}

int vbe_driver_set_mode(const video_mode_entry *mode)
{
    u16 n = static_cast<u16>(mode->mode - VIDEO_FIRST_VESA);
    // The query is repeated because the probe left vbe_mode describing the last mode it looked at;
    // the frame buffer fields below are copied from it.
    if (!vbe_mode_information(n))
        return -1;
    int graphics;
    if (vbe_text_mode()) {
        graphics = 0;
    } else if (vbe_linear_graphics_mode()) {
        graphics = 1;
        n |= VBE_LINEAR_FRAME_BUFFER;
    } else {
        return -1;
    }

    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x4f02;
    f.bx = n;
    video_bios(&f);
    if (f.ax != VBE_OK)
        return -1;

    // The globals change only after the BIOS has accepted the mode, so a failed call leaves them
    // as they were.
    graphics_mode_active = graphics;
    if (!graphics) {
        forced_columns = mode->x;
        forced_rows = mode->y;
        screen_restore_needed = 1;
        return 0;
    }

    screen_info &si = boot_params.screen_info;
    si.orig_video_isVGA = VIDEO_TYPE_VLFB;
    si.vesa_attributes = vbe_mode.attributes;
    si.lfb_linelength = vbe_mode.bytes_per_line;
    si.lfb_width = vbe_mode.width;
    si.lfb_height = vbe_mode.height;
    si.lfb_depth = vbe_mode.bits_per_pixel;
    si.pages = vbe_mode.image_pages;
    si.lfb_base = vbe_mode.lfb_address;
    // One copy fills the run of size and position fields starting at red_size, so their order must
    // match that of the masks.
    memcpy(&si.red_size, vbe_mode.masks, sizeof(vbe_mode.masks));
    si.lfb_size = vbe_controller.total_memory;

    // Palette modes have no colour fields within a pixel, so the sizes give the palette's bits per
    // colour instead: 6, unless the controller can switch and reports another width after 8 is
    // requested.
    if (vbe_mode.bits_per_pixel <= 8) {
        u8 width = 6;
        if (vbe_controller.capabilities & 1) {
            init_bios_register_frame(&f);
            f.ax = 0x4f08;
            f.bh = 8;
            f.bl = 0;
            video_bios(&f);
            if (f.ax == VBE_OK)
                width = f.bh;
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = width;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }

    init_bios_register_frame(&f);
    f.ax = 0x4f0a;
    f.bl = 0;
    video_bios(&f);
    if (f.ax == VBE_OK) {
        si.vesapm_seg = f.es;
        si.vesapm_off = f.di;
    }
    return 0;
}

void read_display_identification()
{
    // The filler stays in place on each early return, and also if the final call, whose result is
    // not checked, writes nothing.
    memset(boot_params.edid_info, 0x13, sizeof(boot_params.edid_info));
    if (vbe_controller.version < 0x0200)
        return;

    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0x4f15;
    f.bx = 0;
    f.cx = 0;
    f.es = 0;
    f.edi = 0;
    video_bios(&f);
    if (f.ax != VBE_OK)
        return;

    f.ax = 0x4f15;
    f.bx = 1;
    f.cx = 0;
    f.dx = 0;
    f.es = rm_read_ds();
    f.edi = rm_offset_of(boot_params.edid_info);
    video_bios(&f);
}

int bios_set_mode(u8 mode)
{
    set_bios_mode_number(mode);
    // Bit 7 of the reported mode is masked off before comparing, so a mode above 0x7f can never
    // count as set.
    u8 now = current_bios_mode() & 0x7f;
    screen_restore_needed = 1;
    if (now == mode)
        return 0;
    // A refused request may still have changed the mode; this goes back to the original one unless
    // the display is already there.
    if (now != boot_params.screen_info.orig_video_mode)
        set_bios_mode_number(boot_params.screen_info.orig_video_mode);
    return -1;
}

// The low byte of the entry's number is the BIOS mode, so 0x114 selects 0x14. This agrees with the
// subtraction in bios_video_probe only while VIDEO_FIRST_BIOS has a zero low byte.
int bios_video_set_mode(const video_mode_entry *mode) { return bios_set_mode(static_cast<u8>(mode->mode)); }

int bios_video_probe()
{
    if (video_adapter != 1 && video_adapter != 2)
        return 0;
    u8 original = boot_params.screen_info.orig_video_mode;
    u16 p = vga_crt_port();
    video_mode_entry *next = heap_list_start();
    bios_driver().modes = next;

    int count = 0;
    // Each candidate is really switched to, and the register tests then inspect the live hardware.
    // Modes that fail to set, or that look like graphics, are passed over.
    for (u16 n = 0x114; n <= 0x17f; n++) {
        if (setup_heap_free() < static_cast<int>(sizeof(video_mode_entry)))
            break;
        if (video_mode_defined(n))
            continue;
        if (bios_set_mode(static_cast<u8>(n - VIDEO_FIRST_BIOS)))
            continue;
        if (indexed_port_read(0x3c0, 0x10) & 1)  // attribute controller: graphics
            continue;
        if (indexed_port_read(0x3ce, 0x06) & 1)  // graphics controller: graphics
            continue;
        if (indexed_port_read(p, 0x0f) != 0)     // cursor location low byte
            continue;
        // The size comes from the BIOS data area of the mode now active, where the row count is
        // stored less one: 24 means 25 rows.
        append_mode(&next, n, rm_far_read16(0, BDA_COLUMNS), static_cast<u16>(rm_far_read8(0, BDA_ROWS_MINUS_ONE) + 1), 0);
        count++;
    }
    // The loop leaves the display in the last mode that could be set, so the original has to be
    // restored.
    bios_set_mode(original);
    return count;
}
