// The image's printf-style formatter: writes UTF-8, reads UTF-16 strings for the
// 'l' length modifier, never allocates, never fails, and always returns the length
// of the complete output. No floating point.
//
// Ways in which it differs from the C library, on purpose:
//   - an unknown conversion (or '%' after flags, width or precision, or a '%' at
//     the end of the format) ends the whole output there;
//   - "%#x" of 0 gives "0x0"; "%p" is 16 lower-case digits with no "0x" unless '#';
//   - '%ls'/'%lc' read 16-bit units and write UTF-8 (lone surrogates as U+FFFD),
//     and a precision counts output bytes of whole characters;
//   - a null '%s' is "(null)" only when the precision allows all six letters;
//   - when UTF-16 text meets the end of the buffer, storing stops before the
//     character that does not fit.
// In hosted builds the names get a bootlib_ prefix (see lib/libc.h).
#pragma once

#include <stdarg.h>

#include "lib/libc.h"

extern "C" {
int BOOT_LIBC(vsnprintf)(char *buf, size_t size, const char *fmt, va_list args);
int BOOT_LIBC(snprintf)(char *buf, size_t size, const char *fmt, ...);
}

// A width or precision at *fmt: decimal digits, or '*' taking the next int
// argument, or else 0 with the cursor left where it was.
int read_field_number(const char **fmt, va_list *args);
// Writes n (0 to 9999) as exactly four decimal digits into the bytes before end.
void put_four_digits(char *end, unsigned int n);
// Writes n mod 10000 with put_four_digits and returns n / 10000.
unsigned int put_low_four_digits(char *end, unsigned int n);

#if defined(BOOT_HOSTED)
#define vsnprintf bootlib_vsnprintf
#define snprintf bootlib_snprintf
#endif
