// Page validation and page-state changes, and the stop on unhandled SNP
// features, against the fake hypervisor.
#include <cstring>
#include <string>

#include "extract/cpu_features.h"
#include "sevvc_fixture.h"

namespace sevvc_test {
namespace {

// The bare response code with an error field of zero in bits 32 to 63 means that the change was
// made.
constexpr uint64_t PSC_OK = GHCB_MSR_PSC_RESP;

class PageState : public ::testing::Test {
public:
    // Page alignment keeps the low 12 bits of the address clear, so it can be compared directly
    // with the frame field of a request.
    alignas(4096) uint8_t page[4096] = {};
    std::vector<std::string> order;

    void SetUp() override
    {
        reset_guest();
        // reset_guest leaves a plain SEV-ES guest, for which both routines do nothing, so the SNP
        // bit is added afterwards.
        sev_status_word |= SEV_STATUS_SNP_ACTIVE;
        // Page-state requests and validations are written to one list, since their order relative
        // to each other is what the tests check. A request of another kind gets 0, which is no
        // valid answer.
        hypervisor().msr_answer = [this](uint64_t req) {
            order.push_back("psc");
            return (req & GHCB_MSR_INFO_MASK) == GHCB_MSR_PSC_REQ ? PSC_OK : 0;
        };
        machine().on_pvalidate = [this](uint64_t, bool huge, bool validate, bool *unchanged) {
            EXPECT_FALSE(huge);
            order.push_back(validate ? "validate" : "rescind");
            *unchanged = false;
            return 0;
        };
    }
    uint64_t addr() const { return reinterpret_cast<uint64_t>(page); }
};

TEST_F(PageState, OutsideSnpNeitherRoutineTouchesTheMsrOrValidates)
{
    sev_status_word = SEV_STATUS_SEV | SEV_STATUS_SEV_ES_ACTIVE;
    // A marker that an MSR-protocol request would overwrite. Its survival, with no VMGEXIT
    // counted, shows that the MSR was left alone.
    machine().msr[MSR_AMD64_SEV_ES_GHCB] = 0x1234000;
    make_page_private(addr());
    make_page_shared(addr());
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(machine().vmgexit_count, 0u);
    EXPECT_EQ(machine().msr[MSR_AMD64_SEV_ES_GHCB], 0x1234000u);
}

TEST_F(PageState, PrivateAssignsThenValidatesSharedRescindsThenAssigns)
{
    // Bits above 51 never reach the frame-number field.
    uint64_t high = addr() | 0xFFF0000000000000ull;
    std::vector<uint64_t> validated;
    // Replaces the fixture's hook to keep the addresses as well as the order.
    machine().on_pvalidate = [&](uint64_t va, bool, bool validate, bool *unchanged) {
        order.push_back(validate ? "validate" : "rescind");
        validated.push_back(va);
        *unchanged = false;
        return 0;
    };
    // Sharing gives up the validation while the page is still assigned to the guest, and only then
    // asks for the change. Going private takes the opposite order, because PVALIDATE works only on
    // a page already assigned to the guest.
    make_page_shared(high);
    make_page_private(addr());
    EXPECT_EQ(order, (std::vector<std::string>{"rescind", "psc", "psc", "validate"}));
    // The operation sits at bit 52: 2 for shared, 1 for private. Only the request is cut down to
    // address bits 12 to 51; PVALIDATE gets the address uncut, which is why the list checked next
    // holds the value with its high bits.
    EXPECT_EQ(hypervisor().msr_requests,
              (std::vector<uint64_t>{(addr() & 0x000FFFFFFFFFF000ull) | (2ull << 52) | 0x014,
                                     addr() | (1ull << 52) | 0x014}));
    EXPECT_EQ(validated, (std::vector<uint64_t>{high, addr()}));
}

TEST_F(PageState, RefusedChangesAndFailedValidationsTerminate)
{
    struct row {
        const char *name;
        uint64_t psc_answer;
        int pvalidate_rc;
        bool unchanged;
        unsigned reason;
    };
    // 0x013 is the answer to a GHCB registration, so it is well formed but belongs to another
    // request. The two error rows set the lowest and the highest bit of the error field, which
    // catches a check that looks at only part of it. A validation can fail in two ways: by its
    // return code, or by reporting that nothing changed.
    const row rows[] = {
        {"wrong response code", 0x013, 0, false, GHCB_TERM_PSC},
        {"error code", PSC_OK | (1ull << 32), 0, false, GHCB_TERM_PSC},
        {"error code in the top bit", PSC_OK | (1ull << 63), 0, false, GHCB_TERM_PSC},
        {"pvalidate fails", PSC_OK, 6, false, GHCB_TERM_PVALIDATE},
        {"page already in that state", PSC_OK, 0, true, GHCB_TERM_PVALIDATE},
    };
    for (const row &r : rows) {
        for (bool to_private : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (to_private ? " private" : " shared"));
            // Each run gets a fresh hypervisor, so that the termination checked belongs to this
            // row and this direction.
            reset_hypervisor();
            hypervisor().msr_answer = [&](uint64_t) { return r.psc_answer; };
            machine().on_pvalidate = [&](uint64_t, bool, bool, bool *unchanged) {
                *unchanged = r.unchanged;
                return r.pvalidate_rc;
            };
            if (to_private)
                EXPECT_TERMINATES(SEV_TERM_SET_IMAGE, r.reason, make_page_private(addr()));
            else
                EXPECT_TERMINATES(SEV_TERM_SET_IMAGE, r.reason, make_page_shared(addr()));
        }
    }
}

TEST_F(PageState, NewlyPrivatePageIsTouchedOnlyWithoutCoherentCaches)
{
    for (bool coherent : {false, true}) {
        SCOPED_TRACE(coherent ? "coherent" : "not coherent");
        // Forgets the features found by the previous pass; otherwise the second pass would go on
        // with the first one's answer.
        cpu_feature_record = {};
        // The highest extended leaf is 0x80000020, which puts leaf 0x8000001F in range. Between
        // the passes only bit 31 of that leaf's second register differs.
        machine().set_cpuid(0x80000000, 0, {0x80000020, 0, 0, 0});
        machine().set_cpuid(0x8000001F, 0, {0x3, coherent ? 0x80000000u : 0u, 0, 0});
        // With coherent caches the page is not read at all: an address that
        // no host mapping backs would crash the test if it were.
        make_page_private(coherent ? 0x1000 : addr());
        EXPECT_EQ(order, (std::vector<std::string>{"psc", "validate"}));
        order.clear();
        // The processor is probed once: a later change executes no CPUID.
        size_t probed = machine().cpuid_calls;
        make_page_private(coherent ? 0x1000 : addr());
        EXPECT_EQ(machine().cpuid_calls, probed);
        order.clear();
    }
}

class SnpFeatures : public ::testing::Test {
public:
    void SetUp() override { reset_guest(); }
};

TEST_F(SnpFeatures, OnlyUnhandledBitsOfAnSnpGuestCount)
{
    struct row {
        uint64_t status, bits;
    };
    // The handled features are bits 8, 9, 14, 17 and 23, together 0x824300. Adding the three mode
    // bits gives 0x824307, and the last row expects the complement of exactly that.
    const row rows[] = {
        {0x3 | (1ull << 40), 0},        // no SNP: nothing, whatever the high bits
        {0x7, 0},                       // the mode bits alone
        {0x7 | 0x8, 0x8},               // feature bit 3 is not handled
        {0x7 | (1ull << 23), 0},        // bit 23 is
        {0x7 | 0x824300, 0},            // all handled features
        {~0ull, ~0ull & ~0x824307ull},  // everything else is reported
    };
    for (const row &r : rows)
        EXPECT_EQ(unhandled_snp_feature_bits(r.status), r.bits) << std::hex << r.status;
}

TEST_F(SnpFeatures, NothingToReportReturnsWithoutAnExit)
{
    for (uint64_t status : {0x3ull | (1ull << 40), 0x7ull, 0x7ull | (1ull << 23)}) {
        sev_status_word = status;
        halt_on_unhandled_snp_features();
    }
    EXPECT_EQ(machine().vmgexit_count, 0u);
    // With nothing to report the guest must not even set up a GHCB, so the pointer is still null
    // after all three calls.
    EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(SnpFeatures, UnhandledBitsGoToTheHypervisorInTheGhcb)
{
    for (bool ghcb_ready : {true, false}) {
        SCOPED_TRACE(ghcb_ready ? "GHCB set up" : "GHCB made on the spot");
        reset_guest();
        // Bit 3 is not handled and bit 23 is, so just 0x8 may reach the hypervisor in info2.
        sev_status_word = 0x7 | 0x8 | (1ull << 23);
        hypervisor().msr_answer = [](uint64_t req) {  // the GHCB registration of SNP
            // Keeps the frame number of the request and swaps the low 12 bits for the response
            // code, so that the registration succeeds.
            return (req & ~0xFFFull) | GHCB_MSR_REG_GPA_RESP;
        };
        if (ghcb_ready)
            active_ghcb = &image_ghcb_page;
        image_ghcb_page.protocol_version = 0x5A5A;
        image_ghcb_page.ghcb_usage = 0xA5A5A5A5;
        image_ghcb_page.save.valid_bitmap[0] = 0xFF;  // stale bits are cleared

        EXPECT_THROW(halt_on_unhandled_snp_features(), fake_halt);
        ASSERT_EQ(hypervisor().exits.size(), 1u);
        const ghcb_exit &e = hypervisor().exits[0];
        EXPECT_EQ(e.exit_code, 0x8000FFFEu);
        EXPECT_EQ(e.info1, 0x20u);
        EXPECT_EQ(e.info2, 0x8u);
        // The 0xFF planted in the first bitmap byte must be gone. What remains are the bits for
        // the exit code and the two info words: 0x390 / 8 is 0x72, 0x398 / 8 is 0x73 and 0x3A0 / 8
        // is 0x74.
        EXPECT_EQ(e.bitmap_lo, 0u);
        EXPECT_EQ(e.bitmap_hi, (1ull << (0x72 - 64)) | (1ull << (0x73 - 64)) | (1ull << (0x74 - 64)));
        // The guest's end is requested through the GHCB exit, so no termination may have come over
        // the MSR protocol.
        EXPECT_EQ(hypervisor().termination, 0u);
        if (ghcb_ready) {
            // Neither word of the page's trailer is written here.
            EXPECT_EQ(image_ghcb_page.protocol_version, 0x5A5A);
            EXPECT_EQ(image_ghcb_page.ghcb_usage, 0xA5A5A5A5u);
        } else {
            // A GHCB made here has to be mapped unencrypted first, or the hypervisor would see
            // only ciphertext. In the other case the page was already in use and this step is not
            // checked.
            EXPECT_EQ(marks().unencrypted, (std::vector<uint64_t>{virt_to_phys(&image_ghcb_page)}));
        }
    }
}

TEST_F(SnpFeatures, WithoutAGhcbTheMsrProtocolEndsTheGuestWithoutTheBits)
{
    sev_status_word = 0x7 | 0x8;
    // Two conditions leave only the MSR request: protocol version 1, and below it an attribute
    // change on the GHCB page that fails. That request has room for a set and a reason but not for
    // the feature bits.
    negotiated_ghcb_version = 1;
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED, halt_on_unhandled_snp_features());
    EXPECT_TRUE(hypervisor().exits.empty());

    reset_guest();
    sev_status_word = 0x7 | 0x8;
    marks().unencrypted_result = -12;
    EXPECT_TERMINATES(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED, halt_on_unhandled_snp_features());
    EXPECT_TRUE(hypervisor().exits.empty());
    EXPECT_EQ(active_ghcb, nullptr);
}

}  // namespace
}  // namespace sevvc_test
