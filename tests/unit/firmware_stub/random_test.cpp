/*
 * Runs the stub's random seed table and its random choice of a memory slot against the fake
 * firmware. The seed tests may first put a loader's table into the configuration table; they call
 * the installer and then compare the table, the pool blocks still live and the contents of the
 * freed ones. The slot tests set the memory map and pass the random number in, so that the address
 * can be worked out in advance or checked against a separate search. Both suites use the fixture's
 * fake, so loops have to clear its log, blocks or tables between rows.
 */
#include <cstring>
#include <random>
#include <vector>

#include "boot/efi_protocols.h"
#include "firmware/flow/options.h"
#include "firmware/flow/random.h"
#include "firmware/services/boot_services.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using RandomSeed = stub_test;

constexpr const char *ALLOC_WARNING = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
constexpr const char *RNG_WARNING = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n";
// Has no line end, unlike the other two; where it is printed it follows one of them and closes the
// output.
constexpr const char *RETAIN_WARNING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// A loader's seed table in firmware pool memory, its bits 0x11, 0x12, ...
orvek_efi_random_seed *loader_seed(fake_uefi &fw, u32 size)
{
    void *p = nullptr;
    EXPECT_EQ(fw.allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + size, reinterpret_cast<uintptr_t>(&p)), EFI_SUCCESS);
    auto *seed = static_cast<orvek_efi_random_seed *>(p);
    seed->size = size;
    for (u32 i = 0; i < size; i++)
        reinterpret_cast<u8 *>(seed + 1)[i] = static_cast<u8>(0x11 + i);
    fw.install_table(RANDOM_SEED_TABLE_GUID, seed);
    // Set-up calls must not count: a row that makes the first AllocatePool call fail means the
    // stub's, not the one above.
    fw.reset_calls();
    return seed;
}

TEST_P(RandomSeed, RecordSizesWithAPreviousTable)
{
    // A new table has 32 fresh bytes, followed by the old ones when there are some and at most
    // 512: 32 gives 64 and 512 gives 544. An empty or a 513-byte table adds nothing, so the size
    // is 32, and the old block is left allocated.
    struct row {
        int previous;  // -1: none
        u32 size;
        bool old_freed;
    } rows[] = {{-1, 32, false}, {0, 32, false}, {32, 64, true}, {512, 544, true}, {513, 32, false}};
    fw.add_rng();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.previous);
        // Start from an empty table list and no blocks.
        fw.install_table(RANDOM_SEED_TABLE_GUID, nullptr);
        fw.live_pool.clear();
        orvek_efi_random_seed *old = r.previous >= 0 ? loader_seed(fw, r.previous) : nullptr;
        const u64 old_address = reinterpret_cast<uintptr_t>(old);
        fw.reset_calls();
        fw.freed_pool.clear();
        fw.output.clear();
        efi_status_t status = 1;
        run([&] { status = install_random_seed_table(); });
        EXPECT_EQ(status, EFI_SUCCESS);
        auto *seed = static_cast<orvek_efi_random_seed *>(fw.table(RANDOM_SEED_TABLE_GUID));
        ASSERT_NE(seed, nullptr);
        ASSERT_NE(seed, old);
        EXPECT_EQ(seed->size, r.size);
        const auto &block = fw.live_pool.at(reinterpret_cast<uintptr_t>(seed));
        EXPECT_EQ(block.size, 4 + r.size);
        EXPECT_EQ(block.type, EFI_ACPI_RECLAIM_MEMORY);
        const u8 *bits = reinterpret_cast<const u8 *>(seed + 1);
        // The first 32 bytes come from the generator and are not compared; the carried ones start
        // at index 32 with 0x11. With a size of 32 the loop has nothing to check.
        for (u32 i = 32; i < r.size; i++) {
            ASSERT_EQ(bits[i], static_cast<u8>(0x11 + i - 32));
        }
        EXPECT_TRUE(fw.rng_raw_requests.back());
        EXPECT_EQ(fw.live_pool.count(old_address), old && !r.old_freed ? 1u : 0u);
        if (r.old_freed) {
            // The carried bits were wiped before the block went back; size stays.
            ASSERT_EQ(fw.freed_pool.size(), 1u);
            const auto &freed = fw.freed_pool[0];
            u32 size;
            memcpy(&size, freed.data(), 4);
            EXPECT_EQ(size, static_cast<u32>(r.previous));
            for (size_t i = 4; i < freed.size(); i++)
                ASSERT_EQ(freed[i], 0);
        } else {
            EXPECT_TRUE(fw.freed_pool.empty());
        }
        EXPECT_EQ(screen(), "");
    }
}

