// The formatted-output engine with fuzzed formats and arguments.
//
// Structured inputs build a format of literal text and conversions from the
// input's bytes. Where every conversion lies in the subset where the engine and
// the C library agree by design (d i u o x X c s with ordinary flags, widths and
// precisions), the two must produce the same bytes and the same length. Every
// format also goes through the engine's own rules: the length does not depend
// on the buffer size, the stored text is the output's beginning (cut before a
// multi-byte character only where UTF-16 text is involved) followed by a NUL,
// and nothing is written outside the buffer; '%ls' and '%lc' conversions are
// compared one by one with a model of the UTF-16 to UTF-8 conversion.
// Raw inputs hand the engine arbitrary format bytes, with arguments that are
// valid as numbers and as strings of either width.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/printf.h"
#include "tests/unit/printf/host_printf.h"
#include "fuzz_support.h"

namespace {

constexpr int ARGS = 24;

// A string that reads as bytes and as UTF-16 units, ending in zeros either way.
alignas(8) const char universal_text[16] = "ab\xc3\xa9zz";

struct call_args {
    uint64_t a[ARGS] = {};
};

int ours(char *buf, size_t size, const char *fmt, const call_args &c)
{
    const uint64_t *a = c.a;
    return BOOT_LIBC(snprintf)(buf, size, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                    a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23]);
}

int theirs(char *buf, size_t size, const char *fmt, const call_args &c)
{
    const uint64_t *a = c.a;
    return host_snprintf(buf, size, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                         a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23]);
}

bool is_lead_byte(uint8_t b) { return b >= 0xc0; }

// The engine's own rules, for any format: the length is the same at every
// size, and what a small buffer holds is the start of the whole output.
void check_sizes(const std::string &fmt, const call_args &args, bool utf16, unsigned small)
{
    const int full_len = ours(nullptr, 0, fmt.c_str(), args);
    if (full_len < 0)
        return;  // a length beyond an int: widths of billions, only the count is kept
    const size_t full_size = static_cast<size_t>(full_len) + 1;
    if (full_size > (1u << 20))
        return;  // a huge width: only its length is judged
    std::vector<char> full(full_size, 0x5a);
    FUZZ_CHECK(ours(full.data(), full.size(), fmt.c_str(), args) == full_len, "length differs at the full size");
    FUZZ_CHECK(full[full_len] == 0, "no NUL after the whole output of '%s'", shown(fmt).c_str());

    for (size_t size : {size_t{1}, size_t{small}, full_size - 1}) {
        if (size == 0 || size > full_size)
            continue;
        std::unique_ptr<char[]> buf(new char[size]);
        std::memset(buf.get(), 0x5a, size);
        const int len = ours(buf.get(), size, fmt.c_str(), args);
        FUZZ_CHECK(len == full_len, "length %d at size %zu, %d at the full size, for '%s'", len, size, full_len,
                   shown(fmt).c_str());
        const size_t end = size - 1;  // the final NUL
        FUZZ_CHECK(buf[end] == 0, "no NUL at the end of a %zu-byte buffer for '%s'", size, shown(fmt).c_str());
        size_t same = 0;
        while (same < end && buf[same] == full[same])
            same++;
        if (!utf16) {
            FUZZ_CHECK(same == end, "'%s' at size %zu stored '%s', the output begins '%s'", shown(fmt).c_str(), size,
                       shown(buf.get(), size).c_str(), shown(full.data(), size).c_str());
            continue;
        }
        // A character that does not fit before the last byte is not begun: a NUL
        // stands in its first byte, and nothing of the output follows.
        if (same < end) {
            FUZZ_CHECK(buf[same] == 0 && is_lead_byte(static_cast<uint8_t>(full[same])) && end - same < 4,
                       "'%s' at size %zu stored '%s', the output begins '%s'", shown(fmt).c_str(), size,
                       shown(buf.get(), size).c_str(), shown(full.data(), size).c_str());
            for (size_t i = same + 1; i < end; i++)
                FUZZ_CHECK(buf[i] == 0x5a, "'%s' at size %zu stored bytes after its cut", shown(fmt).c_str(), size);
        }
    }
}

// ---- '%ls' and '%lc' against a model of the conversion

