// The TPM measurement log that the boot path hands over as a configuration
// table: its header, and every event of PCR 9 (where the boot path measures the
// load options and the initial RAM disk) with its type, its tag and its SHA-256
// digest, so a test can compare the digest with the data it gave the machine.
#include "probe_support.h"

namespace {

// Exclusive end of the identity map. report_tpm_event_log sets it before the first call of mapped.
u64 top;

// Compares len with the room left instead of adding it to addr, so a huge length cannot wrap
// around. With top at 0x1000 and addr at 0xff0, a length of 0x10 passes and 0x11 does not.
bool mapped(u64 addr, u64 len) { return addr < top && len <= top - addr; }

// Assembling the value byte by byte reads little-endian fields at any alignment, which the packed
// log needs.
u32 read_u16(const u8 *p) { return static_cast<u32>(p[0] | p[1] << 8); }
u32 read_u32(const u8 *p) { return read_u16(p) | read_u16(p + 2) << 16; }
u64 read_u64(const u8 *p) { return read_u32(p) | static_cast<u64>(read_u32(p + 4)) << 32; }

// b7799cb0-eca2-4943-9667-1fae07b747fa in its memory order.
bool is_event_log_guid(const u8 *g) {
    static const u8 guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
    for (int i = 0; i < 16; i++)
        if (g[i] != guid[i]) return false;
    return true;
}

constexpr u32 ALG_SHA256 = 0x000b;
constexpr u32 EV_EVENT_TAG = 6;
constexpr u32 MAX_ALGORITHMS = 8;

struct algorithm {
    u32 id, size;
};

void put_hex_bytes(const u8 *p, u32 n) {
    static const char hex[] = "0123456789abcdef";
    for (u32 i = 0; i < n; i++) {
        put_char(hex[p[i] >> 4]);
        put_char(hex[p[i] & 15]);
    }
}

// A crypto-agile log: the first event (old layout) carries the list of digest
// algorithms and their sizes, every later event one digest of each.
void walk_crypto_agile(const u8 *log, u32 size) {
    // The first test keeps size - 0x20 from wrapping in the second. The word at 0x1c is the length
    // of the first event's data, which starts at 0x20.
    if (size < 0x20 || read_u32(log + 0x1c) > size - 0x20) {
        report_str("tpm_log.error", "first event cut");
        return;
    }
    const u32 spec_size = read_u32(log + 0x1c);
    const u8 *spec = log + 0x20;
    if (spec_size < 0x1c) {
        report_str("tpm_log.error", "no algorithm list");
        return;
    }
    const u32 algorithms = read_u32(spec + 0x18);
    // The count must fit both the local array and the data that holds the list. With spec_size
    // 0x25, nine bytes follow the count, which is room for two entries of four bytes.
    if (algorithms == 0 || algorithms > MAX_ALGORITHMS || algorithms > (spec_size - 0x1c) / 4) {
        report_str("tpm_log.error", "algorithm list");
        return;
    }
    algorithm algs[MAX_ALGORITHMS];
    for (u32 i = 0; i < algorithms; i++) algs[i] = {read_u16(spec + 0x1c + 4 * i), read_u16(spec + 0x1e + 4 * i)};

    // The first event has been consumed already, so the walk starts behind it and the event count
    // starts at 1.
    u32 at = 0x20 + spec_size, events = 1, pcr9 = 0;
    while (at < size) {
        if (size - at < 12) break;
        const u8 *e = log + at;
        const u32 pcr = read_u32(e), type = read_u32(e + 4), digests = read_u32(e + 8);
        u32 off = 12;
        const u8 *sha256 = nullptr;
        bool ok = digests <= MAX_ALGORITHMS;
        for (u32 d = 0; ok && d < digests; d++) {
            // off stays at or below size - at throughout, because every advance is checked first;
            // these unsigned subtractions therefore cannot wrap.
            if (size - at - off < 2) {
                ok = false;
                break;
            }
            const u32 id = read_u16(e + off);
            // All ones stands for an algorithm missing from the list. Listed sizes are 16 bits
            // wide and cannot equal it. Without a size the digest cannot be stepped over, so the
            // walk ends there.
            u32 digest_size = ~0u;
            for (u32 i = 0; i < algorithms; i++)
                if (algs[i].id == id) digest_size = algs[i].size;
            if (digest_size == ~0u || size - at - off - 2 < digest_size) {
                ok = false;
                break;
            }
            // The length is checked as well as the identifier, since 32 bytes are printed from
            // this pointer.
            if (id == ALG_SHA256 && digest_size == 32) sha256 = e + off + 2;
            off += 2 + digest_size;
        }
        if (!ok || size - at - off < 4 || read_u32(e + off) > size - at - off - 4) {
            report_str("tpm_log.error", "event cut");
            break;
        }
        const u32 data_size = read_u32(e + off);
        const u8 *data = e + off + 4;
        if (pcr == 9) {
            // pcr9.N=type,tag,sha256,description
            put_str("PROBE tpm_log.pcr9.");
            put_dec(pcr9++);
            put_char('=');
            put_hex(type);
            put_char(',');
            // A tagged event's data is a 4-byte tag, a 4-byte length and then the contents. With
            // data_size 20, a stated length of up to 12 is accepted.
            const bool tagged = type == EV_EVENT_TAG && data_size >= 8 && read_u32(data + 4) <= data_size - 8;
            if (tagged) put_hex(read_u32(data));
            else put_char('-');
            put_char(',');
            if (sha256) put_hex_bytes(sha256, 32);
            else put_char('-');
            put_char(',');
            if (tagged) put_escaped(data + 8, read_u32(data + 4));
            else put_char('-');
            put_char('\n');
        }
        events++;
        // off is at least 12, so the walk moves on by 16 bytes or more per event and must end.
        at += off + 4 + data_size;
    }
    report_dec("tpm_log.events", events);
}

}  // namespace

void report_tpm_event_log(u64 tables, u32 count, u32 entry_size, u64 identity_top) {
    top = identity_top;
    u64 table = 0;
    for (u32 i = 0; i < count && !table; i++) {
        const u8 *entry = reinterpret_cast<const u8 *>(tables + static_cast<u64>(i) * entry_size);
        if (is_event_log_guid(entry)) table = entry_size == 24 ? read_u64(entry + 16) : read_u32(entry + 16);
    }
    if (!table) return;
    report_hex("tpm_log.addr", table);
    // The nine header bytes are checked before the size in them is read; the log itself is checked
    // once that size is known.
    if (!mapped(table, 9)) {
        report_str("tpm_log.error", "unmapped");
        return;
    }
    const u8 *t = reinterpret_cast<const u8 *>(table);
    const u32 size = read_u32(t);
    report_hex("tpm_log.size", size);
    report_hex("tpm_log.final_events_preboot_size", read_u32(t + 4));
    report_dec("tpm_log.version", t[8]);
    if (!mapped(table + 9, size)) {
        report_str("tpm_log.error", "unmapped");
        return;
    }
    if (t[8] == 2) walk_crypto_agile(t + 9, size);
}
