// The fake hypervisor itself, driven through the machine seam alone: a fake that
// answers the wrong register or reads the wrong GHCB offset hides the same fault
// in the image from every test built on it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sev_hypervisor_fake.h"

namespace {

constexpr uint32_t GHCB_MSR = 0xC0010130;

// One round of the MSR protocol: the request is written, VMGEXIT hands control to the fake, and
// the answer is read back from the same register. When the fake writes no answer, the request
// itself comes back.
uint64_t exchange(uint64_t request)
{
    machine_wrmsr(GHCB_MSR, request);
    machine_vmgexit();
    return machine_rdmsr(GHCB_MSR);
}

// The leaf goes in the upper 32 bits, the register index in bits 30 and 31, the request code in
// the low 12. Register 1 of leaf 0 gives 0x40000004.
uint64_t cpuid_request(uint32_t leaf, unsigned reg) { return (uint64_t{leaf} << 32) | (uint64_t{reg} << 30) | 0x004; }

// A GHCB page in host memory, written at the protocol's offsets.
struct alignas(4096) ghcb_bytes {
    uint8_t b[4096];
    // Goes by raw byte offset and not through the ghcb struct, so a misplaced field in that struct
    // cannot hide itself here.
    void put64(size_t offset, uint64_t v) { std::memcpy(b + offset, &v, 8); }
    uint64_t get64(size_t offset) const
    {
        uint64_t v;
        std::memcpy(&v, b + offset, 8);
        return v;
    }
};

class SevHypervisorFake : public ::testing::Test {
protected:
    void SetUp() override { reset_sev_guest(7); }
    void TearDown() override { reset_machine(); }
};

TEST_F(SevHypervisorFake, ResetGivesAnEpycSevGuest)
{
    EXPECT_EQ(machine_rdmsr(0xC0010131), 7u);
    cpuid_regs sev = machine_cpuid(0x8000001F, 0);
    // The low six bits of EBX give the position of the encryption bit in a page-table entry.
    EXPECT_EQ(sev.ebx & 0x3F, EPYC_ENCRYPTION_BIT);
    EXPECT_EQ(sev.eax & 0x1F, 0x1Fu) << "SME, SEV, page flush, SEV-ES, SNP";
    EXPECT_TRUE(hypervisor().msr_requests.empty());
    EXPECT_TRUE(hypervisor().exits.empty());
    EXPECT_EQ(hypervisor().termination, 0u);

    // A fresh hypervisor keeps the machine as it is.
    machine().msr[0x10] = 5;
    // Leaves one request in the log, so that the empty log below proves reset_hypervisor cleared
    // it.
    exchange(0x002);
    reset_hypervisor();
    EXPECT_TRUE(hypervisor().msr_requests.empty());
    EXPECT_EQ(machine().msr[0x10], 5u);
    EXPECT_EQ(exchange(0x080), 0x1081u) << "still behind VMGEXIT";
}

TEST_F(SevHypervisorFake, DefaultMsrAnswers)
{
    struct row {
        const char *name;
        uint64_t request, want;
    };
    // The version answer packs the maximum from bit 48 and the minimum from bit 32: here 2 and 1
    // over code 0x001.
    const row rows[] = {
        {"SEV information", 0x002, (2ull << 48) | (1ull << 32) | 0x001},
        // "AuthenticAMD" is EBX, EDX, ECX: each register index its own value.
        {"CPUID EAX", cpuid_request(0, 0), (0x00000010ull << 32) | 0x005},
        {"CPUID EBX", cpuid_request(0, 1), (0x68747541ull << 32) | 0x005},
        {"CPUID ECX", cpuid_request(0, 2), (0x444D4163ull << 32) | 0x005},
        {"CPUID EDX", cpuid_request(0, 3), (0x69746E65ull << 32) | 0x005},
        {"CPUID of the SEV leaf", cpuid_request(0x8000001F, 1), (0x00004173ull << 32) | 0x005},
        {"GHCB registration", (0x12345ull << 12) | 0x012, (0x12345ull << 12) | 0x013},
        {"page-state change", (0xABCull << 12) | (1ull << 52) | 0x014, 0x015},
        {"hypervisor features", 0x080, (1ull << 12) | 0x081},
        {"unknown request", 0x006, 0},
    };
    std::vector<uint64_t> want_log;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(exchange(r.request), r.want);
        want_log.push_back(r.request);
    }
    EXPECT_EQ(hypervisor().msr_requests, want_log) << "whole values, in order";
    // The five CPUID requests differ above their low 12 bits, so count has to compare the request
    // code alone.
    EXPECT_EQ(hypervisor().count(0x004), 5u);
    EXPECT_EQ(hypervisor().count(0x012), 1u);
    EXPECT_EQ(hypervisor().count(0x100), 0u);
    EXPECT_TRUE(hypervisor().exits.empty());
}

