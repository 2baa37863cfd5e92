// Serial output, CRC-32 and the exit of the probe kernel. Position-independent:
// these run both before and after the probe maps itself.
#include "probe_support.h"

namespace {
constexpr u16 COM1 = 0x3f8;

struct crc_table_t {
    u32 v[256];
};
// Each entry is the remainder of one byte value after eight shift steps with the reflected CRC-32
// polynomial. Entry 128, for example, shifts down to 1 in seven steps and becomes 0xedb88320 in
// the eighth. The function is constexpr, so crc_table below is constant data and needs no
// initialiser to run before its first use.
constexpr crc_table_t make_crc_table() {
    crc_table_t t{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t.v[i] = c;
    }
    return t;
}
constexpr crc_table_t crc_table = make_crc_table();
}  // namespace

void serial_init() {
    outb(COM1 + 1, 0x00);  // no interrupts
    // While this bit is set, offsets 0 and 1 address the baud divisor instead of the data and
    // interrupt registers, so the 8N1 write that clears it has to follow both divisor bytes.
    outb(COM1 + 3, 0x80);  // divisor latch
    outb(COM1 + 0, 0x01);  // 115200 baud
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);  // 8N1
    outb(COM1 + 2, 0xc7);  // FIFO on, cleared
    outb(COM1 + 4, 0x03);
}

void put_char(char c) {
    // Waits for the transmitter to report an empty holding register. The bounded count lets the
    // kernel go on if the port never becomes ready.
    for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++) {
    }
    outb(COM1, static_cast<u8>(c));
}

void put_str(const char *s) {
    while (*s) put_char(*s++);
}

void put_hex(u64 v) {
    put_str("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xf;
        // Leading zeros are dropped, but the last digit is kept, so 0 prints as 0x0 and 0x1050
        // keeps its inner zero.
        if (d || started || shift == 0) {
            started = true;
            put_char(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
        }
    }
}

void put_dec(u64 v) {
    // A 64-bit value has at most 20 decimal digits. They are produced lowest first and printed
    // backwards.
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) put_char(buf[--n]);
}

void report_begin(const char *key) {
    put_str("PROBE ");
    put_str(key);
    put_char('=');
}
void report_end() { put_char('\n'); }

void report_hex(const char *key, u64 v) {
    report_begin(key);
    put_hex(v);
    report_end();
}
void report_dec(const char *key, u64 v) {
    report_begin(key);
    put_dec(v);
    report_end();
}
void report_str(const char *key, const char *s) {
    report_begin(key);
    put_str(s);
    report_end();
}

void put_escaped(const u8 *s, u64 max) {
    static const char digits[] = "0123456789abcdef";
    for (u64 i = 0; i < max && s[i]; i++) {
        u8 c = s[i];
        // Doubling the backslash keeps a literal one distinct from the \x escapes, so the reader
        // can undo the escaping.
        if (c == '\\') {
            put_str("\\\\");
        } else if (c >= 0x20 && c < 0x7f) {
            put_char(static_cast<char>(c));
        } else {
            put_str("\\x");
            put_char(digits[c >> 4]);
            put_char(digits[c & 15]);
        }
    }
}

// No final inversion happens here: the returned state can be passed on to continue over another
// range, and the usual CRC-32 is the last state xor 0xffffffff.
u32 crc32_update(u32 state, const u8 *p, u64 n) {
    for (u64 i = 0; i < n; i++) state = crc_table.v[(state ^ p[i]) & 0xff] ^ (state >> 8);
    return state;
}

extern "C" [[noreturn]] void probe_exit(u32 code) {
    outl(PROBE_EXIT_PORT, code);
    for (;;) asm volatile("cli; hlt");
}

// The compiler may call these for copies and clears of local records.
extern "C" void *memset(void *d, int c, size_t n) {
    u8 *p = static_cast<u8 *>(d);
    for (size_t i = 0; i < n; i++) p[i] = static_cast<u8>(c);
    return d;
}
extern "C" void *memcpy(void *d, const void *s, size_t n) {
    u8 *p = static_cast<u8 *>(d);
    const u8 *q = static_cast<const u8 *>(s);
    for (size_t i = 0; i < n; i++) p[i] = q[i];
    return d;
}
