// The VMM-communication handlers against the fake hypervisor: exit codes,
// CPUID, RDTSC(P), port I/O in all its forms, and every way they end the guest.
#include <cstring>
#include <map>
#include <string>

#include "confidential/inat.h"
#include "sevvc_fixture.h"

namespace sevvc_test {
namespace {

// Positions in the GHCB's valid bitmap. The same numbers mark an answered register and query a
// recorded exit.
constexpr unsigned RAX = GHCB_BITMAP_IDX(rax), RBX = GHCB_BITMAP_IDX(rbx), RCX = GHCB_BITMAP_IDX(rcx),
                   RDX = GHCB_BITMAP_IDX(rdx);

// Starts each test with a GHCB already active, so handle_vc goes straight to the exit. A test that
// calls reset_guest again loses that pointer and has to set it once more.
class VcHandler : public ::testing::Test {
public:
    pt_regs regs{};
    uint8_t code[32] = {};

    void SetUp() override
    {
        reset_guest();
        active_ghcb = &image_ghcb_page;
        // The instruction decoder needs these tables before the first handle_vc. They are filled
        // once per test; the resets inside the loops do not repeat it.
        set_up_attribute_tables();
    }
    // Places an instruction (padded with NOPs) and points ip at it.
    void at(std::initializer_list<uint8_t> bytes)
    {
        // The whole buffer is overwritten, not just the new bytes, so that nothing of a longer
        // instruction from an earlier row is left behind a shorter one.
        std::memset(code, 0x90, sizeof(code));
        std::copy(bytes.begin(), bytes.end(), code);
        regs.ip = reinterpret_cast<uint64_t>(code);
    }
    // Address of the instruction under test. Adding the instruction's length gives the ip expected
    // once it has been stepped over.
    uint64_t ip0() const { return reinterpret_cast<uint64_t>(code); }
};

TEST_F(VcHandler, UnsupportedExitCodesAndUndecodableBytesTerminate)
{
    // An exception intercept ends the guest before the instruction is read:
    // ip points nowhere.
    regs.ip = 0;
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, 0x41));

    for (unsigned long code_ : {0x7CUL, 0x7AUL, 0x400UL}) {
        // Without a reset the termination value of the previous round would still be recorded and
        // would match this round's expectation too.
        reset_guest();
        active_ghcb = &image_ghcb_page;
        // A plain NOP decodes without trouble, which leaves the exit code as the only ground for
        // the termination.
        at({0x90});
        EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, code_));
    }

    // Fifteen operand-size prefixes leave no byte for an opcode.
    reset_guest();
    active_ghcb = &image_ghcb_page;
    std::memset(code, 0x66, sizeof(code));
    regs.ip = ip0();
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, SVM_EXIT_IOIO));

    // A port-I/O exit on an instruction that is no port I/O.
    reset_guest();
    active_ghcb = &image_ghcb_page;
    // These are the bytes of CPUID: they decode well, but they contradict the exit code, and the
    // handler must not invent a port access from them.
    at({0x0F, 0xA2});
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, SVM_EXIT_IOIO));
    // The mismatch is found while the instruction is examined, before any request goes to the
    // hypervisor.
    EXPECT_TRUE(hypervisor().exits.empty());
}

TEST_F(VcHandler, FirstExceptionSetsUpTheGhcbAndAFailedSetUpTerminates)
{
    active_ghcb = nullptr;
    // A non-zero result from mark_page_unencrypted makes the GHCB set-up fail. The instruction
    // itself is a valid RDTSC, so the failed set-up is the only thing that can end the guest.
    marks().unencrypted_result = -12;
    at({0x0F, 0x31});
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, SVM_EXIT_RDTSC));
    EXPECT_TRUE(hypervisor().exits.empty());

    // The reset replaces the page marks as a whole, which turns unencrypted_result back to 0 and
    // empties the lists, so the second set-up succeeds and is counted from zero.
    reset_guest();
    hypervisor().ghcb_answer = [](ghcb *g) {
        answer_register(g, g->save.rax, RAX, 1);
        answer_register(g, g->save.rdx, RDX, 2);
    };
    at({0x0F, 0x31});
    handle_vc(&regs, SVM_EXIT_RDTSC);
    EXPECT_EQ(active_ghcb, &image_ghcb_page);
    // One page is shared for the GHCB, and the same call then carries on with the RDTSC, as the
    // two bytes added to ip show.
    EXPECT_EQ(marks().unencrypted.size(), 1u);
    EXPECT_EQ(regs.ip, ip0() + 2);
}

