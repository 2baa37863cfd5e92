/*
 * Tests how the firmware's memory map is fetched, how boot services are ended with it and how it
 * becomes e820 entries. fetch_memory_map makes a snapshot, published as a configuration table on
 * request; leave_boot_services passes it to a callback and exits with its key; exit_boot reserves
 * room for entries beyond 128 beforehand and converts the map afterwards. The tests inject
 * failures by call number, so they depend on the order of firmware calls: a fetch asks for the
 * size first and the contents second, and exit_boot makes one more size query before that.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "firmware/flow/memory_map.h"
#include "firmware/flow/options.h"
#include "firmware/services/boot_services.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using MemoryMap = stub_test;

// Pages are 4 KiB, so a descriptor of 16 pages covers 0x10000 bytes in the converted map.
efi_memory_desc_t desc(u32 type, u64 addr, u64 pages, u64 attribute = EFI_MEMORY_WB)
{
    return efi_memory_desc_t{type, 0, addr, 0, pages, attribute};
}

// n descriptors that never merge: every second one is a hole's neighbour.
std::vector<efi_memory_desc_t> unmergeable(size_t n)
{
    std::vector<efi_memory_desc_t> v;
    // One page is used and one left free, and the types alternate, so neighbours neither touch nor
    // share a type. Descriptor i therefore becomes e820 entry i at 0x100000 + i * 0x2000, which
    // the tests below count on.
    for (size_t i = 0; i < n; i++)
        v.push_back(desc(i % 2 ? EFI_ACPI_RECLAIM_MEMORY : EFI_CONVENTIONAL_MEMORY, 0x100000 + i * 0x2000, 1));
    return v;
}

std::unique_ptr<boot_params> new_block()
{
    auto bp = std::make_unique<boot_params>();
    memset(bp.get(), 0, sizeof(boot_params));
    return bp;
}

std::string signature(const efi_info &info)
{
    return std::string(reinterpret_cast<const char *>(&info.efi_loader_signature), 4);
}

u64 memmap_address(const efi_info &info) { return info.efi_memmap | (u64(info.efi_memmap_hi) << 32); }

TEST_P(MemoryMap, SizeQueryAnsweringSuccessIsAnError)
{
    // The first call only asks for the size, and the normal answer to it is EFI_BUFFER_TOO_SMALL.
    // Success gives no size to work with, so it has to be turned into an error.
    fw.fail_call("GetMemoryMap", 1, EFI_SUCCESS);
    memory_map_snapshot *map = nullptr;
    efi_status_t status = 0;
    run([&] { status = fetch_memory_map(&map, true); });
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(map, nullptr);

    auto bp = new_block();
    // Call numbers start again here, so the next rule hits the first GetMemoryMap call of
    // exit_boot, its own size query. An unexpected success becomes EFI_UNSUPPORTED there, while a
    // real error is passed on.
    fw.reset_calls();
    fw.fail_call("GetMemoryMap", 1, EFI_SUCCESS);
    run([&] { status = exit_boot(bp.get(), fw.image_handle()); });
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    fw.reset_calls();
    fw.fail_call("GetMemoryMap", 1, EFI_DEVICE_ERROR);
    run([&] { status = exit_boot(bp.get(), fw.image_handle()); });
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.live_blocks(), 0u);
}

TEST_P(MemoryMap, SnapshotPublishedOrPrivate)
{
    for (bool publish : {true, false}) {
        SCOPED_TRACE(publish);
        memory_map_snapshot *map = nullptr;
        run([&] { ASSERT_EQ(fetch_memory_map(&map, publish), EFI_SUCCESS); });
        ASSERT_NE(map, nullptr);
        // The fake's descriptors lie 48 bytes apart. The buffer has room for eight more, since the
        // allocation itself can split a region and add descriptors, and the pool block holds a
        // 40-byte header in front.
        const u64 reported = fw.memory_map.size() * 48;
        EXPECT_EQ(map->map_size, reported);
        EXPECT_EQ(map->buff_size, reported + 8 * 48);
        EXPECT_EQ(map->desc_size, 48u);
        EXPECT_EQ(map->desc_version, 1u);
        EXPECT_EQ(map->map_key, fw.map_key);
        const auto &pool = fw.live_pool.at(reinterpret_cast<uintptr_t>(map));
        EXPECT_EQ(pool.size, 40 + reported + 8 * 48);
        EXPECT_EQ(pool.type, publish ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA);
        EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), publish ? map : nullptr);
        efi_memory_desc_t third;
        // efi_memory_desc_t has 40 bytes but the stride is 48, so the third descriptor starts at
        // byte 96. Stepping by the size of the struct would read at byte 80.
        memcpy(&third, snapshot_descriptors(map) + 2 * 48, sizeof(third));
        EXPECT_EQ(third.phys_addr, fw.memory_map[2].phys_addr);
        // The table entry goes before the memory, so the firmware is not left pointing at a freed
        // block.
        run([&] { firmware_install_configuration_table(&MEMORY_MAP_TABLE_GUID, nullptr); });
        run([&] { firmware_free_pool(map); });
    }
    EXPECT_EQ(fw.live_blocks(), 0u);
}

// Every failure releases what it took; a published table is withdrawn again.
TEST_P(MemoryMap, FetchFailuresLeaveNothing)
{
    // The rows follow the order of the calls: the buffer is allocated, the table installed, and
    // the second GetMemoryMap call fills the buffer. The later the failure, the more there is to
    // undo.
    struct row {
        const char *service;
        unsigned nth;
        bool publish;
    } rows[] = {
        {"AllocatePool", 1, true},
        {"InstallConfigurationTable", 1, true},
        {"GetMemoryMap", 2, true},
        {"GetMemoryMap", 2, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.service) + (r.publish ? " published" : " private"));
        fw.reset_calls();
        fw.fail_call(r.service, r.nth, EFI_DEVICE_ERROR);
        memory_map_snapshot *map = nullptr;
        efi_status_t status = 0;
        run([&] { status = fetch_memory_map(&map, r.publish); });
        EXPECT_EQ(status, EFI_DEVICE_ERROR);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(fw.live_blocks(), 0u);
        EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID), nullptr);
        EXPECT_EQ(fw.bad_frees, 0u);
    }
}

struct counting_context {
    // record_firmware_memory_map takes an exit_boot_context, so the callback passes it the address
    // of this member and not the whole context.
    exit_boot_context inner;
    int calls = 0;
    efi_status_t answer = EFI_SUCCESS;
};

efi_status_t counting_callback(memory_map_snapshot *map, void *context)
{
    auto *c = static_cast<counting_context *>(context);
    c->calls++;
    record_firmware_memory_map(map, &c->inner);
    return c->answer;
}

// A stale key costs one refetch into the same buffer; efi_info then describes
// the map whose key ended boot services.
TEST_P(MemoryMap, StaleKeyOnceThenSuccess)
{
    auto bp = new_block();
    counting_context ctx{{bp.get(), &bp->efi_info}};
    int map_reads = 0;
    fw.before_get_memory_map = [&] {
        // Read 1 asks for the size, read 2 fills the snapshot and read 3 is the refetch after the
        // stale key. The descriptor added just before it takes one of the eight spare places, so
        // the buffer still fits.
        if (++map_reads == 3)
            fw.memory_map.push_back(desc(EFI_RUNTIME_SERVICES_DATA, 0x7f000000, 4));
    };
    fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    efi_status_t status = 1;
    run([&] { status = leave_boot_services(fw.image_handle(), &ctx, counting_callback); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(ctx.calls, 2);
    // One allocation serves both attempts. A failed ExitBootServices may leave the firmware partly
    // shut down, so the refetch has to make do with the buffer it has.
    EXPECT_EQ(fw.count("AllocatePool"), 1u);
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    EXPECT_EQ(bp->efi_info.efi_memmap_size, fw.memory_map.size() * 48);
    EXPECT_EQ(bp->efi_info.efi_memdesc_size, 48u);
    EXPECT_EQ(bp->efi_info.efi_memdesc_version, 1u);
    auto *map = static_cast<memory_map_snapshot *>(fw.table(MEMORY_MAP_TABLE_GUID));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(memmap_address(bp->efi_info), reinterpret_cast<uintptr_t>(snapshot_descriptors(map)));
    EXPECT_EQ(signature(bp->efi_info), fw.call_form() == fake_uefi::form::native64 ? "EL64" : "EL32");
    const u64 systab = bp->efi_info.efi_systab | (u64(bp->efi_info.efi_systab_hi) << 32);
    EXPECT_EQ(systab, reinterpret_cast<uintptr_t>(system_table_ptr));
}

TEST_P(MemoryMap, StaleKeyTwiceAndOtherFailures)
{
    auto bp = new_block();
    // In the last row FreePool is a filler that injects no error; what counts is the callback's
    // EFI_ABORTED. It comes before boot services are asked to end, so the table is withdrawn and
    // the buffer freed. In the other rows ExitBootServices has already been tried and the snapshot
    // stays published.
    struct row {
        const char *service;
        unsigned nth;
        efi_status_t status;
        efi_status_t callback_answer;
        efi_status_t expected;
        int callbacks;
        bool still_published;
    } rows[] = {
        {"ExitBootServices", 2, EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_INVALID_PARAMETER, 2, true},
        {"ExitBootServices", 1, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, 1, true},
        {"GetMemoryMap", 3, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, 1, true},
        {"FreePool", 9, EFI_SUCCESS, EFI_ABORTED, EFI_ABORTED, 1, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.service) + " " + std::to_string(r.nth));
        fw.reset_calls();
        if (fw.table(MEMORY_MAP_TABLE_GUID))
            fw.install_table(MEMORY_MAP_TABLE_GUID, nullptr);
        fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
        // Set after the stale-key rule, so that it wins for the same call number: in the second
        // row the first ExitBootServices call answers EFI_DEVICE_ERROR and there is no retry.
        fw.fail_call(r.service, r.nth, r.status);
        counting_context ctx{{bp.get(), &bp->efi_info}};
        ctx.answer = r.callback_answer;
        efi_status_t status = 0;
        run([&] { status = leave_boot_services(fw.image_handle(), &ctx, counting_callback); });
        EXPECT_EQ(status, r.expected);
        EXPECT_EQ(ctx.calls, r.callbacks);
        EXPECT_FALSE(fw.boot_services_exited);
        EXPECT_EQ(fw.table(MEMORY_MAP_TABLE_GUID) != nullptr, r.still_published);
        EXPECT_EQ(fw.live_pool.size(), r.still_published ? 1u : 0u);
        // The published snapshot stays the kernel's; drop it for the next row.
        for (auto it = fw.live_pool.begin(); it != fw.live_pool.end();)
            it = fw.live_pool.erase(it);
    }
}

// The extension is sized from the first count plus a slack of eight.
TEST_P(MemoryMap, ExtensionOnlyWhenTheBlockCannotHoldTheMap)
{
    // The room is descriptors + 8 - 128 entries of 20 bytes, behind a 16-byte record header. 120
    // descriptors give no entries and no record, 121 give one entry and 36 bytes, 200 give 80
    // entries and 1616 bytes.
    struct row {
        size_t descriptors;
        u64 extension;  // 0: none
    } rows[] = {{120, 0}, {121, 36}, {200, (200 + 8 - 128) * 20 + 16}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.descriptors);
        fake_uefi::block none{};
        fw.reset_calls();
        // The row before has ended boot services, and the fake accepts no firmware call in that
        // state.
        fw.boot_services_exited = false;
        fw.memory_map = unmergeable(r.descriptors);
        auto bp = new_block();
        efi_status_t status = 1;
        run([&] { status = exit_boot(bp.get(), fw.image_handle()); });
        ASSERT_EQ(status, EFI_SUCCESS);
        std::vector<u64> pool_sizes;
        for (const auto &c : fw.calls)
            if (c.service == "AllocatePool")
                pool_sizes.push_back(c.args[1]);
        if (r.extension) {
            ASSERT_EQ(pool_sizes.size(), 2u);
            EXPECT_EQ(pool_sizes[0], r.extension);
            // Call 0 is the size query and call 1 allocates the extension. The snapshot is
            // allocated after it, as the second pool block.
            EXPECT_EQ(fw.calls[1].args[0], EFI_LOADER_DATA);
            // Linked only when the converted map needs it.
            EXPECT_EQ(bp->e820_entries, std::min<size_t>(r.descriptors, 128));
            // With 121 descriptors the record exists for the slack alone and stays out of the
            // list, as the block holds every entry.
            EXPECT_EQ(bp->hdr.setup_data != 0, r.descriptors > 128);
        } else {
            EXPECT_EQ(pool_sizes.size(), 1u);
            EXPECT_EQ(bp->e820_entries, r.descriptors);
            EXPECT_EQ(bp->hdr.setup_data, 0u);
        }
        EXPECT_EQ(bp->alt_mem_k, 0x8000u);
        (void)none;
    }
}

struct e820_row {
    const char *name;
    std::vector<efi_memory_desc_t> map;
    bool nosoftreserve;
    std::vector<boot_e820_entry> expected;
};

TEST_P(MemoryMap, ConversionTable)
{
    const u64 SP = 0x40000;
    // Neighbours merge by their e820 type, not their descriptor type: 7 and 3 both become 1 and
    // join when they touch. Types 15 and 99 give no entry, and a skipped descriptor does not end a
    // run: 16 pages at 0x100000 and 2 pages at 0x110000 still give one entry of 0x12000 bytes.
    const e820_row rows[] = {
        {"adjacent conventional merge", {desc(7, 0x100000, 16), desc(7, 0x110000, 16)}, false,
         {{0x100000, 0x20000, 1}}},
        {"conventional then boot-services code merge", {desc(7, 0x100000, 16), desc(3, 0x110000, 1)}, false,
         {{0x100000, 0x11000, 1}}},
        {"RAM and ACPI stay apart", {desc(7, 0x100000, 16), desc(9, 0x110000, 1)}, false,
         {{0x100000, 0x10000, 1}, {0x110000, 0x1000, 3}}},
        {"a gap stays a gap", {desc(7, 0x100000, 16), desc(7, 0x120000, 1)}, false,
         {{0x100000, 0x10000, 1}, {0x120000, 0x1000, 1}}},
        {"skipped type keeps the run", {desc(7, 0x100000, 16), desc(15, 0x200000, 1), desc(4, 0x110000, 2)}, false,
         {{0x100000, 0x12000, 1}}},
        {"every type",
         {desc(0, 0x0, 1), desc(1, 0x2000, 1), desc(2, 0x4000, 1), desc(5, 0x6000, 1), desc(6, 0x8000, 1),
          desc(8, 0xa000, 1), desc(9, 0xc000, 1), desc(10, 0xe000, 1), desc(11, 0x10000, 1),
          desc(12, 0x12000, 1), desc(13, 0x14000, 1), desc(14, 0x16000, 1), desc(99, 0x18000, 1)},
         false,
         {{0x0, 0x1000, 2}, {0x2000, 0x1000, 1}, {0x4000, 0x1000, 1}, {0x6000, 0x1000, 2},
          {0x8000, 0x1000, 2}, {0xa000, 0x1000, 5}, {0xc000, 0x1000, 3}, {0xe000, 0x1000, 4},
          {0x10000, 0x1000, 2}, {0x12000, 0x1000, 2}, {0x14000, 0x1000, 2}, {0x16000, 0x1000, 7}}},
        {"specific-purpose memory is soft-reserved",
         {desc(7, 0x100000, 16), desc(7, 0x110000, 16, EFI_MEMORY_WB | SP)}, false,
         {{0x100000, 0x10000, 1}, {0x110000, 0x10000, 0xefffffff}}},
        {"unless nosoftreserve", {desc(7, 0x100000, 16), desc(7, 0x110000, 16, EFI_MEMORY_WB | SP)}, true,
         {{0x100000, 0x20000, 1}}},
        {"runtime data neighbours reserved", {desc(0, 0x0, 1), desc(6, 0x1000, 1)}, false,
         {{0x0, 0x2000, 2}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        stub_option_flags.nosoftreserve = r.nosoftreserve;
        // The filler stays in the eight bytes behind each 40-byte descriptor, so a conversion that
        // ignored efi_memdesc_size would read garbage from the second descriptor on.
        std::vector<u8> raw(r.map.size() * 48, 0x77);
        for (size_t i = 0; i < r.map.size(); i++)
            memcpy(raw.data() + i * 48, &r.map[i], sizeof(efi_memory_desc_t));
        auto bp = new_block();
        bp->efi_info.efi_memdesc_size = 48;
        bp->efi_info.efi_memmap_size = static_cast<u32>(raw.size());
        const u64 at = reinterpret_cast<uintptr_t>(raw.data());
        bp->efi_info.efi_memmap = static_cast<u32>(at);
        bp->efi_info.efi_memmap_hi = static_cast<u32>(at >> 32);
        u32 dropped = 9;
        convert_memory_map(bp.get(), nullptr, 0, &dropped);
        EXPECT_EQ(dropped, 0u);
        ASSERT_EQ(bp->e820_entries, r.expected.size());
        for (size_t i = 0; i < r.expected.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(bp->e820_table[i].addr, r.expected[i].addr);
            EXPECT_EQ(bp->e820_table[i].size, r.expected[i].size);
            EXPECT_EQ(bp->e820_table[i].type, r.expected[i].type);
        }
        // exit_boot converts the map when boot services are gone, so the conversion must get by
        // without the firmware.
        EXPECT_TRUE(fw.calls.empty());
    }
}

// Past 128 entries the rest goes into an extension record at the end of the
// loader's setup_data list.
TEST_P(MemoryMap, MoreThan128EntriesBehindAnExistingRecord)
{
    fw.memory_map = unmergeable(140);
    auto bp = new_block();
    // Its next field is 0, which makes it the end of the list, where the extension has to be
    // hooked in. Replacing the head instead would lose the loader's record.
    setup_data existing{0, 0x1234, 0};
    bp->hdr.setup_data = reinterpret_cast<uintptr_t>(&existing);
    efi_status_t status = 1;
    run([&] { status = exit_boot(bp.get(), fw.image_handle()); });
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(bp->e820_entries, 128);
    EXPECT_EQ(bp->e820_table[127].addr, 0x100000u + 127 * 0x2000);
    ASSERT_NE(existing.next, 0u);
    auto *ext = reinterpret_cast<setup_data *>(static_cast<uintptr_t>(existing.next));
    EXPECT_EQ(ext->type, 1u);
    EXPECT_EQ(ext->next, 0u);
    // The length covers the 12 entries in use, 240 bytes, and not the 140 + 8 - 128 = 20 entries
    // there was room for.
    EXPECT_EQ(ext->len, 12u * 20);
    auto *entries = reinterpret_cast<boot_e820_entry *>(ext->data);
    for (unsigned i = 0; i < 12; i++) {
        EXPECT_EQ(entries[i].addr, 0x100000u + (128 + i) * 0x2000);
        EXPECT_EQ(entries[i].type, i % 2 ? 3u : 1u);
    }
    EXPECT_EQ(memory_map_entries_dropped, 0u);
}

// A map that grew past the slack after the extension was sized: boot services
// are already gone, so no firmware call may follow (the fake fails the test on
// any). The entries that do not fit are left out and the boot goes on.
TEST_P(MemoryMap, OverflowAfterExitMakesNoFirmwareCall)
{
    fw.memory_map = unmergeable(125);
    int reads = 0;
    fw.before_get_memory_map = [&] {
        // Read 1 sizes the extension from 125 descriptors. The map grows before read 2, the
        // snapshot's own size query, so the snapshot holds all 140 and only the extension is too
        // small.
        if (++reads == 2)
            fw.memory_map = unmergeable(140);
    };
    auto bp = new_block();
    efi_status_t status = 1;
    run([&] { status = exit_boot(bp.get(), fw.image_handle()); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(bp->e820_entries, 128);
    auto *ext = reinterpret_cast<setup_data *>(static_cast<uintptr_t>(bp->hdr.setup_data));
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->len, 5u * 20);  // (125 + 8 - 128) entries of room
    // 140 entries, less 128 in the block and 5 in the extension, leave 7.
    EXPECT_EQ(memory_map_entries_dropped, 7u);
}

BOTH_CALL_FORMS(MemoryMap);

}  // namespace