TEST_P(RandomSeed, RawAlgorithmFallback)
{
    fw.add_rng();
    // Only the raw algorithm is refused as unsupported; the second request leaves the choice of
    // algorithm to the firmware. A device error ends the work after one request, as the next test
    // shows.
    fw.rng_raw_unsupported = true;
    run([&] { EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS); });
    EXPECT_EQ(fw.rng_raw_requests, (std::vector<bool>{true, false}));
    EXPECT_NE(fw.table(RANDOM_SEED_TABLE_GUID), nullptr);
}

// Failures leave the configuration table as it was, wipe and release the new
// record, and say what happened.
TEST_P(RandomSeed, FailuresAndTheirMessages)
{
    struct row {
        const char *name;
        bool rng, previous;
        const char *service;
        efi_status_t status;
        std::string messages;
        unsigned get_rng_calls;
    };
    // The message about the retained seed depends on there being an old table: it is printed for
    // one of 600 bytes too, which is too long to be carried over. A missing protocol gives no
    // message at all. GetRNG is called once for a device error, as only an unsupported algorithm
    // is tried again.
    const row rows[] = {
        {"no protocol", false, true, nullptr, EFI_NOT_FOUND, "", 0},
        {"allocation", true, false, "AllocatePool", EFI_OUT_OF_RESOURCES, ALLOC_WARNING, 0},
        {"allocation, loader seed", true, true, "AllocatePool", EFI_OUT_OF_RESOURCES,
         std::string(ALLOC_WARNING) + RETAIN_WARNING, 0},
        {"raw algorithm refused otherwise", true, true, "GetRNG", EFI_DEVICE_ERROR,
         std::string(RNG_WARNING) + RETAIN_WARNING, 1},
        {"installation", true, false, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, RNG_WARNING, 1},
        {"previous too large still counts", true, true, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
         std::string(RNG_WARNING) + RETAIN_WARNING, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.install_table(RANDOM_SEED_TABLE_GUID, nullptr);
        fw.live_pool.clear();
        if (r.rng)
            fw.add_rng();
        else
            fw.remove_protocol(0xc0de2000, EFI_RNG_PROTOCOL_GUID);
        // The row's name decides the size: 600 bytes, over the 512 limit, when it contains
        // "large", otherwise 16. Renaming that row would change what it tests.
        orvek_efi_random_seed *old = r.previous ? loader_seed(fw, std::string(r.name).find("large") != std::string::npos ? 600 : 16) : nullptr;
        fw.reset_calls();
        fw.freed_pool.clear();
        fw.output.clear();
        if (r.service)
            fw.fail_call(r.service, 1, r.status);
        efi_status_t status = 0;
        run([&] { status = install_random_seed_table(); });
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(screen(), r.messages);
        EXPECT_EQ(fw.count("GetRNG"), r.get_rng_calls);
        EXPECT_EQ(fw.table(RANDOM_SEED_TABLE_GUID), old);
        EXPECT_EQ(fw.live_pool.size(), old ? 1u : 0u);
        if (old) {
            EXPECT_EQ(reinterpret_cast<u8 *>(old + 1)[0], 0x11);  // untouched
        }
        // The whole block is zero, its size field too, unlike a replaced loader's table, which
        // keeps its size. Rows that fail before a block exists have nothing to look at.
        for (const auto &freed : fw.freed_pool)
            for (u8 b : freed)
                ASSERT_EQ(b, 0);
    }
}

TEST_P(RandomSeed, RandomBytesUseTheDefaultAlgorithm)
{
    // The firmware writes where 32-bit firmware reaches too.
    u64 &value = *static_cast<u64 *>(fw.low_alloc(8, 8));
    efi_status_t status = 0;
    run([&] { status = firmware_random_bytes(8, reinterpret_cast<u8 *>(&value)); });
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(value, 0u);
    fw.add_rng();
    run([&] { status = firmware_random_bytes(8, reinterpret_cast<u8 *>(&value)); });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_NE(value, 0u);
    // One request in all: the call without a protocol never reached GetRNG, and the second one did
    // not ask for the raw algorithm.
    EXPECT_EQ(fw.rng_raw_requests, std::vector<bool>{false});
    EXPECT_EQ(fw.live_blocks(), 0u);
}

// ---- Random slot

using RandomSlot = stub_test;

efi_memory_desc_t conv(u64 addr, u64 bytes, u64 attribute = EFI_MEMORY_WB)
{
    return efi_memory_desc_t{EFI_CONVENTIONAL_MEMORY, 0, addr, 0, bytes / 4096, attribute};
}

constexpr u64 MiB = 1 << 20;

// random is the 32-bit number that picks among the slots in map order: 0 takes the first,
// 0xffffffff the last. address counts only for rows that succeed.
struct slot_row {
    const char *name;
    std::vector<efi_memory_desc_t> map;
    u64 size, align;
    u32 random;
    u64 lowest, highest;
    efi_status_t status;
    u64 address;
};

TEST_P(RandomSlot, ChoiceTable)
{
    // The attribute bits for more reliable, specific-purpose and hot-pluggable memory. Once a more
    // reliable range holds a slot, ordinary ranges are not considered; the other two kinds are
    // passed over here.
    const u64 R = 0x10000, SP = 0x40000, HP = 0x100000;
    const efi_memory_desc_t reserved{EFI_RESERVED_TYPE, 0, 0x100000000ull, 0, 0x100000, 0};
    // A slot is an aligned start from which the whole size fits. With 8 MiB at 16 and at 64 MiB, a
    // size of 4 MiB and 2 MiB alignment, the starts are 16, 18, 20, 64, 66 and 68 MiB, so the last
    // is 68. A highest address of 24 MiB - 1 still allows 20 MiB, because the range ends exactly
    // there; a lowest of 17 MiB rounds up to 18. A size of 0x1001 takes two pages, which leaves
    // one start in a range of 0x2000.
    const slot_row rows[] = {
        {"exactly one slot, random 0", {conv(16 * MiB, 64 * MiB)}, 64 * MiB, 2 * MiB, 0, 16 * MiB, ~0ull,
         EFI_SUCCESS, 16 * MiB},
        {"exactly one slot, random max", {conv(16 * MiB, 64 * MiB)}, 64 * MiB, 2 * MiB, 0xffffffff, 16 * MiB,
         ~0ull, EFI_SUCCESS, 16 * MiB},
        {"first slot of the first", {reserved, conv(16 * MiB, 8 * MiB), conv(64 * MiB, 8 * MiB)}, 4 * MiB,
         2 * MiB, 0, 16 * MiB, ~0ull, EFI_SUCCESS, 16 * MiB},
        {"last slot of the last", {conv(16 * MiB, 8 * MiB), conv(64 * MiB, 8 * MiB), reserved}, 4 * MiB,
         2 * MiB, 0xffffffff, 16 * MiB, ~0ull, EFI_SUCCESS, 68 * MiB},
        {"more reliable only", {conv(16 * MiB, 512 * MiB), conv(1024 * MiB, 4 * MiB, R)}, 4 * MiB, 2 * MiB,
         0xffffffff, 16 * MiB, ~0ull, EFI_SUCCESS, 1024 * MiB},
        {"more reliable too small", {conv(16 * MiB, 8 * MiB), conv(1024 * MiB, 2 * MiB, R)}, 4 * MiB, 2 * MiB,
         0, 16 * MiB, ~0ull, EFI_SUCCESS, 16 * MiB},
        {"specific purpose skipped", {conv(16 * MiB, 8 * MiB, SP), conv(64 * MiB, 4 * MiB)}, 4 * MiB, 2 * MiB,
         0, 16 * MiB, ~0ull, EFI_SUCCESS, 64 * MiB},
        {"hot-pluggable skipped", {conv(16 * MiB, 8 * MiB, HP), conv(64 * MiB, 4 * MiB)}, 4 * MiB, 2 * MiB, 0,
         16 * MiB, ~0ull, EFI_SUCCESS, 64 * MiB},
        {"only slots at or below the highest", {conv(16 * MiB, 64 * MiB)}, 4 * MiB, 2 * MiB, 0xffffffff,
         16 * MiB, 24 * MiB - 1, EFI_SUCCESS, 20 * MiB},
        {"only slots at or above the lowest", {conv(0, 32 * MiB)}, 4 * MiB, 2 * MiB, 0, 17 * MiB, ~0ull,
         EFI_SUCCESS, 18 * MiB},
        {"lowest 0 means the alignment", {conv(0, 8 * MiB)}, 2 * MiB, 2 * MiB, 0, 0, ~0ull, EFI_SUCCESS,
         2 * MiB},
        {"small alignment raised to a page", {conv(0x3000, 0x2000)}, 0x1000, 16, 0xffffffff, 0, ~0ull,
         EFI_SUCCESS, 0x4000},
        {"size rounded to pages", {conv(16 * MiB, 0x2000)}, 0x1001, 0x1000, 0xffffffff, 16 * MiB, ~0ull,
         EFI_SUCCESS, 16 * MiB},
        {"nothing fits", {conv(16 * MiB, 2 * MiB), reserved}, 4 * MiB, 2 * MiB, 0, 16 * MiB, ~0ull,
         EFI_NOT_FOUND, 0},
        {"below the lowest only", {conv(0, 16 * MiB)}, 4 * MiB, 2 * MiB, 0, 16 * MiB, ~0ull, EFI_NOT_FOUND, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.memory_map = r.map;
        fw.reset_calls();
        u64 address = 0xdead;
        efi_status_t status = 1;
        run([&] {
            status = allocate_random_slot(r.size, r.align, &address, r.random, EFI_LOADER_CODE, r.lowest, r.highest);
        });
        EXPECT_EQ(status, r.status);
        if (r.status == EFI_SUCCESS) {
            EXPECT_EQ(address, r.address);
            ASSERT_EQ(fw.count("AllocatePages"), 1u);
            // The last call releases the map snapshot and the one before it asks for the pages, so
            // the snapshot lives until the address has been tried.
            const auto &c = fw.calls[fw.calls.size() - 2];
            EXPECT_EQ(c.service, "AllocatePages");
            EXPECT_EQ(c.args[0], EFI_ALLOCATE_ADDRESS);
            EXPECT_EQ(c.args[1], EFI_LOADER_CODE);
            EXPECT_EQ(c.args[2], ((r.size + 4095) & ~4095ull) / 4096);
            EXPECT_EQ(fw.live_pages.size(), 1u);
            EXPECT_EQ(fw.calls.back().service, "FreePool");
            // Returns the pages so that the count of live blocks below can be 0. c refers into
            // fw.calls, which may grow with this call, so it must not be used afterwards.
            run([&] { firmware_free_pages(address, c.args[2]); });
        } else {
            EXPECT_EQ(address, 0xdeadu);
            EXPECT_EQ(fw.count("AllocatePages"), 0u);
        }
        // The private snapshot is always released.
        EXPECT_EQ(fw.count("FreePool"), 1u);
        EXPECT_EQ(fw.live_blocks(), 0u);
    }
}

TEST_P(RandomSlot, SoftReserveOffTakesSpecificPurposeMemory)
{
    stub_option_flags.nosoftreserve = 1;
    fw.memory_map = {conv(16 * MiB, 8 * MiB, 0x40000), conv(64 * MiB, 4 * MiB)};
    u64 address = 0;
    run([&] { ASSERT_EQ(allocate_random_slot(4 * MiB, 2 * MiB, &address, 0, 1, 16 * MiB, ~0ull), EFI_SUCCESS); });
    EXPECT_EQ(address, 16 * MiB);
}

TEST_P(RandomSlot, RefusalAndUnreadableMap)
{
    fw.memory_map = {conv(16 * MiB, 64 * MiB)};
    fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    u64 address = 0xdead;
    efi_status_t status = 0;
    run([&] { status = allocate_random_slot(4 * MiB, 2 * MiB, &address, 12345, 1, 16 * MiB, ~0ull); });
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count("AllocatePages"), 1u);  // no other slot is tried
    fw.reset_calls();
    // The first call only asks for the size; the second fills the snapshot, whose buffer has to be
    // released when that fails.
    fw.fail_call("GetMemoryMap", 2, EFI_DEVICE_ERROR);
    run([&] { status = allocate_random_slot(4 * MiB, 2 * MiB, &address, 12345, 1, 16 * MiB, ~0ull); });
    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(address, 0xdeadu);
    EXPECT_EQ(fw.live_blocks(), 0u);
}

// Over random maps and random values the chosen range always lies inside one
// eligible descriptor, aligned and within the bounds; NOT_FOUND only when no
// descriptor has a slot.
TEST_P(RandomSlot, ChosenRangeAlwaysFitsOneEligibleDescriptor)
{
    std::mt19937_64 rng(20261219);
    const u64 attrs[] = {0, 0x10000, 0x40000, 0x100000};
    for (int round = 0; round < 300; round++) {
        std::vector<efi_memory_desc_t> map;
        u64 at = (rng() % 64) * MiB;
        const int n = 1 + rng() % 8;
        for (int i = 0; i < n; i++) {
            const u64 pages = 1 + rng() % (48 * 256);
            const u32 type = rng() % 3 == 0 ? EFI_BOOT_SERVICES_DATA : EFI_CONVENTIONAL_MEMORY;
            map.push_back(efi_memory_desc_t{type, 0, at, 0, pages, attrs[rng() % 4]});
            // The gap is 0 to 3 pages. Without one, two descriptors touch, and a slot across their
            // border would be wrong even when both are eligible.
            at += pages * 4096 + (rng() % 4) * 0x1000;
        }
        const u64 size = 0x1000 + rng() % (16 * MiB);
        const u64 align = u64{1} << (12 + rng() % 10);
        const u64 lowest = (rng() % 32) * MiB;
        const u64 highest = rng() % 2 ? ~0ull : (64 + rng() % 256) * MiB - 1;
        const u32 random = static_cast<u32>(rng());
        fw.memory_map = map;
        fw.reset_calls();
        u64 address = 0;
        efi_status_t status = 1;
        run([&] { status = allocate_random_slot(size, align, &address, random, 1, lowest, highest); });
        const u64 rounded = (size + 4095) & ~4095ull;
        const u64 low = lowest ? lowest : (align < 4096 ? 4096 : align);
        // Leaves out the preference for more reliable memory: it changes which descriptor is
        // chosen, not whether a slot exists.
        auto eligible = [&](const efi_memory_desc_t &d) {
            return d.type == EFI_CONVENTIONAL_MEMORY && !(d.attribute & 0x100000) && !(d.attribute & 0x40000);
        };
        bool any_fit = false;
        for (const auto &d : map) {
            if (!eligible(d))
                continue;
            // Rounds up to the alignment: 17 MiB with 2 MiB alignment gives 18 MiB. end is the
            // last usable byte, not the one after it, so the limit ~0 needs no special case.
            const u64 first = ((std::max(d.phys_addr, low) + align - 1) / align) * align;
            const u64 end = std::min(d.phys_addr + d.num_pages * 4096 - 1, highest);
            if (first + rounded - 1 <= end && first + rounded > first)
                any_fit = true;
        }
        SCOPED_TRACE(round);
        if (!any_fit) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(address % align, 0u);
        EXPECT_GE(address, low);
        EXPECT_LE(address + rounded - 1, highest);
        int containing = 0;
        for (const auto &d : map)
            if (eligible(d) && address >= d.phys_addr && address + rounded <= d.phys_addr + d.num_pages * 4096)
                containing++;
        // The descriptors do not overlap, so one match proves that the range neither crosses a
        // border nor lies in excluded memory.
        EXPECT_EQ(containing, 1);
        fw.live_pages.clear();
    }
}

BOTH_CALL_FORMS(RandomSeed);
BOTH_CALL_FORMS(RandomSlot);


}  // namespace
