/*
 * Turns an image's UTF-16 load options into a NUL-terminated command line in pool memory. The
 * buffer is measured as received, stripped of a boot-entry descriptor if it parses as one, sized
 * in UTF-8 bytes, and then converted. The sizing pass also decides where the text ends, so the
 * allocation and the conversion both depend on the length it returns.
 */
#include "firmware/load_options.h"

#include "boot/efi_protocols.h"
#include "firmware/boot_services.h"
#include "firmware/console.h"
#include "firmware/measure.h"
#include "lib/libc.h"
#include "lib/parse.h"
#include "lib/printf.h"

u8 load_option_warned[2];

namespace {

u16 read16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

}  // namespace

// The pointer and size change only when the whole descriptor parses; at the first check that
// fails, both stay as they were and the buffer is taken as text.
void unwrap_load_option(const void **options, u32 *size)
{
    const u8 *p = static_cast<const u8 *>(*options);
    const u32 s = *size;
    if (!p || s < LOAD_OPTION_HEADER_SIZE)
        return;
    u32 attributes;
    memcpy(&attributes, p, 4);
    if (attributes & ~LOAD_OPTION_KNOWN_ATTRIBUTES)
        return;
    const u32 file_path_length = read16(p + 4);

    // The Description, its NUL included.
    u32 at = LOAD_OPTION_HEADER_SIZE;
    for (;;) {
        // at never passes s, so this unsigned difference cannot wrap.
        if (s - at < 2)
            return;
        const u16 unit = read16(p + at);
        at += 2;
        if (unit == 0)
            break;
    }
    const u32 paths_start = at;

    // The device path list up to and including its end node.
    for (;;) {
        if (s - at < 4)
            return;
        const u8 type = p[at], subtype = p[at + 1];
        const u32 length = read16(p + at + 2);
        // The length covers the node's own four-byte header, so a smaller value is malformed, and
        // 0 would keep the loop in place for ever.
        if (length < 4 || length > s - at)
            return;
        at += length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff)
            break;
    }
    // The nodes walked must fill exactly the length the header announced, which guards against
    // text that happens to parse.
    if (at - paths_start != file_path_length)
        return;

    const u32 optional = s - at;
    if (!load_option_warned[0]) {
        load_option_warned[0] = 1;
        firmware_log(FW_LOG_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!load_option_warned[1]) {
        load_option_warned[1] = 1;
        firmware_log(FW_LOG_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = optional ? p + at : nullptr;
    *size = optional;
}

int utf8_command_line_length(const efi_char16_t *units, u32 count)
{
    int len = 0, last_cut = 0;
    bool in_quotes = false;
    for (u32 i = 0; i < count; i++) {
        const u16 u = units[i];
        if (u < 0x80) {
            if (u == 0 || u == '\n')
                break;
            // Blanks inside quotes are not cut points, so truncation does not split a quoted
            // value: for a="b c" d the only one is before d, at length 7.
            if (u == '"')
                in_quotes = !in_quotes;
            else if (!in_quotes && ctype_is_space(static_cast<char>(u)))
                last_cut = len;
            len += 1;
        } else if (u < 0x800) {
            len += 2;
        } else if (u >= 0xd800 && u <= 0xdbff) {
            // A high surrogate in the last unit has no partner to read, so the text ends before
            // it.
            if (i + 1 == count)
                break;
            if (units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
                len += 4;
                i++;
            } else {
                len += 3;
            }
        } else {
            len += 3;
        }
        if (len > COMMAND_LINE_LIMIT) {
            // The cut drops the whole option that crossed the limit. With no unquoted blank so
            // far, last_cut is 0 and the command line becomes empty.
            firmware_log(FW_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", last_cut);
            return last_cut;
        }
    }
    return len;
}

char *load_options_to_command_line(const void *loaded_image, int *size)
{
    const void *options;
    u32 options_size;
    if (firmware_is_native()) {
        const auto *li = static_cast<const efi_loaded_image_64_t *>(loaded_image);
        options = reinterpret_cast<const void *>(static_cast<uintptr_t>(li->load_options));
        options_size = li->load_options_size;
    } else {
        const auto *li = static_cast<const efi_loaded_image_32_t *>(loaded_image);
        options = firmware_ptr32<const void>(li->load_options);
        options_size = li->load_options_size;
    }

    // Measuring comes before unwrapping, so the measurement covers the descriptor too; its failure
    // does not stop the boot.
    if (options_size && options)
        (void)extend_pcr_with_buffer(reinterpret_cast<uintptr_t>(options), options_size,
                                     EVENT_LOAD_OPTIONS);
    unwrap_load_option(&options, &options_size);

    const auto *units = static_cast<const efi_char16_t *>(options);
    // An odd trailing byte is ignored. The text "quiet" gives length 5, and *size becomes 6 with
    // the NUL.
    const int length = units ? utf8_command_line_length(units, options_size / 2) : 0;

    void *buffer = nullptr;
    // On failure *size is left unwritten, so the caller must check for null first.
    if (firmware_allocate_pool(EFI_LOADER_DATA, static_cast<u64>(length) + 1, &buffer) != EFI_SUCCESS)
        return nullptr;
    char *cmdline = static_cast<char *>(buffer);
    if (length)
        snprintf(cmdline, length + 1, "%.*ls", length, units);
    else
        cmdline[0] = '\0';
    *size = length + 1;
    return cmdline;
}
