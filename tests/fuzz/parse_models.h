// Models of the option and number helpers, written from their rules, for the
// targets that judge the helpers or the code built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace parse_model {

inline bool space(char c)
{
    // The cast matters where char is signed: 0xa0 would otherwise be negative and fail the
    // comparison.
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0;
}

inline int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than any base in use, so the digit loops stop at the terminator as well as at foreign
    // characters.
    return 99;
}

// Base 0: "0x" or "0X" and a hexadecimal digit select 16 and are skipped, a
// leading '0' alone selects 8 (and stays a digit), else 10. Base 16 skips a
// "0x" prefix without looking further.
inline size_t model_base(const char *s, unsigned *base)
{
    if (*base == 0) {
        // The third character is read only once the first two match, so a short string is not
        // overrun. "0xg" falls through to base 8, and parsing then stops at the 'x'.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit(s[2]) < 16) {
            *base = 16;
            return 2;
        }
        *base = s[0] == '0' ? 8 : 10;
        return 0;
    }
    if (*base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return 2;
    return 0;
}

// Wraps modulo 2^64 on overflow. Without digits it returns 0, with *end just past any skipped
// prefix.
inline uint64_t model_strtoull(const char *s, size_t *end, unsigned base)
{
    size_t i = model_base(s, &base);
    uint64_t v = 0;
    for (; digit(s[i]) < static_cast<int>(base); i++)
        v = v * base + static_cast<unsigned>(digit(s[i]));
    *end = i;
    return v;
}

// Writes *res only on success; after an error the caller's value stands.
inline int model_kstrtoull(const char *s, unsigned base, uint64_t *res)
{
    size_t i = s[0] == '+' ? 1 : 0;
    i += model_base(s + i, &base);
    const size_t first = i;
    unsigned __int128 v = 0;
    bool overflow = false;
    for (; digit(s[i]) < static_cast<int>(base); i++) {
        v = v * base + static_cast<unsigned>(digit(s[i]));
        if (v > UINT64_MAX) {
            overflow = true;
            // Cutting back to 64 bits keeps the next multiplication within 128 bits, while the
            // flag remembers the overflow.
            v &= UINT64_MAX;
        }
    }
    // Tested before the trailing text, so an overflowing number followed by junk gives -34, not
    // -22.
    if (overflow)
        return -34;
    if (i == first)
        return -22;
    // One final newline is accepted: "12\n" passes, "12\n\n" does not.
    if (s[i] == '\n')
        i++;
    if (s[i])
        return -22;
    *res = static_cast<uint64_t>(v);
    return 0;
}

inline uint64_t model_memparse(const char *s, size_t *end)
{
    uint64_t v = model_strtoull(s, end, 0);
    static const char suffixes[] = "kmgtpe";
    // Each suffix is worth ten more bits: "2M" matches at k = 1 and gives 2 << 20. In "0x1e" the
    // 'e' was already taken as a digit.
    for (int k = 0; k < 6; k++)
        if (s[*end] == suffixes[k] || s[*end] == suffixes[k] - 32) {
            (*end)++;
            return v << (10 * (k + 1));
        }
    return v;
}

inline bool model_option_in_list(const std::string &list, const std::string &option)
{
    size_t at = 0;
    while (at < list.size()) {
        // The match must end at a comma or the list's end, so "ab" is not found in "abc". An empty
        // option matches only an empty element followed by a comma.
        if (list.compare(at, option.size(), option) == 0 &&
            (at + option.size() == list.size() || list[at + option.size()] == ','))
            return true;
        const size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            return false;
        at = comma + 1;
    }
    return false;
}

// Offsets count from the start of the buffer, not of the token.
struct split {
    size_t param;
    long val;  // -1: none
    size_t next;
};

// One token split off buf at `at`, in place, by the tokeniser's rules.
inline split model_next_arg(char *buf, size_t at)
{
    bool in_quote = false, quoted = false;
    if (buf[at] == '"') {
        at++;
        in_quote = quoted = true;
    }
    size_t i = 0, equals = 0;
    for (; buf[at + i]; i++) {
        if (space(buf[at + i]) && !in_quote)
            break;
        // Zero means no '=' yet, so a leading '=' stays part of the name.
        if (equals == 0 && i != 0 && buf[at + i] == '=')
            equals = i;
        if (buf[at + i] == '"')
            in_quote = !in_quote;
    }
    split r{at, -1, 0};
    const bool last_is_quote = i > 0 && buf[at + i - 1] == '"';
    if (equals) {
        buf[at + equals] = 0;
        r.val = static_cast<long>(at + equals + 1);
        if (buf[r.val] == '"') {
            r.val++;
            if (i > 0 && buf[at + i - 1] == '"')
                buf[at + i - 1] = 0;
        } else if (quoted && i > 0 && buf[at + i - 1] == '"') {
            // The opening quote stood before the name: "a=b c" in quotes yields a and b c.
            buf[at + i - 1] = 0;
        }
    } else if (quoted && last_is_quote) {
        buf[at + i - 1] = 0;
    }
    size_t next = at + i;
    if (buf[next]) {
        // Ends the token in place, then skips further spaces so that next is a token or the
        // terminator.
        buf[next] = 0;
        next++;
        while (space(buf[next]))
            next++;
    }
    r.next = next;
    return r;
}

}  // namespace parse_model
