// The kernel command line from the image's load options.
#pragma once

#include "boot/efi.h"

constexpr int COMMAND_LINE_LIMIT = 2047;

// The load options (after the load-option repair) as a NUL-terminated UTF-8
// command line in a new pool block of `*size` bytes, or null when there is no
// memory for it (then `*size` is unwritten). The raw options are measured first.
char *load_options_to_command_line(const void *loaded_image, int *size);
// A whole EFI_LOAD_OPTION record handed over instead of its optional data:
// replaces pointer and size by those of the optional data.
void unwrap_load_option(const void **options, u32 *size);
// The UTF-8 length of the kept text of `count` UTF-16 units (see
// load_options_to_command_line); the units need no alignment.
int utf8_command_line_length(const void *units, u32 count);

// Unit i of UTF-16 text at any address: the optional data of a repaired
// record lies wherever its device path ends, odd addresses included.
inline efi_char16_t load_option_unit(const u8 *text, u64 i)
{
    return static_cast<efi_char16_t>(text[2 * i] | text[2 * i + 1] << 8);
}

// Once-only flags of the two load-option warnings (zero-initialised area).
extern "C" u8 load_option_warned[2];
