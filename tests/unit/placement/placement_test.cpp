/*
 * Runs the load address choice on a fake machine and checks the physical output, the virtual base,
 * the keep-out areas, the memory limit and the printed warnings. In the Placement tests the
 * time-stamp counter is the one hardware random source, so a test stands for another boot by
 * setting another counter value. The choice leaves its findings in globals, so each simulated boot
 * starts from SetUp() or again(), then gets its command line and maps, and only then calls
 * choose(). The closing test goes through the whole main routine with a real compressed kernel.
 */
#include <gtest/gtest.h>

#include <set>

#include "acpi_builder.h"
#include "extract/acpi.h"
#include "placement_fixture.h"
#include "tests/unit/identmap/identmap_fixture.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t OUTPUT = 16 * MiB;
constexpr uint64_t INPUT_AT = 0x100000;  // where the payload lies (1 MiB)
// 80 MiB. With OUTPUT at 16 MiB, the decompression area therefore ends at 96 MiB.
constexpr uint64_t INIT_SIZE = 0x5000000;
// What the chosen place must hold. It is less than INIT_SIZE, so the keep-out around the default
// output is larger than the space being looked for.
constexpr uint64_t NEEDED = 64 * MiB;
constexpr uint64_t MAP_AT = 0x40000;  // firmware memory descriptors

const std::string NOKASLR = framed("KASLR disabled: 'nokaslr' on cmdline.");
const std::string NO_REGION = framed("Physical KASLR disabled: no suitable memory region!");
// The message brings its own line feed, so the framed text ends with three instead of two.
const std::string INVALID = framed("Invalid physical address chosen!\n");

class Placement : public PlacementTest {
protected:
    uint64_t output = OUTPUT, virt = 0x1000000;

    // Also called by the tests themselves for each row or boot, to start again from a reset
    // machine. The base SetUp must come first, because it maps the arena and points bp into it.
    void SetUp() override
    {
        PlacementTest::SetUp();
        loader_heap_setup();
        bp->hdr.init_size = INIT_SIZE;
        bp->e820_entries = 2;
        bp->e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
        // RAM from 1 MiB up to 4 GiB is only described here. The arena behind it is 2 MiB, which
        // is enough because these tests choose an address without writing to it.
        bp->e820_table[1] = {1 * MiB, 4 * GiB - 1 * MiB, E820_TYPE_RAM};
        // A highest leaf of 1 keeps the feature probe away from leaf 7.
        machine().set_cpuid(0, 0, {1, 0, 0, 0});
        machine().set_cpuid(1, 0, {0, 0, 0, 1u << 4});  // a time-stamp counter only
        machine().tsc = 0x123456789;
        cmdline("console=ttyS0");
    }
    // Both addresses are inputs as well as results, so they are put back first; otherwise a second
    // call would start from the previous choice.
    void choose(uint64_t out = OUTPUT, uint64_t size = NEEDED)
    {
        output = out;
        virt = 0x1000000;
        choose_load_addresses(mem(INPUT_AT), 0x7be290, &output, size, &virt);
    }
    // Back to a fresh boot's globals, the block and the machine kept.
    void again()
    {
        // Clears less than reset_placement_state(): memory_limit, five_level_paging, the SRAT
        // ranges and the cached CPU features keep their values. A test that needs those fresh has
        // to call SetUp().
        std::memset(placement_ranges, 0, sizeof(placement_ranges));
        placement_range_count = 0;
        placement_slot_total = 0;
        std::memset(keep_out_ranges, 0, sizeof(keep_out_ranges));
        option_keep_out_count = 0;
        memory_map_overflow = false;
        huge_pages_to_keep = 0;
        one_gib_huge_pages = false;
        // printed() reads this log, so clearing it keeps an earlier boot's warnings out of the
        // next check.
        machine().port_log.clear();
    }
    // Writes one firmware memory descriptor: type at 0, physical start at 8, page count at 24 and
    // attribute at 32. These fields take 40 bytes; the stride may be larger, and the rest is
    // zeroed.
    void descriptor(int i, uint32_t stride, uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute)
    {
        const uint64_t at = MAP_AT + uint64_t(i) * stride;
        std::memset(mem(at), 0, stride);
        poke<uint32_t>(at, type);
        poke<uint64_t>(at + 8, start);
        poke<uint64_t>(at + 24, pages);
        poke<uint64_t>(at + 32, attribute);
    }
    // Points the block at the descriptors. The entry count is not stored; it follows from the map
    // size divided by the descriptor size.
    void firmware_map(int count, uint32_t stride)
    {
        bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
        bp->efi_info.efi_memmap = MAP_AT;
        bp->efi_info.efi_memmap_size = count * stride;
        bp->efi_info.efi_memdesc_size = stride;
    }
};

