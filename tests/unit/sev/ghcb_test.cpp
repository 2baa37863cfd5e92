// The GHCB MSR protocol's termination request, GHCB exits and their result
// classes, and the life of the image's GHCB page.
#include "sev_fixture.h"

#include "confidential/inat.h"

namespace {

using Ghcb = SevTest;

// Holds the last value the guest wrote, which is how the termination request is read back.
constexpr uint32_t GHCB_MSR = 0xC0010130;

TEST_F(Ghcb, TerminationRequestCarriesSetAndReason)
{
    struct row {
        unsigned set, reason;
        uint64_t msr;
    };
    // The reason starts at bit 16, the set at bit 12, and 0x100 is the request itself. Set 1 with
    // reason 5 gives 0x50000 + 0x1000 + 0x100 = 0x51100.
    const row rows[] = {{0, 0, 0x100}, {0, 2, 0x20100}, {1, 5, 0x51100}, {1, 4, 0x41100}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.set << "," << r.reason);
        reset_all(3);
        // The hypervisor resumes the guest: it halts again, and never returns.
        machine().on_vmgexit = nullptr;
        // The fake halt is an exception, which lets the test get out of a function that does not
        // return. The exit count of 1 shows that the request is not sent again.
        EXPECT_THROW(sev_es_terminate(r.set, r.reason), fake_halt);
        EXPECT_EQ(machine().msr[GHCB_MSR], r.msr);
        EXPECT_EQ(machine().vmgexit_count, 1u);
    }
}

TEST_F(Ghcb, ExitResultClasses)
{
    struct row {
        const char *name;
        uint64_t info1, info2;
        es_result want;
        uint64_t want_vector, want_error;
    };
    constexpr uint64_t VALID = 1ull << 31, TYPE_EXC = 3ull << 8, ERR_VALID = 1ull << 11;
    // Just the low 32 bits of info1 choose the class, so 0x100000000 counts as success. With 1,
    // info2 describes an event: vector in bits 0 to 7, type in bits 8 to 10, error-code flag in
    // bit 11, valid flag in bit 31 and error code in the upper half. An event that is not valid,
    // not of type 3 or not forwarded becomes ES_VMM_ERROR.
    const row rows[] = {
        {"low half zero", 0x100000000ull, 0, ES_OK, 0, 0xEE},
        {"plain success", 0, 0, ES_OK, 0, 0xEE},
        {"other value", 2, 0, ES_VMM_ERROR, 0, 0xEE},
        {"#GP with error code 4", 1, VALID | TYPE_EXC | ERR_VALID | 13 | (4ull << 32), ES_EXCEPTION, 13, 4},
        {"#UD without error code", 1, VALID | TYPE_EXC | 6, ES_EXCEPTION, 6, 0xEE},
        {"#PF is not forwarded", 1, VALID | TYPE_EXC | 14, ES_VMM_ERROR, 0, 0xEE},
        {"type 0", 1, VALID | 13, ES_VMM_ERROR, 0, 0xEE},
        {"valid bit clear", 1, TYPE_EXC | 13, ES_VMM_ERROR, 0, 0xEE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_all(3);
        negotiated_ghcb_version = 2;
        static ghcb g;
        std::memset(&g, 0, sizeof(g));
        // Starts nonzero so that the 0 expected at the exit proves the call sets the field.
        g.ghcb_usage = 7;
        hypervisor().ghcb_answer = [&](ghcb *) {
            const ghcb_exit &e = hypervisor().exits.back();
            EXPECT_EQ(e.ghcb_pa, virt_to_phys(&g));
            EXPECT_EQ(e.exit_code, 0x72u);
            EXPECT_EQ(e.info1, 0x11u);
            EXPECT_EQ(e.info2, 0x22u);
            // Bits 0x72 to 0x74 mark the exit code, info1 and info2 as supplied.
            EXPECT_TRUE(e.valid(0x72));
            EXPECT_TRUE(e.valid(0x73));
            EXPECT_TRUE(e.valid(0x74));
            EXPECT_EQ(e.protocol_version, 2);
            EXPECT_EQ(e.ghcb_usage, 0u);
            g.save.sw_exit_info_1 = r.info1;
            g.save.sw_exit_info_2 = r.info2;
        };
        es_em_ctxt ctxt{};
        // A marker value: it must survive unless the event carries an error code, as the #UD row
        // shows.
        ctxt.fi.error_code = 0xEE;
        EXPECT_EQ(sev_es_ghcb_hv_call(&g, &ctxt, 0x72, 0x11, 0x22), r.want);
        EXPECT_EQ(ctxt.fi.vector, r.want_vector);
        EXPECT_EQ(ctxt.fi.error_code, r.want_error);
    }
}

TEST_F(Ghcb, ValidBitmapBitsLandInTheirWords)
{
    static ghcb g;
    std::memset(&g, 0, sizeof(g));
    // Index 63 is bit 63 of word 0; index 125 is 64 + 61, hence bit 61 of word 1.
    ghcb_set_valid(&g, GHCB_BITMAP_IDX(rax));   // 0x3F: top bit of word 0
    ghcb_set_valid(&g, GHCB_BITMAP_IDX(xcr0));  // 0x7D: bit 61 of word 1
    uint64_t w[2];
    std::memcpy(w, g.save.valid_bitmap, 16);
    EXPECT_EQ(w[0], 1ull << 63);
    EXPECT_EQ(w[1], 1ull << 61);
    EXPECT_FALSE(ghcb_is_valid(&g, GHCB_BITMAP_IDX(rbx)));
    g.save.sw_exit_code = 5;
    ghcb_invalidate(&g);
    std::memcpy(w, g.save.valid_bitmap, 16);
    EXPECT_EQ(w[0] | w[1] | g.save.sw_exit_code, 0u);
}

TEST_F(Ghcb, SetUpSharesZeroesFillsTablesAndRegistersUnderSnp)
{
    const uint64_t page = virt_to_phys(&image_ghcb_page);
    for (uint64_t status : {3ull, 7ull}) {
        SCOPED_TRACE(status == 7 ? "SNP" : "SEV-ES");
        reset_all(status);
        sev_status_word = status;
        // Dirties the page so that the all-zero check further down can fail.
        std::memset(&image_ghcb_page, 0xA5, sizeof(image_ghcb_page));
        ASSERT_TRUE(set_up_ghcb());
        EXPECT_EQ(active_ghcb, &image_ghcb_page);
        EXPECT_EQ(pages().log, std::vector<std::string>{"unencrypted " + std::to_string(page)});
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&image_ghcb_page);
        EXPECT_TRUE(std::all_of(b, b + 4096, [](uint8_t v) { return v == 0; }));
        // One entry from each group of decoder tables is enough to show that set_up_ghcb filled
        // them.
        EXPECT_NE(escape_attribute_tables[1][0], nullptr);
        EXPECT_NE(avx_attribute_tables[5][0], nullptr);
        if (status == 7) {
            ASSERT_EQ(hypervisor().count(0x012), 1u);
            // The page is 4096-byte aligned, so its low 12 bits are free to hold the request code
            // 0x012.
            EXPECT_EQ(hypervisor().msr_requests[0], page | 0x012);
        } else {
            EXPECT_TRUE(hypervisor().msr_requests.empty());
        }
    }
}

