#include "extract/cmdline.h"

#include "boot/machine.h"
#include "extract/extract.h"
#include "lib/cmdline_rules.h"

namespace {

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

// The rules themselves are shared with the real-mode stage (lib/cmdline_rules.h);
// this stage reads the line in place through the identity map.
int cmdline_find_option(u64 cmdline, const char *option, char *buffer, int bufsize)
{
    if (!cmdline)
        return -1;
    const u8 *line = static_cast<const u8 *>(phys_to_virt(cmdline));
    auto read = [line](u32 i) { return line[i]; };
    return cmdline_rules::find_option(read, static_cast<u32>(window_length(cmdline)), option, buffer,
                                      bufsize);
}

int cmdline_find_option_bool(u64 cmdline, const char *option)
{
    if (!cmdline)
        return -1;
    const u8 *line = static_cast<const u8 *>(phys_to_virt(cmdline));
    auto read = [line](u32 i) { return line[i]; };
    return cmdline_rules::find_option_bool(read, static_cast<u32>(window_length(cmdline)), option);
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