TEST_F(VcHandler, TimeStampCountersComeFromTheHypervisor)
{
    struct row {
        const char *name;
        std::initializer_list<uint8_t> bytes;
        uint64_t exit;
        // Zero can mean none because it differs from RAX, RCX and RDX, so the callback below then
        // answers all three.
        unsigned missing;  // valid bit the hypervisor leaves out (0: none)
    };
    const row rows[] = {
        {"rdtsc", {0x0F, 0x31}, SVM_EXIT_RDTSC, 0},
        {"rdtscp", {0x0F, 0x01, 0xF9}, SVM_EXIT_RDTSCP, 0},
        {"rdtsc without rdx", {0x0F, 0x31}, SVM_EXIT_RDTSC, RDX},
        {"rdtscp without rcx", {0x0F, 0x01, 0xF9}, SVM_EXIT_RDTSCP, RCX},
        {"rdtscp without rax", {0x0F, 0x01, 0xF9}, SVM_EXIT_RDTSCP, RAX},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_guest();
        active_ghcb = &image_ghcb_page;
        regs = {};
        // A marker that RDTSC must leave alone, while RDTSCP replaces it.
        regs.cx = 0x77;
        at(r.bytes);
        hypervisor().ghcb_answer = [&](ghcb *g) {
            if (r.missing != RAX)
                answer_register(g, g->save.rax, RAX, 0x11111111);
            if (r.missing != RDX)
                answer_register(g, g->save.rdx, RDX, 0x22222222);
            if (r.missing != RCX)
                answer_register(g, g->save.rcx, RCX, 0x33);
        };
        if (r.missing) {
            EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, r.exit));
            // The handler was left by an exception, so there are no results to compare for this
            // row.
            continue;
        }
        handle_vc(&regs, r.exit);
        ASSERT_EQ(hypervisor().exits.size(), 1u);
        EXPECT_EQ(hypervisor().exits[0].exit_code, r.exit);
        EXPECT_EQ(hypervisor().exits[0].info1, 0u);
        EXPECT_EQ(hypervisor().exits[0].info2, 0u);
        // The guest's rax is not offered to the hypervisor, since neither instruction takes an
        // input.
        EXPECT_FALSE(hypervisor().exits[0].valid(RAX));  // nothing sent
        EXPECT_EQ(regs.ax, 0x11111111u);
        EXPECT_EQ(regs.dx, 0x22222222u);
        // The hypervisor answers rcx with 0x33 for RDTSC as well. The handler takes it only for
        // RDTSCP, so after RDTSC the marker 0x77 is still there.
        EXPECT_EQ(regs.cx, r.exit == SVM_EXIT_RDTSCP ? 0x33u : 0x77u);
        EXPECT_EQ(regs.ip, ip0() + r.bytes.size());
    }
}

TEST_F(VcHandler, AnswersOtherThanSuccessTerminate)
{
    struct row {
        const char *name;
        uint64_t info1, info2;
    };
    // Even a well-formed exception ends the guest. In the second row bit 31 marks the event valid,
    // the low byte holds vector 13 and the upper half the error code 4.
    const row rows[] = {
        {"vmm error", 2, 0},
        {"exception to forward", 1, 0x80000B0Dull | (4ull << 32)},
        {"malformed event", 1, 0x80000E0E},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_guest();
        active_ghcb = &image_ghcb_page;
        at({0xEC});
        hypervisor().ghcb_answer = [&](ghcb *g) {
            g->save.sw_exit_info_1 = r.info1;
            g->save.sw_exit_info_2 = r.info2;
            // With a valid rax the answer is complete for an IN, so the termination can come only
            // from the exit information and not from a missing register.
            answer_register(g, g->save.rax, RAX, 0);
        };
        EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, SVM_EXIT_IOIO));
    }
}

