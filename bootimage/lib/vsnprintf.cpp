// Formatted output for the firmware path's messages and for turning UTF-16 load
// options into UTF-8. All state is on the stack; the only shared data are the
// digit table and the "(null)" text.
#include "lib/printf.h"

namespace {

constexpr unsigned FLAG_ZERO = 0x01;
constexpr unsigned FLAG_SIGNED = 0x02;
constexpr unsigned FLAG_PLUS = 0x04;
constexpr unsigned FLAG_SPACE = 0x08;
constexpr unsigned FLAG_LEFT = 0x10;
constexpr unsigned FLAG_LOWER = 0x20;  // OR-ed into hexadecimal letters
constexpr unsigned FLAG_ALTERNATE = 0x40;
constexpr unsigned FLAG_UTF16 = 0x80;

const char digit_table[] = "0123456789ABCDEF";
const char null_text[] = "(null)";

// 22 octal digits hold the largest 64-bit value.
constexpr int DIGIT_AREA = 22;

enum length_modifier { LENGTH_NONE, LENGTH_H, LENGTH_HH, LENGTH_L, LENGTH_LL };

// The output: a byte is stored only while its position is below the size; the
// position counts on regardless, so the result is the whole output's length.
struct output {
    char *buf;
    u64 size;
    u64 pos;

