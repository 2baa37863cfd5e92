// The boot command-line lookups (the value of the last option=value word, the
// position of the first bare word) against a model of their rules, on a line
// read in place. The line lies in a 64 KiB window whose end is followed by an
// inaccessible page, so a read past the window is a fault; the value buffer is
// a block of exactly the size the caller gives.
//
// Input: a byte of settings (address bits 3:0, whether the line runs up to the
// window's end, whether there is no line at all), the buffer size, the option
// word up to a NUL, then the line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "extract/cmdline.h"
#include "fuzz_support.h"

namespace {

constexpr size_t WINDOW = 0x10000;
constexpr size_t PAGE = 0x1000;

// The window starts on a page; the page after it can never be read.
uint8_t *window_base()
{
    static uint8_t *base = [] {
        void *p = mmap(nullptr, WINDOW + 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            std::abort();
        auto *b = static_cast<uint8_t *>(p);
        if (mprotect(b + PAGE + WINDOW, PAGE, PROT_NONE) != 0)
            std::abort();
        return b + PAGE;
    }();
    return base;
}

bool white(uint8_t c) { return c >= 0x01 && c <= 0x20; }

struct word {
    size_t at, length;
    bool ended;  // a white byte or the NUL follows it inside the window
};

// The words of the line as the lookups see it: up to the first NUL or the
// window's end.
std::vector<word> words_of(const uint8_t *line, size_t window)
{
    std::vector<word> out;
    size_t i = 0;
    while (i < window && line[i]) {
        if (white(line[i])) {
            i++;
            continue;
        }
        size_t start = i;
        while (i < window && line[i] && !white(line[i]))
            i++;
        out.push_back({start, i - start, i < window});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t settings = in.u8();
    const int bufsize = in.u8() % 80;
    // The options the stages look up are words: no white bytes in them (for
    // such an option the two lookups' rules differ in which test comes first).
    std::string option = in.until(0);
    for (char &c : option)
        if (white(static_cast<uint8_t>(c)))
            c = '_';
    const std::vector<uint8_t> text = in.rest();

    const size_t low = settings & 15;
    const bool to_window_end = settings & 0x10;
    const bool no_line = (settings & 0xe0) == 0xe0;
    uint8_t *base = window_base();
    uint8_t *line = base + low;
    const size_t window = WINDOW - low;

    // Blanks before the text when it must end exactly at the window's end;
    // otherwise the text and its NUL at the start.
    const size_t n = text.size() < window ? text.size() : window;
    if (to_window_end) {
        std::memset(line, ' ', window - n);
        copy_bytes(line + window - n, text.data(), n);
    } else {
        copy_bytes(line, text.data(), n);
        if (n < window)
            line[n] = 0;
    }
    const u64 address = no_line ? 0 : reinterpret_cast<uintptr_t>(line);

    std::unique_ptr<char[]> buffer(new char[bufsize]);
    std::memset(buffer.get(), 0x5a, bufsize);
    const int value_len = cmdline_find_option(address, option.c_str(), buffer.get(), bufsize);
    const int position = cmdline_find_option_bool(address, option.c_str());

    if (no_line) {
        FUZZ_CHECK(value_len == -1 && position == -1, "no command line: %d and %d", value_len, position);
        for (int i = 0; i < bufsize; i++)
            FUZZ_CHECK(buffer[i] == 0x5a, "the buffer was written without a command line");
        return 0;
    }

    // The model: the last word option=value gives the value, the first word
    // equal to the option and ended inside the window gives the position.
    long want_len = -1;
    size_t value_at = 0;
    long want_pos = 0;
    for (const word &w : words_of(line, window)) {
        const uint8_t *p = line + w.at;
        if (w.length > option.size() && std::memcmp(p, option.data(), option.size()) == 0 &&
            p[option.size()] == '=') {
            want_len = static_cast<long>(w.length - option.size() - 1);
            value_at = w.at + option.size() + 1;
        }
        if (!want_pos && !option.empty() && w.ended && w.length == option.size() &&
            std::memcmp(p, option.data(), option.size()) == 0)
            want_pos = static_cast<long>(w.at + 1);
    }

    FUZZ_CHECK(value_len == want_len, "value of '%s': %d, the rules give %ld (line '%s')", shown(option).c_str(),
               value_len, want_len, shown(line, n < 120 ? n : 120).c_str());
    if (bufsize > 0) {
        const long copied = want_len < 0 ? 0 : (want_len < bufsize - 1 ? want_len : bufsize - 1);
        FUZZ_CHECK(same_bytes(buffer.get(), line + value_at, copied) && buffer[copied] == 0,
                   "value of '%s' stored as '%s', the rules give %ld bytes of '%s'", shown(option).c_str(),
                   shown(buffer.get(), bufsize).c_str(), copied, shown(line + value_at, copied).c_str());
    }
    FUZZ_CHECK(position == want_pos, "word '%s' at %d, the rules give %ld", shown(option).c_str(), position,
               want_pos);
    return 0;
}