TEST_F(VcHandler, CpuidWithoutATableAsksTheHypervisorThroughTheGhcb)
{
    for (bool osxsave : {false, true}) {
        SCOPED_TRACE(osxsave ? "OSXSAVE" : "no OSXSAVE");
        reset_guest();
        active_ghcb = &image_ghcb_page;
        // Bit 18 of CR4 is OSXSAVE, which tells whether XCR0 may be read at all.
        machine().cr4 = osxsave ? (1u << 18) : 0;
        // Set in both rounds: if the handler read XCR0 although OSXSAVE is clear, 0x207 would turn
        // up in the exit instead of 1.
        machine().xcr0 = 0x207;
        regs = {};
        regs.ax = 0xDEAD000080000000ull;  // the whole registers go to the hypervisor
        regs.cx = 0xBEEF000000000003ull;
        at({0x0F, 0xA2});
        hypervisor().ghcb_answer = [](ghcb *g) {
            // An answer the early handlers would refuse is taken here.
            answer_register(g, g->save.rax, RAX, 0x8000001E);
            answer_register(g, g->save.rbx, RBX, 0xB);
            answer_register(g, g->save.rcx, RCX, 0xC);
            answer_register(g, g->save.rdx, RDX, 0xD);
        };
        handle_vc(&regs, SVM_EXIT_CPUID);
        ASSERT_EQ(hypervisor().exits.size(), 1u);
        const ghcb_exit &e = hypervisor().exits[0];
        EXPECT_EQ(e.exit_code, SVM_EXIT_CPUID);
        EXPECT_TRUE(e.valid(RAX) && e.valid(RCX) && e.valid(GHCB_BITMAP_IDX(xcr0)));
        EXPECT_EQ(e.rax, 0xDEAD000080000000ull);
        EXPECT_EQ(e.rcx, 0xBEEF000000000003ull);
        // Without OSXSAVE the handler sends 1, the x87 bit that XCR0 has set at reset, because
        // executing XGETBV would fault.
        EXPECT_EQ(e.xcr0, osxsave ? 0x207u : 1u);
        EXPECT_EQ(regs.ax, 0x8000001Eu);
        EXPECT_EQ(regs.bx, 0xBu);
        EXPECT_EQ(regs.cx, 0xCu);
        EXPECT_EQ(regs.dx, 0xDu);
        EXPECT_EQ(regs.ip, ip0() + 2);
    }

    // Every output register must come back valid.
    for (unsigned missing : {RAX, RBX, RCX, RDX}) {
        reset_guest();
        active_ghcb = &image_ghcb_page;
        at({0x0F, 0xA2});
        hypervisor().ghcb_answer = [missing](ghcb *g) {
            // Only the valid bits are set, no values: the handler judges an answer by the bitmap,
            // so one absent bit is enough to refuse it.
            for (unsigned bit : {RAX, RBX, RCX, RDX})
                if (bit != missing)
                    ghcb_set_valid(g, bit);
        };
        EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, SVM_EXIT_CPUID));
    }
}

TEST_F(VcHandler, CpuidFromTheTableNeedsNoExit)
{
    // A non-zero count is what turns the handler to the table. After reset_guest it is 0, and the
    // same instruction goes to the hypervisor as in the test above.
    copied_cpuid_table.count = 1;
    copied_cpuid_table.fn[0] = {};
    copied_cpuid_table.fn[0].eax_in = 0x2;
    copied_cpuid_table.fn[0].eax = 0xA;
    copied_cpuid_table.fn[0].ebx = 0xB;
    copied_cpuid_table.fn[0].ecx = 0xC;
    copied_cpuid_table.fn[0].edx = 0xD;
    standard_leaf_max = 0x10;
    // The lookup uses the low half alone: 0xFFFFFFFF00000002 has to find the entry for leaf 2.
    regs.ax = 0xFFFFFFFF00000002ull;
    // All ones show whether the upper halves are cleared by the answer. The value in cx must not
    // prevent the match either, since the entry is found regardless of it.
    regs.bx = regs.cx = regs.dx = ~0ull;
    at({0x0F, 0xA2});
    handle_vc(&regs, SVM_EXIT_CPUID);
    EXPECT_TRUE(hypervisor().exits.empty());
    EXPECT_EQ(regs.ax, 0xAu);  // zero-extended
    EXPECT_EQ(regs.bx, 0xBu);
    EXPECT_EQ(regs.cx, 0xCu);
    EXPECT_EQ(regs.dx, 0xDu);
    EXPECT_EQ(regs.ip, ip0() + 2);
}