TEST_F(SevHypervisorFake, KnobsShapeTheDefaultAnswers)
{
    auto &hv = hypervisor();
    hv.ghcb_min = 3, hv.ghcb_max = 5;
    EXPECT_EQ(exchange(0x002), (5ull << 48) | (3ull << 32) | 0x001);
    hv.info_bad_code = true;
    EXPECT_EQ(exchange(0x002) & 0xFFF, 0x003u);

    hv.hv_features = 0x6;
    EXPECT_EQ(exchange(0x080), (0x6ull << 12) | 0x081);
    hv.features_bad_code = true;
    EXPECT_EQ(exchange(0x080) & 0xFFF, 0x082u);

    // The registration answer now confirms the frame after the one asked for: 0x77 comes back as
    // 0x78 under a correct response code, which only a guest that compares frames will notice.
    hv.register_bad_frame = true;
    EXPECT_EQ(exchange((0x77ull << 12) | 0x012), (0x78ull << 12) | 0x013);

    // Only register index 2 fails; 1 and 3 still answer with 0x005. The failing answer keeps the
    // register's value and changes just the code, so a guest that ignores the code would go on
    // with plausible data.
    hv.cpuid_fail_at_register = 2;
    EXPECT_EQ(exchange(cpuid_request(0, 1)), (0x68747541ull << 32) | 0x005);
    EXPECT_EQ(exchange(cpuid_request(0, 2)), (0x444D4163ull << 32) | 0x006);
    EXPECT_EQ(exchange(cpuid_request(0, 3)), (0x69746E65ull << 32) | 0x005);
    // The code of a successful answer can be set as well. Register 0 shows it, since the failure
    // chosen above still applies to register 2 alone.
    hv.cpuid_response_code = 0x007;
    EXPECT_EQ(exchange(cpuid_request(0, 0)), (0x00000010ull << 32) | 0x007);
}

TEST_F(SevHypervisorFake, AScriptReplacesTheDefaultAnswers)
{
    std::vector<uint64_t> seen;
    // The script takes over the answers but not the recording: msr_requests must end up with the
    // same values the script saw.
    hypervisor().msr_answer = [&](uint64_t req) {
        seen.push_back(req);
        return req + 1;
    };
    EXPECT_EQ(exchange(0x002), 0x003u);
    EXPECT_EQ(exchange((0x9ull << 12) | 0x014), (0x9ull << 12) | 0x015);
    EXPECT_EQ(seen, (std::vector<uint64_t>{0x002, (0x9ull << 12) | 0x014}));
    EXPECT_EQ(hypervisor().msr_requests, seen);
}

