// The firmware path's option scan, through the fake firmware in both call
// forms, against a model of its rules built on the models of the tokeniser and
// the list test: the flags, the log level and the graphics request come out as
// the rules say; only the first 2047 bytes are seen; the command line is never
// written; the working copy is given back; a failed allocation changes nothing.
//
// Input: a settings byte (bit 0: 32-bit firmware; bit 1: the allocation fails;
// bit 2: no command line; bits 7-3: earlier state), then the command line.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/services/console.h"
#include "firmware/flow/options.h"
#include "firmware_fuzz_support.h"
#include "fuzz_support.h"
#include "parse_models.h"

namespace {

using namespace parse_model;

// Runs the firmware option scan on one fuzzed command line and compares the resulting global state
// with what a separate model of the rules predicts. The entry point resets the globals, plants
// some earlier state, and takes a snapshot of flags, graphics request and log level before and
// after the scan. The model starts from the first snapshot and applies the words one by one,
// handing the tail of a video option to the graphics model. Where there is no command line or the
// allocation fails, both snapshots must be equal instead.
struct state {
    stub_option_flags_t flags;
    framebuffer_request_t fb;
    int log_level;
};

// The flags are compared as raw bytes, so a change to a flag no rule mentions also shows. The
// request is compared field by field, which keeps padding bytes out of the result.
bool same(const state &a, const state &b)
{
    return std::memcmp(&a.flags, &b.flags, sizeof a.flags) == 0 && a.fb.kind == b.fb.kind &&
           a.fb.mode_or_width == b.fb.mode_or_width && a.fb.height == b.fb.height &&
           a.fb.pixel_format == b.fb.pixel_format && a.fb.depth == b.fb.depth && a.log_level == b.log_level;
}

bool starts(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where a recognised item must end: a ',' (consumed) or the end.
bool ends_at(const char *p, size_t *at)
{
    // The position moves only past a comma. At the end it stays on the NUL, which then stops the
    // caller's loop.
    if (p[*at] == ',') {
        (*at)++;
        return true;
    }
    return p[*at] == 0;
}

// Items are taken left to right and a later one overrides an earlier one. Each is tried with the
// cursor q, and the real position moves to q only once the whole item is accepted, so a
// half-matched item leaves the request untouched.
void model_framebuffer(const char *p, framebuffer_request_t &fb)
{
    size_t at = 0;
    while (p[at]) {
        size_t q = at;
        bool done = false;
        if (starts(p + q, "mode=")) {
            q += 5;
            size_t end = 0;
            const uint64_t mode = model_strtoull(p + q, &end, 0);
            q += end;
            if (ends_at(p, &q)) {
                fb.kind = FB_REQUEST_MODE;
                // Only the mode and the kind change here; height, format and depth keep their
                // earlier values. The cast keeps the low 32 bits, so 4294967297 becomes 1.
                fb.mode_or_width = static_cast<uint32_t>(mode);
                done = true;
            }
        } else if (is_digit(p[q])) {
            size_t end = 0;
            const uint64_t width = model_strtoull(p + q, &end, 10);
            q += end;
            // A digit must follow the 'x', so "800x" is refused as a whole.
            if (p[q] == 'x' && is_digit(p[q + 1])) {
                q++;
                const uint64_t height = model_strtoull(p + q, &end, 10);
                q += end;
                // Without a suffix the request carries format -1 and depth 0. A suffix sets one of
                // the two: "1024x768-32" gives format -1 and depth 32, "1024x768-bgr" gives format
                // 1 and depth 0.
                int32_t format = -1;
                uint8_t depth = 0;
                bool good = true;
                if (p[q] == '-') {
                    q++;
                    if (starts(p + q, "rgb")) {
                        format = 0;
                        q += 3;
                    } else if (starts(p + q, "bgr")) {
                        format = 1;
                        q += 3;
                    } else if (is_digit(p[q])) {
                        depth = static_cast<uint8_t>(model_strtoull(p + q, &end, 10));
                        q += end;
                    } else {
                        good = false;
                    }
                }
                if (good && ends_at(p, &q)) {
                    // A resolution replaces all five fields, so nothing of an earlier request
                    // survives it.
                    fb = {FB_REQUEST_RESOLUTION, static_cast<uint32_t>(width), static_cast<uint32_t>(height), format,
                          depth};
                    done = true;
                }
            }
        } else if (starts(p + q, "auto") || starts(p + q, "list")) {
            const uint32_t kind = starts(p + q, "auto") ? FB_REQUEST_AUTO : FB_REQUEST_LIST;
            q += 4;
            // "automatic" passes the prefix test but fails here, as 'm' is neither a comma nor the
            // end.
            if (ends_at(p, &q)) {
                fb.kind = kind;
                done = true;
            }
        }
        if (done) {
            at = q;
            continue;
        }
        // A refused item is skipped up to and past its comma, and the scan goes on:
        // "800x600-foo,list" still ends as a list request. Stepping over the comma also guarantees
        // progress on an empty item.
        while (p[at] && p[at] != ',')
            at++;
        if (p[at] == ',')
            at++;
    }
}

void model_scan(const std::string &line, state &s)
{
    // At most 2047 bytes plus the NUL are kept, so a word that crosses the limit is judged by its
    // shortened form. The vector must not grow once buf points into it.
    std::vector<char> copy(line.begin(), line.begin() + static_cast<long>(line.size() < 2047 ? line.size() : 2047));
    copy.push_back(0);
    char *buf = copy.data();
    size_t at = 0;
    while (space(buf[at]))
        at++;
    while (buf[at]) {
        const split t = model_next_arg(buf, at);
        at = t.next;
        const char *name = buf + t.param;
        const char *value = t.val >= 0 ? buf + t.val : nullptr;
        const std::string n(name);
        // Only a bare "--" ends the scan; one that carries a value is passed over like an unknown
        // word.
        if (!value && n == "--")
            break;
        // For these plain words the value is not looked at, so "nokaslr=0" sets the flag too.
        if (n == "nokaslr") {
            s.flags.nokaslr = 1;
        } else if (n == "quiet") {
            s.log_level = LOG_LEVEL_QUIET;
        } else if (n == "noinitrd") {
            s.flags.noinitrd = 1;
        } else if (n == "no5lvl") {
            s.flags.no5lvl = 1;
        } else if (n == "efi") {
            if (value) {
                const std::string list(value);
                // These two flags are assigned by every efi option that has a value, so
                // "efi=nochunk efi=debug" ends with nochunk at 0. The DMA flag and the log level
                // change only when the list names them.
                s.flags.nochunk = model_option_in_list(list, "nochunk");
                s.flags.nosoftreserve = model_option_in_list(list, "nosoftreserve");
                if (model_option_in_list(list, "disable_early_pci_dma"))
                    s.flags.disable_early_pci_dma = 1;
                // Tested second, so the "no_" form wins when a list holds both, whatever their
                // order.
                if (model_option_in_list(list, "no_disable_early_pci_dma"))
                    s.flags.disable_early_pci_dma = 0;
                if (model_option_in_list(list, "debug"))
                    s.log_level = LOG_LEVEL_DEBUG;
            }
        } else if (n == "video") {
            // Values for other drivers are ignored; the 6 skips the length of "efifb:".
            if (value && starts(value, "efifb:"))
                model_framebuffer(value + 6, s.fb);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t settings = in.u8();
    const bool bridge = settings & 1;
    const bool fails = settings & 2;
    const bool null = settings & 4;
    const std::vector<uint8_t> text = in.rest();
    const std::string line(text.begin(), text.end());

    // The scan works on globals that outlive one input, so a result would otherwise depend on the
    // inputs run before.
    reset_firmware_path_state();
    fake_uefi fw(bridge ? fake_uefi::form::bridge32 : fake_uefi::form::native64);
    // Earlier state: the flags a previous word may have set stay unless a
    // rule changes them.
    if (settings & 0x08)
        stub_option_flags.nochunk = 1;
    if (settings & 0x10)
        stub_option_flags.disable_early_pci_dma = 1;
    if (settings & 0x20)
        framebuffer_request = {FB_REQUEST_RESOLUTION, 640, 480, 1, 24};
    if (settings & 0x40)
        firmware_set_log_level(LOG_LEVEL_QUIET);
    // Taken after the earlier state is planted, because it serves both as the model's start and as
    // the expected result of a scan that does not run.
    state before{stub_option_flags, framebuffer_request, log_level};

    // The command line: a C string (cut at its first NUL), below 4 GiB for the
    // 32-bit form, else in a block of exactly its size so that a read past its
    // NUL is a fault.
    const std::string c_line(line.c_str());
    std::unique_ptr<char[]> own;
    char *cmdline = nullptr;
    if (!null) {
        if (bridge) {
            cmdline = static_cast<char *>(fw.low_alloc(c_line.size() + 1, 1));
        } else {
            own.reset(new char[c_line.size() + 1]);
            cmdline = own.get();
        }
        std::memcpy(cmdline, c_line.c_str(), c_line.size() + 1);
    }
    if (fails)
        fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    // Counted once the command line is in place, so a difference afterwards comes from the scan.
    const size_t pool_before = fw.live_pool.size();

    efi_status_t status = EFI_SUCCESS;
    run_in_firmware(fw, [&] { status = scan_firmware_path_options(cmdline); });
    const state after{stub_option_flags, framebuffer_request, log_level};

    FUZZ_CHECK(fw.live_pool.size() == pool_before && fw.bad_frees == 0, "the working copy was not given back");
    if (cmdline)
        FUZZ_CHECK(std::strcmp(cmdline, c_line.c_str()) == 0, "the command line was written");
    // With no command line success is expected even when the allocation is set to fail, so the
    // null case is decided first.
    if (null || fails) {
        FUZZ_CHECK(status == (null ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES), "status %#llx",
                   (unsigned long long)status);
        FUZZ_CHECK(same(before, after), "a scan that did not run changed the state");
        return 0;
    }
    FUZZ_CHECK(status == EFI_SUCCESS, "status %#llx", (unsigned long long)status);
    state want = before;
    model_scan(c_line, want);
    FUZZ_CHECK(same(want, after),
               "'%s': flags %d%d%d%d%d%d, log %d, request {%u %u %u %d %u}; the rules give %d%d%d%d%d%d, log %d, "
               "{%u %u %u %d %u}",
               shown(c_line).c_str(), after.flags.nokaslr, after.flags.noinitrd, after.flags.no5lvl,
               after.flags.nochunk, after.flags.nosoftreserve, after.flags.disable_early_pci_dma, after.log_level,
               after.fb.kind, after.fb.mode_or_width, after.fb.height, after.fb.pixel_format, after.fb.depth,
               want.flags.nokaslr, want.flags.noinitrd, want.flags.no5lvl, want.flags.nochunk,
               want.flags.nosoftreserve, want.flags.disable_early_pci_dma, want.log_level, want.fb.kind,
               want.fb.mode_or_width, want.fb.height, want.fb.pixel_format, want.fb.depth);
    return 0;
}
