/*
 * Checks the exception table and the page-fault and NMI handlers against a simulated machine. The
 * table tests run the install and drop calls, then compare gate bytes and the loaded IDTR. The
 * fault tests build a map, put an address in CR2 and call the handler directly, judging it by the
 * page tables, the pool use and the serial text. A handler that stops throws fake_halt, which the
 * fixture's fault helper turns into console text. The table, the machine, the page pool and the
 * confidential-guest log are shared state, so the order of set-up calls matters.
 */
#include "identmap_fixture.h"

namespace identmap_test {
namespace {

class Exceptions : public IdentMapTest {
protected:
    pt_regs regs{};

    void SetUp() override
    {
        IdentMapTest::SetUp();
        boot_idt_area = {};
        // Clearing the area wipes the limit too, so it is put back: 32 gates of 16 bytes are 512
        // bytes, and the limit is the last valid offset, 0x1FF.
        boot_idt_area.register_image.limit = 0x1FF;
    }
    // Builds the map on a loader's tables: later faults extend our own.
    void built()
    {
        machine().cr3 = base + FOREIGN_AT;
        build_identity_map(bp);
    }
    std::string console() const
    {
        // Reads what was sent to the first serial port and drops CR, so expected texts can be
        // written with plain newlines.
        std::string s = bytes_out(0x3f8), out;
        for (char c : s)
            if (c != '\r')
                out += c;
        return out;
    }
    // Runs the page-fault handler for `address`; returns the console text when
    // it stopped, or nothing when it returned.
    std::optional<std::string> fault(uint64_t address, uint64_t error_code)
    {
        // The handler takes no address argument; as on the processor, it has to find it in CR2.
        machine().cr2 = address;
        // Earlier output would otherwise be part of the text returned for this fault.
        machine().port_log.clear();
        try {
            handle_page_fault(&regs, error_code);
        } catch (const fake_halt &) {
            return console();
        }
        return std::nullopt;
    }
};

// The handler address is split over the gate: bits 0-15 in bytes 0-1, bits 16-31 in bytes 6-7,
// bits 32-63 in bytes 8-11. Between them stand selector 0x10, no interrupt stack, and 0x8F for a
// present ring-0 trap gate.
std::vector<uint8_t> gate_bytes(uint64_t handler)
{
    return {uint8_t(handler), uint8_t(handler >> 8), 0x10, 0x00, 0x00, 0x8F,
            uint8_t(handler >> 16), uint8_t(handler >> 24), uint8_t(handler >> 32), uint8_t(handler >> 40),
            uint8_t(handler >> 48), uint8_t(handler >> 56), 0, 0, 0, 0};
}
std::vector<uint8_t> gate(int vector)
{
    const uint8_t *p = boot_idt_area.boot_idt[vector].bytes;
    return {p, p + 16};
}
uint64_t address_of(void (*f)()) { return reinterpret_cast<uint64_t>(f); }

TEST_F(Exceptions, GateLayout)
{
    // Every address byte differs, so a swapped piece shows: 0x7788 is stored first, 0x5566 after
    // the attributes, then 0x11223344, each low byte first.
    idt_gate g = make_trap_gate(0x1122334455667788ull);
    EXPECT_EQ(std::vector<uint8_t>(g.bytes, g.bytes + 16),
              (std::vector<uint8_t>{0x88, 0x77, 0x10, 0x00, 0x00, 0x8F, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
}

TEST_F(Exceptions, EarlyTableHasOnlyTheVmmCommunicationGate)
{
    install_early_idt();
    // Vector 29 is the VMM communication exception; an all-zero gate is not present.
    for (int v = 0; v < BOOT_IDT_ENTRIES; v++)
        EXPECT_EQ(gate(v), v == 29 ? gate_bytes(address_of(vc_early_entry_stub)) : std::vector<uint8_t>(16, 0))
            << v;
    EXPECT_EQ(machine().idtr.limit, 0x1FF);
    EXPECT_EQ(machine().idtr.base, reinterpret_cast<uint64_t>(&boot_idt_area.boot_idt));
    // The register image lies 16 bytes before the table.
    EXPECT_EQ(reinterpret_cast<uint64_t>(&boot_idt_area.boot_idt) - reinterpret_cast<uint64_t>(&boot_idt_area.register_image), 16u);
}

TEST_F(Exceptions, FullTableReplacesTheEarlyGateBySevEsState)
{
    struct row {
        uint64_t status;
        std::vector<uint8_t> vc;
    };
    // Bit 1 of the status, SEV-ES, decides the gate. 0x7 adds SEV-SNP, which changes nothing here.
    const row rows[] = {
        {0, std::vector<uint8_t>(16, 0)},
        {0x1, std::vector<uint8_t>(16, 0)},  // SEV without SEV-ES: no handler
        {0x3, gate_bytes(address_of(vc_entry_stub))},
        {0x7, gate_bytes(address_of(vc_entry_stub))},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        boot_idt_area = {};
        sev_status_word = r.status;
        // Fills gate 29 first, so the rows without SEV-ES prove that the full install removes it.
        install_early_idt();
        // Forgets the early load, so the limit and base checked below must come from install_idt.
        machine().idtr = {};
        install_idt();
        EXPECT_EQ(gate(14), gate_bytes(address_of(page_fault_entry_stub)));
        EXPECT_EQ(gate(2), gate_bytes(address_of(nmi_entry_stub)));
        EXPECT_EQ(gate(29), r.vc);
        for (int v = 0; v < BOOT_IDT_ENTRIES; v++) {
            if (v != 2 && v != 14 && v != 29) {
                EXPECT_EQ(gate(v), std::vector<uint8_t>(16, 0)) << v;
            }
        }
        EXPECT_EQ(machine().idtr.limit, 0x1FF);
        EXPECT_EQ(machine().idtr.base, reinterpret_cast<uint64_t>(&boot_idt_area.boot_idt));
    }
}

TEST_F(Exceptions, DropTearsDownTheGhcbAndLoadsAnEmptyTable)
{
    // Gives IDTR a real table first; otherwise the zeros checked below could have been there from
    // the start.
    install_idt();
    drop_idt();
    EXPECT_EQ(confidential().teardown_calls, 1);
    EXPECT_EQ(machine().idtr.limit, 0);
    EXPECT_EQ(machine().idtr.base, 0u);
}

TEST_F(Exceptions, PageFaultDecisions)
{
    const char *unexpected = "Unexpected page-fault:";
    const char *ghcb = "Page-fault on GHCB page:";
    struct row {
        uint64_t error_code;
        bool ghcb_page;
        const char *stop;  // null: the block is mapped and the handler returns
    };
    // Bits 1 (write) and 4 (instruction fetch) may be set on a fault that is served; bits 0 (page
    // present), 2 (user) and 3 (reserved bit) each stop it. A bad error code wins over the GHCB
    // check, so 0x1 on a GHCB page still reports an unexpected fault.
    const row rows[] = {
        {0x0, false, nullptr},     {0x2, false, nullptr},     {0x10, false, nullptr},
        {0x12, false, nullptr},    {0x1, false, unexpected},  {0x3, false, unexpected},
        {0x4, false, unexpected},  {0x8, false, unexpected},  {0xA, false, unexpected},
        {0x0, true, ghcb},         {0x2, true, ghcb},         {0x10, true, ghcb},
        {0x1, true, unexpected},   {0x3, true, unexpected},   {0x4, true, unexpected},
        {0x8, true, unexpected},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "error code " << r.error_code << (r.ghcb_page ? " on GHCB" : ""));
        place(0x10000000);
        // All rows fault on the same address, so each needs a map without the block an earlier row
        // added.
        built();
        serial_console_on();
        confidential().ghcb_page_everywhere = r.ghcb_page;
        const uint64_t a = 6 * GiB + 0x123456;
        uint64_t used = page_table_pool.used;
        auto stopped = fault(a, r.error_code);
        if (r.stop) {
            ASSERT_TRUE(stopped);
            // rfind from position 0 tests only whether the text starts with the expected message.
            EXPECT_EQ(stopped->rfind(r.stop, 0), 0u) << *stopped;
            EXPECT_FALSE(walk(top_level_table, a, 4));
            // A refused fault must not have taken a page from the pool.
            EXPECT_EQ(page_table_pool.used, used);
        } else {
            EXPECT_FALSE(stopped) << *stopped;
            // Exactly one 2 MiB block appears: its first and last bytes are mapped, its neighbours
            // on both sides are not.
            EXPECT_TRUE(mapped(6 * GiB));
            EXPECT_TRUE(mapped(6 * GiB + MiB2 - 1));
            EXPECT_FALSE(walk(top_level_table, 6 * GiB + MiB2, 4));
            EXPECT_FALSE(walk(top_level_table, 6 * GiB - 1, 4));
        }
    }
}

TEST_F(Exceptions, FaultReportText)
{
    built();
    serial_console_on();
    // The report gives the instruction pointer relative to the load base, hence 0x1d2 in the
    // expected text.
    regs.ip = base + 0x1D2;
    auto stopped = fault(0x12345678, 3);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped,
              "Unexpected page-fault:\n"
              "Error Code: 0000000000000003\n"
              "CR2: 0x0000000012345678\n"
              "RIP relative to _head: 0x00000000000001d2\n"
              "\n\nStopping.\n\n\n -- System halted");
}

TEST_F(Exceptions, FaultsThatNoIdentityMappingCanServeStop)
{
    built();
    serial_console_on();
    // The topmost block would end at 0; blocks with bits above the physical
    // address bits are no physical memory.
    for (uint64_t a : {0xFFFFFFFFFFFFF000ull, 0xFFFFFFFFFFE00000ull, 1ull << 52, 0xFFFF800000000000ull}) {
        SCOPED_TRACE(testing::Message() << std::hex << a);
        uint64_t used = page_table_pool.used;
        auto stopped = fault(a, 0);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->rfind("Unexpected page-fault:", 0), 0u);
        EXPECT_EQ(page_table_pool.used, used);
    }
    // With an encryption bit, that bit is no address bit either.
    place(0x10000000);
    memory_encryption_mask = 1ull << 51;
    built();
    serial_console_on();
    ASSERT_TRUE(fault((1ull << 51) | 0x200000, 0));
    // A high address without the encryption bit is still served, so the refusal above is due to
    // that bit.
    EXPECT_FALSE(fault(0x7FF00000000ull, 0));
}

TEST_F(Exceptions, ExhaustingThePoolThroughFaultsIsPrinted)
{
    built();
    serial_console_on();
    std::optional<std::string> stopped;
    // Each fault 1 GiB apart needs a new directory.
    for (uint64_t i = 0; i < 40 && !stopped; i++)
        stopped = fault(8 * GiB + i * GiB, 0);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
    // The error may come only once the last page is used.
    EXPECT_EQ(page_table_pool.used, page_table_pool.size);
}

TEST_F(Exceptions, FaultBeforeTheMapIsBuiltStopsInsteadOfCallingNothing)
{
    serial_console_on();
    // No map has been built here, unlike in the other fault tests.
    auto stopped = fault(6 * GiB, 0);
    ASSERT_TRUE(stopped);
    EXPECT_NE(stopped->find("Error: kernel_ident_mapping_init() failed"), std::string::npos);
}

// Entered on a loader's tables, the builder reads the setup_data records
// through them while its own table is not yet loaded. A fault there is served
// in the new table, which is loaded at once so that the retried read succeeds.
TEST_F(Exceptions, FaultWhileTheNewMapIsNotLoadedLoadsIt)
{
    uint64_t loader = base + FOREIGN_AT;
    machine().cr3 = loader;
    std::vector<uint64_t> cr3_seen;
    // The hook runs inside build_identity_map, while CR3 still holds the loader's table.
    confidential().during_snp_check = [&] {
        cr3_seen.push_back(machine().cr3);
        machine().cr2 = 6 * GiB + 0x1000;
        handle_page_fault(&regs, 0);
        cr3_seen.push_back(machine().cr3);
        machine().cr2 = 7 * GiB;
        handle_page_fault(&regs, 0);
        cr3_seen.push_back(machine().cr3);
    };
    build_identity_map(bp);
    // The first fault switches CR3 to the new table; the second finds it loaded and changes
    // nothing.
    EXPECT_EQ(cr3_seen, (std::vector<uint64_t>{loader, area_page(0), area_page(0)}));
    EXPECT_TRUE(mapped(6 * GiB));
    EXPECT_TRUE(mapped(7 * GiB));
    // The first top-level entry covers the low 512 GiB, where both faulting addresses lie.
    EXPECT_EQ(read64(loader), 0u);  // the loader's tables got nothing

    // Once loaded, a fault leaves CR3 alone.
    machine().cr3 = 0x4242000;
    EXPECT_FALSE(fault(9 * GiB, 0));
    EXPECT_EQ(machine().cr3, 0x4242000u);
}

TEST_F(Exceptions, EarlyTablesLiveFaultsExtendThem)
{
    early_tables_live();
    build_identity_map(bp);
    uint64_t cr3 = machine().cr3;
    // 0x345678 lies in the second 2 MiB block above 512 GiB, so 0x8000000000 itself must stay
    // unmapped.
    EXPECT_FALSE(fault(0x8000000000ull + 0x345678, 0x2));  // write to an absent page above 512 GiB
    EXPECT_EQ(machine().cr3, cr3);
    EXPECT_EQ(walk(cr3, 0x8000345678ull, 4), 0x8000345678ull);
    EXPECT_FALSE(walk(cr3, 0x8000000000ull, 4));
    // A new top-level entry needs one page for each of the two levels below it; a 2 MiB block
    // needs no last-level table.
    EXPECT_EQ(pages_used(), 2u);
}

TEST_F(Exceptions, NmiIsIgnored)
{
    serial_console_on();
    // Each slot gets its own value, so a change to any register in the frame is caught.
    for (size_t i = 0; i < sizeof(regs) / 8; i++)
        reinterpret_cast<uint64_t *>(&regs)[i] = 0x1000 + i;
    pt_regs before = regs;
    handle_nmi(&regs, 0);
    EXPECT_EQ(std::memcmp(&regs, &before, sizeof(regs)), 0);
    // The serial console is on, so an empty log means the handler printed nothing.
    EXPECT_TRUE(machine().port_log.empty());
}

}  // namespace
}  // namespace identmap_test