    void put(char c)
    {
        if (pos < size)
            buf[pos] = c;
        pos++;
    }
    // `count` copies of c; once past the buffer only the position moves, so a
    // huge width costs nothing.
    void put_run(char c, s64 count)
    {
        for (; count > 0 && pos < size; count--)
            put(c);
        if (count > 0)
            pos += static_cast<u64>(count);
    }
    // Pads a field of `length` bytes to `width` and uses the width up.
    void put_spaces(s64 &width, s64 length)
    {
        if (width > length)
            put_run(' ', width - length);
        if (width > length)
            width = length;
    }
};

unsigned flag_of(char c)
{
    switch (c) {
    case '-': return FLAG_LEFT;
    case '+': return FLAG_PLUS;
    case ' ': return FLAG_SPACE;
    case '#': return FLAG_ALTERNATE;
    case '0': return FLAG_ZERO;
    default: return 0;
    }
}

// Decimal digits of v ending at end, built from base-10000 groups of its four
// 16-bit pieces with 32-bit arithmetic only (no 64-bit division in the image).
// Returns the first significant digit; the value 0 has none.
char *put_decimal(char *end, u64 v)
{
    char *const last = end;
    const u32 d0 = static_cast<u32>(v & 0xffff);
    const u32 d1 = static_cast<u32>((v >> 16) & 0xffff);
    const u32 d2 = static_cast<u32>((v >> 32) & 0xffff);
    const u32 d3 = static_cast<u32>(v >> 48);
    // 2^16 = 6'5536, 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656.
    u32 q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
    q = put_low_four_digits(end, q);
    end -= 4;
    q += 6 * d1 + 9496 * d2 + 7671 * d3;
    q = put_low_four_digits(end, q);
    end -= 4;
    q += 42 * d2 + 4749 * d3;
    q = put_low_four_digits(end, q);
    end -= 4;
    q += 281 * d3;
    q = put_low_four_digits(end, q);
    end -= 4;
    put_four_digits(end, q);
    end -= 4;
    while (end < last && *end == '0')
        end++;
    return end;
}

// One character of a UTF-16 string as UTF-8.
struct utf16_char {
    u32 code;
    int units;  // 1, or 2 for a surrogate pair
    int bytes;  // its UTF-8 length
};

// The character at s, if the string goes on and the character fits in the
// remaining byte budget. A high surrogate is looked at only with at least 4
// bytes left, so a budget never makes the walk read beyond what it shows.
bool next_utf16_char(const u16 *s, u64 remaining, utf16_char *c)
{
    if (remaining == 0 || s[0] == 0)
        return false;
    const u16 u = s[0];
    *c = {u, 1, 3};
    if (u < 0x80) {
        c->bytes = 1;
    } else if (u < 0x800) {
        c->bytes = 2;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
        if (remaining < 4)
            return false;
        const u16 low = s[1];
        if (low >= 0xDC00 && low <= 0xDFFF)
            *c = {0x10000 + ((u32(u) - 0xD800) << 10) + (u32(low) - 0xDC00), 2, 4};
        else
            c->code = 0xFFFD;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
        c->code = 0xFFFD;
    }
    return static_cast<u64>(c->bytes) <= remaining;
}

void put_utf8(output &out, const utf16_char &c)
{
    char bytes[4];
    if (c.bytes == 1) {
        out.put(static_cast<char>(c.code));
        return;
    }
    static const u8 lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    u32 v = c.code;
    for (int i = c.bytes - 1; i > 0; i--) {
        bytes[i] = static_cast<char>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    bytes[0] = static_cast<char>(lead[c.bytes] | v);
    // A character that does not fit before the buffer's last byte is not begun:
    // the stored text ends cleanly in front of it.
    if (out.pos + c.bytes < out.size) {
        for (int i = 0; i < c.bytes; i++)
            out.put(bytes[i]);
    } else {
        if (out.pos < out.size)
            out.buf[out.pos] = 0;
        out.pos += c.bytes;
    }
}

// A UTF-16 string as UTF-8, at most `precision` bytes of whole characters.
void put_utf16_field(output &out, const u16 *s, s64 precision, s64 width, unsigned flags)
{
    const u64 budget = precision < 0 ? ~u64{0} : static_cast<u64>(precision);
    u64 length = 0, count = 0;
    utf16_char c;
    for (const u16 *p = s; next_utf16_char(p, budget - length, &c); p += c.units) {
        length += c.bytes;
        count++;
    }
    const s64 field = static_cast<s64>(length);
    if (!(flags & FLAG_LEFT))
        out.put_spaces(width, field);
    // The same walk again: without a budget it takes exactly the same characters.
    const u16 *p = s;
    for (u64 i = 0; i < count; i++) {
        next_utf16_char(p, ~u64{0}, &c);
        put_utf8(out, c);
        p += c.units;
    }
    out.put_spaces(width, field);
}

void put_bytes_field(output &out, const char *s, s64 length, s64 width, unsigned flags)
{
    if (!(flags & FLAG_LEFT))
        out.put_spaces(width, length);
    for (s64 i = 0; i < length; i++)
        out.put(s[i]);
    out.put_spaces(width, length);
}

void put_number(output &out, u64 v, int base, s64 precision, s64 width, unsigned flags)
{
    char sign = 0;
    if (flags & FLAG_SIGNED) {
        if (static_cast<s64>(v) < 0) {
            v = 0 - v;
            sign = '-';
        } else if (flags & FLAG_PLUS) {
            sign = '+';
        } else if (flags & FLAG_SPACE) {
            sign = ' ';
        }
    }
    if (sign)
        width--;

    char area[DIGIT_AREA];
    char *const end = area + DIGIT_AREA;
    char *start = end;
    if (v != 0) {
        if (base == 10) {
            start = put_decimal(end, v);
        } else if (base == 8) {
            for (; v; v >>= 3)
                *--start = static_cast<char>('0' + (v & 7));
        } else {
            for (; v; v >>= 4)
                *--start = static_cast<char>(digit_table[v & 15] | (flags & FLAG_LOWER));
        }
    }
    const s64 digits = end - start;

    if (precision < 0)
        precision = 1;
    if (precision < digits)
        precision = digits;
    if (base == 8) {
        if ((flags & FLAG_ALTERNATE) && precision == digits)
            precision++;
        flags &= ~FLAG_ALTERNATE;
    } else if (base == 16) {
        if ((flags & FLAG_ALTERNATE) && precision > 0)
            width -= 2;
        else
            flags &= ~FLAG_ALTERNATE;
    } else {
        flags &= ~FLAG_ALTERNATE;
    }
    if ((flags & FLAG_ZERO) && precision < width)
        precision = width;

    if (!(flags & FLAG_LEFT))
        out.put_spaces(width, precision);
    if (sign)
        out.put(sign);
    if (flags & FLAG_ALTERNATE) {
        out.put('0');
        out.put(static_cast<char>('X' | (flags & FLAG_LOWER)));
    }
    out.put_run('0', precision - digits);
    for (char *d = start; d < end; d++)
        out.put(*d);
    out.put_spaces(width, precision);
}

}  // namespace

int read_field_number(const char **fmt, va_list *args)
{
    const char *p = *fmt;
    if (*p == '*') {
        *fmt = p + 1;
        return va_arg(*args, int);
    }
    unsigned int value = 0;  // wraps silently on absurdly long digit runs
    for (; *p >= '0' && *p <= '9'; p++)
        value = value * 10 + static_cast<unsigned int>(*p - '0');
    *fmt = p;
    return static_cast<int>(value);
}

void put_four_digits(char *end, unsigned int n)
{
    for (int i = 0; i < 4; i++) {
        *--end = static_cast<char>('0' + n % 10);
        n /= 10;
    }
}

unsigned int put_low_four_digits(char *end, unsigned int n)
{
    put_four_digits(end, n % 10000);
    return n / 10000;
}

extern "C" int BOOT_LIBC(vsnprintf)(char *buf, size_t size, const char *fmt, va_list caller_args)
{
    va_list args;
    va_copy(args, caller_args);
    output out{buf, size, 0};

    for (;;) {
        const char c = *fmt;
        if (c == 0)
            break;
        fmt++;
        if (c != '%') {
            out.put(c);
            continue;
        }
        if (*fmt == '%') {
            out.put('%');
            fmt++;
            continue;
        }

        unsigned flags = 0;
        for (unsigned f; (f = flag_of(*fmt)) != 0; fmt++)
            flags |= f;
        s64 width = read_field_number(&fmt, &args);
        if (width < 0) {
            flags |= FLAG_LEFT;
            width = -width;
        }
        s64 precision = -1;
        if (*fmt == '.') {
            fmt++;
            precision = read_field_number(&fmt, &args);
            if (precision < 0)
                precision = -1;
        }
        if (flags & FLAG_LEFT)
            flags &= ~FLAG_ZERO;
        if (precision >= 0)
            flags &= ~FLAG_ZERO;

        length_modifier length = LENGTH_NONE;
        if (*fmt == 'h') {
            fmt++;
            length = LENGTH_H;
            if (*fmt == 'h') {
                fmt++;
                length = LENGTH_HH;
            }
        } else if (*fmt == 'l') {
            fmt++;
            length = LENGTH_L;
            if (*fmt == 'l') {
                fmt++;
                length = LENGTH_LL;
            }
        }

        int base = 10;
        u64 value;
        switch (*fmt) {
        case 'c': {
            flags &= FLAG_LEFT;
            const int arg = va_arg(args, int);
            if (length == LENGTH_L) {
                const u16 units[2] = {static_cast<u16>(arg), 0};
                put_utf16_field(out, units, -1, width, flags | FLAG_UTF16);
            } else {
                const char ch = static_cast<char>(arg);
                put_bytes_field(out, &ch, 1, width, flags);
            }
            fmt++;
            continue;
        }
        case 's': {
            flags &= FLAG_LEFT;
            const void *arg = va_arg(args, const void *);
            if (!arg) {
                // The six letters appear whole or not at all.
                const bool room = precision < 0 || precision >= 6;
                put_bytes_field(out, null_text, room ? 6 : 0, width, flags);
            } else if (length == LENGTH_L) {
                put_utf16_field(out, static_cast<const u16 *>(arg), precision, width,
                                flags | FLAG_UTF16);
            } else {
                const char *s = static_cast<const char *>(arg);
                s64 n = 0;
                while ((precision < 0 || n < precision) && s[n])
                    n++;
                put_bytes_field(out, s, n, width, flags);
            }
            fmt++;
            continue;
        }
        case 'p':
            flags |= FLAG_LOWER;
            base = 16;
            value = reinterpret_cast<uintptr_t>(va_arg(args, void *));
            if (precision < 0)
                precision = 16;
            put_number(out, value, base, precision, width, flags);
            fmt++;
            continue;
        case 'd':
        case 'i':
            flags |= FLAG_SIGNED;
            if (length == LENGTH_L || length == LENGTH_LL)
                value = static_cast<u64>(va_arg(args, long));
            else if (length == LENGTH_H)
                value = static_cast<u64>(static_cast<s64>(static_cast<short>(va_arg(args, int))));
            else if (length == LENGTH_HH)
                value = static_cast<u64>(static_cast<s64>(static_cast<signed char>(va_arg(args, int))));
            else
                value = static_cast<u64>(static_cast<s64>(va_arg(args, int)));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (*fmt == 'o')
                base = 8;
            else if (*fmt != 'u')
                base = 16;
            if (*fmt == 'x')
                flags |= FLAG_LOWER;
            if (length == LENGTH_L || length == LENGTH_LL)
                value = va_arg(args, unsigned long);
            else if (length == LENGTH_H)
                value = static_cast<u16>(va_arg(args, unsigned int));
            else if (length == LENGTH_HH)
                value = static_cast<u8>(va_arg(args, unsigned int));
            else
                value = va_arg(args, unsigned int);
            break;
        default:
            // Anything else, the format's own NUL included, ends the output here.
            goto done;
        }
        if (!(flags & FLAG_SIGNED))
            flags &= ~(FLAG_PLUS | FLAG_SPACE);
        put_number(out, value, base, precision, width, flags);
        fmt++;
    }
done:
    if (size != 0)
        buf[out.pos < size - 1 ? out.pos : size - 1] = 0;
    va_end(args);
    // A count beyond int (gigabytes of padding) must still read as "too long".
    return out.pos > 0x7fffffff ? 0x7fffffff : static_cast<int>(out.pos);
}

extern "C" int BOOT_LIBC(snprintf)(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = BOOT_LIBC(vsnprintf)(buf, size, fmt, args);
    va_end(args);
    return n;
}