TEST_F(VcHandler, PortIoWithoutStringsTakesItsExitInformationFromTheInstruction)
{
    // The expected info1 is built from the instruction: port in bits 16 and up, address size 0x100
    // or 0x200, operand size 0x10, 0x20 or 0x40, 0x8 for REP and 0x1 for IN. For "in al, 0x71"
    // that is 0x710000 + 0x200 + 0x10 + 1 = 0x710211.
    struct row {
        const char *name;
        std::initializer_list<uint8_t> bytes;
        uint64_t ax, dx;
        uint64_t info1, sent_rax;
        uint64_t answer, ax_after;
    };
    const uint64_t AX = 0x1122334455667788ull;
    // An IN of one or two bytes keeps the rest of rax: 0xABCD read into al changes only 0x88 to
    // 0xCD. A four-byte IN clears the upper half. An OUT sends just the operand's bytes and leaves
    // rax as it was. The port comes from the low 16 bits of dx, so 0xFFFF0060 means port 0x60.
    const row rows[] = {
        {"in al, 0x71", {0xE4, 0x71}, AX, 0, 0x710211, 0, 0xABCD, 0x11223344556677CDull},
        {"in eax, 0x71", {0xE5, 0x71}, AX, 0, 0x710241, 0, 0xFFFFFFFFAABBCCDDull, 0xAABBCCDD},
        {"in ax, 0x71", {0x66, 0xE5, 0x71}, AX, 0, 0x710221, 0, 0xAABB, 0x112233445566AABBull},
        {"out 0x80, al", {0xE6, 0x80}, AX, 0, 0x800210, 0x88, 0, AX},
        {"out 0x80, eax", {0xE7, 0x80}, AX, 0, 0x800240, 0x55667788, 0, AX},
        {"in al, dx", {0xEC}, AX, 0xFFFF0060, 0x600211, 0, 0x5A, 0x112233445566775Aull},
        {"in ax, dx", {0x66, 0xED}, AX, 0x1F0, 0x1F00221, 0, 0x1234, 0x1122334455661234ull},
        {"in eax, dx", {0xED}, AX, 0xCF8, 0xCF80241, 0, 0x80000000, 0x80000000},
        {"out dx, al", {0xEE}, AX, 0x3F8, 0x3F80210, 0x88, 0, AX},
        {"out dx, ax", {0x66, 0xEF}, AX, 0x3F8, 0x3F80220, 0x7788, 0, AX},
        {"out dx, eax", {0xEF}, AX, 0xCFC, 0xCFC0240, 0x55667788, 0, AX},
        {"32-bit addresses", {0x67, 0xEC}, AX, 0x60, 0x600111, 0, 0x5A, 0x112233445566775Aull},
        {"rep on a plain form", {0xF3, 0xEE}, AX, 0x3F8, 0x3F80218, 0x88, 0, AX},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_guest();
        active_ghcb = &image_ghcb_page;
        regs = {};
        regs.ax = r.ax;
        regs.dx = r.dx;
        at(r.bytes);
        // Bit 0 of info1 marks an IN. For an OUT no rax is answered, which shows that the handler
        // does not ask for one.
        bool in = r.info1 & 1;
        hypervisor().ghcb_answer = [&](ghcb *g) {
            if (in)
                answer_register(g, g->save.rax, RAX, r.answer);
        };
        handle_vc(&regs, SVM_EXIT_IOIO);
        ASSERT_EQ(hypervisor().exits.size(), 1u);
        const ghcb_exit &e = hypervisor().exits[0];
        EXPECT_EQ(e.exit_code, SVM_EXIT_IOIO);
        EXPECT_EQ(e.info1, r.info1) << std::hex << e.info1;
        EXPECT_EQ(e.info2, 0u);
        // An IN sends a valid rax too, but with the value 0, so the register's real contents stay
        // in the guest.
        EXPECT_TRUE(e.valid(RAX));
        EXPECT_EQ(e.rax, r.sent_rax);
        EXPECT_EQ(regs.ax, r.ax_after) << std::hex << regs.ax;
        EXPECT_EQ(regs.ip, ip0() + r.bytes.size());
    }

    // An IN whose answer lacks a valid rax ends the guest.
    reset_guest();
    active_ghcb = &image_ghcb_page;
    at({0xEC});
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, handle_vc(&regs, SVM_EXIT_IOIO));
}