// The field of a '%ls' conversion as it is written: one part per output
// character (padding blanks included), each a whole UTF-8 character.
std::vector<std::string> model_utf16(const uint16_t *s, long precision, long width, bool left)
{
    std::vector<std::string> parts;
    std::string out;
    if (!s) {
        if (precision < 0 || precision >= 6)
            for (char c : std::string("(null)"))
                parts.push_back(std::string(1, c));
    } else {
        const uint64_t budget = precision < 0 ? ~0ull : static_cast<uint64_t>(precision);
        for (size_t i = 0; s[i];) {
            uint32_t code = s[i];
            size_t units = 1;
            const uint64_t remaining = budget - out.size();
            if (code >= 0xd800 && code <= 0xdbff) {
                if (remaining < 4)
                    break;
                if (s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
                    code = 0x10000 + ((code - 0xd800) << 10) + (s[i + 1] - 0xdc00u);
                    units = 2;
                } else {
                    code = 0xfffd;
                }
            } else if (code >= 0xdc00 && code <= 0xdfff) {
                code = 0xfffd;
            }
            std::string ch;
            if (code < 0x80) {
                ch = static_cast<char>(code);
            } else if (code < 0x800) {
                ch = {static_cast<char>(0xc0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3f))};
            } else if (code < 0x10000) {
                ch = {static_cast<char>(0xe0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
                      static_cast<char>(0x80 | (code & 0x3f))};
            } else {
                ch = {static_cast<char>(0xf0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3f)),
                      static_cast<char>(0x80 | ((code >> 6) & 0x3f)), static_cast<char>(0x80 | (code & 0x3f))};
            }
            if (ch.size() > remaining)
                break;
            out += ch;
            parts.push_back(ch);
            i += units;
        }
    }
    size_t bytes = 0;
    for (const std::string &p : parts)
        bytes += p.size();
    if (width > static_cast<long>(bytes))
        parts.insert(left ? parts.end() : parts.begin(), width - bytes, std::string(" "));
    return parts;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string s;
    for (const std::string &p : parts)
        s += p;
    return s;
}

// What a buffer of `size` bytes holds after those parts: a character that does
// not end before the buffer's last byte is not begun (a NUL marks where it
// would have started) and nothing after it is stored; then the final NUL.
std::string model_stored(const std::vector<std::string> &parts, size_t size)
{
    std::string out(size, '\x5a');
    size_t pos = 0;
    for (const std::string &p : parts) {
        if (p.size() == 1) {
            if (pos < size)
                out[pos] = p[0];
        } else if (pos + p.size() < size) {
            out.replace(pos, p.size(), p);
        } else if (pos < size) {
            out[pos] = 0;
        }
        pos += p.size();
    }
    out[pos < size - 1 ? pos : size - 1] = 0;
    return out;
}

struct conversion {
    std::string text;  // the conversion as written in the format
    std::vector<uint64_t> args;
    bool agrees = false;  // inside the subset the C library shares
    bool utf16 = false;
};

const char *const lengths[] = {"", "h", "hh", "l", "ll"};

