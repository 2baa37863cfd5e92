/*
 * Checks the small firmware helpers: finding a configuration table by GUID, and allocating and
 * freeing pages by byte size below an address limit. The tests read the fake's call log to see
 * what was really asked of the firmware, since a result alone would not show a wrong limit or page
 * count. They run in both call forms, because 32-bit firmware stores narrower table entries and
 * cannot be given a limit above 4 GiB.
 */
#include "boot/efi_protocols.h"
#include "firmware/services/helpers.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using Helpers = stub_test;

TEST_P(Helpers, ConfigTableLookupTakesTheFirstMatch)
{
    int first = 1, second = 2, other = 3;
    fw.install_table(EFI_TCG2_PROTOCOL_GUID, &other);
    fw.install_table(RANDOM_SEED_TABLE_GUID, &first);
    // A second entry of the same GUID, as some firmware has.
    fw.install_table(MEMORY_MAP_TABLE_GUID, &second);
    auto *t64 = reinterpret_cast<efi_config_table_64_t *>(static_cast<uintptr_t>(fw.st64.tables));
    auto *t32 = reinterpret_cast<efi_config_table_32_t *>(static_cast<uintptr_t>(fw.st32->tables));
    // The duplicate is made by rewriting the third entry's GUID, in both table layouts, so each
    // call form sees the same list.
    t64[2].guid = RANDOM_SEED_TABLE_GUID;
    t32[2].guid = RANDOM_SEED_TABLE_GUID;
    if (fw.call_form() == fake_uefi::form::bridge32) {
        // 32-bit firmware hands out 32-bit addresses.
        int *low = static_cast<int *>(fw.low_alloc(sizeof(int)));
        // The address of a local variable may not fit in a 32-bit entry, so a low allocation takes
        // the place of first.
        t32[1].table = static_cast<u32>(reinterpret_cast<uintptr_t>(low));
        EXPECT_EQ(find_config_table(RANDOM_SEED_TABLE_GUID), low);
    } else {
        EXPECT_EQ(find_config_table(RANDOM_SEED_TABLE_GUID), &first);
    }
    EXPECT_EQ(find_config_table(DXE_SERVICES_TABLE_GUID), nullptr);
    // The lookup walks the tables in memory and makes no firmware call.
    EXPECT_TRUE(fw.calls.empty());
}

TEST_P(Helpers, PagesBelowALimit)
{
    // The limit is the last usable address, rounded down to a page end: 0x1800 becomes 0xfff,
    // while 0x1fff is already a page end and stays. Sizes round up, so 4097 bytes ask for 2 pages.
    // The 32-bit form also caps the limit at 0xffffffff.
    struct row {
        u64 size, highest;
        efi_status_t status;
        u64 asked_limit, pages;  // what the firmware was asked for
    };
    const bool narrow = fw.call_form() == fake_uefi::form::bridge32;
    const row rows[] = {
        {4096, ~0ull, EFI_SUCCESS, narrow ? 0xffffffffull : ~0ull, 1},
        {4097, ~0ull, EFI_SUCCESS, narrow ? 0xffffffffull : ~0ull, 2},
        {1, 0x1ffffffffull, EFI_SUCCESS, narrow ? 0xffffffffull : 0x1ffffffffull, 1},
        // Limits the fake cannot meet with host memory: the request is what counts.
        {4096, 0x1fff, EFI_NOT_FOUND, 0x1fff, 1},
        {4096, 0x1800, EFI_NOT_FOUND, 0xfff, 1},
        {4096, 0x2000, EFI_NOT_FOUND, 0x1fff, 1},
        {4096, 0xfff, EFI_NOT_FOUND, 0xfff, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.highest);
        fw.reset_calls();
        // A marker value, to show that a failed allocation leaves the caller's variable untouched.
        u64 out = 0xdead;
        efi_status_t status = 0;
        run([&] { status = allocate_pages_below(r.size, &out, r.highest); });
        ASSERT_EQ(fw.count("AllocatePages"), 1u);
        const auto &args = fw.calls[0].args;
        EXPECT_EQ(args[0], EFI_ALLOCATE_MAX_ADDRESS);
        EXPECT_EQ(args[1], EFI_LOADER_DATA);
        EXPECT_EQ(args[2], r.pages);
        EXPECT_EQ(args[4], r.asked_limit);
        EXPECT_EQ(status, r.status);
        if (status == EFI_SUCCESS) {
            EXPECT_NE(out, 0xdeadu);
            EXPECT_LE(out + r.pages * 4096 - 1, r.asked_limit);
            // Freeing takes the byte size again and must round it as the allocation did, or the
            // page counts would differ and the free be refused.
            run([&] { free_pages_for_size(r.size, out); });
            EXPECT_EQ(fw.calls.back().service, "FreePages");
            EXPECT_EQ(fw.calls.back().args.back(), r.pages);
        } else {
            EXPECT_EQ(out, 0xdeadu);
        }
    }
    EXPECT_EQ(fw.live_blocks(), 0u);
    EXPECT_EQ(fw.bad_frees, 0u);
}

// A limit inside the first page leaves no page: the rounding would wrap to all
// ones and allow any address, so nothing is asked of the firmware.
TEST_P(Helpers, LimitBelowTheFirstPageFindsNothing)
{
    // 0xffe is the highest limit that leaves no whole page; 0xfff, in the table above, is the
    // lowest that leaves one.
    for (u64 highest : {0ull, 0x800ull, 0xffeull}) {
        u64 out = 0xdead;
        efi_status_t status = 0;
        run([&] { status = allocate_pages_below(4096, &out, highest); });
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(out, 0xdeadu);
    }
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

TEST_P(Helpers, FreeingNothingCallsNothing)
{
    // The address is not zero, so it is the size alone that stops the call.
    run([] { free_pages_for_size(0, 0x100000); });
    EXPECT_TRUE(fw.calls.empty());
}

BOTH_CALL_FORMS(Helpers);

}  // namespace
