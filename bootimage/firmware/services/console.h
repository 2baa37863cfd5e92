// The firmware console (con_out, UTF-16), its UTF-8 front end, the firmware
// path's level-filtered log, and a wait for a key or a time-out on con_in.
// Usable from the moment the entries record the system table until boot
// services end.
#pragma once

#include "boot/efi.h"

// Level markers: the byte 0x01 and a level byte at the start of a message. The
// text after the marker carries its own level word ("ERROR: ", "WARNING: ",
// "DEBUG: "; info has none).
#define FW_LOG_ERROR "\001" "3"
#define FW_LOG_WARNING "\001" "4"
#define FW_LOG_INFO "\001" "6"
#define FW_LOG_DEBUG "\001" "7"
#define FW_LOG_CONTINUE "\001" "c"  // no prefix, no level of its own

// A message with level digit d is shown when d < log_level; other texts whenever
// log_level is not negative.
constexpr int LOG_LEVEL_DEFAULT = 7;
constexpr int LOG_LEVEL_QUIET = 4;   // "quiet"
constexpr int LOG_LEVEL_DEBUG = 10;  // "efi=debug"
extern "C" int log_level;
// For the option parser: the last level word on the command line wins.
void firmware_set_log_level(int level);

// One OutputString call with the given NUL-terminated UTF-16 text.
efi_status_t console_write_utf16(const efi_char16_t *text);
// NUL-terminated UTF-8 text as UTF-16, in chunks of at most 126 units, with a
// carriage return put before every line feed. Malformed bytes show as the
// Latin-1 character of the same number.
void console_write_utf8(const char *text);

// Formats the message (see lib/printf.h) and shows it when its level passes,
// with the prefix "EFI stub: " before leveled messages. At most 255 bytes are
// shown; a longer message is followed by "[Message truncated]\n". Returns the
// formatted length, 0 when filtered out, -1 when cut.
int firmware_log(const char *format, ...);

// EFI_SUCCESS with the key, EFI_TIMEOUT when usec microseconds passed first,
// EFI_UNSUPPORTED without con_in, or the failing service's status.
efi_status_t wait_key_or_timeout(unsigned long usec, EFI_INPUT_KEY *key);
