// Video mode selection: sets the mode the loader asked for (or the one the user
// picks from the menu) through the mode drivers, keeps the text screen across
// the change and records the resulting mode in screen_info.
#include "lib/libc.h"
#include "realmode/video.h"

// Runs the whole choice of a video mode: select_video_mode records and saves the text screen,
// probes the drivers, then loops between the menu and set_video_mode until a mode is accepted. The
// drivers' mode lists form one continuous numbering, which list_modes prints and set_video_mode
// resolves. Screen size, cursor and video mode pass between the steps through
// boot_params.screen_info, so record_text_mode has to run before save_text_screen and again before
// restore_text_screen. The saved cells live on the setup heap.
int video_adapter;
int graphics_mode_active;
int screen_restore_needed;
int forced_columns, forced_rows;
u16 text_video_segment;
saved_screen saved_text_screen;
u8 video_probed[2];

// The order decides which driver wins when a number matches in more than one. The BIOS driver is
// scan_only, so its count stays 0 and its modes stay out of the menu until the user types "scan".
// The last two values give the unlisted numbers a driver takes: 0x200 to 0x3ff for VESA, 0x100 to
// 0x17f for BIOS.
video_driver video_drivers[VIDEO_DRIVER_COUNT] = {
    {"VGA", vga_text_set_mode, vga_text_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_driver_set_mode, vbe_driver_probe, nullptr, 0, 0, VIDEO_FIRST_VESA, 0x200},
    {"BIOS", bios_video_set_mode, bios_video_probe, nullptr, 0, 1, VIDEO_FIRST_BIOS, 0x80},
};

