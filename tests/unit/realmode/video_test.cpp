/*
 * Drives the video mode code of the real-mode stage against a simulated BIOS, keyboard and port
 * space, and checks what it leaves behind. A test puts a mode number or BIOS state in place, calls
 * select_video_mode() or one of its steps, then reads boot_params, text memory, the printed text
 * and the logs of interrupts and port accesses. These are global state shared by the tests, so
 * SetUp() must rebuild them, and the table-driven tests call it again for their rows. Fake
 * settings have to be made after SetUp() and before the probe or mode change that reads them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realmode/video.h"
#include "rm_test_util.h"

// Kept outside the unnamed namespace so that argument-dependent lookup can find it from inside the
// comparison of two std::vector objects, which the checks of mode lists use.
inline bool operator==(const video_mode_entry &a, const video_mode_entry &b)
{
    return a.mode == b.mode && a.x == b.x && a.y == b.y && a.depth == b.depth;
}

namespace {

// Linear address of segment 0xb800 (0xb800 * 16). Monochrome text sits at segment 0xb000, so
// cell() and set_cell() do not reach it.
constexpr u32 TEXT_MEMORY = 0xb8000;

// Mode attributes of the VBE mode table.
constexpr u16 VBE_TEXT = 0x0007;            // supported, BIOS output
constexpr u16 VBE_LFB_GRAPHICS = 0x009b;    // supported, colour, graphics, linear frame buffer
// Differs from the constant above only in bit 7 (0x80), the linear frame buffer bit, so a test
// that uses it isolates that one condition.
constexpr u16 VBE_WINDOWED_GRAPHICS = 0x001b;

// Fixture with a fresh fake BIOS and keyboard, and helpers that reach text memory, the interrupt
// log and the driver lists. A driver is addressed by index: 0 is the adapter's own list (CGA, EGA
// or VGA), 1 the VESA list, 2 the list found by scanning BIOS modes.
class RealmodeVideo : public ::testing::Test {
protected:
    fake_video_bios vbios;
    fake_keyboard kbd;

    // Also called by hand in the middle of tests. Assigning new fakes drops the modes, keys and
    // cursor of the previous row, and resetting the heap bounds gives back what that row
    // allocated.
    void SetUp() override
    {
        reset_realmode();
        vbios = fake_video_bios{};
        kbd = fake_keyboard{};
        fill_io_port_access_table();
        boot_params.hdr.loadflags = LOADED_HIGH | CAN_USE_HEAP;
        rm().bss_end = 0x5dc0;
        // The heap starts where bss ends and runs to 0xfbfc, 40508 bytes. The largest screen saved
        // here, 80x60, takes 9600 of them.
        setup_heap_next = 0x5dc0;
        setup_heap_end = 0xfbfc;
        // Capturing this makes the handler work on the kbd member itself, so keys queued after
        // SetUp() are seen by later interrupts.
        vbios.install([this](u8 n, bios_register_frame &r) { kbd.handle(n, r); });
    }

    // The index counts cells, not bytes: row * columns + column, with the character in the low
    // byte and the attribute in the high one. The memcpy reads a 16-bit value out of the byte
    // array without an aliasing or alignment problem.
    u16 cell(u32 i) const
    {
        u16 v;
        std::memcpy(&v, &rm().low[TEXT_MEMORY + 2 * i], 2);
        return v;
    }
    void set_cell(u32 i, u16 v) { std::memcpy(&rm().low[TEXT_MEMORY + 2 * i], &v, 2); }
    void fill_screen(u32 cells)
    {
        // Characters run from 0x21 to 0x7a under attribute 0x1e. The pattern repeats after 90
        // cells, not 80, so neighbouring rows differ and a copy that is off by a row is noticed.
        for (u32 i = 0; i < cells; i++)
            set_cell(i, static_cast<u16>(0x1e00 | (0x21 + i % 90)));
    }

    // Interrupt 0x10 calls after the first `from` of the log, teletype left out,
    // as "AX" or "AX/BL" words.
    std::vector<rm_bios_call> video_calls(size_t from = 0) const
    {
        std::vector<rm_bios_call> v;
        // The start is an index into the unfiltered log. A caller that wants only later calls
        // takes bios_log.size() as its mark, not the size of an earlier result.
        for (size_t i = from; i < rm().bios_log.size(); i++) {
            const auto &c = rm().bios_log[i];
            if (c.vector == 0x10 && c.in.ah != 0x0e)
                v.push_back(c);
        }
        return v;
    }

    // Gives the BIOS a palette mode (0x101), a text mode (0x108) and a direct colour mode (0x118).
    // The mode code offers them under their number plus 0x200, as 0x301, 0x308 and 0x318. Version
    // 0 stands for a BIOS without VBE.
    void add_vbe(u16 version = 0x0300)
    {
        vbios.vbe_version = version;
        vbios.vbe_modes[0x101] = {VBE_LFB_GRAPHICS, 640, 480, 8, 4, 1, 640};
        vbios.vbe_modes[0x108] = {VBE_TEXT, 80, 60, 0, 0, 1};
        fake_vbe_mode direct = {VBE_LFB_GRAPHICS, 1024, 768, 32, 6, 1, 4096, 2};
        // Pairs of field size and bit position in the order red, green, blue, reserved: red is 8
        // bits at bit 16, the reserved byte 8 bits at bit 24.
        const u8 masks[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        std::memcpy(direct.masks, masks, 8);
        direct.lfb = 0xe0000000;
        vbios.vbe_modes[0x118] = direct;
        vbios.vbe_mode_list = {0x101, 0x108, 0x118};
    }

    // Queues keys behind the flush that the menu does before its first prompt. Keys put straight
    // into kbd.keys would be thrown away there.
    void keys(const std::string &typed)
    {
        for (char c : typed)
            kbd.keys_after_flush.push_back(static_cast<u8>(c));
    }

    // Copies the list out of the driver's memory so that it can be compared as a whole with an
    // expected vector.
    std::vector<video_mode_entry> list_of(int driver) const
    {
        const video_driver &d = video_drivers[driver];
        return std::vector<video_mode_entry>(d.modes, d.modes + d.mode_count);
    }
};

// Mode 0xffff makes the code set BIOS mode 3, which clears the screen. Finding the old text and
// cursor afterwards therefore shows that both the save and the restore ran.
TEST_F(RealmodeVideo, NormalModeOnVgaKeepsTheScreen)
{
    boot_params.hdr.vid_mode = 0xffff;
    fill_screen(80 * 25);
    vbios.cursor_x = 5;
    vbios.cursor_y = 10;

    select_video_mode();

    EXPECT_EQ(vbios.bios_modes_set, std::vector<u8>{3});
    EXPECT_EQ(boot_params.hdr.vid_mode, 0xffff);
    const screen_info &si = boot_params.screen_info;
    EXPECT_EQ(si.orig_video_mode, 3);
    EXPECT_EQ(si.orig_video_cols, 80);
    EXPECT_EQ(si.orig_video_lines, 25);
    EXPECT_EQ(si.orig_video_points, 16);
    EXPECT_EQ(si.orig_video_isVGA, 1);
    EXPECT_EQ(si.orig_video_ega_bx, 0x0003);
    EXPECT_EQ(si.orig_x, 5);
    EXPECT_EQ(si.orig_y, 10);
    EXPECT_EQ(si.flags & 1, 0);
    for (u32 i = 0; i < 80 * 25; i++)
        ASSERT_EQ(cell(i), static_cast<u16>(0x1e00 | (0x21 + i % 90))) << i;
    EXPECT_EQ(vbios.cursor_x, 5);
    EXPECT_EQ(vbios.cursor_y, 10);
    // No VBE: the identification block keeps its fill pattern.
    for (u8 b : boot_params.edid_info)
        ASSERT_EQ(b, 0x13);
    // No menu and no message may appear when the requested mode could be set.
    EXPECT_EQ(rm().screen_text(), "");
}

// 0x0f04 asks for the mode already in force, so neither a mode change nor a restore may follow.
// The restore moves the cursor with function 0x02, which is why that call serves as its trace.
TEST_F(RealmodeVideo, CurrentModeChangesNothing)
{
    boot_params.hdr.vid_mode = 0x0f04;
    fill_screen(80 * 25);
    select_video_mode();
    EXPECT_TRUE(vbios.bios_modes_set.empty());
    for (const auto &c : video_calls())
        EXPECT_NE(c.in.ah, 0x02) << "cursor moved: a restore ran";
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
}

TEST_F(RealmodeVideo, ModeNumberIsKeptAsRequested)
{
    // Position 4 of the lists is VGA's 80x30; the block keeps the 4.
    boot_params.hdr.vid_mode = 4;
    // Positions count from zero through 0F00, 0F01, 0F02, 0F03, 0F05, so 4 is mode 0F05. The
    // number must not be rewritten to 0x0f05.
    select_video_mode();
    EXPECT_EQ(boot_params.hdr.vid_mode, 4);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 30);
}

TEST_F(RealmodeVideo, TallerModeGetsBlankRowsAndTheScreenBack)
{
    boot_params.hdr.vid_mode = 0x0f01;  // 80x50 on a VGA
    fill_screen(80 * 25);
    // A recognisable value in the rows below the old screen: leftover memory showing up in the
    // 80x50 screen would fail the check for blanks.
    for (u32 i = 80 * 25; i < 80 * 50; i++)
        set_cell(i, 0x4141);
    select_video_mode();
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 50);
    for (u32 i = 0; i < 80 * 25; i++)
        ASSERT_EQ(cell(i), static_cast<u16>(0x1e00 | (0x21 + i % 90))) << i;
    // 0x0720 is a space with attribute 07. The restore has to write it, because the saved copy
    // holds only the first 25 rows.
    for (u32 i = 80 * 25; i < 80 * 50; i++)
        ASSERT_EQ(cell(i), 0x0720) << i;
}

// Calls the restore alone with a hand-made saved screen. It copies the part both sizes share,
// fills the rest with blanks and pulls the cursor back to the last row or column. From 80x25 to
// 40x25, columns 40 to 79 are dropped and a cursor at column 70 ends at 39.
TEST_F(RealmodeVideo, RestoreFitsTheSavedScreenToTheNewOne)
{
    struct row {
        const char *what;
        u32 saved_cols, saved_rows, cursor_x, cursor_y;
        u8 new_cols, new_lines;
        u8 want_x, want_y;
    };
    const row rows[] = {
        {"80x25 onto 80x50", 80, 25, 3, 4, 80, 50, 3, 4},
        {"80x25 onto 40x25", 80, 25, 70, 4, 40, 25, 39, 4},
        {"40x25 onto 80x25", 40, 25, 10, 10, 80, 25, 10, 10},
        {"cursor at row 30 of 80x50 onto 80x25", 80, 50, 0, 30, 80, 25, 0, 24},
        {"80x60 onto 80x25", 80, 60, 79, 59, 80, 25, 79, 24},
        // A cursor exactly at the new width or height is outside the screen.
        {"cursor at row 25 of 80x50 onto 80x25", 80, 50, 12, 25, 80, 25, 12, 24},
        {"cursor at column 40 of 80x25 onto 40x25", 80, 25, 40, 7, 40, 25, 39, 7},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        u32 cells = r.saved_cols * r.saved_rows;
        u16 *data = static_cast<u16 *>(setup_heap_alloc(static_cast<u16>(2 * cells)));
        // The value names the cell it came from, so a wrong row length shows: row 1 of an
        // 80-column screen starts with 0x2050. The largest value, 0x32bf for 4800 cells, stays
        // clear of 0x9999, and none equals the blank 0x0720.
        for (u32 i = 0; i < cells; i++)
            data[i] = static_cast<u16>(0x2000 + i);
        saved_text_screen = {r.saved_cols, r.saved_rows, r.cursor_x, r.cursor_y, data};
        // Normally set by record_text_mode(), which does not run here. The restore needs it to
        // know where to write.
        text_video_segment = 0xb800;
        boot_params.screen_info.orig_video_cols = r.new_cols;
        boot_params.screen_info.orig_video_lines = r.new_lines;
        // Marks the whole 32 KiB window, so a cell that was left alone reads 0x9999.
        std::memset(&rm().low[TEXT_MEMORY], 0x99, 0x8000);

        restore_text_screen();

        for (u32 y = 0; y < r.new_lines; y++)
            for (u32 x = 0; x < r.new_cols; x++) {
                // The source index steps by the saved width, while the cell read below steps by
                // the new width. Mixing up the two fails in the rows where the widths differ.
                u16 want = (y < r.saved_rows && x < r.saved_cols) ? static_cast<u16>(0x2000 + y * r.saved_cols + x)
                                                                  : 0x0720;
                ASSERT_EQ(cell(y * r.new_cols + x), want) << "row " << y << " column " << x;
            }
        // Nothing beyond the new screen is written.
        EXPECT_EQ(cell(static_cast<u32>(r.new_cols) * r.new_lines), 0x9999);
        // The cursor has to agree in two places: the BIOS, which was told to move it, and the
        // screen information handed to the kernel.
        EXPECT_EQ(vbios.cursor_x, r.want_x);
        EXPECT_EQ(vbios.cursor_y, r.want_y);
        EXPECT_EQ(boot_params.screen_info.orig_x, r.want_x);
        EXPECT_EQ(boot_params.screen_info.orig_y, r.want_y);
    }
}

// The save must cope with a heap that is too small: no copy is made, the mode change still goes
// ahead, and the restore step leaves screen and cursor alone.
TEST_F(RealmodeVideo, NoHeapForTheCopyMeansNoRestore)
{
    // The copy takes 4000 bytes and 511 more are free. That is still refused, so the save keeps a
    // reserve beyond the copy and does not go by the copy's size alone.
    setup_heap_end = static_cast<u16>(setup_heap_next + 2 * 80 * 25 + 511);
    boot_params.hdr.vid_mode = 0xffff;
    fill_screen(80 * 25);
    select_video_mode();
    // The null pointer records that there is no saved screen.
    EXPECT_EQ(saved_text_screen.data, nullptr);
    EXPECT_EQ(cell(0), 0);  // the mode change cleared it, nothing put it back
    for (const auto &c : video_calls())
        EXPECT_NE(c.in.ah, 0x02);
}

TEST_F(RealmodeVideo, CursorShapeSetsTheHiddenFlag)
{
    struct row {
        u8 start, end;
        bool hidden;
    };
    const row rows[] = {{0x0d, 0x0e, false}, {0x20, 0x0e, true}, {0x0e, 0x0d, true}, {0x0e, 0x0e, false}, {0x2d, 0x0e, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << int(r.start) << "," << int(r.end));
        SetUp();
        vbios.cursor_start = r.start;
        vbios.cursor_end = r.end;
        record_cursor_position();
        EXPECT_EQ(boot_params.screen_info.flags & 1, r.hidden ? 1 : 0);
    }
    // A visible cursor never clears the flag.
    boot_params.screen_info.flags = 1;
    // The end line is still 0x0e from the last row, so this shape is visible. The flag set by hand
    // has to survive, as the function only adds it.
    vbios.cursor_start = 0x0d;
    record_cursor_position();
    EXPECT_EQ(boot_params.screen_info.flags & 1, 1);
}

// Shows the order in which the size is chosen: a size forced by a driver first, then 25 rows while
// the adapter is still unknown (0), else the rows of the BIOS data area. Mode 7 moves the text
// segment to 0xb000.
TEST_F(RealmodeVideo, RecordedTextMode)
{
    struct row {
        const char *what;
        int adapter, forced_cols, forced_rows;
        u8 mode;
        u8 want_cols, want_lines;
        u16 want_segment;
    };
    const row rows[] = {
        {"before the probe: 25 rows whatever the BIOS data says", 0, 0, 0, 3, 80, 25, 0xb800},
        {"after the probe: the BIOS data area's rows", 2, 0, 0, 3, 80, 50, 0xb800},
        {"a driver's forced size wins", 2, 132, 43, 3, 132, 43, 0xb800},
        {"monochrome text", 2, 0, 0, 7, 80, 50, 0xb000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        vbios.mode = r.mode;
        vbios.font = 8;  // 400 scan lines: 50 rows in the BIOS data area
        // Has to follow the two assignments above, as it derives the data area from them: 400 scan
        // lines / 8 gives 50 rows.
        vbios.apply_mode_to_bda();
        video_adapter = r.adapter;
        // Written for all rows, zeros included, so that the forced size of one row cannot reach
        // the next.
        forced_columns = r.forced_cols;
        forced_rows = r.forced_rows;
        record_text_mode();
        EXPECT_EQ(boot_params.screen_info.orig_video_mode, r.mode);
        EXPECT_EQ(boot_params.screen_info.orig_video_cols, r.want_cols);
        EXPECT_EQ(boot_params.screen_info.orig_video_lines, r.want_lines);
        // The font height is recorded in the first row too, where the row count of the data area
        // is ignored.
        EXPECT_EQ(boot_params.screen_info.orig_video_points, 8);
        EXPECT_EQ(text_video_segment, r.want_segment);
    }
}

// What each VGA text mode asks of the BIOS and the CRT controller.
TEST_F(RealmodeVideo, VgaTextModes)
{
    // One expected BIOS call. A zero in bl or cx means the register is not compared, so the table
    // cannot express that it must be zero.
    struct call {
        u16 ax;
        u8 bl;
        u16 cx;
    };
    const std::vector<call> font8 = {{0x1112, 0, 0}, {0x1200, 0x20, 0}, {0x1201, 0x34, 0}, {0x0100, 0x34, 0x0607}};
    const std::vector<call> font14 = {{0x1111, 0, 0}, {0x1201, 0x34, 0}, {0x0100, 0x34, 0x0b0c}};
    auto join = [](std::vector<call> a, const std::vector<call> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Reading the current mode and setting mode 3 comes first in the modes below, so they start
    // from plain 80x25.
    const std::vector<call> head = {{0x0f00, 0, 0}, {0x0003, 0, 0}};
    // Expected effects of one mode: the BIOS calls in order, whether the 480-line timing is
    // programmed, the line where the display ends if it is written separately, and the resulting
    // rows.
    struct row {
        u16 mode;
        std::vector<call> calls;
        bool lines480;
        int vertical_end;  // 0: none
        u8 want_lines;
    };
    // Rows are scan lines divided by font height: 400 / 8 = 50, 400 / 14 = 28, 480 / 16 = 30, 480
    // / 8 = 60. 34 rows of 14 lines need 476, hence the shorter end. For 43 rows the BIOS is told
    // to use 350 lines, which takes effect at the next mode set, so mode 3 is set a second time.
    const row rows[] = {
        {0x0f00, head, false, 0, 25},
        {0x0f01, join(head, font8), false, 0, 50},
        {0x0f02, join(join(head, {{0x1201, 0x30, 0}, {0x0003, 0, 0}}), font8), false, 0, 43},
        {0x0f03, join(head, font14), false, 0, 28},
        {0x0f05, head, true, 480, 30},
        {0x0f06, join(head, font14), true, 476, 34},
        {0x0f07, join(head, font8), true, 480, 60},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.mode);
        SetUp();
        // The probe comes before the mark and before the port log is cleared, so that its own
        // calls are not counted as part of the mode change.
        probe_video_drivers(0);
        size_t mark = rm().bios_log.size();
        rm().port_log.clear();
        ASSERT_EQ(set_video_mode(r.mode), 0);
        auto calls = video_calls(mark);
        ASSERT_EQ(calls.size(), r.calls.size());
        for (size_t i = 0; i < calls.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].in.ax, r.calls[i].ax);
            if (r.calls[i].bl) {
                EXPECT_EQ(calls[i].in.bl, r.calls[i].bl);
            }
            if (r.calls[i].cx) {
                EXPECT_EQ(calls[i].in.cx, r.calls[i].cx);
            }
        }
        std::vector<u32> crt_words;
        std::vector<std::pair<u16, u32>> byte_writes;
        for (const auto &a : rm().port_log) {
            // A 16-bit write to the CRT controller carries the register index in the low byte and
            // the data in the high one: 0x0c11 puts 0x0c into register 0x11. Byte writes are kept
            // apart for the miscellaneous output register.
            if (a.write && a.width == 16)
                crt_words.push_back(a.value);
            else if (a.write)
                byte_writes.push_back({a.port, a.value});
        }
        std::vector<u32> want_words;
        // Order matters: the first word clears bit 7 of register 0x11, which write-protects
        // registers 0 to 7. Without it the writes to 0x06 and 0x07 would have no effect on a VGA.
        if (r.lines480)
            want_words = {0x0c11, 0x0b06, 0x3e07, 0xea10, 0xdf12, 0xe715, 0x0416};
        // The register holds the last displayed line, so one is subtracted: 480 gives 479 = 0x1df
        // and the word 0xdf12, 476 gives 475 = 0x1db and 0xdb12. Bit 8 goes into the overflow
        // register 0x07; it is set for both, so 0x3e serves both.
        if (r.vertical_end) {
            want_words.push_back(0x3e07);
            want_words.push_back(static_cast<u32>(((r.vertical_end - 1) & 0xff) << 8 | 0x12));
        }
        EXPECT_EQ(crt_words, want_words);
        if (r.lines480) {
            // Miscellaneous output: clock bits from the read side, then 0xE2.
            ASSERT_EQ(byte_writes.size(), 1u);
            EXPECT_EQ(byte_writes[0].first, 0x3c2);
            // The fake reads back 0x67. Masking with 0x0d leaves 0x05, and 0xe2 turns that into
            // 0xe7.
            EXPECT_EQ(byte_writes[0].second, (0x67u & 0x0d) | 0xe2);
        }
        record_text_mode();
        EXPECT_EQ(boot_params.screen_info.orig_video_lines, r.want_lines);
        EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
        // Holds for plain 80x25 as well, since setting mode 3 clears the screen even when the size
        // stays the same.
        EXPECT_EQ(screen_restore_needed, 1);
    }
}

// One driver slot serves three adapters: the probe gives it a name and a mode list to match the
// hardware found, and records the kind as 0, 1 or 2. isVGA is set for the last one only.
TEST_F(RealmodeVideo, AdapterKinds)
{
    struct row {
        fake_video_bios::kind adapter;
        const char *name;
        int count, want_adapter, want_isvga;
    };
    const row rows[] = {
        {fake_video_bios::cga, "CGA/MDA/HGC", 1, 0, 0},
        {fake_video_bios::ega, "EGA", 2, 1, 0},
        {fake_video_bios::vga, "VGA", 7, 2, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        // Must precede the probe, which is where the adapter is detected.
        vbios.adapter = r.adapter;
        probe_video_drivers(0);
        EXPECT_STREQ(video_drivers[0].name, r.name);
        EXPECT_EQ(video_drivers[0].mode_count, r.count);
        EXPECT_EQ(video_adapter, r.want_adapter);
        EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, r.want_isvga);
    }
    // 0x0F01 on an EGA is 80x43 with the 8-point font.
    SetUp();
    // The same number means 80x50 on a VGA. An EGA has 350 scan lines, and 350 / 8 leaves 43 whole
    // rows.
    vbios.adapter = fake_video_bios::ega;
    probe_video_drivers(0);
    ASSERT_EQ(set_video_mode(0x0f01), 0);
    EXPECT_EQ(forced_rows, 43);
    bool font8 = false;
    for (const auto &c : video_calls())
        font8 |= c.in.ax == 0x1112;
    EXPECT_TRUE(font8);
}

// Bit 15 of a mode number asks for the vertical end to be recalculated from rows and font height
// after the mode is set. The test pins down the full port sequence, reads included.
TEST_F(RealmodeVideo, RecalculatedVerticalEndWritesTheCrtController)
{
    // 25 rows of 16 scan lines: the display ends on line 399 = 0x18F. The CRT
    // controller sits at 0x3D4 on a colour adapter, at 0x3B4 on a monochrome one.
    for (const u8 misc : {0x67, 0x66}) {
        SCOPED_TRACE(misc);
        SetUp();
        probe_video_drivers(0);
        vbios.misc_output = misc;
        // Register values with bits that must change: 0x8e has the write protection set, and 0x5f
        // has both upper bits of the display end set.
        vbios.crt[0x11] = 0x8e;
        vbios.crt[0x07] = 0x5f;
        rm().port_log.clear();
        // 0x8f00 is mode 0F00 with the recalculation bit.
        ASSERT_EQ(set_video_mode(0x8f00), 0);
        // Bit 0 of the miscellaneous output register tells which address the controller answers
        // at. The data port follows the index port, so one 16-bit write to the index port fills
        // both.
        const u16 index = misc & 1 ? 0x3d4 : 0x3b4, data = index + 1;
        std::vector<rm_port_access> want = {
            {false, 8, 0x3cc, misc},
            {true, 8, index, 0x11},
            {false, 8, data, 0x8e},
            {true, 16, index, 0x0e11},
            {true, 16, index, 0x8f12},
            {true, 8, index, 0x07},
            {false, 8, data, 0x5f},
            {true, 16, index, ((0x5fu & 0xbd) | 0x02) << 8 | 0x07},
        };
        ASSERT_EQ(rm().port_log.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rm().port_log[i].write, want[i].write);
            EXPECT_EQ(rm().port_log[i].width, want[i].width);
            EXPECT_EQ(rm().port_log[i].port, want[i].port);
            EXPECT_EQ(rm().port_log[i].value, want[i].value);
        }
    }
}

// Four of the seven offered numbers must be dropped: 0x200 is out of range, 0x111 has no linear
// frame buffer, 0x112 is planar and 0x120 is refused. The rest keep the order of the BIOS and get
// 0x200 added.
TEST_F(RealmodeVideo, VbeModeList)
{
    add_vbe();
    vbios.vbe_modes[0x111] = {VBE_WINDOWED_GRAPHICS, 640, 480, 16, 6, 1};  // no linear frame buffer
    vbios.vbe_modes[0x112] = {VBE_LFB_GRAPHICS, 640, 480, 4, 3, 4};         // planar
    vbios.vbe_mode_list = {0x101, 0x108, 0x200, 0x111, 0x112, 0x120, 0x118};  // 0x120: refused
    probe_video_drivers(0);

    std::vector<video_mode_entry> want = {{0x301, 640, 480, 8}, {0x308, 80, 60, 0}, {0x318, 1024, 768, 32}};
    EXPECT_EQ(list_of(1), want);
    // 0x4f01 asks for the details of a mode. The number 0x200 has to be skipped before the BIOS is
    // asked about it.
    for (const auto &c : video_calls())
        if (c.in.ax == 0x4f01) {
            EXPECT_LE(c.in.cx, 0x1ff);
        }
    // The list lies on the heap, at an even offset.
    EXPECT_EQ(rm_offset_of(video_drivers[1].modes) % 2, 0u);
    // Entries are 8 bytes, and the heap pointer stops right behind the third, so dropped modes
    // take no space.
    EXPECT_EQ(setup_heap_next, rm_offset_of(video_drivers[1].modes) + 3 * 8);
}

// VBE 1.2 is the oldest version accepted. A small heap shortens the list: 17 bytes hold two
// entries of 8, while 7 bytes hold none, and neither is treated as a failure.
TEST_F(RealmodeVideo, VbeProbeRefusals)
{
    struct row {
        const char *what;
        u16 version;
        u16 heap_bytes;  // free heap for the list
        int want_count;
    };
    const row rows[] = {
        {"no VBE", 0, 0x1000, 0},
        {"VBE 1.1", 0x0101, 0x1000, 0},
        {"VBE 1.2", 0x0102, 0x1000, 3},
        {"room for two entries", 0x0300, 17, 2},
        {"no room at all", 0x0300, 7, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        add_vbe(r.version);
        // Comes after SetUp(), which would restore the full heap, and before the probe that fills
        // it.
        setup_heap_end = static_cast<u16>(setup_heap_next + r.heap_bytes);
        probe_video_drivers(0);
        EXPECT_EQ(video_drivers[1].mode_count, r.want_count);
        EXPECT_LE(setup_heap_next, setup_heap_end);
    }
}

// A mode list normally ends with 0xffff. Here two modes fill the last two words of the segment
// with no end mark, and the reader has to stop there: a further step would wrap the 16-bit offset
// to 0 and read unrelated memory.
TEST_F(RealmodeVideo, VbeModeListEndsAtTheSegmentEnd)
{
    add_vbe();
    vbios.vbe_mode_list = {};
    probe_video_drivers(0);  // to let the BIOS fill its block once
    // A list at the last words of its segment without an end mark.
    SetUp();
    add_vbe();
    vbios.install([this](u8 n, bios_register_frame &r) {
        kbd.handle(n, r);
    });
    // A copy of the installed handler. Calling rm().bios from inside the new one would call itself
    // without end.
    auto inner = rm().bios;
    rm().bios = [inner](u8 n, bios_register_frame &r) {
        inner(n, r);
        // By now the BIOS has replaced AX with its result, 0x004f for success, so the function
        // asked for is looked up in the log.
        if (n == 0x10 && r.ax == 0x004f && rm().bios_log.back().in.ax == 0x4f00) {
            u8 *b = rm_far_pointer(r.es, r.edi);
            u16 off = 0xfffc, seg = 0x2000;
            // The information block holds the far pointer to the mode list at 0x0e, offset first,
            // then segment. 2000:fffc is linear 0x2fffc, where the two modes are stored.
            std::memcpy(b + 0x0e, &off, 2);
            std::memcpy(b + 0x10, &seg, 2);
            u16 m = 0x101;
            std::memcpy(&rm().low[0x2fffc], &m, 2);
            m = 0x108;
            std::memcpy(&rm().low[0x2fffe], &m, 2);
        }
    };
    probe_video_drivers(0);
    EXPECT_EQ(video_drivers[1].mode_count, 2);
}

// Follows a graphics mode from the requested number to the screen information: mode details are
// copied over, the colour fields are worked out, and the protected-mode interface is recorded if
// there is one.
TEST_F(RealmodeVideo, VbeGraphicsModeFillsTheScreenInformation)
{
    struct row {
        const char *what;
        u16 mode;
        u32 capabilities;
        bool palette_ok;
        bool pm;
        u8 want_sizes[8];
        u8 mode_masks[8] = {};  // what the mode information says for a palette mode
    };
    // Bit 0 of the capabilities says the palette can be widened to 8 bits per colour. Only then is
    // the switch tried; if it fails or is not offered, the width stays at 6. A direct colour mode
    // takes its sizes and positions from the mode information.
    const row rows[] = {
        {"palette mode, switchable to 8 bits", 0x301, 1, true, true, {8, 0, 8, 0, 8, 0, 8, 0}},
        {"palette mode, switch refused", 0x301, 1, false, true, {6, 0, 6, 0, 6, 0, 6, 0}},
        {"palette mode, fixed width", 0x301, 0, true, false, {6, 0, 6, 0, 6, 0, 6, 0}},
        // A palette has no colour fields, whatever the mode information says.
        {"palette mode naming masks", 0x301, 0, true, false, {6, 0, 6, 0, 6, 0, 6, 0}, {3, 5, 3, 2, 2, 0, 1, 7}},
        {"direct colour", 0x318, 1, true, true, {8, 16, 8, 8, 8, 0, 8, 24}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        add_vbe();
        // Only the palette mode gets the masks of the row; 0x118 keeps those from add_vbe(), which
        // its expected values repeat.
        if (r.mode == 0x301)
            std::memcpy(vbios.vbe_modes[0x101].masks, r.mode_masks, 8);
        vbios.vbe_capabilities = r.capabilities;
        vbios.palette_switch_ok = r.palette_ok;
        vbios.pm_interface = r.pm;
        boot_params.hdr.vid_mode = r.mode;
        select_video_mode();

        const fake_vbe_mode &m = vbios.vbe_modes[r.mode - 0x200];
        // Bit 14 requests the linear frame buffer: 0x301 is set as 0x4101, 0x318 as 0x4118.
        EXPECT_EQ(vbios.vbe_modes_set, std::vector<u16>{static_cast<u16>(0x4000 | (r.mode - 0x200))});
        EXPECT_EQ(graphics_mode_active, 1);
        const screen_info &si = boot_params.screen_info;
        EXPECT_EQ(si.orig_video_isVGA, 0x23);
        EXPECT_EQ(si.vesa_attributes, m.attributes);
        EXPECT_EQ(si.lfb_linelength, m.bytes_per_line);
        EXPECT_EQ(si.lfb_width, m.width);
        EXPECT_EQ(si.lfb_height, m.height);
        EXPECT_EQ(si.lfb_depth, m.bits_per_pixel);
        EXPECT_EQ(si.pages, m.image_pages);
        EXPECT_EQ(si.lfb_base, m.lfb);
        EXPECT_EQ(si.lfb_size, 0x100u);
        // Compares eight bytes from red_size on, relying on the four size and position pairs lying
        // one after the other in screen_info.
        EXPECT_EQ(std::memcmp(&si.red_size, r.want_sizes, 8), 0);
        EXPECT_EQ(si.vesapm_seg, r.pm ? 0xc000 : 0);
        EXPECT_EQ(si.vesapm_off, r.pm ? 0x4321 : 0);
        bool palette_call = false;
        for (const auto &c : video_calls())
            if (c.in.ax == 0x4f08) {
                palette_call = true;
                EXPECT_EQ(c.in.bh, 8);
                EXPECT_EQ(c.in.bl, 0);
            }
        // A refused switch still counts as a call, so the result of the switch plays no part here.
        EXPECT_EQ(palette_call, r.mode == 0x301 && r.capabilities);
        // A graphics mode is not a text mode: the text fields stay as they
        // were before the change and the screen is not restored.
        EXPECT_EQ(si.orig_video_cols, 80);
        EXPECT_EQ(si.orig_video_lines, 25);
        for (const auto &c : video_calls())
            EXPECT_NE(c.in.ah, 0x02);
    }
}

// A VBE text mode is set without the linear frame buffer bit and handled as text afterwards: its
// 80x60 comes from the mode information, and isVGA keeps the adapter's value instead of the
// graphics type.
TEST_F(RealmodeVideo, VbeTextModeIsAForcedTextSize)
{
    add_vbe();
    boot_params.hdr.vid_mode = 0x308;
    select_video_mode();
    EXPECT_EQ(vbios.vbe_modes_set, std::vector<u16>{0x108});
    EXPECT_EQ(graphics_mode_active, 0);
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 60);
    EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, 1);
}

// Whatever the reason a number cannot be used, the user sees the same message and the menu prompt.
// The number is printed in lower-case hexadecimal without a prefix.
TEST_F(RealmodeVideo, UnusableModeNumbersGoToTheMenu)
{
    struct row {
        const char *what;
        u16 mode;
        const char *number;
    };
    const row rows[] = {
        {"graphics without a linear frame buffer", 0x311, "311"},
        {"a VBE mode the BIOS refuses", 0x3aa, "3aa"},
        {"no list and no driver range", 0x500, "500"},
        {"a BIOS mode the BIOS does not switch to", 0x133, "133"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        add_vbe();
        vbios.vbe_modes[0x111] = {VBE_WINDOWED_GRAPHICS, 640, 480, 16, 6, 1};
        boot_params.hdr.vid_mode = r.mode;
        // A single space answers the prompt and keeps the current mode, which is why vid_mode ends
        // up as 0x0f04 and not as the number that failed.
        keys(" ");
        select_video_mode();
        std::string want = std::string("Undefined video mode number: ") + r.number +
                           "\r\nPress <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
        EXPECT_EQ(rm().screen_text(), want);
        EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);
        // 0x3aa is exempt, since for a number the BIOS does not know the refusal may come from the
        // set call itself.
        EXPECT_TRUE(vbios.vbe_modes_set.empty() || r.mode == 0x3aa);
    }
}

// The display's block is read only from VBE 2.0 on, and only after the BIOS has said it can do so.
// In the other cases the fill pattern must survive, so a missing block is not mistaken for data.
TEST_F(RealmodeVideo, DisplayIdentification)
{
    struct row {
        const char *what;
        u16 version;
        bool capable;
        bool want_block;
        bool want_calls;
    };
    const row rows[] = {
        {"no VBE", 0, true, false, false},
        {"VBE 1.2", 0x0102, true, false, false},
        {"VBE 2.0", 0x0200, true, true, true},
        {"VBE 3.0 without the capability", 0x0300, false, false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        add_vbe(r.version);
        vbios.edid_capable = r.capable;
        vbios.edid[0] = 0x00;
        vbios.edid[1] = 0xff;
        // Keeps the current mode, so the identification is shown to run without a mode change.
        boot_params.hdr.vid_mode = 0x0f04;
        select_video_mode();
        for (unsigned i = 0; i < 128; i++)
            ASSERT_EQ(boot_params.edid_info[i], r.want_block ? vbios.edid[i] : 0x13) << i;
        std::vector<rm_bios_call> calls;
        for (const auto &c : video_calls())
            if (c.in.ax == 0x4f15)
                calls.push_back(c);
        if (!r.want_calls) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), r.capable ? 2u : 1u);
        // First call: BX 0 asks whether the service exists, with ES:DI cleared.
        EXPECT_EQ(calls[0].in.bx, 0);
        EXPECT_EQ(calls[0].in.es, 0);
        EXPECT_EQ(calls[0].in.di, 0);
        if (r.capable) {
            // Second call: BX 1 reads the block, DX 0 selects block number 0, and ES:EDI points
            // straight at edid_info in the data segment.
            EXPECT_EQ(calls[1].in.bx, 1);
            EXPECT_EQ(calls[1].in.dx, 0);
            EXPECT_EQ(calls[1].in.es, rm().ds);
            EXPECT_EQ(calls[1].in.edi, rm_offset_of(boot_params.edid_info));
        }
    }
}

// The menu with the VGA's seven modes and two VESA modes.
TEST_F(RealmodeVideo, MenuLayoutOnePerLine)
{
    add_vbe();
    // Leaves out 0x118, so nine modes remain, few enough for one per line.
    vbios.vbe_mode_list = {0x101, 0x108};
    boot_params.hdr.vid_mode = 0xfffd;
    // 0xfffd asks for the menu. The first Enter brings up the list, the second submits an empty
    // line, which keeps the current mode.
    keys("\r\r");
    select_video_mode();
    EXPECT_EQ(rm().screen_text(),
              "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
              "Mode: Resolution:  Type: \r\n"
              "0 F00   80x25      VGA   \r\n"
              "1 F01   80x50      VGA   \r\n"
              "2 F02   80x43      VGA   \r\n"
              "3 F03   80x28      VGA   \r\n"
              "4 F05   80x30      VGA   \r\n"
              "5 F06   80x34      VGA   \r\n"
              "6 F07   80x60      VGA   \r\n"
              "7 301  640x480x8   VESA  \r\n"
              "8 308   80x60      VESA  \r\n"
              "Enter a video mode or \"scan\" to scan for additional modes: \r\n");
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);
}

TEST_F(RealmodeVideo, MenuLayoutThreePerLine)
{
    // Twenty entries in all, one of them without a height: three per line,
    // nineteen keys.
    add_vbe();
    vbios.vbe_mode_list.clear();
    // Adds 0x140 to 0x14c with widths from 100 up, so the width in the list shows which entry was
    // printed. 0x143 gets no height: it is left out and uses up no key, so 342 has key 9 and 344
    // has key a.
    for (u16 i = 0; i < 13; i++) {
        u16 n = static_cast<u16>(0x140 + i);
        vbios.vbe_modes[n] = {VBE_LFB_GRAPHICS, static_cast<u16>(100 + i), 100, 16, 6, 1};
        if (i == 3)
            vbios.vbe_modes[n].height = 0;
        vbios.vbe_mode_list.push_back(n);
    }
    boot_params.hdr.vid_mode = 0xfffd;
    keys("\r\r");
    select_video_mode();
    std::string text = rm().screen_text();
    size_t start = text.find("Mode:");
    size_t end = text.find("Enter a video mode");
    // Checked before cutting, as npos would make the substr() below throw or return the wrong
    // part.
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string list = text.substr(start, end - start);
    const char *want =
        "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"
        "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"
        "3 F03   80x28      VGA   4 F05   80x30      VGA   5 F06   80x34      VGA   \r\n"
        "6 F07   80x60      VGA   7 340  100x100x16  VESA  8 341  101x100x16  VESA  \r\n"
        "9 342  102x100x16  VESA  a 344  104x100x16  VESA  b 345  105x100x16  VESA  \r\n"
        "c 346  106x100x16  VESA  d 347  107x100x16  VESA  e 348  108x100x16  VESA  \r\n"
        "f 349  109x100x16  VESA  g 34A  110x100x16  VESA  h 34B  111x100x16  VESA  \r\n"
        "i 34C  112x100x16  VESA  \r\n";
    EXPECT_EQ(list, want);
}

// Keys after the list, and what the menu makes of them.
TEST_F(RealmodeVideo, MenuInput)
{
    // One line typed at the menu, the number that comes back, and the echo on the screen.
    struct row {
        const char *what;
        std::string typed;
        u16 want;
        std::string want_echo;  // what follows the input prompt
    };
    // One character is a position counted through digits and letters, so g is 16. Two or more are
    // a hexadecimal mode number of at most four digits. The menu does not check the result: 10 and
    // 16 are returned although the VGA list has seven modes.
    const row rows[] = {
        {"a single digit is a position", "5\r", 5, "5\r\n"},
        {"a letter continues the positions", "a\r", 10, "a\r\n"},
        {"hexadecimal mode number", "f07\r", 0x0f07, "f07\r\n"},
        {"either case", "F07\r", 0x0f07, "F07\r\n"},
        {"a fifth character is ignored", "12345\r", 0x1234, "1234\r\n"},
        {"backspace removes", "1\b2\r", 2, "1\b \b2\r\n"},
        {"backspace on nothing is ignored", "\b\b7\r", 7, "7\r\n"},
        {"other keys are ignored", "-*.3\r", 3, "3\r\n"},
        {"nothing entered keeps the mode", "\r", 0x0f04, "\r\n"},
        {"letters past f go on counting", "g\r", 16, "g\r\n"},
    };
    const std::string prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        probe_video_drivers(0);
        // The leading Enter answers the first prompt, so the keys of the row arrive at the input
        // line.
        keys("\r" + r.typed);
        EXPECT_EQ(video_menu(), r.want);
        std::string text = rm().screen_text();
        // Searching for the last prompt makes the rest of the text exactly the echo, so any extra
        // output after it fails too.
        size_t at = text.rfind(prompt);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at + prompt.size()), r.want_echo);
    }
}

TEST_F(RealmodeVideo, MenuFirstKey)
{
    const std::string press = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
    // A space keeps the mode at once.
    probe_video_drivers(0);
    keys(" ");
    EXPECT_EQ(video_menu(), 0x0f04);
    EXPECT_EQ(rm().screen_text(), press);

    // No key for 30 changes of the clock keeps it too.
    SetUp();
    // With no key queued at all, the menu can only end through its timeout.
    probe_video_drivers(0);
    EXPECT_EQ(video_menu(), 0x0f04);
    EXPECT_EQ(rm().screen_text(), press);

    // Other keys ring the bell; a key typed before the prompt is flushed.
    SetUp();
    probe_video_drivers(0);
    // Queued ahead of the flush. If it got through, it would ring a third bell.
    kbd.keys.push_back('9');
    keys("xy\r2\r");
    EXPECT_EQ(video_menu(), 2);
    // The three characters past the prompt are the two bells for x and y and the M that starts the
    // list, so a further bell would push the M out.
    EXPECT_EQ(rm().screen_text().substr(0, press.size() + 3), press + "\x07\x07M");
}

// Typing scan makes the menu try BIOS modes by switching to them, list the text modes that worked
// under their number plus 0x100, and return to the former mode. A second scan must reuse that
// list.
TEST_F(RealmodeVideo, ScanProbesTheBiosDriverOnce)
{
    vbios.bios_modes[0x54] = {132, 43};
    vbios.bios_modes[0x55] = {132, 25};
    vbios.bios_modes[0x6a] = {100, 37, true};  // a graphics mode is not listed
    // Records mode 3 as the mode in force, which the end of the test expects to find again after
    // the scan.
    record_text_mode();
    probe_video_drivers(0);
    vbios.font = 16;
    keys("\rscan\rscan\r6\r");
    // The BIOS data area of 0x54 says 43 rows, of 0x55 25 rows.
    auto inner = rm().bios;
    // Gives mode 0x54 its height after the switch: 43 * 16 = 688 scan lines, which with the
    // 16-line font make 43 rows in the data area. Mode 0x55 keeps the usual 25.
    rm().bios = [this, inner](u8 n, bios_register_frame &r) {
        inner(n, r);
        if (n == 0x10 && r.ah == 0x00 && (vbios.mode == 0x54)) {
            vbios.scan_lines = 43 * 16;
            vbios.apply_mode_to_bda();
        }
    };
    u16 v = video_menu();
    EXPECT_EQ(v, 6);

    std::vector<video_mode_entry> want = {{0x154, 132, 43, 0}, {0x155, 132, 25, 0}};
    EXPECT_EQ(list_of(2), want);
    // One pass over 0x14-0x7F (a mode that switched is left for the one of
    // before when the next fails), then back to the mode of before.
    std::map<u8, int> tried;
    for (u8 m : vbios.bios_modes_set)
        tried[m]++;
    // A count of one covers both failures: a number left out by the scan, and one tried again by
    // the second scan.
    for (u8 m = 0x14; m <= 0x7f; m++)
        EXPECT_EQ(tried[m], 1) << int(m);
    EXPECT_EQ(vbios.bios_modes_set.back(), 3);
    EXPECT_EQ(vbios.mode, 3);
    // Three lists: before the first scan, after it, after the second.
    std::string text = rm().screen_text();
    size_t lists = 0;
    // Nine entries are listed one per line, so the heading occurs once per list and counting it
    // counts the lists.
    for (size_t at = text.find("Mode: "); at != std::string::npos; at = text.find("Mode: ", at + 1))
        lists++;
    EXPECT_EQ(lists, 3u);
    EXPECT_NE(text.find("7 154  132x43      BIOS  \r\n"), std::string::npos);
}

// On a CGA the pass that would try BIOS modes must not switch to any, so the list stays empty and
// no mode set is logged.
TEST_F(RealmodeVideo, BiosProbeOnCgaListsNothing)
{
    vbios.adapter = fake_video_bios::cga;
    probe_video_drivers(0);
    probe_video_drivers(1);
    EXPECT_EQ(video_drivers[2].mode_count, 0);
    EXPECT_TRUE(vbios.bios_modes_set.empty());
}

// One rule for which entries count: a key of the menu sets the mode listed
// beside it even when an entry without a height sits before it.
TEST_F(RealmodeVideo, MenuKeyPicksTheListedMode)
{
    add_vbe();
    vbios.vbe_modes[0x109] = {VBE_TEXT, 80, 0, 0, 0, 1};
    vbios.vbe_modes[0x10a] = {VBE_TEXT, 132, 25, 0, 0, 1};
    // Seven VGA modes take keys 0 to 6 and 0x108 takes 7. 0x109 has no height and gets no key, so
    // 8 belongs to 0x10a. Counting the skipped entry when the key is resolved would set 0x109
    // instead.
    vbios.vbe_mode_list = {0x108, 0x109, 0x10a};
    boot_params.hdr.vid_mode = 0xfffd;
    keys("\r8\r");
    select_video_mode();
    std::string text = rm().screen_text();
    EXPECT_NE(text.find("7 308   80x60      VESA  \r\n8 30A  132x25      VESA  \r\n"), std::string::npos);
    EXPECT_EQ(vbios.vbe_modes_set, std::vector<u16>{0x10a});
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 132);
    // The position typed is kept as it is, not turned into 0x30a.
    EXPECT_EQ(boot_params.hdr.vid_mode, 8);
    // The same position given by the loader resolves the same way.
    SetUp();
    add_vbe();
    vbios.vbe_modes[0x109] = {VBE_TEXT, 80, 0, 0, 0, 1};
    vbios.vbe_modes[0x10a] = {VBE_TEXT, 132, 25, 0, 0, 1};
    vbios.vbe_mode_list = {0x108, 0x109, 0x10a};
    boot_params.hdr.vid_mode = 8;
    select_video_mode();
    EXPECT_EQ(vbios.vbe_modes_set, std::vector<u16>{0x10a});
}

// A number from the menu that cannot be set leads back to the first prompt with a message. The
// following space then keeps the current mode.
TEST_F(RealmodeVideo, UndefinedNumberFromTheMenuAsksAgain)
{
    boot_params.hdr.vid_mode = 0xfffd;
    keys("\r500\r \r");
    select_video_mode();
    std::string text = rm().screen_text();
    EXPECT_NE(text.find("500\r\nUndefined video mode number: 500\r\nPress <ENTER>"), std::string::npos);
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);
}

}  // namespace
