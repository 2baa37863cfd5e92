/*
 * Reads the options that matter before the kernel proper runs and leaves the results in two
 * globals and the log level. scan_firmware_path_options splits a private copy of the command line
 * into arguments, passing efi= values to scan_efi_list and video=efifb: values to
 * parse_framebuffer_options. Code that consults the flags, such as the exit from boot services,
 * has to run after the scan. Nothing is reset at the start, so settings stay until a later option
 * changes them.
 */
#include "firmware/flow/options.h"

#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "lib/libc.h"
#include "lib/parse.h"

stub_option_flags_t stub_option_flags;
framebuffer_request_t framebuffer_request;

namespace {

// Text past this many bytes is not looked at.
constexpr size_t OPTION_SCAN_LIMIT = 2047;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past the next ',' (consumed) or to the end of the text.
char *skip_item(char *p)
{
    while (*p && *p != ',')
        p++;
    return *p == ',' ? p + 1 : p;
}

// A recognised item must end at a ',' (consumed) or at the end of the text.
bool item_ends(char **p)
{
    if (**p == ',') {
        (*p)++;
        return true;
    }
    return **p == '\0';
}

void scan_efi_list(const char *list)
{
    // These two flags take their value from the latest list, so a later efi= without the word
    // clears them. The DMA flag changes only when one of its words is present.
    stub_option_flags.nochunk = parse_option_str(list, "nochunk");
    stub_option_flags.nosoftreserve = parse_option_str(list, "nosoftreserve");
    if (parse_option_str(list, "disable_early_pci_dma"))
        stub_option_flags.disable_early_pci_dma = 1;
    // Tested second, so it wins when one list holds both words.
    if (parse_option_str(list, "no_disable_early_pci_dma"))
        stub_option_flags.disable_early_pci_dma = 0;
    if (parse_option_str(list, "debug"))
        firmware_set_log_level(LOG_LEVEL_DEBUG);
}

}  // namespace

bool has_prefix(const char *str, const char *prefix)
{
    return strncmp(str, prefix, strlen(prefix)) == 0;
}

extern "C" bool __efi_soft_reserve_enabled() { return !stub_option_flags.nosoftreserve; }

// Each branch reads ahead with q and moves p only once the whole item has matched. Otherwise
// skip_item drops the item and parsing goes on with the next one. Later items override earlier
// ones: "auto,mode=3" ends as a request for mode 3.
void parse_framebuffer_options(char *options)
{
    char *p = options;
    while (*p) {
        char *q = p;
        if (has_prefix(q, "mode=")) {
            q += 5;
            // Base 0 lets the prefix choose the base, so "mode=0x10" asks for mode 16.
            const u64 mode = simple_strtoull(q, &q, 0);
            if (item_ends(&q)) {
                framebuffer_request.kind = FB_REQUEST_MODE;
                framebuffer_request.mode_or_width = static_cast<u32>(mode);
                p = q;
                continue;
            }
        } else if (is_digit(*q)) {
            const u64 width = simple_strtoull(q, &q, 10);
            if (*q == 'x' && is_digit(q[1])) {
                q++;
                const u64 height = simple_strtoull(q, &q, 10);
                // These values remain when there is no suffix. "1920x1080-32" gives depth 32 and
                // format -1, "1920x1080-bgr" gives format 1 and depth 0, and "1920x1080-foo" is
                // dropped as a whole.
                s32 format = -1;
                u8 depth = 0;
                bool good = true;
                if (*q == '-') {
                    q++;
                    if (has_prefix(q, "rgb")) {
                        format = 0;
                        q += 3;
                    } else if (has_prefix(q, "bgr")) {
                        format = 1;
                        q += 3;
                    } else if (is_digit(*q)) {
                        depth = static_cast<u8>(simple_strtoull(q, &q, 10));
                    } else {
                        good = false;
                    }
                }
                if (good && item_ends(&q)) {
                    framebuffer_request.kind = FB_REQUEST_RESOLUTION;
                    framebuffer_request.mode_or_width = static_cast<u32>(width);
                    framebuffer_request.height = static_cast<u32>(height);
                    framebuffer_request.pixel_format = format;
                    framebuffer_request.depth = depth;
                    p = q;
                    continue;
                }
            }
        } else if (has_prefix(q, "auto")) {
            q += 4;
            if (item_ends(&q)) {
                framebuffer_request.kind = FB_REQUEST_AUTO;
                p = q;
                continue;
            }
        } else if (has_prefix(q, "list")) {
            q += 4;
            if (item_ends(&q)) {
                framebuffer_request.kind = FB_REQUEST_LIST;
                p = q;
                continue;
            }
        }
        p = skip_item(p);
    }
}

efi_status_t scan_firmware_path_options(const char *cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    const size_t length = strnlen(cmdline, OPTION_SCAN_LIMIT);
    // next_arg cuts the text into separate strings in place, so it works on a copy and the
    // caller's command line stays whole.
    void *copy_mem = nullptr;
    const efi_status_t status = firmware_allocate_pool(EFI_LOADER_DATA, length + 1, &copy_mem);
    if (status != EFI_SUCCESS)
        return status;
    char *copy = static_cast<char *>(copy_mem);
    memcpy(copy, cmdline, length);
    copy[length] = '\0';

    char *rest = skip_spaces(copy);
    while (*rest) {
        char *name, *value;
        rest = next_arg(rest, &name, &value);
        // A bare "--" ends the kernel's own options; what follows is meant for the init process.
        if (!value && strcmp(name, "--") == 0)
            break;
        if (strcmp(name, "nokaslr") == 0) {
            stub_option_flags.nokaslr = 1;
        } else if (strcmp(name, "quiet") == 0) {
            firmware_set_log_level(LOG_LEVEL_QUIET);
        } else if (strcmp(name, "noinitrd") == 0) {
            stub_option_flags.noinitrd = 1;
        } else if (strcmp(name, "no5lvl") == 0) {
            stub_option_flags.no5lvl = 1;
        } else if (strcmp(name, "efi") == 0) {
            if (value)
                scan_efi_list(value);
        } else if (strcmp(name, "video") == 0) {
            if (value && has_prefix(value, "efifb:"))
                parse_framebuffer_options(value + 6);
        }
    }
    // The flags and the framebuffer request hold numbers, not pointers into the copy, so it can be
    // released.
    firmware_free_pool(copy);
    return EFI_SUCCESS;
}