// Adds guest memory for INS and OUTS, which pass their data through the GHCB's shared buffer and
// may need several exits for one instruction.
class StringIo : public VcHandler {
public:
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x4000);
    uint64_t mem(size_t offset) { return reinterpret_cast<uint64_t>(memory.data() + offset); }
    // Runs the instruction until it advances, as the processor would rerun it.
    int run_until_done(int limit = 10)
    {
        int n = 0;
        uint64_t start = regs.ip;
        // The limit ends the loop if ip never moves. The count returned is the number of handler
        // calls, so a stuck instruction shows up as 10 and fails the comparison.
        while (regs.ip == start && n < limit) {
            handle_vc(&regs, SVM_EXIT_IOIO);
            n++;
        }
        return n;
    }
};

TEST_F(StringIo, RepOutsbMovesOneBufferPerExitAndRestartsTheInstruction)
{
    // The pattern repeats every 256 bytes and a full buffer of 2032 is no multiple of that, so a
    // chunk that is sent twice or taken from the wrong place does not match.
    for (size_t i = 0; i < 5000; i++)
        memory[i] = static_cast<uint8_t>(i * 7);
    regs.si = mem(0);
    regs.cx = 5000;
    regs.dx = 0x3F8;
    at({0xF3, 0x6E});
    // 5000 bytes go out as 2032 + 2032 + 936. The first two calls leave ip on the instruction with
    // si and cx advanced, and the third finishes it.
    EXPECT_EQ(run_until_done(), 3);

    ASSERT_EQ(hypervisor().exits.size(), 3u);
    std::vector<uint8_t> seen;
    for (const ghcb_exit &e : hypervisor().exits) {
        // The sum is 0x3F80E1C: port 0x3F8, 64-bit addresses, segment DS (0xC00), byte elements,
        // REP and string. Bit 0 is clear because data leaves the guest.
        EXPECT_EQ(e.info1, 0x3F80000u | 0x200 | 0xC00 | 0x10 | 0x8 | 0x4) << std::hex << e.info1;
        EXPECT_TRUE(e.valid(GHCB_BITMAP_IDX(sw_scratch)));
        // The hypervisor is given the buffer's physical address, not the pointer the guest uses.
        EXPECT_EQ(e.scratch, virt_to_phys(image_ghcb_page.shared_buffer));
        seen.insert(seen.end(), e.buffer.begin(), e.buffer.end());
    }
    EXPECT_EQ(hypervisor().exits[0].info2, 2032u);
    EXPECT_EQ(hypervisor().exits[1].info2, 2032u);
    EXPECT_EQ(hypervisor().exits[2].info2, 936u);
    EXPECT_EQ(seen, std::vector<uint8_t>(memory.begin(), memory.begin() + 5000));
    EXPECT_EQ(regs.si, mem(5000));
    EXPECT_EQ(regs.cx, 0u);
    EXPECT_EQ(regs.ip, ip0() + 2);
}

