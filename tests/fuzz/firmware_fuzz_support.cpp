/*
 * Clears the globals that outlive one fuzz input, runs the code under test through the fake
 * firmware, and turns its console into searchable text; option flags set before the reset are
 * lost.
 */
#include "firmware_fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/services/console.h"
#include "firmware/flow/load_options.h"
#include "firmware/flow/memory_map.h"
#include "firmware/flow/options.h"

void reset_firmware_path_state()
{
    std::memset(&stub_option_flags, 0, sizeof(stub_option_flags));
    std::memset(&framebuffer_request, 0, sizeof(framebuffer_request));
    std::memset(load_option_warned, 0, sizeof(load_option_warned));
    memory_map_entries_dropped = 0;
    firmware_set_log_level(LOG_LEVEL_DEFAULT);
}

void run_in_firmware(fake_uefi &fw, const std::function<void()> &fn)
{
    // Only the fake's own fault type ends in abort here; other exceptions pass through.
    try {
        if (fw.call_form() == fake_uefi::form::bridge32)
            fw.run_below_4g(fn);
        else
            fn();
    } catch (const fake_uefi_fault &f) {
        std::fprintf(stderr, "fuzz oracle: the fake firmware saw a misuse: %s\n", f.what.c_str());
        std::abort();
    }
}

std::string firmware_screen(const fake_uefi &fw)
{
    std::string out;
    for (char16_t c : fw.screen())
        if (c != u'\r')
            out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}
