/*
 * Drives two polled output channels, a serial port and the text screen, behind console_write,
 * which the warning and halt routines use. early_console_init must come first: it fills the port
 * access table through which the other code here reaches the hardware, sets the screen geometry
 * and then lets the command line choose the serial port. A zero serial_console_port or a zero
 * screen size leaves that channel silent. The cursor lives in the boot parameter block, so each
 * screen write carries on where the last one stopped.
 */
#include "extract/console.h"

#include "boot/machine.h"
#include "extract/cmdline.h"
#include "extract/extract.h"
#include "lib/libc.h"
#include "lib/parse.h"
#include "lib/serial_options.h"

extern "C" {
int serial_console_port;
int screen_columns;
int screen_lines;
u8 *video_memory;
u16 crt_index_port;
}

namespace {

// 16550 registers, as offsets from the port base.
constexpr u16 UART_TX = 0;   // transmit holding; divisor latch low with DLAB
constexpr u16 UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;
constexpr unsigned SERIAL_READY_POLLS = 0xffff;

constexpr u8 CRT_CURSOR_HIGH = 14;
constexpr u8 CRT_CURSOR_LOW = 15;

u8 in8(int port, u16 reg) { return io_port_access_table.read_byte(static_cast<u16>(port + reg)); }
void out8(int port, u16 reg, u8 v) { io_port_access_table.write_byte(v, static_cast<u16>(port + reg)); }

// This stage's side of the serial-option rules it shares with the real-mode
// stage (lib/serial_options.h).
struct serial_env {
    int find_option(const char *name, char *buffer, int bufsize)
    {
        return boot_cmdline_find_option(name, buffer, bufsize);
    }
    u8 read_port(u16 port) { return io_port_access_table.read_byte(port); }
    void write_port(u8 value, u16 port) { io_port_access_table.write_byte(value, port); }
    int console_port() { return serial_console_port; }
    void set_console_port(int port) { serial_console_port = port; }
};

// Writes only the character byte of each two-byte cell, so the attributes already on screen stay.
// A full row wraps at once: on 80 columns a character in column 79 moves the cursor to column 0 of
// the next row, and a newline after it leaves an empty row.
void screen_write(const char *s)
{
    boot_params *bp = current_boot_params;
    int x = bp->screen_info.orig_x;
    int y = bp->screen_info.orig_y;
    // The loader's cursor may lie off the screen; writing there would land
    // outside the text window.
    if (x >= screen_columns)
        x = screen_columns - 1;
    if (y >= screen_lines)
        y = screen_lines - 1;

    for (; *s; s++) {
        u8 c = static_cast<u8>(*s);
        if (c != '\n') {
            video_memory[2 * (y * screen_columns + x)] = c;
            if (++x < screen_columns)
                continue;
        }
        x = 0;
        if (y + 1 < screen_lines)
            y++;
        else
            scroll_screen();
    }

    bp->screen_info.orig_x = static_cast<u8>(x);
    bp->screen_info.orig_y = static_cast<u8>(y);

    // The position counts cells, not bytes, and goes out in two halves through the index port and
    // the data port after it: row 24, column 0 on 80 columns gives 1920 = 0x780, so 0x07 and then
    // 0x80.
    int pos = y * screen_columns + x;
    io_port_access_table.write_byte(CRT_CURSOR_HIGH, crt_index_port);
    io_port_access_table.write_byte(static_cast<u8>(pos >> 8), static_cast<u16>(crt_index_port + 1));
    io_port_access_table.write_byte(CRT_CURSOR_LOW, crt_index_port);
    io_port_access_table.write_byte(static_cast<u8>(pos), static_cast<u16>(crt_index_port + 1));
}

}  // namespace

u8 port_read_byte(u16 port) { return machine_inb(port); }
void port_write_byte(u8 value, u16 port) { machine_outb(value, port); }
void port_write_word(u16 value, u16 port) { machine_outw(value, port); }

void early_console_init(struct boot_params *bp)
{
    io_port_access_table.read_byte = port_read_byte;
    io_port_access_table.write_byte = port_write_byte;
    io_port_access_table.write_word = port_write_word;

    u64 text_base;
    if (bp->screen_info.orig_video_mode == 7) {
        text_base = VGA_MONO_MEMORY;
        crt_index_port = 0x3b4;
    } else {
        text_base = VGA_COLOUR_MEMORY;
        crt_index_port = 0x3d4;
    }

    // The window holds 16384 two-byte cells, so 80 columns leave at most 204 rows. Zero columns
    // skip the division.
    int lines = bp->screen_info.orig_video_lines;
    int columns = bp->screen_info.orig_video_cols;
    // A screen larger than the 32 KiB text window would be written past its end.
    if (columns && lines > static_cast<int>(VGA_TEXT_WINDOW_SIZE / 2) / columns)
        lines = static_cast<int>(VGA_TEXT_WINDOW_SIZE / 2) / columns;
    if (lines && columns)
        video_memory = static_cast<u8 *>(phys_to_virt(text_base));
    screen_lines = lines;
    screen_columns = columns;

    // Runs after the table is filled, since serial_env reaches the ports through it.
    serial_console_from_options();
}

void serial_console_from_options()
{
    serial_env env;
    serial_options::serial_console_from_options(env);
}

void serial_port_setup(int port, int baud)
{
    serial_env env;
    serial_options::program_uart(env, port, baud);
}

// Waits for the transmitter to empty, but for at most 65535 polls; the byte is then sent
// regardless, so a port that never reports ready delays the boot instead of hanging it.
void serial_write_char(u8 c)
{
    for (unsigned polls = 1;; polls++) {
        if (in8(serial_console_port, UART_LSR) & UART_LSR_THRE)
            break;
        if (polls == SERIAL_READY_POLLS)
            break;
        __builtin_ia32_pause();
    }
    out8(serial_console_port, UART_TX, c);
}

void scroll_screen()
{
    size_t row = static_cast<size_t>(screen_columns) * 2;
    memmove(video_memory, video_memory + row, static_cast<size_t>(screen_lines - 1) * row);
    u8 *last = video_memory + static_cast<size_t>(screen_lines - 1) * row;
    // Blanks the characters only; the row keeps its attributes.
    for (int i = 0; i < screen_columns; i++)
        last[2 * i] = ' ';
}

void console_write(const char *s)
{
    if (serial_console_port) {
        for (const char *p = s; *p; p++) {
            if (*p == '\n')
                serial_write_char('\r');
            serial_write_char(static_cast<u8>(*p));
        }
    }
    // screen_write takes the cursor from current_boot_params, so a null block means serial output
    // only.
    if (screen_lines && screen_columns && current_boot_params)
        screen_write(s);
}

// Prints all 16 digits, leading zeros included and without a prefix: 0x1f comes out as
// 000000000000001f.
void console_write_hex64(u64 value)
{
    char digit[2] = {0, 0};
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned n = (value >> shift) & 0xf;
        digit[0] = static_cast<char>(n < 10 ? '0' + n : 'a' + n - 10);
        console_write(digit);
    }
}

extern "C" void report_warning(const char *message)
{
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

// The firmware path points this at its own report while boot services work.
extern "C" {
void (*fatal_error_redirect)(const char *message);
}

extern "C" void fatal_error_halt(const char *message)
{
    // The redirect may return; the message then goes to the console as well and the processor
    // still halts.
    if (fatal_error_redirect)
        fatal_error_redirect(message);
    report_warning(message);
    console_write(" -- System halted");
    machine_halt_forever();
}
