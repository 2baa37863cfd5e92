/*
 * Tests the setup code's formatter, screen and serial output, serial options, command-line lookups
 * and keyboard reads against a fake machine. The object behind rm() works in both directions: a
 * test installs bios and port_in hooks or fills low memory, runs the code, then reads back the
 * BIOS and port logs or the screen and serial text. State such as serial_console_port outlives a
 * call, so each test starts from a reset, and the serial option table resets again for each row.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "rm_test_util.h"

namespace {

class RealmodeConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_realmode();
        fill_io_port_access_table();
    }
};

std::string fmt(const char *f, ...)
{
    // setup_vsprintf is given no size, so the output of a row must stay below 256 characters. The
    // nonzero fill lets the strlen check notice a NUL that is misplaced.
    char buf[256];
    std::memset(buf, 0x7e, sizeof(buf));
    va_list ap;
    va_start(ap, f);
    int n = setup_vsprintf(buf, f, ap);
    va_end(ap);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf)) << f;
    return std::string(buf);
}

TEST_F(RealmodeConsole, FormatterConversions)
{
    struct row {
        std::string got, want;
    };
    int count = -1;
    // An unknown conversion is copied as it stands and a lone % is kept. A string precision that
    // is negative or has no digits counts as 0, so %.*s with -3 prints nothing, whereas a negative
    // width aligns left. h keeps the low 16 bits: 0x12345 becomes 0x2345, which is 9029. %n writes
    // to count while this table is being built, so the value 2 can be checked after the loop.
    const row rows[] = {
        {fmt("%03X", 0xF00), "F00"},
        {fmt("%4d", 80), "  80"},
        {fmt("%-6s", "VGA"), "VGA   "},
        {fmt("%x", 0xF04), "f04"},
        {fmt("%5.3d", 7), "  007"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%-4d", -5), "-5  "},
        {fmt("%#x", 0), "0x0"},
        {fmt("%#o", 8), "010"},
        {fmt("%hd", 0xFFFF), "-1"},
        {fmt("%hu", 0x12345), "9029"},
        {fmt("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
        {fmt("%q"), "%q"},
        {fmt("ab%"), "ab%"},
        {fmt("%d", INT_MIN), "-2147483648"},
        {fmt("%u", 0xFFFFFFFFu), "4294967295"},
        {fmt("%*d|", -4, 7), "7   |"},
        {fmt("%*d|", 4, 7), "   7|"},
        {fmt("%.*s|", 2, "abcdef"), "ab|"},
        {fmt("%.*s|", -3, "abc"), "|"},
        {fmt("%.s|", "abc"), "|"},
        {fmt("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
        {fmt("%+d % d %+d", 5, 5, -5), "+5  5 -5"},
        {fmt("%#X %#10x|", 0xab, 0xab), "0XAB       0xab|"},
        {fmt("%#010x", 0xab), "0x000000ab"},
        {fmt("%ld %lx %Lu", -1, 0x10, 3), "-1 10 3"},
        {fmt("100%%"), "100%"},
        {fmt("ab%ncd", &count), "abcd"},
        {fmt("%o", 0), "0"},
        {fmt("i%d86", 6), "i686"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.got, r.want);
    EXPECT_EQ(count, 2);
}

TEST_F(RealmodeConsole, FormatNumberReturnsTheEnd)
{
    char buf[16];
    // The returned pointer is where the caller puts the NUL or more text. Width 6 puts two spaces
    // before the four characters of 0xff.
    char *end = format_number(buf, 255, 16, 6, -1, 32 | 64);
    *end = 0;
    EXPECT_STREQ(buf, "  0xff");
    EXPECT_EQ(end - buf, 6);
}

TEST_F(RealmodeConsole, PrintfGoesToScreenAndSerialWithCarriageReturns)
{
    uart_ready(0x3f8);
    serial_port_setup(0x3f8, 115200);
    rm().port_log.clear();
    // The count is 3, for a, LF and b; the CR sent before the LF is not included.
    EXPECT_EQ(setup_printf("a\n%s", "b"), 3);
    EXPECT_EQ(rm().screen_text(), "a\r\nb");
    EXPECT_EQ(rm().serial_text(0x3f8), "a\r\nb");
    for (const auto &c : rm().bios_log) {
        EXPECT_EQ(c.vector, 0x10);
        EXPECT_EQ(c.in.ah, 0x0e);
        EXPECT_EQ(c.in.bx, 7);
        EXPECT_EQ(c.in.cx, 1);
        EXPECT_FALSE(c.has_out);
    }
}

TEST_F(RealmodeConsole, DeadUartCostsBoundedReadsThenWritesBlind)
{
    serial_console_port = 0x2f8;
    // Line status, at base + 5, never shows the transmitter ready. The wait has to give up after
    // 65535 reads and still send the byte, or a dead UART would hang the boot.
    rm().port_in = [](u16) -> u8 { return 0x00; };
    setup_putchar('x');
    unsigned reads = 0;
    for (const auto &a : rm().port_log)
        if (!a.write && a.port == 0x2fd)
            reads++;
    EXPECT_EQ(reads, 65535u);
    ASSERT_FALSE(rm().port_log.empty());
    EXPECT_TRUE(rm().port_log.back().write);
    EXPECT_EQ(rm().port_log.back().port, 0x2f8);
    EXPECT_EQ(rm().port_log.back().value, u32{'x'});
}

TEST_F(RealmodeConsole, UartProgrammingOrder)
{
    rm().port_in = [](u16 port) -> u8 { return port == 0x2fb ? 0x03 : 0x00; };
    serial_port_setup(0x2f8, 38400);
    std::vector<std::pair<u16, u32>> got;
    // Reads are entered as 0x100, a value no byte write can have, so their place in the order is
    // checked too.
    for (const auto &a : rm().port_log)
        got.push_back({a.port, a.write ? a.value : 0x100});
    // Line control is read back so that setting bit 7 to open the divisor latch keeps the other
    // bits, and the value read closes the latch again. The divisor is 115200 / 38400 = 3, low byte
    // first.
    std::vector<std::pair<u16, u32>> want = {
        {0x2fb, 0x03}, {0x2f9, 0x00}, {0x2fa, 0x00}, {0x2fc, 0x03},
        {0x2fb, 0x100}, {0x2fb, 0x83}, {0x2f8, 3}, {0x2f9, 0}, {0x2fb, 0x03},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(serial_console_port, 0x2f8);
}

// The serial options: one command line per row, the port chosen and the divisor
// programmed (0 for none).
TEST_F(RealmodeConsole, SerialConsoleFromOptions)
{
    struct row {
        const char *cmdline;
        int port;
        int divisor;
    };
    // The divisor is 115200 / rate, so 38400 gives 3. A rate of 0, or none after earlyprintk,
    // means 9600, which is 12. earlyprintk falls back to 0x3f8 when it does not know the port
    // name. console=uart takes a numeric port and, without a rate, keeps the speed found in the
    // latch.
    const row rows[] = {
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=ttyS0", 0x3f8, 12},
        {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS2", 0x3f8, 12},
        {"earlyprintk=serial,0x,19200", 0x3f8, 12},  // "0x" without digits: the rate reads as 0
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        {"console=uart8250,io,0x3f8,0", 0x3f8, 12},
        {"console=uart,io,0x3f8", 0x3f8, 6},  // the latch already holds 6
        {"console=uart,io,0", 0, 0},
        {"console=ttyS0,115200", 0, 0},
        {"earlyprintk= console=", 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmdline);
        reset_realmode();
        fill_io_port_access_table();
        boot_params.hdr.cmd_line_ptr = 0x30000;
        rm().store_cmdline(0x30000, r.cmdline);
        u8 dll = 6, dlm = 0;
        // The bases are multiples of 8, so the low three bits give the register. Offsets 0 and 1
        // read as the latch whether or not DLAB is on.
        rm().port_in = [&](u16 port) -> u8 {
            if ((port & 7) == 0)
                return dll;
            if ((port & 7) == 1)
                return dlm;
            return 0x03;
        };
        serial_console_from_options();
        EXPECT_EQ(serial_console_port, r.port);
        // The divisor is the pair of writes between DLAB on and DLAB off.
        int divisor = 0;
        // Offsets 0 and 1 are the latch only while DLAB is on. Otherwise offset 1 is interrupt
        // enable, and a write there must not count as part of the divisor.
        bool dlab = false, seen = false;
        for (const auto &a : rm().port_log) {
            if (!a.write)
                continue;
            if ((a.port & 7) == 3) {
                dlab = a.value & 0x80;
            } else if (dlab && (a.port & 7) == 0) {
                divisor |= static_cast<int>(a.value);
                seen = true;
            } else if (dlab && (a.port & 7) == 1) {
                divisor |= static_cast<int>(a.value) << 8;
            }
        }
        EXPECT_EQ(seen ? divisor : 0, r.divisor);
        if (!r.port) {
            for (const auto &a : rm().port_log)
                EXPECT_FALSE(a.write) << "port " << a.port;
        }
    }
}

TEST_F(RealmodeConsole, ZeroDivisorLatchLeavesTheConsoleOff)
{
    boot_params.hdr.cmd_line_ptr = 0x30000;
    rm().store_cmdline(0x30000, "console=uart,io,0x3f8");
    // The option names no rate, so it has to come from the latch; a latch of zero gives none, and
    // no port is set.
    rm().port_in = [](u16) -> u8 { return 0x00; };
    serial_console_from_options();
    EXPECT_EQ(serial_console_port, 0);
}

// The command-line lookups, reached through a segment of low memory.
TEST_F(RealmodeConsole, CommandLineLookups)
{
    struct row {
        const char *line;
        const char *option;
        int bufsize;
        int value_result;
        const char *value;
        int bool_result;
    };
    // cmdline_find_option returns the full length of the value even when the buffer cuts it: "abc"
    // in 3 bytes stores "ab" and returns 3. The last match wins, and -1 means no name=value word
    // was found. The bool lookup returns the 1-based position of a whole word, so "a nokaslr"
    // gives 3, and 0 when there is none. Control characters separate words but the byte 0xa0 does
    // not, which would go wrong if bytes were compared as signed.
    const row rows[] = {
        {"console=ttyS0 console=tty0", "console", 32, 4, "tty0", 0},
        {"foo=abc", "foo", 3, 3, "ab", 0},
        {"foo=", "foo", 8, 0, "", 0},
        {"xfoo=1 foo", "foo", 8, -1, "", 8},
        {"foo=1=2", "foo", 8, 3, "1=2", 0},
        {"nokaslr=1", "nokaslr", 8, 1, "1", 0},
        {"a nokaslr", "nokaslr", 8, -1, "", 3},
        {"nokaslr", "nokaslr", 8, -1, "", 1},
        {"no nokaslr", "nokaslr", 8, -1, "", 4},
        {"de debug", "debug", 8, -1, "", 4},
        {"debugx debug", "debug", 8, -1, "", 8},
        {"a\tdebug\x01x=1", "x", 8, 1, "1", 0},
        {"\xa0" "debug", "debug", 8, -1, "", 0},
        {"abc=1 =2", "", 8, 1, "2", 0},
        {"foo=abc", "foo", 0, 3, nullptr, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        // The second address puts the line at offset 15 of its segment instead of 0. The expected
        // results are the same, since positions count from the start of the line.
        for (u32 addr : {0x30000u, 0x3000fu}) {
            rm().store_cmdline(addr, r.line);
            char buf[32];
            std::memset(buf, 'Z', sizeof(buf));
            EXPECT_EQ(cmdline_find_option(addr, r.option, buf, r.bufsize), r.value_result);
            if (r.value)
                EXPECT_STREQ(buf, r.value);
            else
                EXPECT_EQ(buf[0], 'Z');
            EXPECT_EQ(cmdline_find_option_bool(addr, r.option), r.bool_result);
        }
    }
}

TEST_F(RealmodeConsole, LookupWindowEndsAtTheSegment)
{
    // A line with no NUL inside the window: the word that ends exactly at the
    // window end is not found, and a value running up to it is cut there.
    const u32 addr = 0x4000f;
    // The line starts at offset 0xf of a 0x10000-byte segment, so 0xfff1 bytes are visible, up to
    // address 0x50000. The fill runs 16 bytes further, so a lookup that overran would pick up more
    // letters.
    const u32 window = 0x10000 - 0xf;
    std::fill(rm().low.begin() + addr, rm().low.begin() + addr + window + 16, 'a');
    std::memcpy(rm().low.data() + addr + window - 6, " debug", 6);
    EXPECT_EQ(cmdline_find_option_bool(addr, "debug"), 0);
    std::memcpy(rm().low.data() + addr + window - 6, " v=xyz", 6);
    char buf[8];
    EXPECT_EQ(cmdline_find_option(addr, "v", buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "xyz");
}

TEST_F(RealmodeConsole, UnreachableCommandLine)
{
    char buf[8] = "keep";
    // Here -1 means that the line cannot be reached, at address 0 or at 1 MiB. Unlike a plain
    // miss, which stores an empty string, this leaves the buffer as it was.
    EXPECT_EQ(cmdline_find_option(0, "edd", buf, sizeof(buf)), -1);
    EXPECT_EQ(cmdline_find_option_bool(0, "debug"), -1);
    boot_params.hdr.cmd_line_ptr = 0x100000;
    EXPECT_EQ(setup_find_option_bool("debug"), -1);
    EXPECT_EQ(setup_find_option("edd", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "keep");
}

TEST_F(RealmodeConsole, KeyboardTimeout)
{
    // No key: the clock's seconds change on every second reading; 30 changes end it.
    int clock_reads = 0;
    rm().bios = [&](u8 n, bios_register_frame &r) {
        if (n == 0x1a && r.ah == 0x02)
            r.dh = static_cast<u8>(clock_reads++ / 2);
        else if (n == 0x16 && r.ah == 0x01)
            r.eflags |= X86_EFLAGS_ZF;
    };
    EXPECT_EQ(keyboard_read_key_timeout(), 0);
    // The first reading, then two readings per change for 30 changes.
    EXPECT_EQ(clock_reads, 1 + 2 * 30);

    rm().bios_log.clear();
    rm().bios = [](u8 n, bios_register_frame &r) {
        if (n == 0x16 && r.ah == 0x01)
            r.eflags &= ~X86_EFLAGS_ZF;
        else if (n == 0x16 && r.ah == 0x00)
            r.al = 'y';
    };
    EXPECT_EQ(keyboard_read_key_timeout(), 'y');
    // One status check, one key read and a single other call: a waiting key ends the wait at once.
    EXPECT_EQ(rm().bios_log.size(), 3u);
}

TEST_F(RealmodeConsole, KeyboardFlushReadsUntilEmpty)
{
    int waiting = 3, reads = 0;
    rm().bios = [&](u8 n, bios_register_frame &r) {
        if (n == 0x16 && r.ah == 0x01) {
            // INT 16h function 00h waits when no key is there, so the flush must ask function 01h
            // before each read and stop once ZF is set.
            if (waiting)
                r.eflags &= ~X86_EFLAGS_ZF;
            else
                r.eflags |= X86_EFLAGS_ZF;
        } else if (n == 0x16 && r.ah == 0x00) {
            waiting--;
            reads++;
        }
    };
    keyboard_flush();
    EXPECT_EQ(reads, 3);
}

}  // namespace