// One conversion from the input. UTF-16 strings come from the input too, and
// are kept alive in `texts`.
conversion make_conversion(fuzz_input &in, std::vector<std::vector<uint16_t>> &texts,
                           std::vector<std::string> &narrow)
{
    static const char convs[] = "diuoxXcsp%qfn";
    conversion c;
    const uint8_t flags = in.u8();
    const uint8_t shape = in.u8();
    const char conv = convs[in.u8() % (sizeof(convs) - 1)];
    const int length = (shape >> 5) % 5;
    const uint64_t value = in.u64();

    std::string spec = "%";
    const char flag_chars[] = "-+ #0";
    bool has_flag[5] = {};
    for (int i = 0; i < 5; i++)
        if (flags & (1u << i)) {
            spec += flag_chars[i];
            has_flag[i] = true;
        }
    switch (shape & 3) {
    case 1:
        spec += std::to_string(flags >> 5 ? (flags >> 5) * 7 : 1);
        break;
    case 2:
        spec += '*';
        c.args.push_back(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in.u8()))));
        break;
    default:
        break;
    }
    long precision = -1;
    switch ((shape >> 2) & 7) {
    case 1:
        spec += '.';
        precision = 0;
        break;
    case 2:
    case 3:
        precision = in.u8() % 40;
        spec += '.' + std::to_string(precision);
        break;
    case 4:
        spec += ".*";
        c.args.push_back(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in.u8()))));
        precision = 0;  // given: for '%c' the C library's behaviour is not defined then
        break;
    default:
        break;
    }
    spec += lengths[length];
    spec += conv;
    c.text = spec;

    const bool text_conv = conv == 's' || conv == 'c';
    const bool wide = length == 3 && text_conv;
    if (conv == 's') {
        if (wide) {
            // Units from the input, NUL-terminated; sometimes a null pointer.
            std::vector<uint16_t> units;
            const unsigned n = in.u8() % 24;
            for (unsigned i = 0; i < n; i++)
                units.push_back(in.u16());
            units.push_back(0);
            texts.push_back(units);
            const bool null = (value & 0xff) == 0;
            c.args.push_back(null ? 0 : reinterpret_cast<uintptr_t>(texts.back().data()));
        } else {
            std::string s;
            const unsigned n = in.u8() % 16;
            for (unsigned i = 0; i < n; i++)
                s += static_cast<char>(in.u8() | 1);  // no NUL inside
            narrow.push_back(s);
            c.args.push_back(reinterpret_cast<uintptr_t>(narrow.back().c_str()));
        }
    } else if (conv != '%' && conv != 'q' && conv != 'n' && conv != 'f') {
        c.args.push_back(value);
    }
    c.utf16 = wide;

    // The subset where the C library behaves the same by design.
    const bool numeric = std::strchr("diuoxX", conv) != nullptr;
    uint64_t shown_value = value;
    if (length == 0)
        shown_value &= 0xffffffffu;
    else if (length == 1)
        shown_value &= 0xffff;
    else if (length == 2)
        shown_value &= 0xff;
    c.agrees = (numeric || text_conv) && !wide;
    if (text_conv && (has_flag[1] || has_flag[2] || has_flag[3] || has_flag[4] || length != 0))
        c.agrees = false;  // flags and lengths with no meaning for characters and strings
    if (conv == 'c' && precision >= 0)
        c.agrees = false;
    if ((conv == 'x' || conv == 'X') && has_flag[3] && shown_value == 0)
        c.agrees = false;  // "0x0" on purpose
    if (has_flag[3] && (conv == 'd' || conv == 'i' || conv == 'u'))
        c.agrees = false;  // '#' with decimal has no meaning
    return c;
}

// A lone '%ls' or '%lc' conversion against the model.
void check_utf16_conversion(const conversion &c)
{
    if (!c.utf16 && c.text.find("lc") == std::string::npos)
        return;
    if (c.text.find("lls") != std::string::npos || c.text.find("llc") != std::string::npos)
        return;
    // Parse back what the conversion says.
    long width = 0, precision = -1;
    bool left = false;
    size_t i = 1;
    for (; std::strchr("-+ #0", c.text[i]); i++)
        if (c.text[i] == '-')
            left = true;
    size_t arg = 0;
    if (c.text[i] == '*') {
        const int w = static_cast<int>(static_cast<int64_t>(c.args[arg++]));
        width = w < 0 ? -static_cast<long>(w) : w;
        left = left || w < 0;
        i++;
    } else {
        while (c.text[i] >= '0' && c.text[i] <= '9')
            width = width * 10 + (c.text[i++] - '0');
    }
    if (c.text[i] == '.') {
        i++;
        if (c.text[i] == '*') {
            const int p = static_cast<int>(static_cast<int64_t>(c.args[arg++]));
            precision = p < 0 ? -1 : p;
            i++;
        } else {
            precision = 0;
            while (c.text[i] >= '0' && c.text[i] <= '9')
                precision = precision * 10 + (c.text[i++] - '0');
        }
    }
    const bool is_char = c.text.back() == 'c';
    std::vector<std::string> parts;
    if (is_char) {
        const uint16_t units[2] = {static_cast<uint16_t>(c.args[arg]), 0};
        parts = model_utf16(units, -1, width, left);
    } else {
        parts = model_utf16(reinterpret_cast<const uint16_t *>(static_cast<uintptr_t>(c.args[arg])), precision,
                             width, left);
    }
    const std::string want = joined(parts);
    call_args a;
    for (size_t k = 0; k < c.args.size(); k++)
        a.a[k] = c.args[k];
    char buf[512];
    std::memset(buf, 0x5a, sizeof buf);
    const int len = ours(buf, sizeof buf, c.text.c_str(), a);
    FUZZ_CHECK(len == static_cast<int>(want.size()) && std::memcmp(buf, want.data(), want.size()) == 0 &&
                   buf[want.size()] == 0,
               "'%s' gave %d bytes '%s', the rules give %zu bytes '%s'", c.text.c_str(), len,
               shown(buf, len > 0 && len < 512 ? len : 0).c_str(), want.size(), shown(want).c_str());
    // Every buffer too small for it: cut only before whole characters.
    for (size_t size = 1; size <= want.size() && size < 80; size++) {
        std::memset(buf, 0x5a, size);
        ours(buf, size, c.text.c_str(), a);
        const std::string stored = model_stored(parts, size);
        FUZZ_CHECK(std::memcmp(buf, stored.data(), size) == 0, "'%s' in %zu bytes stored '%s', the rules '%s'",
                   c.text.c_str(), size, shown(buf, size).c_str(), shown(stored).c_str());
    }
}

