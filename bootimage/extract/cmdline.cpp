#include "extract/cmdline.h"

#include "boot/machine.h"
#include "extract/extract.h"

namespace {

// For these lookups every byte 0x01-0x20 separates words; there is no quoting.
bool is_blank(u8 c) { return c != 0 && c <= 0x20; }

// The scan window: from the line's address up to its 16-byte-aligned base plus
// 64 KiB, exclusive.
u64 window_length(u64 cmdline)
{
    u64 end;
    if (__builtin_add_overflow(cmdline & ~static_cast<u64>(15), static_cast<u64>(0x10000), &end))
        return ~static_cast<u64>(0) - cmdline;
    return end - cmdline;
}

}  // namespace

int cmdline_find_option(u64 cmdline, const char *option, char *buffer, int bufsize)
{
    if (!cmdline)
        return -1;
    const u8 *line = static_cast<const u8 *>(phys_to_virt(cmdline));
    const u64 length = window_length(cmdline);
    enum { word_start, comparing, skipping, copying } state = word_start;
    const char *op = option;
    char *out = buffer;
    int len = -1;

    for (u64 i = 0; i < length; i++) {
        u8 c = line[i];
        if (!c)
            break;
        switch (state) {
        case word_start:
            if (is_blank(c))
                break;
            if (!*option && c == '=') {
                out = buffer;
                len = 0;
                state = copying;
            } else if (c == static_cast<u8>(*option)) {
                op = option + 1;
                state = comparing;
            } else {
                state = skipping;
            }
            break;
        case comparing:
            if (c == '=' && !*op) {
                out = buffer;
                len = 0;
                state = copying;
            } else if (is_blank(c)) {
                state = word_start;
            } else if (!*op || c != static_cast<u8>(*op)) {
                state = skipping;
            } else {
                op++;
            }
            break;
        case skipping:
            if (is_blank(c))
                state = word_start;
            break;
        case copying:
            if (is_blank(c)) {
                state = word_start;
                break;
            }
            if (len < bufsize - 1)
                *out++ = static_cast<char>(c);
            len++;
            break;
        }
    }
    if (bufsize)
        *out = '\0';
    return len;
}

int cmdline_find_option_bool(u64 cmdline, const char *option)
{
    if (!cmdline)
        return -1;
    const u8 *line = static_cast<const u8 *>(phys_to_virt(cmdline));
    const u64 length = window_length(cmdline);
    enum { word_start, comparing, skipping } state = word_start;
    const char *op = option;
    int position = 0;

    for (u64 i = 0; i < length; i++) {
        u8 c = line[i];
        switch (state) {
        case word_start:
            if (!c)
                return 0;
            if (is_blank(c))
                break;
            position = static_cast<int>(i + 1);
            op = option;
            state = comparing;
            [[fallthrough]];
        case comparing:
            if (!*op) {
                // The whole option matched: the word must end here.
                if (!c || is_blank(c))
                    return position;
                state = skipping;
            } else if (!c) {
                return 0;
            } else if (c == static_cast<u8>(*op)) {
                op++;
            } else if (is_blank(c)) {
                state = word_start;
            } else {
                state = skipping;
            }
            break;
        case skipping:
            if (!c)
                return 0;
            if (is_blank(c))
                state = word_start;
            break;
        }
    }
    return 0;
}

u64 boot_command_line_address()
{
    const boot_params *bp = current_boot_params;
    if (!bp)
        return 0;
    return (static_cast<u64>(bp->ext_cmd_line_ptr) << 32) | bp->hdr.cmd_line_ptr;
}

int boot_cmdline_find_option(const char *option, char *buffer, int bufsize)
{
    return cmdline_find_option(boot_command_line_address(), option, buffer, bufsize);
}

int boot_cmdline_find_option_bool(const char *option)
{
    return cmdline_find_option_bool(boot_command_line_address(), option);
}
