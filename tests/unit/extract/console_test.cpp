/*
 * Drives the early console against a fake machine that records port accesses and backs video
 * memory with an arena. Most tests fill a boot_params block, run early_console_init to select
 * serial or screen output, then compare the exact port log, the text cells and the cursor written
 * back to the block. Serial text tests use serial_console_on instead, which skips the UART
 * programming and keeps it out of the log. Halts surface as a fake_halt exception, so output can
 * be examined afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_fixture.h"

// The image's own memcpy, under its hosted name.
extern "C" void *bootlib_memcpy(void *dst, const void *src, size_t count);

namespace {

constexpr uint64_t CMDLINE = 0x1000;

using pa = port_access;

// The UART programming of one port and rate, with `lcr` read back from +3.
std::vector<pa> setup_log(uint16_t port, int baud, uint8_t lcr = 0x03)
{
    // Integer division: 9600 gives 12, sent as low byte 12 and high byte 0, while 230400 gives 0.
    int divisor = 115200 / baud;
    return {
        {pa::OUT8, uint16_t(port + 3), 0x03}, {pa::OUT8, uint16_t(port + 1), 0x00},
        {pa::OUT8, uint16_t(port + 2), 0x00}, {pa::OUT8, uint16_t(port + 4), 0x03},
        {pa::IN8, uint16_t(port + 3), lcr},   {pa::OUT8, uint16_t(port + 3), uint8_t(lcr | 0x80)},
        {pa::OUT8, port, uint32_t(divisor & 0xff)}, {pa::OUT8, uint16_t(port + 1), uint32_t((divisor >> 8) & 0xff)},
        {pa::OUT8, uint16_t(port + 3), uint8_t(lcr & 0x7f)},
    };
}

// The divisor-latch read of the "console" form without a rate.
std::vector<pa> latch_read_log(uint16_t port, uint8_t lcr, uint8_t low, uint8_t high)
{
    return {{pa::IN8, uint16_t(port + 3), lcr}, {pa::OUT8, uint16_t(port + 3), uint8_t(lcr | 0x80)},
            {pa::IN8, port, low}, {pa::IN8, uint16_t(port + 1), high}, {pa::OUT8, uint16_t(port + 3), lcr}};
}

// Joins two logs in the order the accesses must happen. The left one is taken by value, so it can
// be extended without changing the caller's.
std::vector<pa> operator+(std::vector<pa> a, const std::vector<pa> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Console : public ::testing::Test {
protected:
    boot_params bp{};

    // The 1 MiB arena has to cover both the command line and the text buffers. Tests that loop
    // over rows call this again so that each row starts from reset state with no console selected.
    void SetUp() override
    {
        reset_extract_state();
        machine().map_arena(0, 1 << 20);
        bp.hdr.cmd_line_ptr = CMDLINE;
        current_boot_params = &bp;
    }
    // c_str() with size() + 1 copies the terminator too, so a shorter line is not followed by the
    // rest of an earlier one.
    void command_line(const std::string &s)
    {
        std::memcpy(machine().arena.data() + CMDLINE, s.c_str(), s.size() + 1);
    }
    uint8_t *vga(uint64_t phys = VGA_COLOUR_MEMORY) { return machine().arena.data() + phys; }
    // Sets what the loader would report; it takes effect only at the next early_console_init. Mode
    // 7 selects monochrome, and the default 3 is a colour mode.
    void screen(uint8_t cols, uint8_t lines, uint8_t x, uint8_t y, uint8_t mode = 3)
    {
        bp.screen_info.orig_video_cols = cols;
        bp.screen_info.orig_video_lines = lines;
        bp.screen_info.orig_x = x;
        bp.screen_info.orig_y = y;
        bp.screen_info.orig_video_mode = mode;
    }
};

TEST_F(Console, SerialOptionsChooseThePortAndRate)
{
    struct row {
        const char *line;
        std::vector<pa> log;
        int port;  // serial_console_port afterwards
    };
    // The fake UARTs read 0x03 from LCR; the divisor latch of 0x3f8 holds 12
    // (9600), every other one 0.
    const row rows[] = {
        {"earlyprintk=serial,ttyS1,115200", setup_log(0x2f8, 115200), 0x2f8},
        {"earlyprintk=ttyS0", setup_log(0x3f8, 9600), 0x3f8},
        {"earlyprintk=serial,0x2e8,38400", setup_log(0x2e8, 38400), 0x2e8},
        {"earlyprintk=serial", setup_log(0x3f8, 9600), 0x3f8},
        {"earlyprintk=serial,ttyS2", setup_log(0x3f8, 9600), 0x3f8},
        {"earlyprintk=serial,115200", setup_log(0x3f8, 115200), 0x3f8},
        {"earlyprintk=serial,ttyS0,0", setup_log(0x3f8, 9600), 0x3f8},
        {"earlyprintk=,ttyS1,57600", setup_log(0x2f8, 57600), 0x2f8},
        {"earlyprintk=vga", {}, 0},
        {"earlyprintk= console=uart,io,0x2f8,19200", setup_log(0x2f8, 19200), 0x2f8},
        {"earlyprintk=vga console=uart8250,io,0x2f8,57600", setup_log(0x2f8, 57600), 0x2f8},
        {"console=uart8250,io,0x3f8,115200n8", setup_log(0x3f8, 115200), 0x3f8},
        {"console=uart,io,0x3f8", latch_read_log(0x3f8, 0x03, 12, 0) + setup_log(0x3f8, 9600), 0x3f8},
        // A latch of 0 names no rate: the console stays off rather than divide by it.
        {"console=uart,io,0x2f8", latch_read_log(0x2f8, 0x03, 0, 0), 0},
        {"console=uart,io,0", {}, 0},
        {"console=ttyS0,115200", {}, 0},
        {"earlyprintk=serial,ttyS1 console=uart,io,0x3f8,9600", setup_log(0x2f8, 9600), 0x2f8},
        // Above 115200 the divisor is 0 and is programmed as it is.
        {"earlyprintk=serial,ttyS0,230400", setup_log(0x3f8, 230400), 0x3f8},
        {"console=uart,io,0x3f8 console=ttyS0", {}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        SetUp();
        serial_console_port = 0;
        command_line(r.line);
        // Offset 3 from a UART base is the line control register, for example 0x3fb & 7 = 3.
        // Reading 0x3f8 gives the latch's low byte 12 and 0x3f9 the high byte 0, which together
        // mean 9600.
        machine().port_read = [](uint16_t port) -> uint8_t {
            if ((port & 7) == 3)
                return 0x03;
            return port == 0x3f8 ? 12 : 0;
        };
        early_console_init(&bp);
        // The comparison is exact, so rows with an empty log also prove that a rejected option
        // touches no port.
        EXPECT_EQ(machine().port_log, r.log);
        EXPECT_EQ(serial_console_port, r.port);
    }
}

TEST_F(Console, InitFillsThePortTableWithTheSeam)
{
    early_console_init(&bp);
    EXPECT_EQ(io_port_access_table.read_byte, port_read_byte);
    EXPECT_EQ(io_port_access_table.write_byte, port_write_byte);
    EXPECT_EQ(io_port_access_table.write_word, port_write_word);
    // The table's write functions take the value first and the port second, while a log entry
    // holds the port before the value.
    io_port_access_table.write_word(0x1234, 0x80);
    io_port_access_table.write_byte(0x56, 0x81);
    EXPECT_EQ(io_port_access_table.read_byte(0x82), 0xff);
    EXPECT_EQ(machine().port_log,
              (std::vector<pa>{{pa::OUT16, 0x80, 0x1234}, {pa::OUT8, 0x81, 0x56}, {pa::IN8, 0x82, 0xff}}));
}

TEST_F(Console, SerialOutputWaitsForTheTransmitterAndSendsCrBeforeLf)
{
    serial_console_on();
    console_write("a\nb");
    // 0x3fd is the line status register, base + 5. The fake's default answer 0xff reads as ready,
    // so one poll comes before each byte, including the added carriage return.
    EXPECT_EQ(machine().port_log,
              (std::vector<pa>{{pa::IN8, 0x3fd, 0xff}, {pa::OUT8, 0x3f8, 'a'}, {pa::IN8, 0x3fd, 0xff},
                               {pa::OUT8, 0x3f8, '\r'}, {pa::IN8, 0x3fd, 0xff}, {pa::OUT8, 0x3f8, '\n'},
                               {pa::IN8, 0x3fd, 0xff}, {pa::OUT8, 0x3f8, 'b'}}));

    // A port that never reports ready costs 65535 status reads, then the byte
    // is written blind.
    machine().port_log.clear();
    machine().port_read = [](uint16_t) { return uint8_t{0}; };
    console_write("z");
    // 65535 polls plus the one write.
    ASSERT_EQ(machine().port_log.size(), 65536u);
    EXPECT_EQ(machine().port_log.back(), (pa{pa::OUT8, 0x3f8, 'z'}));
}

TEST_F(Console, ScreenWritesWrapsAndMovesTheCursor)
{
    screen(80, 25, 78, 0);
    early_console_init(&bp);
    // Starting at column 78, "ab" fills the row and wraps to row 1; the line feed then moves to
    // row 2, where "cd" takes columns 0 and 1.
    console_write("ab\ncd");
    EXPECT_EQ(vga()[2 * 78], 'a');
    EXPECT_EQ(vga()[2 * 79], 'b');
    EXPECT_EQ(vga()[2 * (2 * 80 + 0)], 'c');
    EXPECT_EQ(vga()[2 * (2 * 80 + 1)], 'd');
    EXPECT_EQ(vga()[2 * 78 + 1], 0);  // attributes untouched
    EXPECT_EQ(bp.screen_info.orig_x, 2);
    EXPECT_EQ(bp.screen_info.orig_y, 2);
    // The CRT controller takes a cell index, not a byte offset: 162 here, sent as high byte 0 and
    // low byte 162. The log holds a single cursor update for the whole string, not one per
    // character.
    const unsigned p = 2 * 80 + 2;
    EXPECT_EQ(machine().port_log, (std::vector<pa>{{pa::OUT8, 0x3d4, 14}, {pa::OUT8, 0x3d5, p >> 8},
                                                   {pa::OUT8, 0x3d4, 15}, {pa::OUT8, 0x3d5, p & 0xff}}));
}

TEST_F(Console, LineFeedOnTheLastRowScrollsAndBlanksItKeepingAttributes)
{
    screen(80, 25, 5, 24);
    early_console_init(&bp);
    // Gives each row its own letter and attribute so that a scroll shows which row moved where.
    for (int row = 0; row < 25; row++)
        for (int col = 0; col < 80; col++) {
            vga()[2 * (row * 80 + col)] = static_cast<uint8_t>('A' + row);
            vga()[2 * (row * 80 + col) + 1] = static_cast<uint8_t>(row);
        }
    console_write("x\n");
    // Row 1 has moved to row 0 with its attribute. The 'x' written on row 24 is likewise found on
    // row 23 below.
    EXPECT_EQ(vga()[0], 'B');
    EXPECT_EQ(vga()[1], 1);
    EXPECT_EQ(vga()[2 * (23 * 80 + 5)], 'x');
    for (int col = 0; col < 80; col++) {
        // The freed row gets spaces but keeps attribute 24.
        EXPECT_EQ(vga()[2 * (24 * 80 + col)], ' ');
        EXPECT_EQ(vga()[2 * (24 * 80 + col) + 1], 24);
    }
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 24);
}

TEST_F(Console, MonochromeModeUsesItsBufferAndCrtPorts)
{
    screen(80, 25, 0, 0, 7);
    early_console_init(&bp);
    console_write("m");
    EXPECT_EQ(vga(VGA_MONO_MEMORY)[0], 'm');
    EXPECT_EQ(vga(VGA_COLOUR_MEMORY)[0], 0);
    EXPECT_EQ(machine().port_log.front(), (pa{pa::OUT8, 0x3b4, 14}));
    // The cursor stands at cell 1 after one character, so its high byte is 0.
    EXPECT_EQ(machine().port_log[1], (pa{pa::OUT8, 0x3b5, 0}));
}

TEST_F(Console, ZeroDimensionSwitchesTheScreenOff)
{
    screen(0, 25, 0, 0);
    early_console_init(&bp);
    console_write("q");
    // Not even a cursor update may be sent when there are no columns.
    EXPECT_TRUE(machine().port_log.empty());
    EXPECT_EQ(vga()[0], 0);
}

TEST_F(Console, CursorAndScreenSizeFromTheLoaderAreClampedToTheTextWindow)
{
    struct row {
        uint8_t cols, lines, x, y;
        int clamped_lines;
        int row, col;  // where the first character ends up
    };
    // The line count is limited to whole rows in the 32 KiB window at two bytes per cell: 32768 /
    // (2 * 255) gives 64, and 32768 / (2 * 128) gives 128. The cursor is then limited to the last
    // row and column, so 250 of 64 lines becomes row 63.
    const row rows[] = {
        // Written into the last cell, then scrolled up by the wrap.
        {80, 25, 100, 200, 25, 23, 79},
        {80, 25, 80, 25, 25, 23, 79},
        {255, 255, 0, 250, 64, 63, 0},
        {128, 200, 3, 199, 128, 127, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.cols) << "x" << int(r.lines) << " at " << int(r.x) << ","
                                        << int(r.y));
        SetUp();
        screen(r.cols, r.lines, r.x, r.y);
        // Everything past the 32 KiB window must stay as it is.
        std::fill(vga() + VGA_TEXT_WINDOW_SIZE, vga() + VGA_TEXT_WINDOW_SIZE + 0x10000, 0xee);
        early_console_init(&bp);
        EXPECT_EQ(screen_lines, r.clamped_lines);
        console_write("@");
        EXPECT_EQ(vga()[2 * (r.row * r.cols + r.col)], '@');
        // 300 lines exceed the tallest clamped screen, 128 rows, so every geometry scrolls many
        // times.
        for (int i = 0; i < 300; i++)
            console_write("scrolling text\n");
        EXPECT_TRUE(std::all_of(vga() + VGA_TEXT_WINDOW_SIZE, vga() + VGA_TEXT_WINDOW_SIZE + 0x10000,
                                [](uint8_t b) { return b == 0xee; }));
        EXPECT_LT(bp.screen_info.orig_y, r.clamped_lines);
    }
}

TEST_F(Console, HexWarningAndHaltTexts)
{
    serial_console_on();
    // Always sixteen digits, zero-padded and without a prefix, so the two numbers run together in
    // the output.
    console_write_hex64(0x1f);
    console_write_hex64(0xfedcba9876543210ull);
    EXPECT_EQ(bytes_out(0x3f8), "000000000000001ffedcba9876543210");

    machine().port_log.clear();
    report_warning("careful");
    EXPECT_EQ(bytes_out(0x3f8), "\r\n\r\ncareful\r\n\r\n");

    machine().port_log.clear();
    EXPECT_THROW(fatal_error_halt("Stopping.\n"), fake_halt);
    // The message's own line feed becomes the first "\r\n" after the text; the halt routine adds
    // the rest.
    EXPECT_EQ(bytes_out(0x3f8), "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");
}

TEST_F(Console, OverlappingCopyWarningReachesTheConsole)
{
    serial_console_on();
    char buf[32] = "0123456789abcdefXXXXXXXXXXXXXXX";
    // The destination lies 1 byte into a 16-byte source, so the copy must warn and still behave
    // like memmove. A plain forward byte copy would repeat the '0' instead.
    bootlib_memcpy(buf + 1, buf, 16);
    EXPECT_EQ(std::string(buf, 17), "00123456789abcdef");
    EXPECT_EQ(bytes_out(0x3f8), "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(Console, BeforeSetUpNothingIsPrintedAndTheHaltStillHappens)
{
    // Only the block is filled; without early_console_init the stage's own port and screen size
    // stay 0.
    screen(80, 25, 0, 0);
    EXPECT_THROW(fatal_error_halt("early"), fake_halt);
    EXPECT_TRUE(machine().port_log.empty());
    EXPECT_EQ(vga()[0], 0);
}

}  // namespace
