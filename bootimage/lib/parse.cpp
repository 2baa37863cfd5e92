/*
 * Turns option text into numbers and words. The number routines settle the base from the prefix,
 * then take digits until one is not below the base; simple_strtoull reports where it stopped,
 * memparse adds a size suffix to that, and kstrtoull accepts nothing but a whole number. next_arg
 * cuts a writable line in place, one word a call, and returns where the next call starts, so the
 * strings it hands out live inside that line.
 */
#include "lib/parse.h"

namespace {

constexpr u8 U = CTYPE_UPPER, L = CTYPE_LOWER, D = CTYPE_DIGIT, C = CTYPE_CONTROL,
             P = CTYPE_PUNCT, S = CTYPE_SPACE, X = CTYPE_HEX, H = CTYPE_HARD_SPACE;

// The number parsers' shared step: base selection with the prefix rules, and the
// value of one digit (or a value above every base for a byte that is none).
const char *select_base(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            // With base 0 the prefix counts only if a hex digit follows: "0x1f" is hexadecimal,
            // while "0xg" is octal 0 and parsing stops at the x. s[2] is read only after an x, so
            // never past the NUL.
            if ((s[1] | 0x20) == 'x' && (_ctype[static_cast<u8>(s[2])] & (D | X))) {
                *base = 16;
                return s + 2;
            }
            *base = 8;
            return s;
        }
        *base = 10;
        return s;
    }
    // An explicit base 16 drops the prefix without looking at the next byte, so a bare "0x" leaves
    // no digits.
    if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x')
        return s + 2;
    return s;
}

unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
    char l = static_cast<char>(c | 0x20);
    if (l >= 'a' && l <= 'f')
        return static_cast<unsigned>(l - 'a' + 10);
    return ~0u;
}

}  // namespace

// Read-only table; entries are the OR of every class that names the byte.
extern "C" const u8 _ctype[256] = {
    C, C, C, C, C, C, C, C,                                  // 0x00-0x07
    C, C | S, C | S, C | S, C | S, C | S, C, C,              // 0x08-0x0f
    C, C, C, C, C, C, C, C,                                  // 0x10-0x17
    C, C, C, C, C, C, C, C,                                  // 0x18-0x1f
    S | H, P, P, P, P, P, P, P,                              // 0x20-0x27
    P, P, P, P, P, P, P, P,                                  // 0x28-0x2f
    D, D, D, D, D, D, D, D,                                  // 0x30-0x37
    D, D, P, P, P, P, P, P,                                  // 0x38-0x3f
    P, U | X, U | X, U | X, U | X, U | X, U | X, U,          // 0x40-0x47
    U, U, U, U, U, U, U, U,                                  // 0x48-0x4f
    U, U, U, U, U, U, U, U,                                  // 0x50-0x57
    U, U, U, P, P, P, P, P,                                  // 0x58-0x5f
    P, L | X, L | X, L | X, L | X, L | X, L | X, L,          // 0x60-0x67
    L, L, L, L, L, L, L, L,                                  // 0x68-0x6f
    L, L, L, L, L, L, L, L,                                  // 0x70-0x77
    L, L, L, P, P, P, P, C,                                  // 0x78-0x7f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 0x80-0x8f
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,          // 0x90-0x9f
    S | H, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,      // 0xa0-0xaf
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,          // 0xb0-0xbf
    U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,          // 0xc0-0xcf
    U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,          // 0xd0-0xdf
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,          // 0xe0-0xef
    L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,          // 0xf0-0xff
};

// Takes no sign and reports no error: text without digits gives 0 with *endp at the stop, and a
// value too large wraps modulo 2^64.
u64 simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    cp = select_base(cp, &base);
    u64 result = 0;
    for (;;) {
        unsigned v = digit_value(*cp);
        if (v >= base)
            break;
        result = result * base + v;
        cp++;
    }
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

int kstrtoull(const char *s, unsigned int base, u64 *res)
{
    if (*s == '+')
        s++;
    s = select_base(s, &base);
    u64 value = 0;
    bool overflow = false;
    const char *start = s;
    for (;; s++) {
        unsigned v = digit_value(*s);
        if (v >= base)
            break;
        // Up to the first limit, times 16 plus 15 still fits, so the division is skipped for small
        // values. In base 10, 1844674407370955161 followed by 5 is exactly the maximum and passes;
        // followed by 6 it exceeds (~0 - 6) / 10 and is flagged.
        if (value > 0x0FFFFFFFFFFFFFFFull && value > (~0ull - v) / base)
            overflow = true;
        value = value * base + v;
    }
    // Overflow wins over bad trailing text, since it is tested first. *res is written only on
    // success.
    if (overflow)
        return -34;
    if (s == start)
        return -22;
    // One trailing newline is allowed; anything after it is an error.
    if (*s == '\n')
        s++;
    if (*s)
        return -22;
    *res = value;
    return 0;
}

u64 memparse(const char *ptr, char **retptr)
{
    char *end;
    u64 value = simple_strtoull(ptr, &end, 0);
    unsigned shift = 0;
    // The suffix may be in either case, and "4k" gives 4 << 10 = 4096. After a hexadecimal number
    // an e is already taken as a digit, so it never acts as a suffix there.
    switch (*end | 0x20) {
    case 'e': shift = 60; break;
    case 'p': shift = 50; break;
    case 't': shift = 40; break;
    case 'g': shift = 30; break;
    case 'm': shift = 20; break;
    case 'k': shift = 10; break;
    default: break;
    }
    if (shift) {
        value <<= shift;
        end++;
    }
    if (retptr)
        *retptr = end;
    return value;
}

bool parse_option_str(const char *str, const char *option)
{
    while (*str) {
        size_t n = 0;
        while (option[n] && str[n] == option[n])
            n++;
        // The option must fill a whole list element: "b" is found in "a,b" but not in "a,bc".
        if (!option[n] && (str[n] == ',' || str[n] == '\0'))
            return true;
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
    return false;
}

char *skip_spaces(const char *str)
{
    while (ctype_is_space(*str))
        str++;
    return const_cast<char *>(str);
}

// Quotes keep white space inside a word; an unclosed one runs the word to the end of the line.
// *val is null when the word has no value.
char *next_arg(char *args, char **param, char **val)
{
    bool in_quote = false, quoted = false;
    size_t i = 0, equals = 0;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }

    for (; args[i]; i++) {
        if (ctype_is_space(args[i]) && !in_quote)
            break;
        // Only the first '=' splits the word. One at index 0 is not counted, because 0 stands for
        // "none found".
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            // For name="a b" this removes the closing quote. The byte is then NUL, so the test for
            // a word quoted as a whole, as in "name=a b", does not match again.
            if (i > 0 && args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char *next;
    // Step over the separator only if there was one; at the end of the line next stays on the NUL,
    // and the caller gets an empty string.
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}
