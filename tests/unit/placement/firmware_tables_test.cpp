/*
 * Checks how the firmware kind, the system table address and the configuration table's address and
 * count are taken from the boot parameter block, and how an entry is found by GUID. The tests
 * write small tables and setup_data records into the arena, and the loader signature then selects
 * the 64-bit or 32-bit layout. In the 64-bit layout a record of type 4 can replace the table
 * address but not the count. Unknown firmware or a missing argument gives -22 from the span
 * lookup, while the GUID search answers 0 when it finds nothing.
 */
#include <gtest/gtest.h>

#include "extract/firmware_tables.h"
#include "placement_fixture.h"

namespace {

// All of these lie above SCRATCH_AT and below the arena's 2 MiB end, so writing them leaves the
// parameter block and the command line alone.
constexpr uint64_t SYSTAB = 0x20000, TABLES = 0x21000, OTHER_TABLES = 0x22000;
constexpr uint64_t RECORD_A = 0x23000, RECORD_B = 0x23100, RECORD_C = 0x23200;

// Two GUIDs differ in the low byte of the first field and in the first byte of data4.
efi_guid_t guid(uint8_t n) { return {0xaabbcc00u | n, 0x1234, 0x5678, {n, 1, 2, 3, 4, 5, 6, 7}}; }

class FirmwareTables : public PlacementTest {
protected:
    // Writes a setup_data record: next pointer, type and length in a 16-byte header, then the
    // payload. The tables address goes 0x10 into the payload, 0x20 from the record's start.
    void record(uint64_t at, uint64_t next, uint32_t type, uint64_t tables)
    {
        poke<uint64_t>(at, next);
        poke<uint32_t>(at + 8, type);
        poke<uint32_t>(at + 12, 0x28);
        poke<uint64_t>(at + 16 + 0x10, tables);
    }
};

TEST_F(FirmwareTables, KindAndSystemTable)
{
    struct row {
        const char sig[5];
        int kind;
    };
    const row rows[] = {{"EL64", FIRMWARE_KIND_64}, {"EL32", FIRMWARE_KIND_32}, {"EL16", FIRMWARE_KIND_NONE},
                        {"el64", FIRMWARE_KIND_NONE}, {"\0\0\0\0", FIRMWARE_KIND_NONE}};
    for (const row &r : rows) {
        // Copies four characters without the terminating NUL, the width of the signature field.
        std::memcpy(&bp->efi_info.efi_loader_signature, r.sig, 4);
        EXPECT_EQ(firmware_kind(bp), r.kind) << r.sig;
    }
    // Both halves whatever the signature.
    std::memcpy(&bp->efi_info.efi_loader_signature, "EL32", 4);
    bp->efi_info.efi_systab = 0x89abcdef;
    bp->efi_info.efi_systab_hi = 0x1;
    EXPECT_EQ(firmware_system_table(bp), 0x189abcdefull);
}

TEST_F(FirmwareTables, ConfigurationTableSpan)
{
    // Both layouts share one system table, as their fields don't overlap: count at 0x68 and
    // pointer at 0x70 for 64-bit, 0x40 and 0x44 for 32-bit. The different counts, 5 and 3, show
    // which pair was read.
    poke<uint32_t>(SYSTAB + 0x68, 5);
    poke<uint64_t>(SYSTAB + 0x70, TABLES);
    poke<uint32_t>(SYSTAB + 0x40, 3);
    poke<uint32_t>(SYSTAB + 0x44, 0x24000);
    struct row {
        const char *name;
        uint32_t signature;
        std::vector<std::tuple<uint64_t, uint64_t, uint32_t, uint64_t>> records;  // at, next, type, tables
        int result;
        uint64_t table;
        uint32_t count;
    };
    const row rows[] = {
        {"64-bit", EFI64_LOADER_SIGNATURE, {}, 0, TABLES, 5},
        {"32-bit", EFI32_LOADER_SIGNATURE, {}, 0, 0x24000, 3},
        {"record replaces", EFI64_LOADER_SIGNATURE,
         {{RECORD_A, RECORD_B, 1, 0}, {RECORD_B, 0, 4, OTHER_TABLES}}, 0, OTHER_TABLES, 5},
        {"record of 0 does not", EFI64_LOADER_SIGNATURE, {{RECORD_A, 0, 4, 0}}, 0, TABLES, 5},
        {"only the first record counts", EFI64_LOADER_SIGNATURE,
         {{RECORD_A, RECORD_B, 4, 0}, {RECORD_B, 0, 4, OTHER_TABLES}}, 0, TABLES, 5},
        {"32-bit ignores records", EFI32_LOADER_SIGNATURE, {{RECORD_C, 0, 4, OTHER_TABLES}}, 0, 0x24000, 3},
        // A list cut short ends the search like its end does.
        {"loop of two before the record", EFI64_LOADER_SIGNATURE,
         {{RECORD_A, RECORD_B, 1, 0}, {RECORD_B, RECORD_A, 1, 0}, {RECORD_C, 0, 4, OTHER_TABLES}}, 0, TABLES, 5},
        {"self-loop", EFI64_LOADER_SIGNATURE, {{RECORD_A, RECORD_A, 1, 0}}, 0, TABLES, 5},
        {"non-canonical next", EFI64_LOADER_SIGNATURE, {{RECORD_A, 0x8000000000000000ull, 1, 0}}, 0, TABLES, 5},
        {"record after a loop back", EFI64_LOADER_SIGNATURE,
         {{RECORD_A, RECORD_B, 1, 0}, {RECORD_B, RECORD_A, 4, OTHER_TABLES}}, 0, OTHER_TABLES, 5},
        {"no firmware", 0x11223344, {}, -22, 0x5a5a, 0x5a5a},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bp->efi_info.efi_loader_signature = r.signature;
        bp->efi_info.efi_systab = SYSTAB;
        // The first record listed heads the chain, and the rest are reached only through their
        // next fields. RECORD_C in the loop row is therefore written but never linked.
        bp->hdr.setup_data = r.records.empty() ? 0 : std::get<0>(r.records[0]);
        for (const auto &[at, next, type, tables] : r.records)
            record(at, next, type, tables);
        // A marker that shows the outputs stay untouched when the call fails, as the last row
        // expects.
        uint64_t table = 0x5a5a;
        uint32_t count = 0x5a5a;
        EXPECT_EQ(firmware_config_table_span(bp, &table, &count), r.result);
        EXPECT_EQ(table, r.table);
        EXPECT_EQ(count, r.count);
    }
    // The last row left an unknown signature. With a valid one back, the refusals below come from
    // the null pointers and then from the zero system table address.
    bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    uint64_t table;
    uint32_t count;
    EXPECT_EQ(firmware_config_table_span(bp, nullptr, &count), -22);
    EXPECT_EQ(firmware_config_table_span(bp, &table, nullptr), -22);
    bp->efi_info.efi_systab = 0;
    EXPECT_EQ(firmware_config_table_span(bp, &table, &count), -22);
}

TEST_F(FirmwareTables, SearchByGuid)
{
    // 64-bit entries: GUID then u64; 32-bit: GUID then u32.
    for (int i = 0; i < 3; i++) {
        // Entries 1 and 2 share guid(1) but hold different values, so the search must stop at the
        // first match. The values exceed 32 bits, which shows that the whole u64 is read.
        poke(TABLES + i * 24, guid(uint8_t(i == 2 ? 1 : i)));
        poke<uint64_t>(TABLES + i * 24 + 16, 0x100000000ull + i);
        poke(OTHER_TABLES + i * 20, guid(uint8_t(i)));
        poke<uint32_t>(OTHER_TABLES + i * 20 + 16, 0x500 + i);
    }
    bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    EXPECT_EQ(search_config_table(bp, TABLES, 3, guid(1)), 0x100000001ull);  // the first of two
    EXPECT_EQ(search_config_table(bp, TABLES, 3, guid(9)), 0u);
    EXPECT_EQ(search_config_table(bp, TABLES, 0, guid(0)), 0u);
    // The GUID is compared byte for byte, in its memory form.
    efi_guid_t near = guid(1);
    // Changes only the last byte of the GUID, from 7 to 0x87, so a comparison that stopped early
    // would still match.
    near.data4[7] ^= 0x80;
    EXPECT_EQ(search_config_table(bp, TABLES, 3, near), 0u);
    bp->efi_info.efi_loader_signature = EFI32_LOADER_SIGNATURE;
    // The match is the third entry, 40 bytes in; stepping by the 64-bit entry size of 24 would
    // miss it.
    EXPECT_EQ(search_config_table(bp, OTHER_TABLES, 3, guid(2)), 0x502u);
    // No firmware: nothing is read (the table address lies outside memory).
    bp->efi_info.efi_loader_signature = 0;
    EXPECT_EQ(search_config_table(bp, 0xdead00000000ull, 3, guid(1)), 0u);
}

}  // namespace
