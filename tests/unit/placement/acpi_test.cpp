/*
 * Checks the search for the ACPI root pointer and the collection of memory ranges from the SRAT,
 * using tables written into a fake machine's memory. Tests stage their input through the boot
 * block `bp`, the command line and fixed addresses, call the lookup, then compare the returned
 * address or count and, where it matters, the printed text or the range array. That state outlives
 * a single row, so loops that restage memory run SetUp before writing the next row's tables.
 * Anything SetUp fills in, such as the empty command line, has to be replaced after that call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "acpi_builder.h"
#include "extract/acpi.h"
#include "placement_fixture.h"

namespace {

using namespace acpi_builder;

constexpr uint64_t SYSTAB = 0x20000;
constexpr uint64_t CONFIG = 0x21000;
// The tests write no root pointer at these two addresses. The firmware lookup is expected to
// return the configuration entry's address on the GUID match alone.
constexpr uint64_t RSDP_20 = 0x22000;
constexpr uint64_t RSDP_10 = 0x22100;
constexpr uint64_t EBDA_SEGMENT = 0x9fc0;
// The SRAT needs room: the largest one here has 2050 entries and takes 48 + 2050 * 40 = 82048
// bytes, which must not run into the tables at 0x30000 to 0x32000.
constexpr uint64_t RSDT_AT = 0x30000, XSDT_AT = 0x31000, SRAT_AT = 0x100000, OTHER_AT = 0x32000;

// The GUIDs as firmware lays them out in memory: a table matched on any other
// bytes is never found on real firmware.
TEST(AcpiGuids, MatchThePublishedValues)
{
    // EFI stores the first three GUID fields little-endian and the last eight bytes in order, so
    // raw bytes are compared here to catch a field written in the wrong byte order.
    const uint8_t acpi20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    const uint8_t acpi10[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
    // With no padding in the structure, the 16-byte comparisons below cover the whole GUID.
    static_assert(sizeof(efi_guid_t) == 16);
    EXPECT_EQ(0, std::memcmp(&ACPI_20_TABLE_GUID, acpi20, 16));
    EXPECT_EQ(0, std::memcmp(&ACPI_TABLE_GUID, acpi10, 16));
}

efi_guid_t guid_of(uint8_t n) { return {0x11111111u * n, 0x2222, 0x3333, {n, 0, 0, 0, 0, 0, 0, n}}; }

class RootPointer : public PlacementTest {
protected:
    // Lays out a system table and its configuration entries in the width the signature implies. An
    // entry is a 16-byte GUID followed by a pointer of 8 or 4 bytes, hence the stride of 24 or 20:
    // the second entry starts at 0x21018 for 64-bit firmware and at 0x21014 for 32-bit. An empty
    // list still leaves a valid pointer to CONFIG with a count of 0.
    void firmware(uint32_t signature, std::vector<std::pair<efi_guid_t, uint64_t>> tables)
    {
        bp->efi_info.efi_loader_signature = signature;
        bp->efi_info.efi_systab = SYSTAB;
        const bool wide = signature == EFI64_LOADER_SIGNATURE;
        if (wide) {
            poke<uint32_t>(SYSTAB + 0x68, static_cast<uint32_t>(tables.size()));
            poke<uint64_t>(SYSTAB + 0x70, CONFIG);
        } else {
            poke<uint32_t>(SYSTAB + 0x40, static_cast<uint32_t>(tables.size()));
            poke<uint32_t>(SYSTAB + 0x44, CONFIG);
        }
        const uint64_t stride = wide ? 24 : 20;
        for (size_t i = 0; i < tables.size(); i++) {
            poke(CONFIG + i * stride, tables[i].first);
            if (wide)
                poke<uint64_t>(CONFIG + i * stride + 16, tables[i].second);
            else
                poke<uint32_t>(CONFIG + i * stride + 16, static_cast<uint32_t>(tables[i].second));
        }
    }
    // The whole output must equal this one message, so text left from an earlier case would fail
    // the comparison; callers run SetUp between cases.
    void halts_with(const char *message)
    {
        EXPECT_THROW(find_acpi_root_pointer(), fake_halt);
        EXPECT_EQ(printed(), framed(message) + " -- System halted");
    }
};

TEST_F(RootPointer, RecordedValueWinsWithoutReadingAnything)
{
    // No root pointer is written at this address, so the value has to come back as recorded,
    // without a signature or checksum test.
    bp->acpi_rsdp_addr = 0xf5a40;
    // A firmware signature without a system table would otherwise stop the boot.
    bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    EXPECT_EQ(find_acpi_root_pointer(), 0xf5a40u);
}

TEST_F(RootPointer, FirmwareConfigurationTables)
{
    struct row {
        const char *name;
        uint32_t signature;
        std::vector<std::pair<efi_guid_t, uint64_t>> tables;
        uint64_t expected;
    };
    const row rows[] = {
        {"2.0 after 1.0 still wins", EFI64_LOADER_SIGNATURE,
         {{guid_of(1), 0x5000}, {ACPI_TABLE_GUID, RSDP_10}, {ACPI_20_TABLE_GUID, RSDP_20}}, RSDP_20},
        {"only 1.0", EFI64_LOADER_SIGNATURE, {{ACPI_TABLE_GUID, RSDP_10}}, RSDP_10},
        {"32-bit firmware, 20-byte entries", EFI32_LOADER_SIGNATURE,
         {{guid_of(2), 0x6000}, {ACPI_20_TABLE_GUID, RSDP_20}}, RSDP_20},
        {"a null 2.0 entry falls back to 1.0", EFI64_LOADER_SIGNATURE,
         {{ACPI_20_TABLE_GUID, 0}, {ACPI_TABLE_GUID, RSDP_10}}, RSDP_10},
        // Neither: the legacy scan, which finds the one in the BIOS area.
        {"neither", EFI64_LOADER_SIGNATURE, {{guid_of(3), 0x7000}}, 0xf0010},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        // A valid pointer sits in the BIOS area for each row, so a firmware lookup that wrongly
        // falls through to the legacy scan shows up as 0xf0010 instead of the expected address.
        rsdp{}.write(0xf0010);
        firmware(r.signature, r.tables);
        EXPECT_EQ(find_acpi_root_pointer(), r.expected);
    }
}

TEST_F(RootPointer, FirmwareWithoutItsTablesStopsTheBoot)
{
    bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    halts_with("EFI support advertised, but unable to locate system table.");

    SetUp();
    firmware(EFI64_LOADER_SIGNATURE, {});
    // Clears the pointer that firmware() has just written, so it must follow that call. The count
    // is 0 as well, yet the null pointer must stop the boot rather than pass for an empty list.
    poke<uint64_t>(SYSTAB + 0x70, 0);
    halts_with("EFI config table not found.");

    SetUp();
    firmware(EFI32_LOADER_SIGNATURE, {});
    poke<uint32_t>(SYSTAB + 0x44, 0);
    halts_with("EFI config table not found.");
}

TEST_F(RootPointer, LegacyScan)
{
    struct candidate {
        uint64_t at;
        rsdp r;
    };
    // Each spoiled pointer fails one check only. The builder flips the first checksum before
    // computing the extended one, so `bad_sum` still has a correct 36-byte sum, while the two
    // `bad_ext` pointers keep a correct 20-byte sum.
    rsdp rev0{0}, rev2{2}, bad_sum{2}, rev0_bad_ext{0}, rev2_bad_ext{2};
    bad_sum.good_checksum = false;
    rev0_bad_ext.good_extended_checksum = false;
    rev2_bad_ext.good_extended_checksum = false;
    struct row {
        const char *name;
        uint16_t segment;
        std::vector<candidate> candidates;
        uint64_t expected;
    };
    // The search windows limit where a pointer starts, not where it ends. The EBDA is at 0x9fc0 *
    // 16 = 0x9fc00 and its last slot is 0x9fff0; a 20-byte pointer there runs to 0xa0004 and is
    // still found, as is the 36-byte one at 0xfffe0, which crosses 1 MiB.
    const row rows[] = {
        {"nothing anywhere", EBDA_SEGMENT, {}, 0},
        {"EBDA first", EBDA_SEGMENT, {{0xf0000, rev2}, {EBDA_SEGMENT * 16 + 0x3f0, rev0}}, EBDA_SEGMENT * 16 + 0x3f0},
        {"past the EBDA's 1 KiB", EBDA_SEGMENT, {{EBDA_SEGMENT * 16 + 0x400, rev2}, {0xfffe0, rev2}}, 0xfffe0},
        {"segment 0x40 is not an EBDA", 0x40, {{0x400, rev2}, {0xe0000, rev2}}, 0xe0000},
        {"segment 0x41 is", 0x41, {{0x410, rev2}, {0xe0000, rev2}}, 0x410},
        {"bad 20-byte sum", EBDA_SEGMENT, {{0xe0000, bad_sum}, {0xe0100, rev2}}, 0xe0100},
        {"revision 0 ignores the extended sum", EBDA_SEGMENT, {{0xe0000, rev0_bad_ext}}, 0xe0000},
        {"revision 2 needs it", EBDA_SEGMENT, {{0xe0000, rev2_bad_ext}, {0xe0020, rev0}}, 0xe0020},
        {"only 16-byte steps", EBDA_SEGMENT, {{0xe0008, rev2}}, 0},
        {"the BIOS area ends at 1 MiB", EBDA_SEGMENT, {{0x100000, rev2}}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        // The BIOS data area holds the EBDA's segment in this word, and the scan multiplies it by
        // 16 to get the address.
        poke<uint16_t>(0x40e, r.segment);
        for (const candidate &c : r.candidates)
            c.r.write(c.at);
        EXPECT_EQ(find_acpi_root_pointer(), r.expected);
    }
}

class Srat : public PlacementTest {
protected:
    void SetUp() override
    {
        PlacementTest::SetUp();
        cmdline("");
        table(OTHER_AT, "APIC", std::vector<uint8_t>(8, 0));
    }
    // A root pointer at `at` reaching the SRAT through an RSDT and an XSDT that
    // both list another table first.
    void tables(const srat &s, uint8_t revision = 2, uint64_t at = 0xf0000)
    {
        // The root tables carry their zero entry in different positions, so whichever one is
        // walked, a null address has to be skipped and the search continued to the SRAT.
        s.write(SRAT_AT);
        rsdt(RSDT_AT, {0, OTHER_AT, SRAT_AT});
        xsdt(XSDT_AT, {OTHER_AT, 0, SRAT_AT});
        rsdp r{revision, RSDT_AT, XSDT_AT};
        r.write(at);
        bp->acpi_rsdp_addr = at;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges(int n)
    {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (int i = 0; i < n; i++)
            v.push_back({srat_fixed_ranges[i].start, srat_fixed_ranges[i].size});
        return v;
    }
};

TEST_F(Srat, CollectsTheRangesThatAreNotHotPluggable)
{
    // Of five memory entries three are kept, in table order. The other subtables are 16 and 24
    // bytes long, so the walk reaches later entries only by stepping over each one by its own
    // length field.
    srat s;
    s.other(0, 16)
        .memory(0, 0xa0000)
        .memory(0x100000, 0x7ff00000)
        .memory(0x100000000, 0x80000000, 0x3)  // hot-pluggable
        .other(2, 24)
        .memory(0x180000000, 0, 1)                // empty
        .memory(0x200000000, 0x40000000, 0);      // the Enabled bit is not consulted
    tables(s);
    const int n = gather_srat_fixed_ranges();
    ASSERT_EQ(n, 3);
    EXPECT_EQ(ranges(n), (std::vector<std::pair<uint64_t, uint64_t>>{
                             {0, 0xa0000}, {0x100000, 0x7ff00000}, {0x200000000, 0x40000000}}));
}

TEST_F(Srat, RootTableAndOptions)
{
    // The XSDT reaches an SRAT with two ranges, the RSDT one with a single range.
    auto two_srats = [this](uint8_t revision, uint64_t xsdt_address) {
        srat one, two;
        one.memory(0x1000000, 0x1000000);
        two.memory(0x2000000, 0x1000000).memory(0x4000000, 0x1000000);
        one.write(SRAT_AT);
        two.write(SRAT_AT + 0x1000);
        rsdt(RSDT_AT, {SRAT_AT});
        xsdt(XSDT_AT, {SRAT_AT + 0x1000});
        rsdp{revision, RSDT_AT, xsdt_address}.write(0xf0000);
        bp->acpi_rsdp_addr = 0xf0000;
    };
    struct row {
        const char *name, *line;
        uint8_t revision;
        uint64_t xsdt;
        int expected;
    };
    // The count tells which root table was followed: 2 for the XSDT, 1 for the RSDT, 0 when ACPI
    // is off. At revision 0 the XSDT address is filled in but must be ignored.
    const row rows[] = {
        {"XSDT at revision 2", "", 2, XSDT_AT, 2},
        {"RSDT at revision 0", "", 0, XSDT_AT, 1},
        {"RSDT without an XSDT", "", 2, 0, 1},
        {"acpi=rsdt", "acpi=rsdt", 2, XSDT_AT, 1},
        {"acpi=off", "quiet acpi=off", 2, XSDT_AT, 0},
        {"acpi=offx is not off", "acpi=offx", 2, XSDT_AT, 2},
        {"acpi=rsdtx is not rsdt", "acpi=rsdtx", 2, XSDT_AT, 2},
        {"last acpi= wins", "acpi=rsdt acpi=force", 2, XSDT_AT, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        cmdline(r.line);
        two_srats(r.revision, r.xsdt);
        EXPECT_EQ(gather_srat_fixed_ranges(), r.expected);
    }
}

TEST_F(Srat, RootPointerFromTheCommandLine)
{
    srat s;
    s.memory(0x1000000, 0x1000000);
    tables(s, 2, 0xf0000);
    // The pointer at 0xf0000 stays valid, where a legacy scan would find it. Rows expecting 0
    // therefore also show that collecting ranges does not start that scan itself.
    bp->acpi_rsdp_addr = 0;
    struct row {
        const char *line;
        int expected;
        const char *warning;
    };
    // The limit is on characters, not on the value: 18 is "0x" plus 16 digits, and the
    // 19-character row is refused although its extra zero leaves the number unchanged. Only excess
    // length prints a warning; bad digits are dropped silently.
    const row rows[] = {
        {"acpi_rsdp=0xf0000", 1, nullptr},
        {"acpi_rsdp=f0000", 1, nullptr},
        {"acpi_rsdp=0x00000000000f0000", 1, nullptr},    // 18 characters
        {"acpi_rsdp=0x000000000000f0000", 0, "acpi_rsdp= value too long; ignoring"},  // 19
        {"acpi_rsdp=0xf000g", 0, nullptr},
        {"acpi_rsdp=", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        // This loop keeps the staged tables and does not call SetUp, so the log is emptied by hand
        // to keep one row's warning out of the next row's comparison.
        machine().port_log.clear();
        cmdline(r.line);
        EXPECT_EQ(gather_srat_fixed_ranges(), r.expected);
        EXPECT_EQ(printed(), r.warning ? framed(r.warning) : "");
    }
    // An unusable option falls back to the recorded pointer.
    bp->acpi_rsdp_addr = 0xf0000;
    cmdline("acpi_rsdp=zz");
    EXPECT_EQ(gather_srat_fixed_ranges(), 1);
}

TEST_F(Srat, TooManyRangesLiftTheRestriction)
{
    // The result is already 0 at exactly 2048 ranges. The row of 2047 also guards the
    // hot-pluggable entry added below: if it were counted, the total would reach 2048 and the
    // result would be 0.
    for (int n : {2047, 2048, 2049}) {
        SCOPED_TRACE(n);
        SetUp();
        srat s;
        for (int i = 0; i < n; i++)
            s.memory(uint64_t(i) << 21, 1 << 21);
        // A hot-pluggable range is not counted.
        s.memory(uint64_t(1) << 40, 1 << 21, 3);
        tables(s);
        const int got = gather_srat_fixed_ranges();
        EXPECT_EQ(got, n < 2048 ? n : 0);
        if (got) {
            EXPECT_EQ(srat_fixed_ranges[n - 1].start, uint64_t(n - 1) << 21);
        }
    }
}

TEST_F(Srat, MalformedTablesGiveNoRestriction)
{
    struct row {
        const char *name;
        std::function<void(Srat *)> spoil;
    };
    const row rows[] = {
        {"no root pointer", [](Srat *t) { t->bp->acpi_rsdp_addr = 0; }},
        {"a zero-length subtable", [](Srat *) {
             // The good range ahead of the zero-length entry is discarded too: the expected result
             // is 0, not 1.
             srat s;
             s.memory(0x1000000, 0x1000000).other(0, 0).memory(0x2000000, 0x1000000);
             s.write(SRAT_AT);
         }},
        {"XSDT too short", [](Srat *) { xsdt(XSDT_AT, {}); }},
        {"RSDT too short with acpi=rsdt", [](Srat *t) {
             t->cmdline("acpi=rsdt");
             rsdt(RSDT_AT, {});
         }},
        {"no SRAT listed", [](Srat *) { xsdt(XSDT_AT, {OTHER_AT, 0}); }},
        {"RSDT address 0", [](Srat *t) {
             // Revision 0 rules out the XSDT despite its valid address, and the RSDT address is 0,
             // so no root table is left to follow.
             rsdp{0, 0, XSDT_AT}.write(0xf0000);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        srat s;
        s.memory(0x1000000, 0x1000000);
        tables(s);
        // Proves the intact tables give one range, so the 0 expected below comes from the row's
        // change.
        ASSERT_EQ(gather_srat_fixed_ranges(), 1);
        r.spoil(this);
        EXPECT_EQ(gather_srat_fixed_ranges(), 0);
    }
}

// Subtables are walked only while two header bytes fit before the SRAT's end.
TEST_F(Srat, WalkStopsAtTheTablesEnd)
{
    srat s;
    s.memory(0x1000000, 0x1000000).memory(0x2000000, 0x1000000);
    tables(s);
    // Cut the length so the second entry's header still starts 2 bytes before
    // the end: it is still read (its length field points past the end).
    poke<uint32_t>(SRAT_AT + 4, static_cast<uint32_t>(48 + 40 + 3));
    // The second entry's header is at 48 + 40 = 88, and 88 + 2 is below the length of 91, so it is
    // read. The shortened length no longer matches the stored checksum, and the ranges are
    // collected all the same.
    EXPECT_EQ(gather_srat_fixed_ranges(), 2);
    // With a length of 90 the two header bytes end exactly at the table's end and the entry is not
    // read: the offset plus 2 must be strictly below the length.
    poke<uint32_t>(SRAT_AT + 4, static_cast<uint32_t>(48 + 40 + 2));
    EXPECT_EQ(gather_srat_fixed_ranges(), 1);
}

}  // namespace
