// Option and number parsing helpers over NUL-terminated byte strings.
#pragma once

#include "boot/types.h"

// Character classes of ISO 8859-1.
constexpr u8 CTYPE_UPPER = 0x01;
constexpr u8 CTYPE_LOWER = 0x02;
constexpr u8 CTYPE_DIGIT = 0x04;
constexpr u8 CTYPE_CONTROL = 0x08;
constexpr u8 CTYPE_PUNCT = 0x10;
constexpr u8 CTYPE_SPACE = 0x20;
constexpr u8 CTYPE_HEX = 0x40;
constexpr u8 CTYPE_HARD_SPACE = 0x80;

extern "C" const u8 _ctype[256];

inline bool ctype_is_space(char c) { return (_ctype[static_cast<u8>(c)] & CTYPE_SPACE) != 0; }

// Plain unsigned conversion with an end pointer and no overflow check.
u64 simple_strtoull(const char *cp, char **endp, unsigned int base);

// Strict parse of a whole string: 0, -22 (invalid) or -34 (out of range).
[[nodiscard]] int kstrtoull(const char *s, unsigned int base, u64 *res);

// A number with an optional K/M/G/T/P/E suffix (binary multiples).
u64 memparse(const char *ptr, char **retptr);

// Is `option` one whole element of the comma list `str`?
bool parse_option_str(const char *str, const char *option);

// Splits the next parameter off a command line, in place.
char *next_arg(char *args, char **param, char **val);

char *skip_spaces(const char *str);
