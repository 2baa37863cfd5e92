// Console of the real-mode stage: the BIOS teletype, an optional polled serial
// port, a small formatter, the command-line lookups and the keyboard.
#include "lib/cmdline_rules.h"
#include "lib/libc.h"
#include "lib/serial_options.h"
#include "realmode/realmode.h"

// Text leaves one character at a time: setup_putchar sends it to the BIOS teletype and, while
// serial_console_port is nonzero, to that UART as well. The formatter renders into a caller's
// buffer, and setup_printf passes the result on through setup_puts. Option lookups read the
// command line with far reads, since it may lie outside the stage's segment. Port accesses go
// through io_port_access_table, so the table must be filled before a serial port is used. Keyboard
// and clock calls are BIOS interrupts that share the same register-frame pattern.
int serial_console_port;

namespace {

constexpr int ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SMALL = 32, SPECIAL = 64;
constexpr u32 LOW_MEMORY_END = 0x100000;

// The stage's side of the shared serial-option rules.
struct realmode_serial_env {
    int find_option(const char *name, char *buffer, int bufsize)
    {
        return setup_find_option(name, buffer, bufsize);
    }
    u8 read_port(u16 port) { return io_port_access_table.read_byte(port); }
    void write_port(u8 value, u16 port) { io_port_access_table.write_byte(value, port); }
    int console_port() { return serial_console_port; }
    void set_console_port(int port) { serial_console_port = port; }
};

void serial_putchar(int c)
{
    u16 lsr = static_cast<u16>(serial_console_port + serial_options::UART_LSR);
    // The wait is bounded at 65535 reads, with a pause before each one but the first. The byte is
    // written even when the transmitter never reports empty, so a dead port slows output but
    // cannot hang the boot.
    for (unsigned reads = 0; reads < 0xffff; reads++) {
        if (reads)
            rm_cpu_pause();
        if (io_port_access_table.read_byte(lsr) & serial_options::UART_LSR_THRE)
            break;
    }
    io_port_access_table.write_byte(static_cast<u8>(c), static_cast<u16>(serial_console_port));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the caller's pointer past the digits, leaving it on the first character that is not one:
// for "12x" it returns 12 and points at 'x'.
int skip_atoi(const char **s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

}  // namespace

void setup_putchar(int c)
{
    // The carriage return takes the same route, so the screen and the serial line both get CR LF.
    // The recursion is one level deep because '\r' is not '\n'.
    if (c == '\n')
        setup_putchar('\r');

    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ah = 0x0e;
    f.al = static_cast<u8>(c);
    // BH is display page 0 and BL is colour 7, which the teletype call uses in graphics modes.
    f.bx = 7;
    f.cx = 1;
    bios_call(0x10, &f, nullptr);

    if (serial_console_port)
        serial_putchar(c);
}

void setup_puts(const char *s)
{
    while (*s)
        setup_putchar(*s++);
}

// Returns the position after the last character and writes no terminator. The width is reduced by
// sign, prefix and digits until only padding remains. For 0x2a in base 16 with width 8, SPECIAL,
// ZEROPAD and SMALL: 8 less 2 for the prefix, less 2 digits, leaves 4 zeros, giving "0x00002a".
char *format_number(char *out, u32 value, int base, int width, int precision, int flags)
{
    static const char digits[] = "0123456789ABCDEF";
    char tmp[66];
    // OR-ing 0x20 turns 'A'-'F' and 'X' into lower case and leaves '0'-'9' unchanged, since those
    // codes already have that bit.
    char locase = (flags & SMALL) ? 0x20 : 0;

    if (flags & LEFT)
        flags &= ~ZEROPAD;
    char pad = (flags & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (flags & SIGN) {
        if (static_cast<s32>(value) < 0) {
            sign = '-';
            value = 0u - value;  // unsigned, so the most negative value stays exact
            width--;
        } else if (flags & PLUS) {
            sign = '+';
            width--;
        } else if (flags & SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (flags & SPECIAL) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }

    int n = 0;
    // The division loop would produce no digit at all for zero.
    if (value == 0) {
        tmp[n++] = '0';
    } else {
        u32 b = static_cast<u32>(base);
        while (value != 0) {
            tmp[n++] = static_cast<char>(digits[value % b] | locase);
            value /= b;
        }
    }
    // From here precision is the number of digits to print, at least n, so the "not given" value
    // of -1 needs no separate case.
    if (n > precision)
        precision = n;
    width -= precision;

    // Space padding goes before the sign and prefix, zero padding after them. A finished loop
    // leaves width negative, so the later padding loops do nothing.
    if (!(flags & (ZEROPAD | LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & SPECIAL) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = static_cast<char>('X' | locase);
        }
    }
    if (!(flags & LEFT))
        while (width-- > 0)
            *out++ = pad;
    while (n < precision--)
        *out++ = '0';
    // The digits were stored least significant first, so they are copied out backwards.
    while (n-- > 0)
        *out++ = tmp[n];
    // Width is still positive here only for left alignment.
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

// The caller must supply a buffer that holds the whole result and its terminator, as no size is
// passed in. The return value leaves the terminator out. In the switch, "continue" ends a finished
// conversion, while "break" goes on to the shared number path below.
int setup_vsprintf(char *buffer, const char *fmt, va_list args)
{
    char *str = buffer;

    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *str++ = *fmt;
            continue;
        }

        int flags = 0;
        // Flags may come in any order and repeat. A leading '0' is taken here, so "%08x" gives
        // ZEROPAD and then width 8.
        for (;;) {
            ++fmt;
            if (*fmt == '-')
                flags |= LEFT;
            else if (*fmt == '+')
                flags |= PLUS;
            else if (*fmt == ' ')
                flags |= SPACE;
            else if (*fmt == '#')
                flags |= SPECIAL;
            else if (*fmt == '0')
                flags |= ZEROPAD;
            else
                break;
        }

        int width = -1;
        if (is_digit(*fmt)) {
            width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = va_arg(args, int);
            if (width < 0) {
                // A negative '*' width means left alignment in its absolute value. Negating as
                // unsigned avoids signed overflow for the lowest int.
                width = static_cast<int>(0u - static_cast<u32>(width));
                flags |= LEFT;
            }
        }

        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            qualifier = *fmt;
            ++fmt;
        }

        int base = 10;
        switch (*fmt) {
        case 'c':
            // The decrement comes first because the character itself takes one column: width 3
            // gives two spaces.
            if (!(flags & LEFT))
                while (--width > 0)
                    *str++ = ' ';
            *str++ = static_cast<char>(static_cast<u8>(va_arg(args, int)));
            while (--width > 0)
                *str++ = ' ';
            continue;

        case 's': {
            const char *s = va_arg(args, const char *);
            int len = 0;
            while (s[len] && (precision < 0 || len < precision))
                len++;
            // With width 5 and length 3 this writes two spaces and leaves width at 2, so the
            // trailing loop adds none.
            if (!(flags & LEFT))
                while (len < width--)
                    *str++ = ' ';
            for (int i = 0; i < len; ++i)
                *str++ = *s++;
            while (len < width--)
                *str++ = ' ';
            continue;
        }

        case 'p':
            // A pointer without a width prints as eight zero-padded hex digits.
            if (width == -1) {
                width = 8;
                flags |= ZEROPAD;
            }
            str = format_number(str, static_cast<u32>(reinterpret_cast<uintptr_t>(va_arg(args, void *))), 16,
                                width, precision, flags);
            continue;

        case 'n': {
            int *ip = va_arg(args, int *);
            *ip = static_cast<int>(str - buffer);
            continue;
        }

        case '%':
            *str++ = '%';
            continue;

        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;

        default:
            *str++ = '%';
            // An unknown conversion is copied out as it stands. If the format ends here, stepping
            // back lets the loop's ++fmt land on the terminator instead of beyond it.
            if (*fmt)
                *str++ = *fmt;
            else
                --fmt;
            continue;
        }

        u32 num = va_arg(args, u32);
        // Only 'h' changes the value: 0xffff becomes -1 for %d and 65535 for %u. The 'l' and 'L'
        // qualifiers are skipped, since numbers are fetched as 32 bits anyway.
        if (qualifier == 'h') {
            if (flags & SIGN)
                num = static_cast<u32>(static_cast<s32>(static_cast<s16>(num)));
            else
                num = static_cast<u16>(num);
        }
        str = format_number(str, num, base, width, precision, flags);
    }
    *str = '\0';
    return static_cast<int>(str - buffer);
}

int setup_sprintf(char *buffer, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = setup_vsprintf(buffer, fmt, args);
    va_end(args);
    return n;
}

// The stage's stack may be only 1 KiB deep (the heap ends 1 KiB below the stack
// pointer, or the stack starts 1 KiB above the data), so the 1024-byte output
// buffer cannot live on it. Nothing in the stage prints from two places at once.
namespace {
char printf_buffer[1024];
}

// The formatted text and its terminator must fit in printf_buffer. The count returned does not
// include the carriage returns setup_putchar adds.
int setup_printf(const char *fmt, ...)
{
    char *buffer = printf_buffer;
    va_list args;
    va_start(args, fmt);
    int n = setup_vsprintf(buffer, fmt, args);
    va_end(args);
    setup_puts(buffer);
    return n;
}

void serial_port_setup(int port, int baud)
{
    realmode_serial_env env;
    serial_options::program_uart(env, port, baud);
}

// Lookups and port accesses made through the env need the port table and
// boot_params.hdr.cmd_line_ptr, so setup_main sets up both first.
void serial_console_from_options()
{
    realmode_serial_env env;
    serial_options::serial_console_from_options(env);
}

int cmdline_find_option(u32 address, const char *option, char *buffer, int bufsize)
{
    // Address 0 is no line; a line at or above 1 MiB cannot be reached from here.
    if (address == 0 || address >= LOW_MEMORY_END)
        return -1;
    // Splitting address 0x9f123 gives segment 0x9f12 and offset 3. An offset of at most 15 leaves
    // at least 65521 bytes readable before the 16-bit sum wraps.
    u16 seg = static_cast<u16>(address >> 4), off = static_cast<u16>(address & 15);
    auto read = [seg, off](u32 i) { return rm_far_read8(seg, static_cast<u16>(off + i)); };
    return cmdline_rules::find_option(read, cmdline_rules::window_for(address), option, buffer, bufsize);
}

// The -1 for an unusable line is nonzero, so a caller testing only for nonzero treats it like a
// found option; probe_disk_drives stays quiet that way when there is no command line.
int cmdline_find_option_bool(u32 address, const char *option)
{
    if (address == 0 || address >= LOW_MEMORY_END)
        return -1;
    u16 seg = static_cast<u16>(address >> 4), off = static_cast<u16>(address & 15);
    auto read = [seg, off](u32 i) { return rm_far_read8(seg, static_cast<u16>(off + i)); };
    return cmdline_rules::find_option_bool(read, cmdline_rules::window_for(address), option);
}

int setup_find_option(const char *option, char *buffer, int bufsize)
{
    u32 address = boot_params.hdr.cmd_line_ptr;
    if (address >= LOW_MEMORY_END)
        return -1;
    return cmdline_find_option(address, option, buffer, bufsize);
}

int setup_find_option_bool(const char *option)
{
    u32 address = boot_params.hdr.cmd_line_ptr;
    if (address >= LOW_MEMORY_END)
        return -1;
    return cmdline_find_option_bool(address, option);
}

// Function 0x01 only peeks: the key stays queued for keyboard_read_key, and a set zero flag means
// the queue is empty.
int keyboard_key_ready()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ah = 0x01;
    bios_call(0x16, &in, &out);
    return (out.eflags & X86_EFLAGS_ZF) ? 0 : 1;
}

// Blocks until a key arrives and removes it. Only the character in AL is returned, so keys without
// one give 0.
int keyboard_read_key()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ah = 0x00;
    bios_call(0x16, &in, &out);
    return out.al;
}

void keyboard_flush()
{
    // The check must precede each read, because reading an empty queue would wait for a key.
    while (keyboard_key_ready())
        keyboard_read_key();
}

// The clock reports BCD; the timeout below only compares values for a change, so no conversion is
// needed.
u8 rtc_seconds()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ah = 0x02;
    bios_call(0x1a, &in, &out);
    return out.dh;
}

int keyboard_read_key_timeout()
{
    u8 t = rtc_seconds();
    // Counts changes of the seconds value, not full seconds. The first change may come at once, so
    // the wait is roughly 29 to 30 seconds.
    int n = 30;
    for (;;) {
        if (keyboard_key_ready())
            return keyboard_read_key();
        u8 u = rtc_seconds();
        if (u != t) {
            if (--n == 0)
                return 0;
            t = u;
        }
    }
}
