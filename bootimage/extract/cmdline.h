// Read-only lookups over the boot command line in place.
#pragma once

#include "boot/types.h"

// Value of the last word option=value: its full length (the buffer holds at most
// bufsize - 1 bytes of it and a NUL), or -1 when there is no command line or no
// such word.
int cmdline_find_option(u64 cmdline, const char *option, char *buffer, int bufsize);
// 1-based byte position of the first word equal to option, 0 when absent, -1 when
// there is no command line.
int cmdline_find_option_bool(u64 cmdline, const char *option);

// (ext_cmd_line_ptr << 32) | cmd_line_ptr of the current boot parameter block.
u64 boot_command_line_address();
int boot_cmdline_find_option(const char *option, char *buffer, int bufsize);
int boot_cmdline_find_option_bool(const char *option);