TEST_F(Ghcb, SetUpFailures)
{
    reset_all(7);
    sev_status_word = 7;
    // A failure to share the page is returned to the caller before anything is registered or
    // published, whereas a refused registration, tested next, terminates the guest.
    pages().unencrypted_rc = -1;
    EXPECT_FALSE(set_up_ghcb());
    EXPECT_EQ(active_ghcb, nullptr);
    EXPECT_TRUE(hypervisor().msr_requests.empty());

    reset_all(7);
    sev_status_word = 7;
    hypervisor().register_bad_frame = true;
    guest_termination t = expect_terminate([] { set_up_ghcb(); });
    EXPECT_EQ(t.set, 1u);
    EXPECT_EQ(t.reason, 0u);
}

TEST_F(Ghcb, Teardown)
{
    const uint64_t page = virt_to_phys(&image_ghcb_page);
    // Nothing set up: nothing done, not even the RDRAND test.
    reset_all(3);
    // With CPUID emptied, an RDRAND test would find no support and end fatally, as in the second
    // row below.
    machine().cpuid.clear();
    teardown_ghcb();
    EXPECT_TRUE(pages().log.empty());

    struct row {
        const char *name;
        bool rdrand;
        int enc_rc, np_rc;
        const char *want_fatal;
        // How many of the two page changes are attempted. A failing change is still logged, so
        // failed encryption counts as 1.
        size_t want_steps;
    };
    const row rows[] = {
        {"all well", true, 0, 0, nullptr, 2},
        {"no RDRAND", false, 0, 0, "RDRAND instruction not supported - no trusted source of randomness available\n", 0},
        {"encrypting fails", true, -1, 0, "Can't map GHCB page encrypted", 1},
        {"unmapping fails", true, 0, -1, "Can't unmap GHCB page", 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_all(3);
        active_ghcb = &image_ghcb_page;
        if (!r.rdrand)
            machine().cpuid[{1, 0}].ecx &= ~(1u << 30);
        pages().encrypted_rc = r.enc_rc;
        pages().not_present_rc = r.np_rc;
        if (r.want_fatal)
            EXPECT_EQ(expect_fatal([] { teardown_ghcb(); }), r.want_fatal);
        else
            teardown_ghcb();
        // The full sequence, encrypted first and then unmapped, is cut to the steps this row
        // reaches, so the comparison checks the order too.
        std::vector<std::string> want = {"encrypted " + std::to_string(page), "not present " + std::to_string(page)};
        want.resize(r.want_steps);
        EXPECT_EQ(pages().log, want);
        EXPECT_EQ(active_ghcb, &image_ghcb_page) << "the pointer is kept";
    }
}

TEST_F(Ghcb, IsGhcbPageCoversExactlyThePage)
{
    const uint64_t page = virt_to_phys(&image_ghcb_page);
    // The first and last byte of the page are inside; the bytes directly before and after it are
    // not.
    EXPECT_TRUE(is_ghcb_page(page));
    EXPECT_TRUE(is_ghcb_page(page + 4095));
    EXPECT_FALSE(is_ghcb_page(page + 4096));
    EXPECT_FALSE(is_ghcb_page(page - 1));
}

}  // namespace
