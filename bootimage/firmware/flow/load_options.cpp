#include "firmware/flow/load_options.h"

#include "boot/efi_protocols.h"
#include "firmware/security/measure.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "lib/libc.h"
#include "lib/parse.h"

u8 load_option_warned[2];

namespace {

u16 read16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

}  // namespace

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
        if (length < 4 || length > s - at)
            return;
        at += length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff)
            break;
    }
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

namespace {

// One character of the options' text: its code point (U+FFFD for a surrogate
// without its partner), the units it takes and its UTF-8 length.
struct option_char {
    u32 code;
    u32 units;
    int bytes;
};

// The character at unit i of the n units at `text`, or false where the text
// ends: at a 0 unit, a line feed, or a high surrogate as the last unit. The
// units are read byte by byte: repaired options may start at an odd address.
bool option_char_at(const u8 *text, u32 i, u32 n, option_char *c)
{
    const u16 u = load_option_unit(text, i);
    if (u == 0 || u == '\n')
        return false;
    if (u < 0x80)
        *c = {u, 1, 1};
    else if (u < 0x800)
        *c = {u, 1, 2};
    else if (u >= 0xd800 && u <= 0xdbff) {
        if (i + 1 == n)
            return false;
        const u16 low = load_option_unit(text, i + 1);
        if (low >= 0xdc00 && low <= 0xdfff)
            *c = {0x10000 + ((u32(u) - 0xd800) << 10) + (u32(low) - 0xdc00), 2, 4};
        else
            *c = {0xfffd, 1, 3};
    } else if (u >= 0xdc00 && u <= 0xdfff)
        *c = {0xfffd, 1, 3};
    else
        *c = {u, 1, 3};
    return true;
}

// The first `length` bytes of the text's UTF-8 form and a NUL into `out`. It
// walks the characters exactly as the count did, so `length`, a character
// boundary of that walk, is met exactly; a character that would pass it is
// not begun.
void write_command_line(char *out, const u8 *text, u32 n, int length)
{
    int at = 0;
    option_char c;
    for (u32 i = 0; i < n && option_char_at(text, i, n, &c); i += c.units) {
        if (c.bytes > length - at)
            break;
        if (c.bytes == 1) {
            out[at] = static_cast<char>(c.code);
        } else {
            static const u8 lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
            u32 v = c.code;
            for (int k = c.bytes - 1; k > 0; k--) {
                out[at + k] = static_cast<char>(0x80 | (v & 0x3f));
                v >>= 6;
            }
            out[at] = static_cast<char>(lead[c.bytes] | v);
        }
        at += c.bytes;
    }
    out[at] = '\0';
}

}  // namespace

int utf8_command_line_length(const void *units, u32 count)
{
    const u8 *text = static_cast<const u8 *>(units);
    int len = 0, last_cut = 0;
    bool in_quotes = false;
    option_char c;
    for (u32 i = 0; i < count && option_char_at(text, i, count, &c); i += c.units) {
        if (c.bytes == 1) {
            if (c.code == '"')
                in_quotes = !in_quotes;
            else if (!in_quotes && ctype_is_space(static_cast<char>(c.code)))
                last_cut = len;
        }
        len += c.bytes;
        if (len > COMMAND_LINE_LIMIT) {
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

    if (options_size && options)
        (void)extend_pcr_with_buffer(reinterpret_cast<uintptr_t>(options), options_size,
                                     EVENT_LOAD_OPTIONS);
    unwrap_load_option(&options, &options_size);

    const u32 units = options ? options_size / 2 : 0;
    const int length = utf8_command_line_length(options, units);

    void *buffer = nullptr;
    if (firmware_allocate_pool(EFI_LOADER_DATA, static_cast<u64>(length) + 1, &buffer) != EFI_SUCCESS)
        return nullptr;
    // The count's own walk writes the text, so the bytes counted are the bytes
    // that land: a surrogate without its partner is U+FFFD in both, also as
    // the last character kept.
    char *cmdline = static_cast<char *>(buffer);
    write_command_line(cmdline, static_cast<const u8 *>(options), units, length);
    *size = length + 1;
    return cmdline;
}
