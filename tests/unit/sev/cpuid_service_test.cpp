// The CPUID service: answers from the SNP table with live values, from the
// hypervisor through the MSR protocol, and through the GHCB.
#include "sev_fixture.h"

namespace {

// Writes entries straight into copied_cpuid_table without going through snp_init. The leaf maxima
// are therefore not derived from the table, and a test has to set them itself.
class CpuidService : public SevTest {
protected:
    void SetUp() override
    {
        SevTest::SetUp();
        reset_all(7);
    }

    // Clears the slot first, so fields not passed in, such as xcr0_in, are 0. The returned
    // reference lets a caller fill those in afterwards.
    snp_cpuid_fn &entry(uint32_t fn, uint32_t subfn, cpuid_regs r)
    {
        snp_cpuid_fn &e = copied_cpuid_table.fn[copied_cpuid_table.count++];
        e = {};
        e.eax_in = fn;
        e.ecx_in = subfn;
        e.eax = r.eax, e.ebx = r.ebx, e.ecx = r.ecx, e.edx = r.edx;
        return e;
    }

    // Table answers with the EPYC values for the leaves the tests use.
    void epyc_table()
    {
        entry(0x0, 0, {0xD, 0x68747541, 0x444D4163, 0x69746E65});
        entry(0x1, 0, {0x00A00F11, 0x00000800, 0x76D83203, 0x178BF9FF});
        entry(0x4, 0, {0x121, 0x1C0003F, 0x3F, 0});
        entry(0x4, 1, {0x122, 0x1C0003F, 0x3F, 0});
        entry(0x7, 0, {0, 0x219C07AB, 0x0040069C | 0x10, 0});
        // EDX differs between the two subleaves, and both differ from what LiveValues gives the
        // CPU, so the source of an answer can be told from its value.
        entry(0xB, 0, {1, 2, 0x100, 0xAA});
        entry(0xB, 1, {7, 8, 0x201, 0xBB});
        entry(0x80000000, 0, {0x8000001E, 0x68747541, 0x444D4163, 0x69746E65});
        entry(0x8000001E, 0, {0x11, 0x00000100, 0x00000000, 0});
        // These match EAX of leaves 0 and 0x80000000 above. hypervisor_leaf_max is left alone,
        // which the hypervisor-range row of TableLookupAndRanges relies on.
        standard_leaf_max = 0xD;
        extended_leaf_max = 0x8000001E;
    }