TEST_F(StringIo, InsFormsFillMemoryInTheDirectionOfTheFlag)
{
    struct row {
        const char *name;
        std::initializer_list<uint8_t> bytes;
        unsigned size;
        bool backward;
        // Here moved counts elements, not bytes. Without REP one element moves whatever cx holds,
        // and cx keeps its value, as the row with 7 shows. A count of 0 still costs one exit, with
        // nothing moved.
        uint64_t cx, moved, cx_after;
    };
    const row rows[] = {
        {"rep insb, count 0", {0xF3, 0x6C}, 1, false, 0, 0, 0},
        {"insw without rep", {0x66, 0x6D}, 2, false, 7, 1, 7},
        {"rep insd backwards", {0xF3, 0x6D}, 4, true, 3, 3, 0},
        {"rep insw forwards", {0x66, 0xF3, 0x6D}, 2, false, 5, 5, 0},
        // REPNE counts as REP for the string forms too.
        {"repne insb", {0xF2, 0x6C}, 1, false, 3, 3, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_guest();
        active_ghcb = &image_ghcb_page;
        // 0xEE marks untouched memory. The bytes compared below are at most 12, so copied data
        // cannot be mistaken for it.
        std::fill(memory.begin(), memory.end(), 0xEE);
        regs = {};
        regs.di = mem(0x2000);
        regs.cx = r.cx;
        regs.dx = 0x1F0;
        regs.flags = r.backward ? X86_EFLAGS_DF : 0;
        at(r.bytes);
        hypervisor().string_element = r.size;
        hypervisor().ghcb_answer = [&](ghcb *g) {
            // Numbering the bytes from 1 makes both the order of the elements and the order of
            // bytes within one visible.
            for (unsigned i = 0; i < sizeof(g->shared_buffer); i++)
                g->shared_buffer[i] = static_cast<uint8_t>(i + 1);
        };
        EXPECT_EQ(run_until_done(), 1);
        ASSERT_EQ(hypervisor().exits.size(), 1u);
        EXPECT_EQ(hypervisor().exits[0].info2, r.moved);
        EXPECT_EQ(hypervisor().exits[0].info1 & 0xC00, 0u);  // segment ES
        EXPECT_EQ(hypervisor().exits[0].info1 & 0x5, 0x5u);  // IN, string
        // Element i lands at di + i*s, or di - i*s with the flag set.
        for (uint64_t i = 0; i < r.moved; i++) {
            // With three backward elements of 4 bytes, bytes 1 to 4 land at 0x2000, 5 to 8 at
            // 0x1FFC and 9 to 12 at 0x1FF8. Only the elements run downwards; the bytes inside each
            // still ascend.
            int64_t at_ = 0x2000 + (r.backward ? -1 : 1) * int64_t(i * r.size);
            for (unsigned b = 0; b < r.size; b++)
                EXPECT_EQ(memory[at_ + b], uint8_t(i * r.size + b + 1)) << i;
        }
        int64_t span = int64_t(r.moved * r.size);
        // Nothing beyond the moved elements is written.
        EXPECT_EQ(memory[0x2000 + (r.backward ? -span : span)], 0xEE);
        if (r.backward) {
            // Going backwards, the first element sits at di itself, so the bytes just above it
            // must also be left alone.
            EXPECT_EQ(memory[0x2000 + r.size], 0xEE);
        }
        EXPECT_EQ(regs.di, mem(0x2000) + (r.backward ? -span : span));
        EXPECT_EQ(regs.cx, r.cx_after);
        EXPECT_EQ(regs.ip, ip0() + r.bytes.size());
    }
}

TEST_F(StringIo, ACountWithHighBitsStillMakesProgress)
{
    // Low 32 bits zero: a count taken from them alone would move nothing and
    // restart the instruction for ever.
    regs.si = mem(0);
    regs.cx = 1ull << 32;
    regs.dx = 0x80;
    at({0xF3, 0x6E});
    // A single call is enough and a loop would not do: the full count is far larger than the
    // test's memory.
    handle_vc(&regs, SVM_EXIT_IOIO);
    ASSERT_EQ(hypervisor().exits.size(), 1u);
    EXPECT_EQ(hypervisor().exits[0].info2, 2032u);
    EXPECT_EQ(regs.cx, (1ull << 32) - 2032);
    EXPECT_EQ(regs.si, mem(2032));
    // Elements remain, so the instruction is to be run again from the same address.
    EXPECT_EQ(regs.ip, ip0());
}

// Covers the handler that works before a GHCB exists and has only the MSR to talk through. The
// fake answers from hv_cpuid, keyed by leaf and register number: 0 to 3 for eax, ebx, ecx and edx.
class EarlyHandler : public ::testing::Test {
public:
    pt_regs regs{};
    std::map<std::pair<uint32_t, unsigned>, uint32_t> hv_cpuid;
    void SetUp() override
    {
        reset_guest();
        hypervisor().msr_answer = [this](uint64_t req) -> uint64_t {
            // Other requests, such as the termination, get 0 as their answer.
            if ((req & 0xFFF) != GHCB_MSR_CPUID_REQ)
                return 0;
            // A request carries the leaf in its upper half, the register number in bits 30 and 31
            // and the request code in the low 12 bits. The answer returns the value in the upper
            // half.
            uint32_t leaf = uint32_t(req >> 32);
            unsigned reg = (req >> 30) & 3;
            return (uint64_t{hv_cpuid[{leaf, reg}]} << 32) | GHCB_MSR_CPUID_RESP;
        };
    }
    void answer(uint32_t leaf, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        hv_cpuid[{leaf, 0}] = a;
        hv_cpuid[{leaf, 1}] = b;
        hv_cpuid[{leaf, 2}] = c;
        hv_cpuid[{leaf, 3}] = d;
    }
};

TEST_F(EarlyHandler, CpuidThroughTheMsrProtocolWithTheSevEsChecks)
{
    struct row {
        uint32_t leaf, eax;
        bool accepted;
    };
    // For leaf 0x8000001F it is bit 1 of eax that decides: 0x3 has it, 0x1 has not. Leaf 1 is
    // accepted even with eax 0, since no check applies to it.
    const row rows[] = {
        {0x80000000, 0x8000001F, true},
        {0x80000000, 0x8000001E, false},  // too few extended leaves for SEV
        {0x8000001F, 0x3, true},
        {0x8000001F, 0x1, false},         // no SEV-ES
        {0x1, 0x0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.leaf << " " << r.eax);
        reset_guest();
        // Puts the answering callback in place again after the reset. hv_cpuid is not emptied, but
        // each row overwrites the answers of its own leaf.
        SetUp();
        answer(r.leaf, r.eax, 0xB0, 0xC0, 0xD0);
        regs = {};
        regs.ax = 0xFFFFFFFF00000000ull | r.leaf;
        regs.bx = regs.cx = regs.dx = ~0ull;
        // Just a number, with no code behind it: this handler adds CPUID's two bytes without
        // reading the instruction.
        regs.ip = 0x1000;
        if (!r.accepted) {
            EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, do_vc_no_ghcb(&regs, SVM_EXIT_CPUID));
            continue;
        }
        do_vc_no_ghcb(&regs, SVM_EXIT_CPUID);
        // The protocol returns 32 bits at a time, so the four registers take four requests.
        EXPECT_EQ(hypervisor().msr_requests.size(), 4u);
        EXPECT_EQ(regs.ax, r.eax);
        EXPECT_EQ(regs.bx, 0xB0u);
        EXPECT_EQ(regs.cx, 0xC0u);
        EXPECT_EQ(regs.dx, 0xD0u);
        EXPECT_EQ(regs.ip, 0x1002u);
    }
}

TEST_F(EarlyHandler, OtherExitsAndUnanswerableLeavesTerminate)
{
    // Leaf 1 could be answered, so only the exit code stands in the way.
    regs.ax = 1;
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, do_vc_no_ghcb(&regs, SVM_EXIT_IOIO));
    EXPECT_TRUE(hypervisor().msr_requests.size() == 1);  // only the termination

    // A subleaf the MSR protocol cannot carry.
    reset_guest();
    SetUp();
    regs.ax = 7;
    regs.cx = 1;
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, do_vc_no_ghcb(&regs, SVM_EXIT_CPUID));

    // A malformed answer.
    reset_guest();
    // The low 12 bits are not the CPUID response code, so the value in the upper half must not be
    // used.
    hypervisor().msr_answer = [](uint64_t) { return uint64_t{0x006}; };
    regs.ax = 1;
    regs.cx = 0;
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ, do_vc_no_ghcb(&regs, SVM_EXIT_CPUID));
}

}  // namespace
}  // namespace sevvc_test
