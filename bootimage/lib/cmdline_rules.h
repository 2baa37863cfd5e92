// The boot command-line lookups, written once for every stage that reads the line
// in place: the real-mode stage reaches it through a segment, the 64-bit stage
// through a flat pointer. Both hand in a byte reader and the window length; the
// rules themselves (white space, last value wins, first bare word wins) live here
// only.
//
// read(i) returns the byte at distance i from the start of the line; it is only
// called for i < window. The window is 0x10000 - (address & 15): the line is read
// up to the end of the 64 KiB block that starts at the address rounded down to 16.
#pragma once

#include "boot/types.h"

namespace cmdline_rules {

constexpr u32 window_for(u64 address) { return 0x10000u - static_cast<u32>(address & 15); }

// Every byte 0x01-0x20 separates words; 0x00 ends the line; 0x80-0xFF are word bytes.
constexpr bool is_white(u8 c) { return c >= 0x01 && c <= 0x20; }

// Length of the value of the last option=value word, or -1 when there is none.
// At most bufsize - 1 bytes of that value are stored, then a NUL (nothing at all
// when bufsize is 0).
template <class ReadByte>
int find_option(ReadByte read, u32 window, const char *option, char *buffer, int bufsize)
{
    enum { word_start, comparing, skipping, copying } state = word_start;
    const char *opt = option;
    char *out = buffer;
    int len = -1;

    for (u32 i = 0; i < window; i++) {
        u8 c = read(i);
        if (c == 0)
            break;
        switch (state) {
        case word_start:
            if (is_white(c))
                break;
            state = comparing;
            opt = option;
            [[fallthrough]];
        case comparing:
            if (c == '=' && *opt == '\0') {
                len = 0;
                out = buffer;
                state = copying;
            } else if (is_white(c)) {
                state = word_start;
            } else if (*opt == '\0' || c != static_cast<u8>(*opt)) {
                state = skipping;
            } else {
                opt++;
            }
            break;
        case skipping:
            if (is_white(c))
                state = word_start;
            break;
        case copying:
            if (is_white(c)) {
                state = word_start;
            } else {
                if (len < bufsize - 1)
                    *out++ = static_cast<char>(c);
                len++;
            }
            break;
        }
    }
    if (bufsize != 0)
        *out = '\0';
    return len;
}

// 1-based position of the first word equal to option, 0 when there is none.
template <class ReadByte>
int find_option_bool(ReadByte read, u32 window, const char *option)
{
    enum { word_start, comparing, skipping } state = word_start;
    const char *opt = option;
    int word_pos = 0;

    for (u32 i = 0; i < window; i++) {
        u8 c = read(i);
        switch (state) {
        case word_start:
            if (c == 0)
                return 0;
            if (is_white(c))
                break;
            state = comparing;
            word_pos = static_cast<int>(i) + 1;
            opt = option;
            [[fallthrough]];
        case comparing:
            if (*opt == '\0') {
                if (c == 0 || is_white(c))
                    return word_pos;
                state = skipping;
            } else if (c == 0) {
                return 0;
            } else if (c == static_cast<u8>(*opt)) {
                opt++;
            } else if (is_white(c)) {
                state = word_start;
            } else {
                state = skipping;
            }
            break;
        case skipping:
            if (c == 0)
                return 0;
            if (is_white(c))
                state = word_start;
            break;
        }
    }
    return 0;
}

}  // namespace cmdline_rules
