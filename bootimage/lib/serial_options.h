// The serial-console choice from the boot command line and the UART programming,
// written once for every stage that offers a polled serial console. A stage hands
// in an environment with its option lookup, its port access and its console-port
// variable:
//
//   int find_option(const char *name, char *buffer, int bufsize);  // value lookup
//   u8 read_port(u16 port);
//   void write_port(u8 value, u16 port);
//   int console_port();             // the stage's serial_console_port
//   void set_console_port(int port);
#pragma once

#include "boot/types.h"
#include "lib/parse.h"

namespace serial_options {

// UART registers, offsets from the base port.
constexpr u16 UART_TX = 0, UART_IER = 1, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5;
constexpr u16 UART_DLL = 0, UART_DLM = 1;
constexpr u8 UART_LCR_DLAB = 0x80;
constexpr u8 UART_LSR_THRE = 0x20;
constexpr int DEFAULT_BAUD = 9600;
constexpr int UART_CLOCK_BAUD = 115200;

inline bool has_prefix(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// A number in automatic base; only its low 32 bits count.
inline int read_number(const char *s, char **end)
{
    return static_cast<int>(static_cast<u32>(simple_strtoull(s, end, 0)));
}

// 8 data bits, no parity, one stop bit, FIFOs and interrupts off, DTR and RTS on,
// then the divisor through the latch; the port becomes the stage's serial console.
template <class Env>
void program_uart(Env &env, int port, int baud)
{
    u16 p = static_cast<u16>(port);
    env.write_port(0x03, static_cast<u16>(p + UART_LCR));
    env.write_port(0x00, static_cast<u16>(p + UART_IER));
    env.write_port(0x00, static_cast<u16>(p + UART_FCR));
    env.write_port(0x03, static_cast<u16>(p + UART_MCR));
    // A zero rate never reaches here (the option rules turn it into 9600), so
    // the division is defined; a rate above the clock gives divisor 0 unchanged.
    int divisor = UART_CLOCK_BAUD / baud;
    u8 c = env.read_port(static_cast<u16>(p + UART_LCR));
    env.write_port(static_cast<u8>(c | UART_LCR_DLAB), static_cast<u16>(p + UART_LCR));
    env.write_port(static_cast<u8>(divisor & 0xff), static_cast<u16>(p + UART_DLL));
    env.write_port(static_cast<u8>((divisor >> 8) & 0xff), static_cast<u16>(p + UART_DLM));
    env.write_port(static_cast<u8>(c & 0x7f), static_cast<u16>(p + UART_LCR));
    env.set_console_port(port);
}

// The rate the UART already runs at, from its divisor latch; 0 when the latch
// reads back 0 (no rate can be derived, and the console then stays off).
template <class Env>
int current_baud(Env &env, int port)
{
    u16 p = static_cast<u16>(port);
    u8 lcr = env.read_port(static_cast<u16>(p + UART_LCR));
    env.write_port(static_cast<u8>(lcr | UART_LCR_DLAB), static_cast<u16>(p + UART_LCR));
    u8 low = env.read_port(static_cast<u16>(p + UART_DLL));
    u8 high = env.read_port(static_cast<u16>(p + UART_DLM));
    env.write_port(lcr, static_cast<u16>(p + UART_LCR));
    unsigned divisor = static_cast<unsigned>(high) * 256u + low;
    if (divisor == 0)
        return 0;
    return static_cast<int>(static_cast<unsigned>(UART_CLOCK_BAUD) / divisor);
}

// "earlyprintk=serial[,0xPORT|,ttySn][,baud]" or "earlyprintk=ttySn[,baud]";
// failing that, "console=uart8250,io,PORT[,baud]" or "console=uart,io,PORT[,baud]".
template <class Env>
void serial_console_from_options(Env &env)
{
    char arg[32];
    if (env.find_option("earlyprintk", arg, sizeof(arg)) > 0) {
        int port = 0;
        char *pos = arg;
        if (has_prefix(arg, "serial")) {
            port = 0x3f8;
            if (arg[6] == ',' && arg[7] == '0' && arg[8] == 'x') {
                char *end;
                u32 value = static_cast<u32>(simple_strtoull(arg + 7, &end, 16));
                if (value != 0 && end > arg + 9) {
                    port = static_cast<int>(value);
                    pos = end;
                } else {
                    pos = arg + 7;
                }
            } else if (arg[6] == ',') {
                pos = arg + 7;
            } else {
                pos = arg + 6;
            }
        } else if (arg[0] == ',') {
            pos = arg + 1;
        }
        // Without a number after "serial," the ttyS form may follow.
        if (has_prefix(pos, "ttyS")) {
            port = pos[4] == '1' ? 0x2f8 : 0x3f8;
            // Step over the unit byte, but never past the end of the value.
            pos += pos[4] ? 5 : 4;
        }
        if (*pos == ',')
            pos++;
        char *end;
        int baud = read_number(pos, &end);
        if (baud == 0 || end == pos)
            baud = DEFAULT_BAUD;
        if (port)
            program_uart(env, port, baud);
    }

    if (env.console_port() != 0)
        return;

    char opt[64];
    if (env.find_option("console", opt, sizeof(opt)) <= 0)
        return;
    const char *p;
    if (has_prefix(opt, "uart8250,io,"))
        p = opt + 12;
    else if (has_prefix(opt, "uart,io,"))
        p = opt + 8;
    else
        return;
    char *end;
    int port = read_number(p, &end);
    if (port == 0)
        return;
    int baud;
    if (*end == ',') {
        baud = read_number(end + 1, &end);
        if (baud == 0)
            baud = DEFAULT_BAUD;
    } else {
        baud = current_baud(env, port);
        if (baud == 0)
            return;
    }
    program_uart(env, port, baud);
}

}  // namespace serial_options