    // The registers start as 0xDEAD so that an expected 0 proves the service wrote it.
    cpuid_leaf ask(uint32_t fn, uint32_t subfn, int want_rc = 0)
    {
        cpuid_leaf l{fn, subfn, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
        EXPECT_EQ(snp_cpuid(nullptr, nullptr, &l), want_rc);
        return l;
    }
};

TEST_F(CpuidService, NoTableNoAnswer)
{
    cpuid_leaf l{1, 0, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
    // The fixture leaves the table empty. The result is -95, EOPNOTSUPP on Linux, which is
    // distinct from the -22 given for a bad XSAVE query.
    EXPECT_EQ(snp_cpuid(nullptr, nullptr, &l), -95);
    EXPECT_EQ(l.eax, 0xDEADu) << "nothing written";
}

TEST_F(CpuidService, TableLookupAndRanges)
{
    epyc_table();
    // A second, later entry for the non-indexed leaf 0x80000000: the first wins.
    entry(0x80000000, 5, {0x80000001, 0, 0, 0});
    struct row {
        const char *name;
        uint32_t fn, subfn;
        cpuid_regs want;
        // Counted in whole leaves, each worth four MSR requests, one per register. It is 0 in all
        // rows: even a leaf missing from the table is answered with zeros and not passed to the
        // hypervisor.
        unsigned want_exchanges;
    };
    // The entries for 0x80000000 have subleaves 0 and 5, and the query asks for 9, so a match on
    // the subleaf would find neither. Leaf 0x5 lies within the standard maximum of 0xD but has no
    // entry, while 0xE lies just beyond it.
    const row rows[] = {
        {"indexed leaf, subleaf 1", 0x4, 1, {0x122, 0x1C0003F, 0x3F, 0}, 0},
        {"indexed leaf, subleaf 2 absent: zeros", 0x4, 2, {0, 0, 0, 0}, 0},
        {"non-indexed leaf ignores the subleaf; first entry wins", 0x80000000, 9, {0x8000001E, 0x68747541, 0x444D4163, 0x69746E65}, 0},
        {"standard leaf missing from the table", 0x5, 0, {0, 0, 0, 0}, 0},
        {"beyond the standard range", 0xE, 0, {0, 0, 0, 0}, 0},
        {"hypervisor range without a 0x40000000 entry", 0x40000001, 0, {0, 0, 0, 0}, 0},
        {"one above the extended maximum", 0x8000001F, 0, {0, 0, 0, 0}, 0},
        {"above every range", 0xC0000000, 0, {0, 0, 0, 0}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        hypervisor().msr_requests.clear();
        cpuid_leaf l = ask(r.fn, r.subfn);
        EXPECT_EQ(l.eax, r.want.eax);
        EXPECT_EQ(l.ebx, r.want.ebx);
        EXPECT_EQ(l.ecx, r.want.ecx);
        EXPECT_EQ(l.edx, r.want.edx);
        EXPECT_EQ(hypervisor().msr_requests.size(), r.want_exchanges * 4);
    }
}

TEST_F(CpuidService, LiveValues)
{
    epyc_table();
    auto &m = machine();
    // The running CPU: APIC id 5 in leaf 1, x2APIC id 0x55 in leaf 0xB subleaf 0,
    // topology of leaf 0x8000001E.
    m.set_cpuid(0x1, 0, {0x00A00F11, 0x05000800, 0xFEDA3203, 0x178BF9FF & ~(1u << 9)});
    // Lets the machine tell the subleaves of leaf 0xB apart. Without this the 0x55 and 0x66 below
    // could not show which subleaf was read.
    m.cpuid_ignores_subleaf = false;
    m.set_cpuid(0xB, 0, {1, 2, 0x100, 0x55});
    m.set_cpuid(0xB, 1, {9, 9, 9, 0x66});
    m.set_cpuid(0x8000001E, 0, {0x0000000A, 0x0000010B, 0x0000000C, 0});

    m.cr4 = 0;
    cpuid_leaf l1 = ask(0x1, 0);
    // The table has 0x00000800 and the CPU 0x05000800, so the top byte comes from the CPU. ECX
    // differs as well, yet the expected value is the table's.
    EXPECT_EQ(l1.ebx, 0x05000800u) << "APIC id from the CPU";
    EXPECT_EQ(l1.edx & (1u << 9), 0u) << "APIC present bit from the CPU";
    EXPECT_EQ(l1.ecx, 0x76D83203u) << "OSXSAVE left as the table has it";
    m.cr4 = 1u << 18;
    m.xcr0 = 7;
    // CR4 bit 18 is OSXSAVE. The table has ECX bit 27 clear, so the set bit can come only from the
    // live CR4.
    EXPECT_EQ(ask(0x1, 0).ecx, 0x76D83203u | (1u << 27));

    m.cr4 = 0;
    // The table has bit 4 set, so with CR4.PKE clear the service must remove it, not merely avoid
    // adding it.
    EXPECT_EQ(ask(0x7, 0).ecx & 0x10, 0u) << "OSPKE follows CR4.PKE";
    m.cr4 = 1u << 22;
    EXPECT_EQ(ask(0x7, 0).ecx & 0x10, 0x10u);

    // EAX 7 is the table's, where the CPU has 9. EDX is neither the table's 0xBB nor the 0x66 of
    // the CPU's own subleaf 1.
    cpuid_leaf lb = ask(0xB, 1);
    EXPECT_EQ(lb.eax, 7u);
    EXPECT_EQ(lb.edx, 0x55u) << "x2APIC id from subleaf 0 of the CPU";

    cpuid_leaf le = ask(0x8000001E, 0);
    // The table has 0x11 in EAX and 0 in ECX, so 0xA and 0xC show that both come from the CPU.
    EXPECT_EQ(le.eax, 0xAu);
    EXPECT_EQ(le.ebx, 0x10Bu);
    EXPECT_EQ(le.ecx, 0xCu);
}

TEST_F(CpuidService, XsaveSizes)
{
    struct component {
        uint32_t id, size, offset;
    };
    struct row {
        const char *name;
        uint64_t xcr0, xss;
        uint32_t sub1_eax;  // the table's subleaf-1 EAX (XSAVEC bit 1, XSAVES bit 3)
        std::vector<component> comps;
        uint32_t subfn;
        int want_rc;
        uint32_t want_ebx;
    };
    // Standard size is the largest offset plus size: 576 + 256 = 832, or 2688 + 8 = 2696 when
    // component 9 is present. That row lists 9 before 2, so taking the last end would give 832.
    // Compacted size starts from 0x240 and adds the enabled sizes: 576 + 256 + 16 = 848 with XSS,
    // 832 without. XCR0 0x207 enables bits 0, 1, 2 and 9.
    const row rows[] = {
        {"standard, AVX", 7, 0, 0xF, {{2, 256, 576}}, 0, 0, 832},
        {"standard, component 9 enabled but absent", 0x207, 0, 0xF, {{2, 256, 576}}, 0, -22, 0},
        {"standard, largest end counts", 0x207, 0, 0xF, {{9, 8, 2688}, {2, 256, 576}}, 0, 0, 2696},
        {"compacted with XSS", 7, 1ull << 11, 0xF, {{2, 256, 576}, {11, 16, 0}}, 1, 0, 0x240 + 256 + 16},
        {"compacted by XSAVEC alone ignores XSS", 7, 1ull << 11, 0x2, {{2, 256, 576}, {11, 16, 0}}, 1, 0, 0x240 + 256},
        {"compacted without XSAVEC or XSAVES", 7, 0, 0x1, {{2, 256, 576}}, 1, -22, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        auto &e0 = entry(0xD, 0, {0x207, 0, 0x988, 0});
        // Base entries are matched on XCR0 too: 1 for subleaf 0 and 3 for subleaf 1. The XCR0=7
        // case after the loop shows one being passed over.
        e0.xcr0_in = 1;
        auto &e1 = entry(0xD, 1, {r.sub1_eax, 0, 0, 0});
        e1.xcr0_in = 3;
        for (const auto &c : r.comps)
            entry(0xD, c.id, {c.size, c.offset, 0, 0});
        standard_leaf_max = 0xD;
        // CR4.OSXSAVE has to be on for the XCR0 components to count.
        machine().cr4 = 1u << 18;
        machine().xcr0 = r.xcr0;
        machine().msr[0xDA0] = r.xss;
        cpuid_leaf l = ask(0xD, r.subfn, r.want_rc);
        if (r.want_rc == 0) {
            EXPECT_EQ(l.ebx, r.want_ebx);
        }
    }

    // Subleaf 2 is the component entry unchanged; base entries for another
    // XCR0 are passed over.
    SetUp();
    auto &wrong = entry(0xD, 0, {1, 2, 3, 4});
    wrong.xcr0_in = 7;
    entry(0xD, 2, {256, 576, 0, 0});
    standard_leaf_max = 0xD;
    cpuid_leaf l2 = ask(0xD, 2);
    EXPECT_EQ(l2.eax, 256u);
    EXPECT_EQ(l2.ebx, 576u);
    machine().cr4 = 0;
    cpuid_leaf l0 = ask(0xD, 0);
    EXPECT_EQ(l0.eax, 0u) << "the XCR0=7 entry does not match";
    // With CR4.OSXSAVE clear no component is added, although component 2 has an entry, so the base
    // size remains.
    EXPECT_EQ(l0.ebx, 0x240u);
}

TEST_F(CpuidService, MsrProtocol)
{
    // Four exchanges, EAX to EDX, for a non-indexed leaf whatever the subleaf.
    cpuid_leaf l{0x8000001F, 3, 0, 0, 0, 0};
    ASSERT_EQ(__sev_cpuid_hv_msr(&l), 0);
    EXPECT_EQ(l.eax, 0x0001003Fu);
    EXPECT_EQ(l.ebx, 0x00004173u);
    EXPECT_EQ(l.ecx, 0x000001FDu);
    ASSERT_EQ(hypervisor().msr_requests.size(), 4u);
    // The leaf goes in the upper 32 bits, the register number in bits 31 and 30, and the request
    // code in the low bits. For ECX, number 2, that gives 0x8000001F80000004.
    for (unsigned r = 0; r < 4; r++)
        EXPECT_EQ(hypervisor().msr_requests[r], (0x8000001Full << 32) | (uint64_t{r} << 30) | 0x004);

    // An indexed leaf with a subleaf cannot be carried.
    hypervisor().msr_requests.clear();
    cpuid_leaf l7{0x7, 1, 0, 0, 0, 0};
    EXPECT_EQ(__sev_cpuid_hv_msr(&l7), -22);
    EXPECT_TRUE(hypervisor().msr_requests.empty());
    // Still the 4 exits of the first leaf, so the refusal came before any exchange.
    EXPECT_EQ(machine().vmgexit_count, 4u);

    // A malformed answer at EBX: EAX is kept, the rest untouched.
    hypervisor().cpuid_fail_at_register = 1;
    cpuid_leaf l1{0x1, 0, 0, 0xDEAD, 0xDEAD, 0xDEAD};
    // Registers are stored as they arrive, so a caller that gets -5 may hold a partly filled leaf.
    EXPECT_EQ(__sev_cpuid_hv_msr(&l1), -5);
    EXPECT_EQ(l1.eax, 0x00A00F11u);
    EXPECT_EQ(l1.ebx, 0xDEADu);
}

TEST_F(CpuidService, ThroughTheHypervisor)
{
    static ghcb g;
    // Without a GHCB: the MSR protocol; its failure terminates (1, 5).
    cpuid_leaf l{0x1, 0, 0, 0, 0, 0};
    cpuid_via_hypervisor(nullptr, nullptr, &l);
    EXPECT_EQ(l.eax, 0x00A00F11u);
    hypervisor().cpuid_response_code = 0x007;
    guest_termination t = expect_terminate([&] { cpuid_via_hypervisor(nullptr, nullptr, &l); });
    EXPECT_EQ(t.set, 1u);
    EXPECT_EQ(t.reason, 5u);

    struct row {
        const char *name;
        uint64_t info1;
        bool drop_rdx;
        bool want_terminate;
    };
    const row rows[] = {
        {"answered", 0, false, false},
        {"hypervisor error", 2, false, true},
        {"rdx not returned", 0, true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_all(7);
        std::memset(&g, 0, sizeof(g));
        machine().cr4 = 1u << 18;
        machine().xcr0 = 0x207;
        // Plays the hypervisor: checks the recorded exit, then writes the answer into g. The
        // request carries the leaf in rax, the subleaf in rcx and the live XCR0.
        hypervisor().ghcb_answer = [&](ghcb *) {
            const ghcb_exit &e = hypervisor().exits.back();
            EXPECT_EQ(e.rax, 0xBu);
            EXPECT_EQ(e.rcx, 1u);
            EXPECT_EQ(e.xcr0, 0x207u);
            EXPECT_TRUE(e.valid(GHCB_BITMAP_IDX(xcr0)));
            // The upper half is set on purpose; the leaf must receive 1.
            g.save.rax = 0xFFFFFFFF00000001ull;
            g.save.rbx = 2, g.save.rcx = 3, g.save.rdx = 4;
            // Valid-bitmap indexes of the four answer registers, 0x62 being rdx. An answer lacking
            // one of these bits must end the guest, even when the exit itself reports success.
            for (unsigned bit : {0x3Fu, 0x61u, 0x62u, 0x63u})
                if (!(r.drop_rdx && bit == 0x62))
                    ghcb_set_valid(&g, bit);
            g.save.sw_exit_info_1 = r.info1;
        };
        // An indexed leaf with a subleaf, the kind the MSR protocol refuses in the test above, so
        // an answer here must have come through the GHCB.
        cpuid_leaf lg{0xB, 1, 0, 0, 0, 0};
        es_em_ctxt ctxt{};
        if (r.want_terminate) {
            guest_termination tt = expect_terminate([&] { cpuid_via_hypervisor(&g, &ctxt, &lg); });
            EXPECT_EQ(tt.set, 1u);
            EXPECT_EQ(tt.reason, 5u);
        } else {
            cpuid_via_hypervisor(&g, &ctxt, &lg);
            EXPECT_EQ(lg.eax, 1u) << "low 32 bits";
            EXPECT_EQ(lg.ebx, 2u);
            EXPECT_EQ(lg.ecx, 3u);
            EXPECT_EQ(lg.edx, 4u);
        }
    }
}

}  // namespace