TEST_F(SevHypervisorFake, TerminationIsRecordedAndTheGuestResumed)
{
    bool scripted = false;
    hypervisor().msr_answer = [&](uint64_t) {
        scripted = true;
        return uint64_t{0};
    };
    const uint64_t request = 0x100 | (1ull << 12) | (5ull << 16);
    // Halting is left to the guest. VMGEXIT returns after a termination request, so code under
    // test has to stop by itself.
    EXPECT_NO_THROW(exchange(request));
    EXPECT_EQ(hypervisor().termination, request);
    EXPECT_EQ(hypervisor().msr_requests, std::vector<uint64_t>{request});
    EXPECT_EQ(machine_rdmsr(GHCB_MSR), request) << "no answer written";
    EXPECT_FALSE(scripted) << "a termination is not the script's to answer";
}

TEST_F(SevHypervisorFake, GhcbExitRecordsTheFieldsAtTheirOffsets)
{
    static ghcb_bytes page;
    // A static page keeps its bytes when the test is repeated in one process, so stale fields are
    // wiped first.
    std::memset(page.b, 0, sizeof(page.b));
    // Each field gets a value of its own, so an offset mistaken for another shows up as the wrong
    // number in the recorded exit.
    page.put64(0x1F8, 0x1111);              // rax
    page.put64(0x308, 0x2222);              // rcx
    page.put64(0x310, 0x3333);              // rdx: not recorded, not touched
    page.put64(0x390, 0x72);                // sw_exit_code
    page.put64(0x398, 0x4444);              // sw_exit_info_1
    page.put64(0x3A0, 0x5555);              // sw_exit_info_2
    page.put64(0x3A8, 0x6666);              // sw_scratch
    page.put64(0x3E8, 0x7777);              // xcr0
    // A valid bit is numbered by its field's offset divided by 8. 0x1F8 / 8 is 0x3F, the top bit
    // of the low word; 0x3E8 / 8 is 0x7D, which is bit 61 of the high word.
    page.put64(0x3F0, 1ull << 63);          // valid: quadword 0x3F (rax)
    page.put64(0x3F8, 1ull << (0x7D - 64)); // valid: quadword 0x7D (xcr0)
    const uint16_t version = 2;
    const uint32_t usage = 0xA5A5A5A5;
    std::memcpy(page.b + 0xFFA, &version, 2);
    std::memcpy(page.b + 0xFFC, &usage, 4);

    ghcb *answered = nullptr;
    size_t recorded_before_answer = 0;
    std::vector<uint64_t> bitmap_at_answer;
    // Starts as all ones, so the zero expected later can only have been read from the page by the
    // script.
    uint64_t info1_at_answer = ~0ull;
    // Samples the page from inside the exit, between the recording and the return to the guest.
    // This is the only moment at which the order of record, clear and answer can be seen.
    hypervisor().ghcb_answer = [&](ghcb *g) {
        answered = g;
        recorded_before_answer = hypervisor().exits.size();
        bitmap_at_answer = {page.get64(0x3F0), page.get64(0x3F8)};
        info1_at_answer = page.get64(0x398);
        page.put64(0x1F8, 0x9999);
    };
    const uint64_t pa = virt_to_phys(page.b);
    // A page address has its low 12 bits clear and so carries no request code; that makes the next
    // VMGEXIT a GHCB exit and not an MSR request.
    machine_wrmsr(GHCB_MSR, pa);
    machine_vmgexit();

    ASSERT_EQ(hypervisor().exits.size(), 1u);
    const ghcb_exit &e = hypervisor().exits[0];
    EXPECT_EQ(e.ghcb_pa, pa);
    EXPECT_EQ(e.exit_code, 0x72u);
    EXPECT_EQ(e.info1, 0x4444u);
    EXPECT_EQ(e.info2, 0x5555u);
    EXPECT_EQ(e.scratch, 0x6666u);
    EXPECT_EQ(e.rax, 0x1111u);
    EXPECT_EQ(e.rcx, 0x2222u);
    EXPECT_EQ(e.xcr0, 0x7777u);
    EXPECT_EQ(e.bitmap_lo, 1ull << 63);
    EXPECT_EQ(e.bitmap_hi, 1ull << (0x7D - 64));
    EXPECT_TRUE(e.valid(0x3F));
    EXPECT_TRUE(e.valid(0x7D));
    EXPECT_FALSE(e.valid(0x3E));
    EXPECT_FALSE(e.valid(0x61));
    // Index 191 lies past the 128 bits of the two words and must read as not valid, without a
    // shift beyond either word.
    EXPECT_FALSE(e.valid(0x7F + 64)) << "beyond the bitmap";
    EXPECT_EQ(e.protocol_version, 2);
    EXPECT_EQ(e.ghcb_usage, 0xA5A5A5A5u);
    EXPECT_TRUE(e.buffer.empty());

    // The answer runs once the exit is recorded, on a cleared bitmap and a
    // success in sw_exit_info_1; the rest of the page is as the guest left it.
    EXPECT_EQ(answered, reinterpret_cast<ghcb *>(page.b));
    EXPECT_EQ(recorded_before_answer, 1u);
    EXPECT_EQ(bitmap_at_answer, (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(info1_at_answer, 0u);
    EXPECT_EQ(page.get64(0x1F8), 0x9999u);
    EXPECT_EQ(page.get64(0x3A0), 0x5555u);
    EXPECT_EQ(page.get64(0x310), 0x3333u);
    EXPECT_TRUE(hypervisor().msr_requests.empty());
    EXPECT_EQ(machine_rdmsr(GHCB_MSR), pa);
}

TEST_F(SevHypervisorFake, StringPortIoCapturesTheSharedBuffer)
{
    static ghcb_bytes page;
    // The shared buffer starts at 0x800 and is 2032 bytes long. Byte i holds i + 1 cut to eight
    // bits, so a capture that starts one byte off differs from the expected one.
    for (unsigned i = 0; i < 2032; i++)
        page.b[0x800 + i] = static_cast<uint8_t>(i + 1);
    struct row {
        const char *name;
        uint64_t exit_code, info1, info2;
        unsigned element;
        size_t want;
    };
    // The size captured is info2 times the element size. 508 * 4 is 2032 and just fits; 1017 * 2
    // is 2034, two bytes too many, so nothing is kept. (1 << 63) * 4 wraps to 0 in 64 bits and
    // must not pass for a small valid count. The last two rows lack either the string bit 0x4 or
    // the port I/O exit code 0x7B.
    const row rows[] = {
        {"three words", 0x7B, 0x3F80000 | 0x4, 3, 2, 6},
        {"the whole buffer", 0x7B, 0x4, 508, 4, 2032},
        {"more than the buffer", 0x7B, 0x4, 1017, 2, 0},
        {"a count that overflows", 0x7B, 0x4, 1ull << 63, 4, 0},
        {"not a string", 0x7B, 0x0, 3, 1, 0},
        {"not port I/O", 0x72, 0x4, 3, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Drops the previous row's exit, so that exits[0] belongs to this row.
        reset_hypervisor();
        hypervisor().string_element = r.element;
        page.put64(0x390, r.exit_code);
        page.put64(0x398, r.info1);
        page.put64(0x3A0, r.info2);
        machine_wrmsr(GHCB_MSR, virt_to_phys(page.b));
        machine_vmgexit();
        ASSERT_EQ(hypervisor().exits.size(), 1u);
        EXPECT_EQ(hypervisor().exits[0].buffer, std::vector<uint8_t>(page.b + 0x800, page.b + 0x800 + r.want));
    }
}

TEST_F(SevHypervisorFake, AnEmptyGhcbMsrIsNoExit)
{
    // Zero has clear low bits like a page address, yet it must be logged as an MSR request and not
    // followed as a GHCB at physical address 0.
    EXPECT_EQ(exchange(0), 0u);
    EXPECT_TRUE(hypervisor().exits.empty());
    EXPECT_EQ(hypervisor().msr_requests, std::vector<uint64_t>{0});
}

}  // namespace