namespace {

constexpr u16 BDA_COLUMNS = 0x44a;
constexpr u16 BDA_ROWS_MINUS_ONE = 0x484;
constexpr u16 BDA_CHAR_HEIGHT = 0x485;
// A space (0x20) in the low byte, the light grey on black attribute (0x07) in the high byte.
constexpr u16 BLANK_CELL = 0x0720;
constexpr u32 SCAN_VALUE = 0x1ccb7;  // "scan" read as a mode number
constexpr int MENU_INPUT_MAX = 4;

// The same frame serves as input and output, so callers read the results from the frame they
// filled.
void video_bios(bios_register_frame *f) { bios_call(0x10, f, f); }

// Recomputes the CRT controller's vertical display end from the font height
// and the row count of the mode just set.
void recalculate_vertical_end()
{
    u16 font = rm_far_read8(0, BDA_CHAR_HEIGHT);
    u16 rows = forced_rows ? static_cast<u16>(forced_rows) : static_cast<u16>(rm_far_read8(0, BDA_ROWS_MINUS_ONE) + 1);
    // The register holds the last displayed scan line: 25 rows of 16 lines give 399 (0x18f).
    u16 e = static_cast<u16>(rows * font - 1);
    u16 p = vga_crt_port();
    indexed_port_write(indexed_port_read(p, 0x11) & 0x7f, p, 0x11);  // unlock the timing registers
    indexed_port_write(static_cast<u8>(e), p, 0x12);
    // Bits 8 and 9 of the line number live in bits 1 and 6 of the overflow register; 0xbd keeps
    // the other bits. For 0x18f, bit 1 is set and bit 6 is clear.
    u8 overflow = static_cast<u8>((indexed_port_read(p, 0x07) & 0xbd) | ((e >> 7) & 0x02) | ((e >> 3) & 0x40));
    indexed_port_write(overflow, p, 0x07);
}

// The menu's list of modes; returns nothing, prints everything.
void list_modes()
{
    int total = 0;
    for (const auto &drv : video_drivers)
        total += drv.mode_count;
    int per_line = total > 19 ? 3 : 1;

    for (int i = 0; i < per_line; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_putchar('\n');

    char key = '0';
    int column = 0;
    static char resolution[16];
    for (const auto &drv : video_drivers) {
        for (int i = 0; i < drv.mode_count; i++) {
            const video_mode_entry &e = drv.modes[i];
            if (!video_mode_visible(e))
                continue;
            // The printed number can be typed back as it stands: an entry without a mode number
            // shows its size, so 80x25 appears as 1950.
            u16 number = e.mode ? e.mode : static_cast<u16>(e.y * 256 + e.x);
            if (e.depth)
                setup_sprintf(resolution, "%dx%d", e.y, e.depth);
            else
                setup_sprintf(resolution, "%d", e.y);
            setup_printf("%c %03X %4dx%-7s %-6s", key, number, e.x, resolution, drv.name);
            if (++column == per_line) {
                setup_putchar('\n');
                column = 0;
            }
            // A key typed alone reads as the position it stands for: 'a' gives 10, 'z' gives 35.
            // Later entries get a blank key and are chosen by number.
            if (key == '9')
                key = 'a';
            else if (key == 'z')
                key = ' ';
            else if (key != ' ')
                key++;
        }
    }
    if (column)
        setup_putchar('\n');
}

bool is_menu_character(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads up to four digits or letters, with backspace; returns the value they
// make read as a number of base 16 whose letters go on past f, or -1 when
// nothing was entered.
s32 read_mode_number()
{
    char entry[MENU_INPUT_MAX];
    int n = 0;
    for (;;) {
        int c = keyboard_read_key();
        if (c == '\r') {
            setup_putchar('\n');
            break;
        }
        if (c == '\b') {
            if (n > 0) {
                n--;
                setup_puts("\b \b");
            }
        } else if (is_menu_character(c) && n < MENU_INPUT_MAX) {
            entry[n++] = static_cast<char>(c);
            setup_putchar(c);
        }
    }
    if (n == 0)
        return -1;
    u32 v = 0;
    for (int i = 0; i < n; i++) {
        // Setting bit 5 folds capitals to small letters and leaves digits unchanged, as they
        // already have it.
        u8 ch = static_cast<u8>(entry[i] | 0x20);
        u32 digit = ch <= '9' ? ch - '0' : ch - 0x57u;
        // Letters past f carry into the next digit: "scan" is 28, 12, 10, 23, which adds up to
        // 0x1ccb7.
        v = v * 16 + digit;
    }
    return static_cast<s32>(v);
}

}  // namespace

u16 vga_crt_port() { return (io_port_access_table.read_byte(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

u8 indexed_port_read(u16 port, u8 index)
{
    io_port_access_table.write_byte(index, port);
    return io_port_access_table.read_byte(static_cast<u16>(port + 1));
}

void indexed_port_write(u8 value, u16 port, u8 index)
{
    // One word write sets both registers: the low byte selects the index at port, the high byte
    // goes to the data register at port + 1.
    io_port_access_table.write_word(static_cast<u16>(index + value * 256), port);
}

void record_cursor_position()
{
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ah = 0x03;
    f.bh = 0;
    video_bios(&f);
    boot_params.screen_info.orig_x = f.dl;
    boot_params.screen_info.orig_y = f.dh;
    // The cursor counts as hidden when bit 5 of its start line is set or when its end line lies
    // above its start line.
    if ((f.ch & 0x20) || (f.cl & 0x1f) < (f.ch & 0x1f))
        boot_params.screen_info.flags |= 1;  // no cursor
}

void record_text_mode()
{
    record_cursor_position();

    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ah = 0x0f;
    video_bios(&f);
    screen_info &si = boot_params.screen_info;
    // Bit 7 only tells whether the screen was kept at the mode set, so it is dropped from the mode
    // number.
    si.orig_video_mode = f.al & 0x7f;
    si.orig_video_page = f.bh;
    text_video_segment = si.orig_video_mode == 7 ? 0xb000 : 0xb800;
    si.orig_video_points = rm_far_read16(0, BDA_CHAR_HEIGHT);

    int columns = forced_columns ? forced_columns : rm_far_read16(0, BDA_COLUMNS);
    int rows = forced_rows;
    if (!rows)
        rows = video_adapter ? rm_far_read8(0, BDA_ROWS_MINUS_ONE) + 1 : 25;
    si.orig_video_cols = static_cast<u8>(columns);
    si.orig_video_lines = static_cast<u8>(rows);
}

// Each group is probed at most once; scan indexes video_probed and must be 0 or 1.
void probe_video_drivers(int scan)
{
    if (video_probed[scan])
        return;
    video_probed[scan] = 1;
    for (auto &drv : video_drivers)
        if (drv.scan_only == scan)
            drv.mode_count = drv.probe ? drv.probe() : 0;
}

int video_mode_defined(u16 mode)
{
    for (const auto &drv : video_drivers)
        for (int i = 0; i < drv.mode_count; i++)
            if (drv.modes[i].mode == mode)
                return 1;
    return 0;
}

int set_video_mode(u16 mode)
{
    if (mode == VIDEO_CURRENT_MODE)
        return 0;
    // Both aliases have bit 15 set, so they must be replaced before that bit is taken as
    // VIDEO_RECALC.
    if (mode == VIDEO_MODE_NORMAL)
        mode = VIDEO_80x25;
    else if (mode == VIDEO_MODE_EXTENDED)
        mode = VIDEO_8POINT;

    u16 k = mode & ~VIDEO_RECALC;
    const video_driver *chosen = nullptr;
    const video_mode_entry *entry = nullptr;
    int position = 0;
    for (const auto &drv : video_drivers) {
        for (int i = 0; i < drv.mode_count && !entry; i++) {
            const video_mode_entry &e = drv.modes[i];
            bool visible = video_mode_visible(e);
            // A number matches by position among visible entries, by mode number or by size; the
            // first hit wins. Positions run on across drivers, just as the menu's keys do.
            if ((visible && position == k) || e.mode == k || e.y * 256 + e.x == k) {
                chosen = &drv;
                entry = &e;
            }
            if (visible)
                position++;
        }
        if (entry)
            break;
    }

    int result;
    if (entry) {
        result = chosen->set_mode(entry);
    } else {
        for (const auto &drv : video_drivers) {
            if (k >= drv.extra_first && k < drv.extra_first + drv.extra_count) {
                chosen = &drv;
                break;
            }
        }
        if (!chosen)
            return -1;
        static video_mode_entry temporary;
        // No list describes this mode, so the driver gets the bare number with zero dimensions.
        temporary = {k, 0, 0, 0};
        result = chosen->set_mode(&temporary);
    }
    if (result)
        return result;

    if (mode & VIDEO_RECALC)
        recalculate_vertical_end();
    return 0;
}

void save_text_screen()
{
    screen_info &si = boot_params.screen_info;
    saved_text_screen.columns = si.orig_video_cols;
    saved_text_screen.rows = si.orig_video_lines;
    saved_text_screen.cursor_x = si.orig_x;
    saved_text_screen.cursor_y = si.orig_y;
    saved_text_screen.data = nullptr;

    u32 cells = saved_text_screen.columns * saved_text_screen.rows;
    // The 512 bytes on top stay free for later use: an 80x25 screen takes 4000 bytes and needs
    // 4512. If they are not there, data stays null and the restore does nothing.
    if (setup_heap_free() < static_cast<int>(2 * cells + 512))
        return;
    u16 *data = static_cast<u16 *>(setup_heap_alloc(static_cast<u16>(2 * cells)));
    for (u32 i = 0; i < cells; i++)
        data[i] = rm_far_read16(text_video_segment, static_cast<u16>(2 * i));
    saved_text_screen.data = data;
}

void restore_text_screen()
{
    if (graphics_mode_active || !saved_text_screen.data)
        return;
    const screen_info &si = boot_params.screen_info;
    u32 xs = si.orig_video_cols, ys = si.orig_video_lines;
    const u16 *src = saved_text_screen.data;
    u16 dst = 0;
    for (u32 y = 0; y < ys; y++) {
        u32 x = 0;
        if (y < saved_text_screen.rows) {
            u32 copy = saved_text_screen.columns < xs ? saved_text_screen.columns : xs;
            for (; x < copy; x++, dst += 2)
                rm_far_write16(text_video_segment, dst, src[x]);
            // Steps by the full saved width even when fewer columns were copied, so that the next
            // row starts at its own first cell.
            src += saved_text_screen.columns;
        }
        for (; x < xs; x++, dst += 2)
            rm_far_write16(text_video_segment, dst, BLANK_CELL);
    }

    // The new screen may be smaller than the saved one, so the cursor is pulled back to its last
    // column and row.
    if (saved_text_screen.cursor_x >= xs)
        saved_text_screen.cursor_x = xs - 1;
    if (saved_text_screen.cursor_y >= ys)
        saved_text_screen.cursor_y = ys - 1;

    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ah = 0x02;
    f.bh = 0;
    f.dh = static_cast<u8>(saved_text_screen.cursor_y);
    f.dl = static_cast<u8>(saved_text_screen.cursor_x);
    video_bios(&f);
    // Brings orig_x and orig_y in line with the cursor just moved.
    record_cursor_position();
}

u16 video_menu()
{
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    keyboard_flush();
    for (;;) {
        int key = keyboard_read_key_timeout();
        if (key == 0 || key == ' ')
            return VIDEO_CURRENT_MODE;
        if (key == '\r')
            break;
        setup_putchar(0x07);
    }
    for (;;) {
        list_modes();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        s32 v = read_mode_number();
        if (v < 0)
            return VIDEO_CURRENT_MODE;
        // Compared before the cast, since 0x1ccb7 does not fit in 16 bits.
        if (static_cast<u32>(v) != SCAN_VALUE)
            return static_cast<u16>(v);
        probe_video_drivers(1);
    }
}

void select_video_mode()
{
    u16 mode = boot_params.hdr.vid_mode;
    // Empties the heap, so anything allocated earlier is given up; this must come before
    // save_text_screen allocates.
    setup_heap_next = rm_bss_end();

    if (!graphics_mode_active)
        record_text_mode();
    save_text_screen();
    probe_video_drivers(0);

    for (;;) {
        if (mode == VIDEO_MODE_ASK)
            mode = video_menu();
        if (!set_video_mode(mode))
            break;
        setup_printf("Undefined video mode number: %x\n", mode);
        // A rejected number, even one from the loader, leads to the menu, where leaving without a
        // choice keeps the current mode and ends the loop.
        mode = VIDEO_MODE_ASK;
    }
    // Stores the mode finally accepted, which differs from the loader's value after a menu choice.
    boot_params.hdr.vid_mode = mode;

    read_display_identification();
    if (!graphics_mode_active)
        record_text_mode();
    if (screen_restore_needed)
        restore_text_screen();
}
