/*
 * Drives the boot decompressor's main routine against a simulated machine and checks what the
 * caller and the hardware would see afterwards. The first tests call the address and size checks
 * directly. The rest share a fixture that lays out an arena with a parameter block, a command
 * line, a compressed kernel and an entry page map, then runs the routine and reads back the block,
 * the port log, the IDT register and the decoded bytes. Extractor state is global, so table-driven
 * tests call SetUp again for each row; without that, mappings and console text would carry over
 * between rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/boot_memory.h"
#include "extract_fixture.h"
#include "tests/unit/identmap/identmap_fixture.h"

namespace {

// The order of the checks is part of the contract: physical alignment, virtual alignment, image
// too high, then virtual window. Rows that break several rules at once pin that order, so
// reordering the checks changes the reported message.
TEST(LoadAddressChecks, FirstFailingCheckNamesTheMessage)
{
    const char *phys = "Destination physical address inappropriately aligned";
    const char *virt = "Destination virtual address inappropriately aligned";
    const char *large = "Destination address too large";
    const char *beyond = "Destination virtual address is beyond the kernel mapping area";
    struct row {
        uint64_t output, virtual_base, image, needed;
        const char *message;
    };
    // The virtual window may end exactly at 0x40000000: 0x3c000000 + 0x4000000 reaches it and
    // passes, while 0x3c200000 + 0x4000000 = 0x40200000 is refused. In the last row the same sum
    // wraps past 2^64 to 0x3e00000, which looks small but must still be refused. The image limit
    // is exclusive: 2^46 - 1 passes and 2^46 does not.
    const row rows[] = {
        {0x1000000, 0x1000000, 0x100000, 0x4000000, nullptr},
        {0x1100000, 0x1000000, 0x100000, 0x4000000, phys},
        {0x1000001, 0x1000000, 0x100000, 0x4000000, phys},
        {0x1000000, 0x1100000, 0x100000, 0x4000000, virt},
        {0x1100000, 0x1100000, 1ull << 46, 0x80000000, phys},
        {0x1000000, 0x1000000, 1ull << 46, 0x4000000, large},
        {0x1000000, 0x1000000, (1ull << 46) - 1, 0x4000000, nullptr},
        // Only where the image runs counts, not the output address.
        {1ull << 50, 0x1000000, 0x100000, 0x4000000, nullptr},
        {0x1000000, 0x3c000000, 0x100000, 0x4000000, nullptr},
        {0x1000000, 0x3c200000, 0x100000, 0x4000000, beyond},
        {0x1000000, 0x3c200000, 1ull << 46, 0x4000000, large},
        {0x1000000, 0xffffffffffe00000ull, 0x100000, 0x4000000, beyond},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.output << " " << r.virtual_base << " " << r.image);
        const char *m = check_load_addresses(r.output, r.virtual_base, r.image, r.needed);
        // A null result means every check passed, and it needs its own branch because the string
        // comparison is meant for rows that expect a message.
        if (r.message)
            EXPECT_STREQ(m, r.message);
        else
            EXPECT_EQ(m, nullptr);
    }
}

TEST(LoadAddressChecks, NeededSizeIsTheLargerSpanRoundedTo2MiB)
{
    struct row {
        uint32_t decoded;
        uint64_t memory;
        uint64_t needed;
    };
    // In the first row the decoded size is larger, and 0x3eda510 rounds up to 0x4000000. In the
    // second the memory span is larger and already a multiple of 2 MiB, so it stays 0x200000. In
    // the third, one byte over 2 MiB costs a whole further block.
    const row rows[] = {{0x3eda510, 0x3430000, 0x4000000}, {0x100, 0x200000, 0x200000},
                        {0x200001, 0x1000, 0x400000}};
    for (const auto &r : rows) {
        // The function takes no arguments and reads these two globals, so both are set before each
        // call.
        decoded_size = r.decoded;
        kernel_memory_span = r.memory;
        EXPECT_EQ(kernel_needed_size(), r.needed);
    }
}

constexpr uint64_t OUTPUT = 0x1000000;
// A macro and not a constant, so that it can be joined to neighbouring string literals in the
// expected texts below. Each line feed is preceded by a carriage return, as it goes out on the
// serial port.
#define NOKASLR_TEXT "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"
constexpr uint64_t CMDLINE = 0x1000;
constexpr uint64_t BLOCK_AT = 0x10000;
constexpr uint64_t IMAGE_AT = 0x400000;       // the running image's footprint
constexpr uint64_t LOADER_TABLES = 0xA00000;  // a loader's top-level table, empty
// Leaves 8 MiB from the output address, enough for the largest window used below, 6 MiB, and for
// the block after it that must stay unmapped.
constexpr uint64_t ARENA_END = OUTPUT + 0x800000;

class MainRoutine : public ::testing::Test {
protected:
    payload_fixture fx;
    boot_params *bp = nullptr;

    // Besides the framework's own call, tests with rows call this by hand at the start of each
    // row. It therefore has to rebuild everything, including bp, which points into the arena
    // mapped here.
    void SetUp() override
    {
        reset_extract_state();
        machine().map_arena(0, ARENA_END);
        bp = static_cast<boot_params *>(phys_to_virt(BLOCK_AT));
        // A recognisable non-zero value: success is expected to leave limit and base at 0, while a
        // stop before that point leaves 0xfff.
        machine().idtr = {0xfff, 0x123000};
        kernel_memory_span = 0x4000;
        relocation_limit = 0x1000;

        std::vector<uint8_t> d = one_field_kernel();
        fx.install(xz_compress(d), static_cast<uint32_t>(d.size()));

        // Placement itself is shown elsewhere; here it keeps the loader's address.
        const char *line = "earlyprintk=serial,ttyS0,115200 nokaslr";
        // The extra byte copies the terminating zero, which ends the command line in the arena.
        std::memcpy(machine().arena.data() + CMDLINE, line, std::strlen(line) + 1);
        bp->hdr.cmd_line_ptr = CMDLINE;
        // KASLR_FLAG is set on purpose, so that the tests can see it cleared when nokaslr is on
        // the command line.
        bp->hdr.loadflags = LOADED_HIGH | KASLR_FLAG | CAN_USE_HEAP;
        bp->hdr.kernel_alignment = 0x200000;
        // This address and the keyboard status below are non-zero markers: a scrub sets both to 0,
        // and a clean block must keep them.
        bp->acpi_rsdp_addr = 0xf5a40;
        bp->kbd_status = 5;
        bp->e820_entries = 1;
        bp->e820_table[0] = {0, 0x80000000, E820_TYPE_RAM};
        identmap_test::build_entry_map(bp, IMAGE_AT, LOADER_TABLES);
    }
    // Reads the kernel's one relocatable field, at offset 0x800 from the output address. Its
    // link-time value is 0xffffffff81000800, so any applied relocation would show here.
    uint64_t field() { return get<uint64_t>(machine().arena.data() + OUTPUT + 0x800); }
};

TEST_F(MainRoutine, ScrubsADirtyBlockStartsTheConsoleAndReturnsTheEntry)
{
    // Without the scrub, the line's upper half would point far outside memory.
    bp->sentinel = 1;
    // As the upper 32 bits of the command line's address, 0x7 would turn 0x1000 into 0x700001000,
    // beyond the arena. The scrub must therefore come before the command line is read.
    bp->ext_cmd_line_ptr = 0x7;
    bp->ext_ramdisk_image = 0x1;
    // A copy taken after the block is dirtied, for comparing the fields that a scrub must leave
    // alone: the command line pointer and the memory table.
    const boot_params before = *bp;

    EXPECT_EQ(boot_decompress_main(bp, OUTPUT), OUTPUT + 0x40);

    EXPECT_EQ(current_boot_params, bp);
    EXPECT_EQ(bp->hdr.loadflags, LOADED_HIGH | CAN_USE_HEAP);
    EXPECT_EQ(bp->sentinel, 0);
    EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
    EXPECT_EQ(bp->ext_ramdisk_image, 0u);
    EXPECT_EQ(bp->kbd_status, 0);
    EXPECT_EQ(bp->acpi_rsdp_addr, 0u);
    EXPECT_EQ(bp->hdr.cmd_line_ptr, before.hdr.cmd_line_ptr);
    EXPECT_EQ(std::memcmp(&bp->e820_table, &before.e820_table, sizeof(bp->e820_table)), 0);
    // The console came up from the command line: the UART was programmed first.
    ASSERT_FALSE(machine().port_log.empty());
    // Port 0x3fb is the line control register of the UART at 0x3f8. Checking the first log entry
    // shows that no character went out before the port was programmed.
    EXPECT_EQ(machine().port_log.front(), (port_access{port_access::OUT8, 0x3fb, 0x03}));
    EXPECT_EQ(serial_console_port, 0x3f8);
    EXPECT_EQ(loader_heap_start, loader_heap_area);
    EXPECT_EQ(loader_heap_live, 0);
    // Unrandomised: the relocation list is not applied.
    EXPECT_EQ(field(), 0xffffffff81000800ull);
    EXPECT_EQ(machine().idtr.limit, 0);
    EXPECT_EQ(machine().idtr.base, 0u);
    EXPECT_EQ(bytes_out(0x3f8), NOKASLR_TEXT);
}

// SetUp does not write the sentinel, so no scrub is triggered and the markers survive. KASLR_FLAG
// is still cleared, since that follows from the command line and not from the scrub.
TEST_F(MainRoutine, CleanBlockIsLeftAsTheLoaderFilledIt)
{
    EXPECT_EQ(boot_decompress_main(bp, OUTPUT), OUTPUT + 0x40);
    EXPECT_EQ(bp->kbd_status, 5);
    EXPECT_EQ(bp->acpi_rsdp_addr, 0xf5a40u);
    EXPECT_EQ(bp->hdr.loadflags, LOADED_HIGH | CAN_USE_HEAP);
}

// The kernel proper is entered on this map and clears its zero-initialised
// data before it has an exception table: its whole window must be mapped, not
// only the blocks that decoding wrote.
TEST_F(MainRoutine, HandsOverWithTheKernelsWholeWindowMapped)
{
    constexpr uint64_t MiB2 = 0x200000;
    struct row {
        const char *name;
        uint64_t memory_span;  // the kernel's first byte to the end of its bss
        size_t file_size;      // bytes of its ELF file
        uint64_t window;       // the larger of the two, 2 MiB rounded
    };
    // The first row's span of 0x500001 is one byte over 5 MiB and rounds up to 0x600000. In the
    // second, the 0x300000-byte file outweighs the 0x4000 span and rounds up to 0x400000.
    const row rows[] = {
        {"zero-initialised data reaching 5 MiB past the decoded bytes", 0x500001, 0x3000, 0x600000},
        {"decoded bytes reaching past the kernel's memory", 0x4000, 0x300000, 0x400000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts from a fresh entry map; the blocks mapped by the previous row would otherwise
        // fail the precondition below. The span and payload are set afterwards because SetUp
        // overwrites both.
        SetUp();
        kernel_memory_span = r.memory_span;
        std::vector<uint8_t> d = one_field_kernel(r.file_size);
        fx.install(xz_compress(d), static_cast<uint32_t>(d.size()));
        // Proves that the window is unmapped beforehand. If the entry's map already covered it,
        // the checks after the run would pass without the routine having mapped anything.
        for (uint64_t b = OUTPUT; b < OUTPUT + r.window; b += MiB2)
            ASSERT_FALSE(identmap_test::identity_mapped_now(b)) << "the entry's map holds 0x" << std::hex << b;

        EXPECT_EQ(boot_decompress_main(bp, OUTPUT), OUTPUT + 0x40);

        for (uint64_t b = OUTPUT; b < OUTPUT + r.window; b += MiB2) {
            EXPECT_TRUE(identmap_test::identity_mapped_now(b)) << std::hex << b;
            // Looks at the last byte of each 2 MiB block as well as the first, so a block mapped
            // only in part by smaller pages is noticed.
            EXPECT_TRUE(identmap_test::identity_mapped_now(b + MiB2 - 1)) << std::hex << b;
        }
        // The window and no more.
        EXPECT_FALSE(identmap_test::identity_mapped_now(OUTPUT + r.window));
        EXPECT_EQ(field(), 0xffffffff81000800ull);
    }
}

TEST_F(MainRoutine, AListCutBeforeTheConsoleIsToldOnceItIsUp)
{
    // As the identity-map builder leaves it for a looping list.
    setup_data_list_cut = {SETUP_DATA_CUT_LOOP, 0x70040};
    EXPECT_EQ(boot_decompress_main(bp, OUTPUT), OUTPUT + 0x40);
    // The exact comparison also fixes the order and the count: the cut is reported once, before
    // the nokaslr notice.
    EXPECT_EQ(bytes_out(0x3f8), "\r\n\r\nsetup_data list cut: record 0x70040 appears twice\r\n\r\n" NOKASLR_TEXT);
}

TEST_F(MainRoutine, FailuresStopWithTheFramedMessage)
{
    struct row {
        const char *name;
        uint64_t output;
        bool spoil_payload;
        const char *text;
    };
    const row rows[] = {
        {"misaligned output", OUTPUT + 0x1000, false,
         NOKASLR_TEXT "\r\n\r\nDestination physical address inappropriately aligned\r\n\r\n -- System halted"},
        {"bad payload", OUTPUT, true,
         NOKASLR_TEXT "\r\n\r\nInput is not in the XZ format (wrong magic bytes)\r\n\r\n -- System halted"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        if (r.spoil_payload)
            fx.payload[0] = 0;
        // The simulated halt is an exception, so control comes back to the test and the state at
        // the moment of stopping can be inspected.
        EXPECT_THROW(boot_decompress_main(bp, r.output), fake_halt);
        EXPECT_EQ(bytes_out(0x3f8), r.text);
        // Stopped before the exception table was dropped.
        EXPECT_EQ(machine().idtr.limit, 0xfff);
    }
}

// The 64-bit entry's check, before the move: the block's table against
// [output, output + init_size).
TEST_F(MainRoutine, TheEntryRefusesATableWithoutRoomForTheWindowAndSaysSo)
{
    struct row {
        const char *name;
        std::vector<boot_e820_entry> table;
        const char *stop;  // null: it returns
    };
    // The window ends at 0x1000000 + 0x796000 = 0x1796000. The second entry starts at 0x100000 and
    // is 0x1696000 long, so it ends exactly there and is enough; one page less ends at 0x1795000
    // and stops the boot. With an empty table there is nothing to judge by, and the check lets the
    // boot continue.
    const row rows[] = {
        {"RAM to the window's end", {{0, 0x9fc00, 1}, {0x100000, 0x796000 + 0xf00000, 1}}, nullptr},
        {"4 KiB less", {{0, 0x9fc00, 1}, {0x100000, 0x795000 + 0xf00000, 1}},
         "\r\n\r\nNot enough memory to boot: 0x796000 bytes of RAM are needed from 0x1000000.\r\n\r\n"
         " -- System halted"},
        {"no table", {}, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        bp->hdr.init_size = 0x796000;
        bp->e820_entries = static_cast<u8>(r.table.size());
        for (size_t i = 0; i < r.table.size(); i++)
            bp->e820_table[i] = r.table[i];
        if (!r.stop) {
            check_boot_memory(bp, OUTPUT);
            EXPECT_TRUE(machine().port_log.empty()) << "nothing printed, no console set up";
            continue;
        }
        EXPECT_THROW(check_boot_memory(bp, OUTPUT), fake_halt);
        EXPECT_EQ(bytes_out(0x3f8), r.stop);
        // The block is recorded even on this early path, which runs without the main routine.
        EXPECT_EQ(current_boot_params, bp);
    }
}

}  // namespace
