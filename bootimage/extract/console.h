// The early console of the boot-protocol path: a polled 16550-style serial port
// chosen on the command line and the VGA text screen described by screen_info.
// Both stay off until early_console_init has run, so everything here prints
// nothing before that (and nothing on the firmware path).
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

// Every port access of the stage goes through this table.
struct port_access_ops {
    u8 (*read_byte)(u16 port);
    void (*write_byte)(u8 value, u16 port);
    void (*write_word)(u16 value, u16 port);
};

extern "C" {
extern port_access_ops io_port_access_table;

// Console state, all zero at load.
extern int serial_console_port;  // 0: no serial output
extern int screen_columns;       // 0: no screen output
extern int screen_lines;         // 0: no screen output
extern u8 *video_memory;
extern u16 crt_index_port;

void report_warning(const char *message);
[[noreturn]] void fatal_error_halt(const char *message);
}

// The VGA text window: 32 KiB from 0xB0000 (monochrome) or 0xB8000 (colour).
constexpr u64 VGA_MONO_MEMORY = 0xB0000;
constexpr u64 VGA_COLOUR_MEMORY = 0xB8000;
constexpr u32 VGA_TEXT_WINDOW_SIZE = 0x8000;

u8 port_read_byte(u16 port);
void port_write_byte(u8 value, u16 port);
void port_write_word(u16 value, u16 port);

void early_console_init(struct boot_params *bp);
void serial_console_from_options();
void serial_port_setup(int port, int baud);
void serial_write_char(u8 c);
void scroll_screen();
void console_write(const char *s);
void console_write_hex64(u64 value);
