// Builds ACPI tables into the fake arena the way firmware lays them out, with
// their checksums computed: root pointers of revision 0 and 2, RSDT and XSDT,
// and an SRAT of memory-affinity and other subtables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "machine_fake.h"

namespace acpi_builder {

inline uint8_t *at(uint64_t a) { return machine().arena.data() + a; }
template <typename T> void put_at(uint64_t a, T v) { std::memcpy(at(a), &v, sizeof(T)); }

// The byte that makes the first `length` bytes sum to 0 modulo 256.
inline uint8_t checksum_for(uint64_t a, size_t length, size_t checksum_offset)
{
    at(a)[checksum_offset] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++)
        sum = static_cast<uint8_t>(sum + at(a)[i]);
    return static_cast<uint8_t>(-sum);
}

struct rsdp {
    uint8_t revision = 2;
    uint32_t rsdt = 0;
    uint64_t xsdt = 0;
    bool good_checksum = true, good_extended_checksum = true;

    void write(uint64_t a) const
    {
        std::memset(at(a), 0, 36);
        std::memcpy(at(a), "RSD PTR ", 8);
        std::memcpy(at(a) + 9, "OEMID ", 6);
        at(a)[15] = revision;
        put_at<uint32_t>(a + 16, rsdt);
        put_at<uint32_t>(a + 20, 36);
        put_at<uint64_t>(a + 24, xsdt);
        at(a)[8] = checksum_for(a, 20, 8);
        if (!good_checksum)
            at(a)[8] ^= 0x5a;
        at(a)[32] = checksum_for(a, 36, 32);
        if (!good_extended_checksum)
            at(a)[32] ^= 0x5a;
    }
};

// A table header with the given body; the length and checksum cover both.
inline void table(uint64_t a, const char *signature, const std::vector<uint8_t> &body)
{
    std::memset(at(a), 0, 36);
    std::memcpy(at(a), signature, 4);
    put_at<uint32_t>(a + 4, static_cast<uint32_t>(36 + body.size()));
    at(a)[8] = 1;
    std::memcpy(at(a) + 10, "OEMID ", 6);
    if (!body.empty())
        std::memcpy(at(a) + 36, body.data(), body.size());
    at(a)[9] = checksum_for(a, 36 + body.size(), 9);
}

template <typename T> void append(std::vector<uint8_t> &b, T v)
{
    const size_t n = b.size();
    b.resize(n + sizeof(T));
    std::memcpy(b.data() + n, &v, sizeof(T));
}

inline void rsdt(uint64_t a, const std::vector<uint32_t> &entries)
{
    std::vector<uint8_t> b;
    for (uint32_t e : entries)
        append(b, e);
    table(a, "RSDT", b);
}

inline void xsdt(uint64_t a, const std::vector<uint64_t> &entries)
{
    std::vector<uint8_t> b;
    for (uint64_t e : entries)
        append(b, e);
    table(a, "XSDT", b);
}

struct srat {
    std::vector<uint8_t> body = std::vector<uint8_t>(12, 0);  // table revision u32, reserved u64

    srat &memory(uint64_t base, uint64_t length, uint32_t flags = 1)
    {
        std::vector<uint8_t> s(40, 0);
        s[0] = 1;
        s[1] = 40;
        std::memcpy(&s[8], &base, 8);
        std::memcpy(&s[16], &length, 8);
        std::memcpy(&s[28], &flags, 4);
        body.insert(body.end(), s.begin(), s.end());
        return *this;
    }
    // A processor-affinity subtable (type 0, 16 bytes) or any other kind.
    srat &other(uint8_t type = 0, uint8_t length = 16)
    {
        // A length below 2 still gets its two header bytes.
        std::vector<uint8_t> s(length < 2 ? 2 : length, 0);
        s[0] = type;
        s[1] = length;
        body.insert(body.end(), s.begin(), s.end());
        return *this;
    }
    void write(uint64_t a) const { table(a, "SRAT", body); }
    size_t size() const { return 36 + body.size(); }
};

}  // namespace acpi_builder
