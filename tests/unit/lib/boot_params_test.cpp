/*
 * Exercises scrubbing of the boot parameter block and appending to its setup_data list. The first
 * test predicts each byte's fate from the same table the scrub is measured by, so it cannot notice
 * a wrong row; the second closes that gap by pinning each row to member offsets and lengths. The
 * append tests build lists in local buffers and pass host addresses as physical ones, with a reach
 * limit and a mapping callback. They share the global setup_data_list_cut, which has to be cleared
 * between cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/boot_params.h"
#include "lib/setup_data_walk.h"

namespace {

// Ranges are half-open: a row with offset 0x10 and length 4 keeps 0x10 to 0x13, and 0x14 is
// already outside.
bool kept(size_t offset)
{
    for (const auto &e : boot_parameter_scrub_table)
        if (offset >= e.offset && offset < e.offset + e.length)
            return true;
    return false;
}

TEST(BootParams, ScrubKeepsTheTwentyRangesAndZeroesEverythingElse)
{
    boot_params bp;
    u8 *raw = reinterpret_cast<u8 *>(&bp);
    // Setting the low bit after the cast makes each byte odd, so a cleared byte can't pass for a
    // kept one: i = 0 gives 3, i = 1 gives 10 | 1 = 11.
    for (size_t i = 0; i < sizeof(bp); i++)
        raw[i] = static_cast<u8>(i * 7 + 3) | 1;  // never zero
    // Set before the snapshot, so that before holds exactly what the scrub is given.
    bp.sentinel = 0xff;
    std::vector<u8> before(raw, raw + sizeof(bp));

    scrub_boot_parameters(&bp);

    for (size_t i = 0; i < sizeof(bp); i++) {
        if (kept(i))
            ASSERT_EQ(raw[i], before[i]) << "kept byte changed at " << std::hex << i;
        else
            ASSERT_EQ(raw[i], 0) << "byte not cleared at " << std::hex << i;
    }
    // Checked by name, without the table: a row that wrongly kept one of these members would
    // satisfy the loop above but fail here.
    EXPECT_EQ(bp.sentinel, 0);
    EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
    EXPECT_EQ(bp.ext_ramdisk_image, 0u);
    EXPECT_EQ(bp.ext_ramdisk_size, 0u);
    EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
    EXPECT_EQ(bp.kbd_status, 0);
    for (u8 b : bp.edid_info)
        EXPECT_EQ(b, 0);
}

TEST(BootParams, ScrubTableCoversTheNamedMembers)
{
    // The table is read by offset; tie each row to the member it stands for.
    struct row { size_t offset, length; };
    // Rows are compared by index, so order counts. Extra rows here would not compile; missing ones
    // would be zero-filled and fail against a real table row.
    const row expected[BOOT_PARAMETER_SCRUB_COUNT] = {
        {offsetof(boot_params, screen_info), sizeof(screen_info)},
        {offsetof(boot_params, apm_bios_info), sizeof(apm_bios_info)},
        {offsetof(boot_params, tboot_addr), 8},
        {offsetof(boot_params, ist_info), sizeof(ist_info)},
        {offsetof(boot_params, hd0_info), 16},
        {offsetof(boot_params, hd1_info), 16},
        {offsetof(boot_params, sys_desc_table), sizeof(sys_desc_table)},
        {offsetof(boot_params, olpc_ofw_header), sizeof(olpc_ofw_header)},
        {offsetof(boot_params, efi_info), sizeof(efi_info)},
        {offsetof(boot_params, alt_mem_k), 4},
        {offsetof(boot_params, scratch), 4},
        {offsetof(boot_params, e820_entries), 1},
        {offsetof(boot_params, eddbuf_entries), 1},
        {offsetof(boot_params, edd_mbr_sig_buf_entries), 1},
        {offsetof(boot_params, edd_mbr_sig_buffer), 64},
        {offsetof(boot_params, secure_boot), 1},
        {offsetof(boot_params, hdr), sizeof(setup_header)},
        {offsetof(boot_params, e820_table), 128 * sizeof(boot_e820_entry)},
        {offsetof(boot_params, eddbuf), 6 * sizeof(edd_info)},
        {offsetof(boot_params, cc_blob_address), 4},
    };
    for (unsigned i = 0; i < BOOT_PARAMETER_SCRUB_COUNT; i++) {
        EXPECT_EQ(boot_parameter_scrub_table[i].offset, expected[i].offset) << "row " << i;
        EXPECT_EQ(boot_parameter_scrub_table[i].length, expected[i].length) << "row " << i;
    }
}

// setup_data records "in physical memory": here the host address is the address.
setup_data *identity(u64 addr) { return reinterpret_cast<setup_data *>(addr); }
void *host_memory(u64 addr) { return reinterpret_cast<void *>(addr); }
// User-space addresses on x86-64 normally lie below 2^47, so the local buffers are within reach
// while 0x8000000000000000 is not.
constexpr u64 HOST_REACH = 1ull << 47;

TEST(BootParams, AppendMakesHeadThenChainsAtTheEnd)
{
    boot_params bp{};
    alignas(8) u8 a[32], b[32], c[32];
    // The array names decay to pointers here, so the size must come from a (32 bytes), not from r.
    for (auto *r : {a, b, c})
        std::memset(r, 0xcc, sizeof(a));  // stale next fields
    auto addr = [](u8 *p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); };

    // The list is empty, so the record's address goes into the header itself, and its stale next
    // must become 0 to end the list.
    append_setup_data(&bp, addr(a), HOST_REACH, host_memory);
    EXPECT_EQ(bp.hdr.setup_data, addr(a));
    EXPECT_EQ(identity(addr(a))->next, 0u);

    append_setup_data(&bp, addr(b), HOST_REACH, host_memory);
    append_setup_data(&bp, addr(c), HOST_REACH, host_memory);
    EXPECT_EQ(bp.hdr.setup_data, addr(a));
    EXPECT_EQ(identity(addr(a))->next, addr(b));
    EXPECT_EQ(identity(addr(b))->next, addr(c));
    EXPECT_EQ(identity(addr(c))->next, 0u);
}

// A list that a loader handed over cut (looping, or leaving the processor's
// reach) gets the new record where the walk ended: the list becomes sound and
// the record is in it.
TEST(BootParams, AppendToACutListTakesThePlaceOfTheLinkThatCutIt)
{
    auto addr = [](u8 *p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); };
    struct shape {
        const char *name;
        bool head_unreachable;  // else a two-record list whose second links as below
        // The address of first exists only inside the loop, so 0 stands in for it. The
        // unreachable-head row doesn't use this value.
        u64 second_next;        // 0: back to the first record
    };
    const shape shapes[] = {
        {"loop of two", false, 0},
        {"non-canonical next", false, 0x8000000000000000ull},
        {"unreachable head", true, 0},
    };
    for (const shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        // Clears the reason left by the previous shape, which would otherwise satisfy the final
        // check even if this append recorded nothing.
        setup_data_list_cut = {};
        boot_params bp{};
        alignas(8) u8 first[32] = {}, second[32] = {}, added[32];
        std::memset(added, 0xcc, sizeof(added));
        if (sh.head_unreachable) {
            bp.hdr.setup_data = 0x8000000000000000ull;
        } else {
            bp.hdr.setup_data = addr(first);
            identity(addr(first))->next = addr(second);
            identity(addr(second))->next = sh.second_next ? sh.second_next : addr(first);
        }

        append_setup_data(&bp, addr(added), HOST_REACH, host_memory);

        if (sh.head_unreachable) {
            EXPECT_EQ(bp.hdr.setup_data, addr(added));
        } else {
            EXPECT_EQ(bp.hdr.setup_data, addr(first));
            EXPECT_EQ(identity(addr(first))->next, addr(second));
            // Only the offending link is replaced: first, second, first becomes first, second,
            // added, and the zero next checked below ends it.
            EXPECT_EQ(identity(addr(second))->next, addr(added));
        }
        EXPECT_EQ(identity(addr(added))->next, 0u);
        EXPECT_NE(setup_data_list_cut.reason, static_cast<u32>(SETUP_DATA_NOT_CUT));
    }
    setup_data_list_cut = {};
}

}  // namespace
