/*
 * Tests query_memory_layout with fake BIOSes that answer its INT 15h memory queries. One test
 * steps through the ways an E820 loop can end and compares the table and its count in boot_params;
 * the other feeds register values to the two older calls and checks the sizes worked out from
 * them. Each row resets the state and installs its own BIOS before the query.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rm_test_util.h"

namespace {

constexpr u32 SMAP = 0x534d4150;

// An E820 BIOS over a list of records. After `good` records it answers the next
// call with a carry flag or a bad signature, as the row asks.
struct e820_bios {
    std::vector<boot_e820_entry> records;
    // The default is never reached, so such a BIOS returns all its records without failing.
    size_t good = SIZE_MAX;
    enum { carry, bad_signature } failure = carry;
    unsigned calls = 0;
    std::vector<u32> continuation_seen;

    // Installed through std::ref, so the counts and continuation values gathered here stay
    // readable in the test's own object.
    void operator()(u8 n, bios_register_frame &r)
    {
        if (n != 0x15 || r.eax != 0xe820)
            return;
        calls++;
        continuation_seen.push_back(r.ebx);
        EXPECT_EQ(r.edx, SMAP);
        EXPECT_EQ(r.ecx, 20u);
        EXPECT_EQ(r.es, rm().ds);
        // Record i is asked for with 0x100 + i, and 0 stands for the first. As the values are not
        // plain indexes, a caller that counted up by itself instead of passing EBX back would be
        // noticed.
        size_t i = r.ebx == 0 ? 0 : r.ebx - 0x100;  // our continuation cookies
        if (i >= good) {
            if (failure == carry)
                r.eflags |= X86_EFLAGS_CF;
            else
                r.eflags &= ~X86_EFLAGS_CF, r.eax = 0x12345678;
            return;
        }
        std::memcpy(rm_segment() + static_cast<s32>(r.edi), &records[i], 20);
        r.eax = SMAP;
        r.ecx = 24;  // a length that is never looked at
        r.ebx = i + 1 < records.size() ? static_cast<u32>(0x100 + i + 1) : 0;
        r.eflags &= ~X86_EFLAGS_CF;
    }
};

std::vector<boot_e820_entry> make_records(size_t n)
{
    std::vector<boot_e820_entry> v;
    // Start, length and type all vary from record to record, so a swapped or repeated entry cannot
    // compare equal.
    for (size_t i = 0; i < n; i++)
        v.push_back({0x100000ull * i, 0x1000 + i, static_cast<u32>(1 + i % 4)});
    return v;
}

class RealmodeMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_realmode();
        // Done after the reset, so that bytes of the table which the query did not write can be
        // told from zeros.
        std::memset(boot_params.e820_table, 0xaa, sizeof(boot_params.e820_table));
    }
};

TEST_F(RealmodeMemory, E820Loops)
{
    struct row {
        const char *what;
        size_t records, good;
        int failure;
        // Entries and copied records can differ. After a bad signature the count falls back to 0
        // although three records were already written, while a carry keeps those three. The call
        // that fails is counted too, hence four calls.
        unsigned want_entries, want_calls, want_copied;
    };
    const row rows[] = {
        {"carry on the first call", 5, 0, 0, 0, 1, 0},
        {"three good records, then a bad signature", 5, 3, 1, 0, 4, 3},
        {"three good records, then carry", 5, 3, 0, 3, 4, 3},
        {"last record ends with a zero continuation", 6, SIZE_MAX, 0, 6, 6, 6},
        {"exactly 128 records", 128, SIZE_MAX, 0, 128, 128, 128},
        {"more than 128 records: the 129th is never asked for", 200, SIZE_MAX, 0, 128, 128, 128},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        e820_bios bios;
        bios.records = make_records(r.records);
        bios.good = r.good;
        bios.failure = r.failure ? e820_bios::bad_signature : e820_bios::carry;
        rm().bios = std::ref(bios);
        query_memory_layout();
        EXPECT_EQ(boot_params.e820_entries, r.want_entries);
        EXPECT_EQ(bios.calls, r.want_calls);
        for (unsigned i = 0; i < r.want_copied; i++)
            EXPECT_EQ(std::memcmp(&boot_params.e820_table[i], &bios.records[i], 20), 0) << i;
        // Nothing beyond what was copied is touched.
        const u8 *rest = reinterpret_cast<const u8 *>(&boot_params.e820_table[r.want_copied]);
        // A table record takes 20 bytes with no padding, so this is what remains of the table
        // after the copied ones.
        size_t rest_len = sizeof(boot_params.e820_table) - r.want_copied * 20;
        for (size_t i = 0; i < rest_len; i++)
            ASSERT_EQ(rest[i], 0xaa) << "byte " << i;
        // The continuation value is handed back unchanged.
        for (size_t i = 1; i < bios.continuation_seen.size(); i++)
            EXPECT_EQ(bios.continuation_seen[i], 0x100 + i);
    }
}

TEST_F(RealmodeMemory, E801AndFunction88)
{
    struct row {
        const char *what;
        bool carry;
        u16 ax, bx, cx, dx;
        u32 want_alt;
    };
    // Sizes are in KiB. BX of 0x100 is 0x100 * 64 = 0x4000, and with 0x3c00 added that gives
    // 0x7c00. Blocks count only when the first value is exactly 0x3c00: one less is stored alone,
    // and one more is rejected as 0. The largest count needs more than 16 bits for its result.
    const row rows[] = {
        {"AX = 0x3C00 counts BX blocks of 64 KiB above 16 MiB", false, 0x3c00, 0x100, 0, 0, 0x7c00},
        {"below 15 MiB: AX alone", false, 0x3bff, 0x1234, 0, 0, 0x3bff},
        {"CX/DX win when not zero", false, 0, 0, 0x3c00, 0x200, 0xbc00},
        {"CX alone not zero is enough", false, 0x1000, 0x10, 0x2000, 0, 0x2000},
        {"implausible size", false, 0x3c01, 0, 0, 0, 0},
        {"carry set", true, 0x3c00, 0x100, 0, 0, 0},
        {"largest block count", false, 0x3c00, 0xffff, 0, 0, 0xffff * 64u + 0x3c00},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        // E820 gets no answer from this BIOS and its carry stays set, so that loop ends at once
        // and the two older calls are tested alone.
        rm().bios = [&](u8 n, bios_register_frame &f) {
            if (n == 0x15 && f.ax == 0xe801) {
                f.ax = r.ax;
                f.bx = r.bx;
                f.cx = r.cx;
                f.dx = r.dx;
                if (r.carry)
                    f.eflags |= X86_EFLAGS_CF;
                else
                    f.eflags &= ~X86_EFLAGS_CF;
            } else if (n == 0x15 && f.ah == 0x88) {
                f.ax = 0x3c00;  // stored whatever the carry says (it stays set here)
            }
        };
        query_memory_layout();
        EXPECT_EQ(boot_params.alt_mem_k, r.want_alt);
        EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0x3c00);
    }
}

}  // namespace
