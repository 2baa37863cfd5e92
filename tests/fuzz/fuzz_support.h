// Helpers shared by the fuzz targets: a reader that splits one fuzz input into
// the values a target needs, and the check that turns a broken oracle into a
// finding (a message naming the rule, then abort, so libFuzzer keeps the input).
//
// Include it after the image's headers: the harness's own code uses the host C
// library, so the hosted renaming of lib/libc.h (memcpy to bootlib_memcpy and
// so on) ends here; the image's routines keep their bootlib_ names.
#pragma once

#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef strlen
#undef strnlen
#undef strcmp
#undef strncmp
#undef strchr
#undef strstr
#undef snprintf
#undef vsnprintf

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Fails the run when cond is false. The printf-style message says which rule of
// the oracle the input broke.
#define FUZZ_CHECK(cond, ...)                                                           \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "fuzz oracle: %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                          \
            std::fputc('\n', stderr);                                                   \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

// Reads fixed-width values from the front of the input and hands out the rest.
// Past the end every value reads as 0, so every input is a valid one.
class fuzz_input {
public:
    fuzz_input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - pos_; }
    bool empty() const { return pos_ == size_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
    bool flag() { return u8() & 1; }
    // A value in [0, n).
    uint32_t below(uint32_t n) { return n ? u32() % n : 0; }

    // Up to n bytes.
    std::vector<uint8_t> bytes(size_t n)
    {
        n = n < left() ? n : left();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // Bytes up to (not including) the next byte equal to `end`, which is
    // consumed; the rest of the input when there is none.
    std::string until(uint8_t end)
    {
        std::string s;
        while (pos_ < size_ && data_[pos_] != end)
            s += static_cast<char>(data_[pos_++]);
        if (pos_ < size_)
            pos_++;
        return s;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// memcpy and memcmp that take empty ranges (an empty vector's data() may be
// null, which the C library's routines do not accept).
inline void copy_bytes(void *dst, const void *src, size_t n)
{
    if (n)
        std::memcpy(dst, src, n);
}
inline bool same_bytes(const void *a, const void *b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// Printable form of bytes for oracle messages.
inline std::string shown(const void *p, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n && i < 200; i++) {
        if (b[i] >= 0x20 && b[i] < 0x7f && b[i] != '\\') {
            s += static_cast<char>(b[i]);
        } else {
            s += "\\x";
            s += hex[b[i] >> 4];
            s += hex[b[i] & 15];
        }
    }
    if (n > 200)
        s += "...";
    return s;
}
inline std::string shown(const std::string &s) { return shown(s.data(), s.size()); }