void structured(fuzz_input &in)
{
    std::vector<std::vector<uint16_t>> texts;
    std::vector<std::string> narrow;
    texts.reserve(64);
    narrow.reserve(64);
    std::string fmt;
    call_args args;
    size_t used = 0;
    bool agrees = true, utf16 = false;
    const unsigned small = in.u8() % 48;
    while (!in.empty() && used + 3 <= ARGS) {
        const uint8_t kind = in.u8();
        if (kind < 0x60) {
            // Literal text without '%' or NUL.
            for (unsigned n = (kind & 7) + 1; n && !in.empty(); n--) {
                char ch = static_cast<char>(in.u8());
                fmt += ch == '%' || ch == 0 ? '.' : ch;
            }
            continue;
        }
        conversion c = make_conversion(in, texts, narrow);
        if (c.args.size() + used > ARGS)
            break;
        check_utf16_conversion(c);
        fmt += c.text;
        for (uint64_t v : c.args)
            args.a[used++] = v;
        // '%%' alone is the same in both; anything outside the subset is not.
        if (c.text != "%%")
            agrees = agrees && c.agrees;
        utf16 = utf16 || c.utf16 || c.text.find("lc") != std::string::npos;
        // An unknown conversion ends the output: nothing after it is read.
        if (c.text.back() == 'q' || c.text.back() == 'f' || c.text.back() == 'n' ||
            (c.text.back() == '%' && c.text != "%%"))
            break;
    }
    check_sizes(fmt, args, utf16, small);
    if (!agrees)
        return;
    for (size_t size : {size_t{0}, size_t{small}, size_t{400}}) {
        char a[400], b[400];
        std::memset(a, 0x5a, sizeof a);
        std::memset(b, 0x5a, sizeof b);
        const int la = ours(size ? a : nullptr, size, fmt.c_str(), args);
        const int lb = theirs(size ? b : nullptr, size, fmt.c_str(), args);
        FUZZ_CHECK(la == lb, "'%s': length %d, the C library's %d", shown(fmt).c_str(), la, lb);
        FUZZ_CHECK(std::memcmp(a, b, sizeof a) == 0, "'%s' at size %zu: '%s', the C library's '%s'",
                   shown(fmt).c_str(), size, shown(a, la < 400 ? la : 400).c_str(),
                   shown(b, lb < 400 ? lb : 400).c_str());
    }
}

// Arbitrary format bytes. Each '%' takes at most three arguments, so seven of
// them stay within the arguments passed; the format is cut at the eighth.
void raw(fuzz_input &in)
{
    std::string fmt = in.until(0);
    size_t percents = 0;
    for (size_t i = 0; i < fmt.size(); i++)
        if (fmt[i] == '%' && ++percents == 8) {
            fmt.resize(i);
            break;
        }
    call_args args;
    for (uint64_t &a : args.a)
        a = reinterpret_cast<uintptr_t>(universal_text);
    const bool utf16 = fmt.find('l') != std::string::npos;
    check_sizes(fmt, args, utf16, in.u8() % 48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    if (in.u8() & 0x80)
        raw(in);
    else
        structured(in);
    return 0;
}
