// Detection and mode set-up: what the published words say after
// establish_sev_mode on each kind of guest and hypervisor, and the two
// encryption-bit checks' 64-bit form.
#include <optional>

#include "sev_fixture.h"

namespace {

using SevMode = SevTest;

// Each mode includes the bits of the ones below it: SEV is bit 0, SEV-ES adds bit 1 and SNP adds
// bit 2, which makes 1, 3 and 7.
constexpr uint64_t SEV = 1, SEV_ES = 3, SNP = 7;
constexpr uint64_t EPYC_MASK = 1ull << EPYC_ENCRYPTION_BIT;

TEST_F(SevMode, WordsPerGuestAndHypervisor)
{
    struct row {
        const char *name;
        uint64_t status;
        uint16_t hv_min, hv_max;
        uint64_t want_mask;
        uint16_t want_version;
        unsigned want_info_requests, want_feature_requests;
    };
    // The version wanted is the hypervisor's maximum capped at 2, so a range of 1-5 gives 2 and
    // 1-1 gives 1. The SEV-ES and SNP rows ask for the version information once, and only the SNP
    // row goes on to ask for the features.
    const row rows[] = {
        // Bit 0 clear: the status is kept whole, nothing else happens.
        {"status without SEV", 0x10000, 1, 2, 0, 0, 0, 0},
        // SEV alone talks to nobody.
        {"SEV", SEV, 1, 2, EPYC_MASK, 0, 0, 0},
        {"SEV-ES, hypervisor 1-5", SEV_ES, 1, 5, EPYC_MASK, 2, 1, 0},
        {"SEV-ES, hypervisor 1-1", SEV_ES, 1, 1, EPYC_MASK, 1, 1, 0},
        {"SEV-ES, hypervisor 2-2", SEV_ES, 2, 2, EPYC_MASK, 2, 1, 0},
        {"SNP, hypervisor 1-2", SNP, 1, 2, EPYC_MASK, 2, 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // SetUp has already reset for status 0, but each row needs its own status and an empty
        // request log. The knobs are set after this, on the fresh hypervisor.
        reset_all(r.status);
        hypervisor().ghcb_min = r.hv_min;
        hypervisor().ghcb_max = r.hv_max;
        std::optional<uint64_t> rmpadjust_attrs;
        // The probe has to aim at the GHCB page as a 4 KiB page, and returning 0 reports success.
        // Keeping the attributes in an optional tells a call that was never made from one that
        // passed 0.
        machine().on_rmpadjust = [&](uint64_t va, bool huge, uint64_t attrs) {
            EXPECT_EQ(va, virt_to_phys(&image_ghcb_page));
            EXPECT_FALSE(huge);
            rmpadjust_attrs = attrs;
            return 0;
        };
        boot_params bp{};
        // Starts nonzero so that the check after the call proves the field is cleared, which is
        // expected even in the row without SEV.
        bp.cc_blob_address = 0x12345678;
        establish_sev_mode(&bp);
        EXPECT_EQ(bp.cc_blob_address, 0u);
        EXPECT_EQ(sev_status_word, r.status);
        EXPECT_EQ(memory_encryption_mask, r.want_mask);
        EXPECT_EQ(negotiated_ghcb_version, r.want_version);
        EXPECT_EQ(hypervisor().count(0x002), r.want_info_requests);
        EXPECT_EQ(hypervisor().count(0x080), r.want_feature_requests);
        EXPECT_EQ(rmpadjust_attrs.has_value(), r.status == SNP);
        if (rmpadjust_attrs) {
            EXPECT_EQ(*rmpadjust_attrs, 1u);  // VMPL 1, no permissions
        }
    }
}

TEST_F(SevMode, NoSevLeafOrNoSevSupportLeavesEverythingAlone)
{
    struct row {
        const char *name;
        uint32_t ext_max, sev_eax;
    };
    // 0x8000001E is one below the SEV leaf, so the SEV bit in that row's EAX must not be believed.
    // In the other row the leaf exists, but EAX 0x1 has bit 1, the SEV bit, clear.
    const row rows[] = {
        {"highest extended leaf 0x8000001E", 0x8000001E, 0x3F},
        {"SEV not supported", 0x80000021, 0x1},  // SME only
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The status MSR claims SNP in both rows. The zeros expected below show that CPUID decides
        // whether that status counts.
        reset_all(SNP);
        machine().cpuid[{0x80000000, 0}].eax = r.ext_max;
        machine().cpuid[{0x8000001F, 0}].eax = r.sev_eax;
        boot_params bp{};
        bp.cc_blob_address = 0x1000;
        establish_sev_mode(&bp);
        EXPECT_EQ(bp.cc_blob_address, 0u);
        EXPECT_EQ(sev_status_word, 0u);
        EXPECT_EQ(memory_encryption_mask, 0u);
        EXPECT_TRUE(hypervisor().msr_requests.empty());
        EXPECT_EQ(read_sev_status(), 0u);
    }
}

TEST_F(SevMode, NullBlockIsAccepted)
{
    reset_all(SEV_ES);
    // Without a block there is no blob address to clear, and the rest of the set-up must still run
    // to its end.
    establish_sev_mode(nullptr);
    EXPECT_EQ(memory_encryption_mask, EPYC_MASK);
    EXPECT_EQ(negotiated_ghcb_version, 2);
}

TEST_F(SevMode, UnacceptableHypervisorsTerminate)
{
    struct row {
        const char *name;
        uint64_t status;
        std::function<void()> arrange;
        unsigned set, reason;
    };
    // Failures over the version range end with reason 1, and a lack of what SNP needs with reason
    // 2. A range starting at 3 has no overlap with version 2, the highest this guest picks. Only
    // the failed RMPADJUST reports in set 1.
    const row rows[] = {
        {"information answer with another code", SEV_ES, [] { hypervisor().info_bad_code = true; }, 0, 1},
        {"hypervisor maximum 0", SEV_ES, [] { hypervisor().ghcb_min = 0, hypervisor().ghcb_max = 0; }, 0, 1},
        {"hypervisor minimum 3", SEV_ES, [] { hypervisor().ghcb_min = 3, hypervisor().ghcb_max = 5; }, 0, 1},
        {"SNP with only version 1", SNP, [] { hypervisor().ghcb_max = 1; }, 0, 2},
        {"feature answer with another code", SNP, [] { hypervisor().features_bad_code = true; }, 0, 2},
        {"no SNP feature", SNP, [] { hypervisor().hv_features = 0x2; }, 0, 2},
        {"not at VMPL 0", SNP, [] { machine().on_rmpadjust = [](uint64_t, bool, uint64_t) { return 6; }; }, 1, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_all(r.status);
        // Runs after reset_all, so that the fault is planted in the fresh hypervisor or machine.
        r.arrange();
        boot_params bp{};
        guest_termination t = expect_terminate([&] { establish_sev_mode(&bp); });
        EXPECT_EQ(t.set, r.set);
        EXPECT_EQ(t.reason, r.reason);
        EXPECT_EQ(memory_encryption_mask, 0u) << "the mask is published last";
    }
    // Version 1 under SNP is refused before the features are asked for.
    reset_all(SNP);
    hypervisor().ghcb_max = 1;
    expect_terminate([] { establish_sev_mode(nullptr); });
    EXPECT_EQ(hypervisor().count(0x080), 0u);
}

TEST_F(SevMode, SecondCpuidDenyingSevReturnsQuietlyWithoutBlob)
{
    reset_all(SEV_ES);
    unsigned asked = 0;
    // Only questions for the SEV leaf are counted, because the leaf test comes first and
    // short-circuits. Returning false leaves the first one to the machine's normal answer; the
    // second gets all zeros, so SEV disappears between the two reads.
    machine().on_cpuid = [&](uint32_t leaf, uint32_t, cpuid_regs *out) {
        if (leaf != 0x8000001F || ++asked == 1)
            return false;
        *out = {0, 0, 0, 0};
        return true;
    };
    establish_sev_mode(nullptr);
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(sev_status_word, 0u);
    EXPECT_EQ(memory_encryption_mask, 0u);
    // Quiet means that no fatal message was printed. A fatal stop would have put its text here
    // through the redirect.
    EXPECT_TRUE(fatal_text.empty());
}

TEST_F(SevMode, ReadSevStatusGivesTheWholeMsr)
{
    // Bits above 31 too: a read that kept only the low half would lose them.
    reset_all(0x00000301F0000007ull);
    EXPECT_EQ(read_sev_status(), 0x00000301F0000007ull);
}

// The 64-bit check: the probe word written through the tables in use must read
// back the same through the new table.
TEST_F(SevMode, EncryptionBitCheck)
{
    struct row {
        const char *name;
        uint64_t mask, status;
        bool mapping_differs;
        bool want_halt, want_touched;
    };
    // When either word is 0 the check must not start at all: no random number is drawn and CR3 is
    // not written.
    const row rows[] = {
        {"no mask", 0, 7, false, false, false},
        {"no status", EPYC_MASK, 0, false, false, false},
        {"same memory", EPYC_MASK, 7, false, false, true},
        {"other memory", EPYC_MASK, 7, true, true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_all(r.status);
        memory_encryption_mask = r.mask;
        sev_status_word = r.status;
        machine().cr3 = 0x1000;
        machine().cr4 = 0x20 | 0x80;  // PAE, PGE
        machine().rdrand_results = {{false, 0}, {true, 0x1122334455667788ull}};
        std::vector<std::pair<uint64_t, uint64_t>> seen;  // (cr3, cr4) while the new table is in use
        // Loading 0x5000 marks the moment the new table comes into use. Flipping one bit of the
        // probe word right then makes the read-back differ, as if the new table mapped that
        // address to other memory.
        machine().on_write_cr3 = [&](uint64_t v) {
            if (v == 0x5000) {
                seen.push_back({v, machine().cr4});
                if (r.mapping_differs)
                    encryption_probe_value ^= 1;
            }
        };
        bool halted = false;
        uint64_t got = 0;
        // The halt arrives as an exception, so a mismatch never yields a return value. On success
        // the function gives back the CR3 value it was handed.
        try {
            got = verify_encryption_bit(0x5000);
        } catch (const fake_halt &) {
            halted = true;
        }
        EXPECT_EQ(halted, r.want_halt);
        if (!halted) {
            EXPECT_EQ(got, 0x5000u);
        }
        EXPECT_EQ(machine().rdrand_calls, r.want_touched ? 2u : 0u) << "RDRAND retried until it delivers";
        ASSERT_EQ(seen.size(), r.want_touched ? 1u : 0u);
        if (r.want_touched) {
            EXPECT_EQ(seen[0].second & 0x80, 0u) << "global pages off during the check";
            // The old table and CR4 must be back, with 0x20 | 0x80 giving 0xA0. This also holds
            // for the row that halts, so the restore has to come before the comparison.
            EXPECT_EQ(machine().cr3, 0x1000u);
            EXPECT_EQ(machine().cr4, 0xA0u);
        }
    }
}

}  // namespace
