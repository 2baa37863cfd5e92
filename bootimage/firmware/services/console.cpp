#include "firmware/services/console.h"

#include "firmware/services/services.h"
#include "lib/printf.h"

int log_level = LOG_LEVEL_DEFAULT;

void firmware_set_log_level(int level) { log_level = level; }

namespace {

// Flushing at 126 pending units keeps the worst case (a CR before an LF, or a
// surrogate pair, then the terminator) inside the buffer.
constexpr unsigned FLUSH_UNITS = 126;
constexpr unsigned BUFFER_UNITS = 132;
constexpr unsigned FORMAT_BUFFER = 256;

// The shortest UTF-8 form has this many continuation bytes.
int continuation_bytes_for(u32 value)
{
    return value < 0x80 ? 0 : value < 0x800 ? 1 : value < 0x10000 ? 2 : 3;
}

int leading_ones(u8 b)
{
    int n = 0;
    while (n < 8 && (b & (0x80 >> n)))
        n++;
    return n;
}

}  // namespace

efi_status_t console_write_utf16(const efi_char16_t *text) { return firmware_output_string(text); }

void console_write_utf8(const char *text)
{
    efi_char16_t buf[BUFFER_UNITS];
    unsigned pending = 0;
    const u8 *s = reinterpret_cast<const u8 *>(text);

    while (*s) {
        const u8 lead = *s;
        if (lead == '\n')
            buf[pending++] = '\r';

        u32 value = lead;
        int length = 1;
        const int n = leading_ones(lead);
        if (n >= 2 && n <= 4) {
            u32 v = lead & (0x7f >> n);
            int i = 1;
            // A NUL is no continuation byte, so this never passes the terminator.
            for (; i < n && (s[i] & 0xc0) == 0x80; i++)
                v = (v << 6) | (s[i] & 0x3f);
            if (i == n && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff) &&
                continuation_bytes_for(v) == n - 1) {
                value = v;
                length = n;
            }
        }
        s += length;

        if (value > 0xffff) {
            buf[pending++] = static_cast<efi_char16_t>(0xd800 + ((value - 0x10000) >> 10));
            buf[pending++] = static_cast<efi_char16_t>(0xdc00 + (value & 0x3ff));
        } else {
            buf[pending++] = static_cast<efi_char16_t>(value);
        }

        if (*s == 0 || pending >= FLUSH_UNITS) {
            buf[pending] = 0;
            console_write_utf16(buf);  // a lost message is not worth stopping for
            pending = 0;
        }
    }
}

int firmware_log(const char *format, ...)
{
    const char *text = format;
    if (text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
        if (text[1] - '0' >= log_level)
            return 0;
        console_write_utf8("EFI stub: ");
        text += 2;
    } else if (text[0] == '\001' && text[1] == 'c') {
        if (log_level < 0)
            return 0;
        text += 2;
    } else if (log_level < 0) {
        return 0;
    }

    char buf[FORMAT_BUFFER];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buf, sizeof(buf), text, args);
    va_end(args);
    console_write_utf8(buf);
    if (static_cast<unsigned int>(length) >= FORMAT_BUFFER) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}

efi_status_t wait_key_or_timeout(unsigned long usec, EFI_INPUT_KEY *key)
{
    if (!firmware_has_con_in())
        return EFI_UNSUPPORTED;
    // The trigger time counts 100-nanosecond units; an absurd wait saturates
    // rather than wrapping into a short one.
    u64 trigger;
    if (__builtin_mul_overflow(static_cast<u64>(usec), u64{10}, &trigger))
        trigger = ~u64{0};

    efi_event_t events[2] = {firmware_wait_for_key_event(), nullptr};
    efi_status_t status = firmware_create_event(EVT_TIMER, 0, &events[1]);
    if (efi_is_error(status))
        return status;

    status = firmware_set_timer(events[1], TimerRelative, trigger);
    if (!efi_is_error(status)) {
        u64 index = 0;
        status = firmware_wait_for_event(2, events, &index);
        if (!efi_is_error(status))
            status = index == 0 ? firmware_read_key_stroke(key) : EFI_TIMEOUT;
    }
    firmware_close_event(events[1]);
    return status;
}