// A missing command line reads as "nokaslr" present, as every caller of the
// word lookup takes -1: no randomisation at all then.
TEST_F(Placement, RefusalLeavesEverythingAlone)
{
    struct row {
        const char *name;
        bool has_line;
        const char *line;
        bool refused;
    };
    const row rows[] = {
        {"the word", true, "nokaslr", true},
        {"among others", true, "quiet nokaslr console=ttyS0", true},
        {"no command line", false, "", true},
        {"a value is not the word", true, "nokaslr=1", false},
        {"a longer word", true, "nokaslrx", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        cmdline(r.line);
        // cmdline() has just stored the address, so clearing it afterwards leaves the block
        // without a command line.
        if (!r.has_line)
            bp->hdr.cmd_line_ptr = 0;
        // Checks the lookup by itself first, so a failure further down points to the address
        // choice. Comparing with 0 counts the -1 for a missing line as present.
        ASSERT_EQ(boot_cmdline_find_option_bool("nokaslr") != 0, r.refused);
        choose();
        // The flag in the block tells the kernel whether its addresses were randomised, so it is
        // set exactly when the choice was not refused.
        EXPECT_EQ(bool(bp->hdr.loadflags & KASLR_FLAG), !r.refused);
        if (r.refused) {
            EXPECT_EQ(printed(), NOKASLR);
            EXPECT_EQ(output, OUTPUT);
            EXPECT_EQ(virt, 0x1000000u);
            EXPECT_EQ(memory_limit, 0u);  // nothing else touched
        } else {
            EXPECT_EQ(printed(), "");
        }
    }
}

TEST_F(Placement, KnownKeepOutAreas)
{
    // The ext_ fields are the high 32 bits: 0x1 and 0x7f000000 make the address 0x17f000000, and
    // 0x2 and 0x800000 make the size 0x200800000.
    bp->hdr.ramdisk_image = 0x7f000000;
    bp->ext_ramdisk_image = 0x1;
    bp->hdr.ramdisk_size = 0x800000;
    bp->ext_ramdisk_size = 0x2;  // 8 GiB more: both halves of the size count
    cmdline("console=ttyS0 quiet");
    choose();
    EXPECT_EQ(keep_out_ranges[0].start, INPUT_AT);
    // One area covers everything from the payload at 1 MiB to the end of the decompression space
    // at 96 MiB, 95 MiB in all.
    EXPECT_EQ(keep_out_ranges[0].size, OUTPUT + INIT_SIZE - INPUT_AT);
    EXPECT_EQ(keep_out_ranges[1].start, 0x17f000000u);
    EXPECT_EQ(keep_out_ranges[1].size, 0x200800000u);
    EXPECT_EQ(keep_out_ranges[2].start, CMDLINE_AT);
    // The terminating NUL is kept too: 19 characters give 20 bytes.
    EXPECT_EQ(keep_out_ranges[2].size, std::strlen("console=ttyS0 quiet") + 1);
    EXPECT_EQ(keep_out_ranges[3].start, BLOCK_AT);
    EXPECT_EQ(keep_out_ranges[3].size, 0x1000u);
    EXPECT_EQ(memory_limit, 1ull << 46);
    EXPECT_EQ(loader_heap_live, 0);
    // A line longer than 0x7FF bytes is kept out only up to that bound.
    again();
    cmdline(std::string(0x900, 'x'));
    choose();
    // 0x7FF characters plus one for the NUL give 0x800, although the line has 0x900 characters.
    EXPECT_EQ(keep_out_ranges[2].size, 0x800u);
}

TEST_F(Placement, OptionScan)
{
    struct row {
        const char *line;
        // The smallest limit wins whatever the order, so mem=3G mem=2G mem=4G gives 2 GiB. A
        // memmap size without an address acts as a limit too, while mem=0 or a lone -- ends the
        // scan and leaves later options unread.
        uint64_t limit;
        std::vector<std::pair<uint64_t, uint64_t>> keep_outs;
        // Pages still wanted after RAM has supplied some. RAM from 1 MiB to 4 GiB holds three
        // whole 1 GiB pages, starting at 1, 2 and 3 GiB, so a count of 9 leaves 6. With 9 and then
        // 7 the later count holds and leaves 4. The count only matters if the 1G size came before
        // it.
        uint64_t huge_pages;
        // The word "repeated" stands for the framed message built below; other text is compared as
        // it is.
        const char *warnings = "";
    };
    // The limit when no option lowers it: 46 physical address bits.
    const uint64_t none = 1ull << 46;
    const std::string repeated = framed("Repeatedly set hugeTLB page size of 1G!\n");
    const row rows[] = {
        {"mem=2G", 2 * GiB, {}, 0},
        {"mem=3G mem=2G mem=4G", 2 * GiB, {}, 0},
        {"mem=nopentium", none, {}, 0},
        {"mem=0 memmap=64M$4G mem=1G", none, {}, 0},
        {"-- mem=1G", none, {}, 0},
        {"--=x mem=1G", GiB, {}, 0},
        {"memmap mem", none, {}, 0},
        {"memmap=64M$4G efi_fake_mem=2G@8G:0x40000", none, {{4 * GiB, 64 * MiB}, {8 * GiB, 2 * GiB}}, 0},
        {"memmap=\"64M$4G\"", none, {{4 * GiB, 64 * MiB}}, 0},
        {"memmap=1G", GiB, {}, 0},
        {"hugepagesz=1G hugepages=2", none, {}, 0},  // consumed by the 1 GiB pages of RAM below 4 GiB
        {"hugepages=2 hugepagesz=1G", none, {}, 0},
        {"hugepagesz=1G hugepagesz=2M hugepages=3", none, {}, 0},
        {"hugepagesz=1G hugepagesz=1G hugepages=9", none, {}, 6, "repeated"},
        {"hugepagesz=1G hugepages=9 hugepages=7", none, {}, 4},
        {"xhugepagesz=1G hugepages=9", none, {}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        SetUp();
        cmdline(r.line);
        choose();
        EXPECT_EQ(memory_limit, r.limit);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        // Areas from options start at slot 4, after the payload, ramdisk, command line and
        // parameter block.
        for (uint32_t i = 0; i < option_keep_out_count; i++)
            got.push_back({keep_out_ranges[4 + i].start, keep_out_ranges[4 + i].size});
        EXPECT_EQ(got, r.keep_outs);
        // RAM below 4 GiB holds the pages [1 GiB, 2 GiB) and [2 GiB, 3 GiB)
        // whole; the rest of a larger count is still wanted afterwards.
        EXPECT_EQ(huge_pages_to_keep, r.huge_pages);
        std::string printed_now = printed();
        EXPECT_EQ(printed_now, std::string(r.warnings) == "repeated" ? repeated : std::string(r.warnings));
        EXPECT_EQ(loader_heap_live, 0);
        // The command line itself is never written.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(mem(CMDLINE_AT))), r.line);
    }
}

TEST_F(Placement, FiveLevelPagingRaisesTheLimit)
{
    // Set after SetUp(), whose reset puts it back to 0.
    five_level_paging = 1;
    choose();
    EXPECT_EQ(memory_limit, 1ull << 52);
}

TEST_F(Placement, NoPhysicalRandomisationButTheVirtualBaseStillVaries)
{
    struct row {
        const char *name, *line;
        bool firmware_map;
        uint32_t desc_size;
        std::string printed;
    };
    // The lowest start is 16 MiB and 64 MiB are needed, so a limit below 80 MiB leaves no room.
    // 79M is just short of that.
    const row rows[] = {
        {"limit below minimum + size", "mem=64M", false, 40, NO_REGION},
        {"plain memmap limit", "memmap=79M", false, 40, NO_REGION},
        {"five memmap regions", "memmap=1M$5G,1M$6G,1M$7G,1M$8G,1M$9G", false, 40, NO_REGION},
        {"firmware map without usable memory", "", true, 40, INVALID + NO_REGION},
        // A descriptor size of 0 gives no count: the map is taken as empty.
        {"descriptor size 0", "", true, 0, INVALID + NO_REGION},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::set<uint64_t> bases;
        for (int boot = 0; boot < 8; boot++) {
            SetUp();
            cmdline(r.line);
            if (r.firmware_map) {
                firmware_map(1, 40);
                descriptor(0, 40, 2, 16 * MiB, 0x10000, 0);  // loader data only
                // Overwrites the size firmware_map() has set. In the row with 0 the map still has
                // 40 bytes, but no entry count can be worked out from them.
                bp->efi_info.efi_memdesc_size = r.desc_size;
            }
            machine().tsc = 0x1000 + boot * 0x77777;
            choose();
            // Without a physical choice the output must come back exactly as it was passed in.
            EXPECT_EQ(output, OUTPUT);
            EXPECT_EQ(printed(), r.printed);
            EXPECT_TRUE(bp->hdr.loadflags & KASLR_FLAG);
            EXPECT_EQ(virt % (2 * MiB), 0u);
            EXPECT_LE(virt + NEEDED, GiB);
            bases.insert(virt);
        }
        // The virtual base is drawn separately, so it has to differ between boots although the
        // output doesn't.
        EXPECT_GE(bases.size(), 2u);
    }
}

TEST_F(Placement, ChosenAddressesStayInsideTheAllowedPlaces)
{
    struct row {
        const char *name, *line;
        uint64_t output, low, high;
    };
    // The lowest allowed start is the output passed in, but at most 512 MiB, so an output of 1 GiB
    // lowers it to 512 MiB.
    const row rows[] = {
        {"minimum 16 MiB", "", 16 * MiB, 16 * MiB, 4 * GiB},
        {"minimum capped at 512 MiB", "", 1 * GiB, 512 * MiB, 4 * GiB},
        {"mem=512M", "mem=512M", 16 * MiB, 16 * MiB, 512 * MiB},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::set<uint64_t> seen;
        for (int boot = 0; boot < 64; boot++) {
            SetUp();
            cmdline(r.line);
            // The large multiplier changes high and low bits of the counter from boot to boot, and
            // boot + 1 keeps it from being 0.
            machine().tsc = 0x9e3779b97f4a7c15ull * (boot + 1);
            choose(r.output);
            ASSERT_EQ(printed(), "");
            EXPECT_EQ(output % (2 * MiB), 0u);
            EXPECT_GE(output, r.low);
            // The whole needed size must fit below the bound, not just its start: under mem=512M
            // the last possible start is 448 MiB.
            EXPECT_LE(output + NEEDED, r.high);
            // Clear of the decompression area and the low keep-outs.
            EXPECT_TRUE(output >= r.output + INIT_SIZE || output + NEEDED <= INPUT_AT);
            seen.insert(output);
        }
        EXPECT_GE(seen.size(), 8u);
    }
}

TEST_F(Placement, FirmwareMapDescriptors)
{
    const uint32_t stride = 48;  // larger than the record, as firmware reports it
    struct row {
        const char *name;
        std::vector<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>> descriptors;  // type, start, pages, attribute
        std::vector<std::pair<uint64_t, uint64_t>> recorded;
    };
    // 65536 pages of 4 KiB.
    const uint64_t pages_256M = 256 * MiB / 4096;
    // Each recorded pair is a start and the number of 2 MiB aligned places in it. A 256 MiB area
    // that must hold 64 MiB has (256 - 64) / 2 + 1 = 97.
    const row rows[] = {
        {"conventional only", {{7, 256 * MiB, pages_256M, 0xf}, {4, 1 * GiB, pages_256M, 0xf}}, {{256 * MiB, 97}}},
        {"specific-purpose memory is left alone",
         {{7, 256 * MiB, pages_256M, 0xf | (1ull << 18)}, {7, 1 * GiB, pages_256M, 0xf}}, {{1 * GiB, 97}}},
        {"more reliable memory only, once any is reported",
         {{7, 256 * MiB, pages_256M, 0xf}, {7, 1 * GiB, pages_256M, 0xf | (1ull << 16)}, {4, 2 * GiB, 1, 1ull << 16}},
         {{1 * GiB, 97}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        cmdline("");
        for (size_t i = 0; i < r.descriptors.size(); i++) {
            const auto &[type, start, pages, attribute] = r.descriptors[i];
            descriptor(static_cast<int>(i), stride, type, start, pages, attribute);
        }
        firmware_map(static_cast<int>(r.descriptors.size()), stride);
        choose();
        // The e820 table from SetUp() is still in the block, so an exact match also shows that a
        // firmware map is used in its place.
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (uint32_t i = 0; i < placement_range_count; i++)
            got.push_back({placement_ranges[i].start, placement_ranges[i].count});
        EXPECT_EQ(got, r.recorded);
        EXPECT_EQ(printed(), "");
    }
}

TEST_F(Placement, SratLimitsTheChoiceAndAcpiOffLiftsIt)
{
    using namespace acpi_builder;
    struct row {
        const char *line;
        uint64_t high;
    };
    for (const row &r : {row{"", 512 * MiB}, row{"acpi=off", 4 * GiB}}) {
        SCOPED_TRACE(r.line);
        bool above = false;
        for (int boot = 0; boot < 32; boot++) {
            SetUp();
            srat s;
            // The second range runs from 512 MiB to 3.5 GiB. Its flags value 3 marks it as enabled
            // and hot-pluggable, and memory that may be unplugged must not hold the kernel.
            s.memory(0, 512 * MiB).memory(512 * MiB, 3 * GiB, 3);  // the rest hot-pluggable
            s.write(0x180000);
            // The chain is the root pointer at 0xf0000, the RSDT at 0x30000 and then the SRAT at
            // 0x180000, all inside the 2 MiB arena.
            rsdt(0x30000, {0x180000});
            rsdp{0, 0x30000, 0}.write(0xf0000);
            bp->acpi_rsdp_addr = 0xf0000;
            cmdline(r.line);
            machine().tsc = 0x51ed270b27u * (boot + 3);
            choose();
            EXPECT_LE(output + NEEDED, r.high);
            // Remembers whether any boot went past 512 MiB. With acpi=off at least one must,
            // otherwise the upper bound alone would also pass if the SRAT were still obeyed.
            above |= output + NEEDED > 512 * MiB;
        }
        EXPECT_EQ(above, r.high > 512 * MiB);
    }
}

TEST_F(Placement, EveryVirtualBaseOfTheWindowIsReachable)
{
    // 64 MiB leaves 473 bases: 16 MiB, 18 MiB, ... up to the one ending at 1 GiB.
    std::set<uint64_t> bases;
    for (int boot = 0; boot < 6000; boot++) {
        // Lighter than SetUp() for 6000 rounds: the arena, the memory map and the cached CPU
        // features stay.
        again();
        // The counter values are fixed, so each run of the test draws the same bases and the count
        // below can be exact.
        machine().tsc = 0x2545f4914f6cdd1dull * (boot + 1);
        cmdline("mem=64M");  // no physical search, only the virtual base
        choose();
        ASSERT_EQ(virt % (2 * MiB), 0u);
        ASSERT_GE(virt, 0x1000000u);
        ASSERT_LE(virt + NEEDED, GiB);
        bases.insert(virt);
    }
    // (1024 - 64 - 16) / 2 + 1 = 473. A missing base would mean that the draw can't reach an end
    // of the window or skips places in it.
    EXPECT_EQ(bases.size(), 473u);
    EXPECT_EQ(*bases.rbegin(), GiB - NEEDED);
}

}  // namespace

namespace {

// The main routine with the placement wired in: the root pointer recorded, the
// kernel decoded at the chosen address and relocated for the chosen base.
TEST(MainRoutinePlacement, DecodesAtTheChosenAddressesAndRecordsTheRootPointer)
{
    // Here the kernel is really decoded at the chosen address, so the arena has to cover all the
    // RAM that the map describes.
    constexpr uint64_t RAM_END = 40 * MiB;
    std::set<uint64_t> outputs, bases;
    for (int boot = 0; boot < 8; boot++) {
        SCOPED_TRACE(boot);
        reset_placement_state();
        machine().map_arena(0, RAM_END);
        machine().idtr = {0xfff, 0x123000};
        machine().set_cpuid(0, 0, {1, 0, 0, 0});
        machine().set_cpuid(1, 0, {0, 0, 1u << 30, 1u << 4});
        // Two successful answers, because kaslr_get_random_long() takes one for each draw. Both
        // change with the boot number.
        machine().rdrand_results = {{true, 0x9e3779b97f4a7c15ull * (boot + 1)}, {true, 0xbf58476d1ce4e5b9ull * (boot + 7)}};
        kernel_memory_span = 0x4000;
        relocation_limit = 0x1000;

        std::vector<uint8_t> d = one_field_kernel();
        payload_fixture fx;
        fx.install(xz_compress(d), static_cast<uint32_t>(d.size()));

        // The root pointer is placed in the BIOS area and the block is not told, so finding its
        // address in acpi_rsdp_addr later shows that the search found and stored it.
        acpi_builder::rsdp{0, 0x30000, 0}.write(0xe0040);
        boot_params *bp = reinterpret_cast<boot_params *>(machine().arena.data() + BLOCK_AT);
        const char *line = "earlyprintk=serial,ttyS0,115200";
        std::memcpy(machine().arena.data() + CMDLINE_AT, line, std::strlen(line) + 1);
        bp->hdr.cmd_line_ptr = CMDLINE_AT;
        bp->hdr.loadflags = LOADED_HIGH;
        bp->hdr.init_size = 0x400000;
        bp->e820_entries = 2;
        bp->e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
        bp->e820_table[1] = {1 * MiB, RAM_END - 1 * MiB, E820_TYPE_RAM};
        // The image and a loader's tables below the lowest output.
        identmap_test::build_entry_map(bp, 4 * MiB, 10 * MiB);

        const uint64_t entry = boot_decompress_main(bp, OUTPUT);
        EXPECT_EQ(bp->acpi_rsdp_addr, 0xe0040u);
        EXPECT_TRUE(bp->hdr.loadflags & KASLR_FLAG);
        ASSERT_EQ(bytes_out(0x3f8), "");
        // The entry point lies 0x40 bytes into the decoded kernel.
        const uint64_t output = entry - 0x40;
        ASSERT_EQ(output % (2 * MiB), 0u);
        ASSERT_GE(output, OUTPUT);
        ASSERT_LE(output + 2 * MiB, RAM_END);
        // The window is mapped where it was chosen.
        EXPECT_TRUE(identmap_test::identity_mapped_now(output));
        // The last byte of the 2 MiB window is checked as well, since a mapping that ended early
        // would still pass for the first.
        EXPECT_TRUE(identmap_test::identity_mapped_now(output + 2 * MiB - 1));
        // The relocated field tells the virtual base the kernel was linked for.
        const uint64_t field = get<uint64_t>(machine().arena.data() + output + 0x800);
        // The field was linked as 0xffffffff81000800 for a base of 16 MiB, and relocation adds the
        // distance to the chosen one. A field of 0xffffffff81200800 is 0x200000 more, so the base
        // is 0x1200000, or 18 MiB.
        const uint64_t virt = field - 0xffffffff81000800ull + 0x1000000;
        EXPECT_EQ(virt % (2 * MiB), 0u);
        EXPECT_LE(virt + 2 * MiB, GiB);
        EXPECT_EQ(loader_heap_live, 0);
        outputs.insert(output);
        bases.insert(virt);
        // This test has no fixture whose TearDown would clear the pointer into the arena.
        current_boot_params = nullptr;
    }
    // Two different values in eight boots are enough to show that each address is really drawn,
    // without depending on how the draws spread.
    EXPECT_GE(outputs.size(), 2u);
    EXPECT_GE(bases.size(), 2u);
}

}  // namespace
