/*
 * Checks how the setup code collects processor features, turns some missing ones back on through
 * MSRs and refuses a processor that cannot run the kernel. A test describes the processor to the
 * fake through processor() and the rm() fields, runs validate_processor, assess_cpu or
 * cpu_features_collect, and looks at the result, the screen text, cpu_feature_record and the MSR
 * writes. Features are collected once and then kept, so a loop over several processors has to
 * reset before each one.
 */
#include <gtest/gtest.h>

#include <string>

#include "rm_test_util.h"

namespace {

constexpr u32 LM = 1u << 29;
// Bits 0, 5, 6, 8, 15, 24, 25 and 26 of leaf 1 EDX. A processor with these and LM is accepted, so
// tests clear bits from this value to make one that needs a remedy.
constexpr u32 ALL_WORD0 = 0x07008161;

// The fields follow the order in which the registers spell the vendor text. The fake's leaves are
// filled as EAX, EBX, ECX, EDX, so processor() has to swap the last two.
struct vendor_words {
    u32 ebx, edx, ecx;
};
constexpr vendor_words INTEL = {0x756e6547, 0x49656e69, 0x6c65746e};      // GenuineIntel
constexpr vendor_words AMD = {0x68747541, 0x69746e65, 0x444d4163};        // AuthenticAMD
constexpr vendor_words CENTAUR = {0x746e6543, 0x48727561, 0x736c7561};    // CentaurHauls
constexpr vendor_words TRANSMETA = {0x756e6547, 0x54656e69, 0x3638784d};  // GenuineTMx86

void processor(vendor_words v, u32 leaf1_eax, u32 edx0, u32 edx1)
{
    auto &f = rm();
    f.cpuid[0] = {1, v.ebx, v.ecx, v.edx};
    f.cpuid[1] = {leaf1_eax, 0, 0, edx0};
    f.cpuid[0x80000000] = {0x80000008, 0, 0, 0};
    f.cpuid[0x80000001] = {0, 0, 0, edx1};
}

class RealmodeCpu : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_realmode();
        fill_io_port_access_table();
    }
};

// What validate_processor prints for a range of processors (the text is on the
// screen, with the CR the console adds before each LF).
TEST_F(RealmodeCpu, RefusalTexts)
{
    struct row {
        const char *what;
        bool has_cpuid, ac;
        vendor_words vendor;
        u32 leaf1_eax, edx0, edx1;
        int result;
        const char *text;
    };
    // Without long mode the level comes from the family but stops at 6, so family 15 reads as
    // i686, and only the level line is printed even if sse2 is missing too. Without CPUID the AC
    // flag decides between i486 and i386. At level 64 the missing features are named in bit order:
    // clearing bits 0, 15 and 25 prints fpu cmov sse.
    const row rows[] = {
        {"64-bit with every bit", true, true, INTEL, 0x000306a9, 0xbfebfbff, LM | 0x00100000, 0, ""},
        {"qemu32: family 6 without long mode", true, true, INTEL, 0x00000663, 0x0781abfd, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 6 without lm and without sse2: still only the level line", true, true, INTEL, 0x00000663,
         0x0181abfd, 0, -1, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 15 without lm counts as i686", true, true, INTEL, 0x00000f29, 0x0781abfd, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"family 5", true, true, INTEL, 0x00000543, 0x000001bf, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
        {"no CPUID, no AC flag", false, false, INTEL, 0, 0, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n"},
        {"no CPUID, AC flag", false, true, INTEL, 0, 0, 0, -1,
         "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
        {"64-bit missing only sse2", true, true, INTEL, 0x000306a9, 0xbfebfbff & ~(1u << 26), LM, -1,
         "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n"},
        {"64-bit missing fpu, cmov and sse", true, true, INTEL, 0x000306a9,
         0xbfebfbff & ~(1u | (1u << 15) | (1u << 25)), LM, -1,
         "This kernel requires the following features not present on the CPU:\r\nfpu cmov sse \r\n"},
        {"AMD without sse and sse2 that the MSR cannot fix", true, true, AMD, 0x00000f51,
         ALL_WORD0 & ~0x06000000u, LM, -1,
         "This kernel requires the following features not present on the CPU:\r\nsse sse2 \r\n"},
        {"VIA model 5 missing cx8 is not fixed", true, true, CENTAUR, 0x00000650, ALL_WORD0 & ~0x100u, LM, -1,
         "This kernel requires the following features not present on the CPU:\r\ncx8 \r\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        reset_realmode();
        fill_io_port_access_table();
        rm().id_flag_toggles = r.has_cpuid;
        rm().ac_flag_toggles = r.ac;
        rm().fpu_status = 0xffff;  // no x87 answers here; CPUID decides
        processor(r.vendor, r.leaf1_eax, r.edx0, r.edx1);
        rm().msr[0xc0010015] = 0;  // an AMD remedy that changes nothing
        rm().msr[0x1107] = 0;
        EXPECT_EQ(validate_processor(), r.result);
        EXPECT_EQ(rm().screen_text(), r.text);
    }
}

TEST_F(RealmodeCpu, AmdSseRemedyReadsTheFeaturesAgainAndKeepsLongMode)
{
    processor(AMD, 0x00000f51, ALL_WORD0 & ~0x06000000u, LM);
    rm().msr[0xc0010015] = 0x8000 | 0x10;
    // The sse bits come back only once bit 15 of the MSR is cleared, so success needs a fresh read
    // of leaf 1 after the write. The other MSR bit, 0x10, must survive.
    rm().on_wrmsr = [](u32 msr, u64 v) {
        if (msr == 0xc0010015 && !(v & 0x8000))
            rm().cpuid[1].edx = ALL_WORD0;
    };
    EXPECT_EQ(validate_processor(), 0);
    EXPECT_EQ(rm().screen_text(), "");
    EXPECT_EQ(rm().msr[0xc0010015], 0x10u);
    EXPECT_EQ(cpu_feature_record.level, 64);
    EXPECT_EQ(cpu_feature_record.family, 15);
}

TEST_F(RealmodeCpu, ViaCx8Remedy)
{
    processor(CENTAUR, 0x000006a0, ALL_WORD0 & ~0x100u, LM);
    // The fake's leaf 1 never gains cx8, so the remedy has to set the flag in the record itself.
    // It adds 0x82 to the old bits: 0x1 becomes 0x83. Leaf value 0x6a0 is model 10; model 5 is
    // refused in the table above.
    rm().msr[0x1107] = 0x1;
    EXPECT_EQ(validate_processor(), 0);
    EXPECT_EQ(rm().msr[0x1107], 0x83u);
    EXPECT_TRUE(cpu_feature_record.flags[0] & 0x100);
    EXPECT_EQ(rm().screen_text(), "");
}

TEST_F(RealmodeCpu, TransmetaRemedyUnmasksAndRestores)
{
    processor(TRANSMETA, 0x00000f30, ALL_WORD0 & ~0x8000u, LM);
    const u64 mask = 0x0000000500000000ull | 0x0000ff00;
    rm().msr[0x80860004] = mask;
    // cmov shows only while the low half of the MSR is all ones, so leaf 1 must be read between
    // the two writes. The first write keeps the high half, 5, and the second puts the whole old
    // value back.
    rm().cpuid_hook = [](u32 leaf) -> rm_cpuid_leaf {
        rm_cpuid_leaf r = rm().cpuid[leaf];
        if (leaf == 1 && static_cast<u32>(rm().msr[0x80860004]) == 0xffffffffu)
            r.edx = ALL_WORD0;
        return r;
    };
    EXPECT_EQ(validate_processor(), 0);
    ASSERT_EQ(rm().msr_writes.size(), 2u);
    EXPECT_EQ(rm().msr_writes[0].second, 0x00000005ffffffffull);
    EXPECT_EQ(rm().msr_writes[1].second, mask);
}

TEST_F(RealmodeCpu, RemediesOnlyWhenEveryMissingBitIsInWordZero)
{
    // An AMD part without sse2 and without long mode gets no MSR write at all.
    processor(AMD, 0x00000f51, ALL_WORD0 & ~0x04000000u, 0);
    // Bit 15 is set, so the SSE remedy would have something to clear; the long mode bit missing
    // from word 1 is what holds it back.
    rm().msr[0xc0010015] = 0x8000;
    EXPECT_EQ(validate_processor(), -1);
    EXPECT_TRUE(rm().msr_writes.empty());
}

TEST_F(RealmodeCpu, CollectionRunsOnceAndClearsCoprocessorTraps)
{
    processor(INTEL, 0x000306a9, 0xbfebfbff, LM);
    // 0x4 and 0x8 are EM and TS, which make x87 instructions trap; 0x10 must stay set.
    rm().cr0 = 0x10 | 0x4 | 0x8;
    cpu_features_collect();
    unsigned calls = rm().cpuid_calls;
    cpu_features_collect();
    EXPECT_EQ(rm().cpuid_calls, calls);
    EXPECT_EQ(rm().cr0, 0x10u);
    EXPECT_EQ(cpu_feature_record.vendor[0], INTEL.ebx);
    EXPECT_EQ(cpu_feature_record.vendor[1], INTEL.edx);
    EXPECT_EQ(cpu_feature_record.vendor[2], INTEL.ecx);
    EXPECT_EQ(cpu_feature_record.family, 6);
    // 0x306a9 has model 0xa and extended model 3, which combine to 0x3a.
    EXPECT_EQ(cpu_feature_record.model, 0x3a);
}

TEST_F(RealmodeCpu, X87ProbeWithoutCpuid)
{
    struct row {
        u16 status, control;
        bool fpu;
    };
    // An x87 that answers FNINIT shows status 0 and control 0x037f. The other rows spoil the
    // control word (bit 12 set), the status, or both, and each must leave the fpu bit clear.
    const row rows[] = {{0, 0x037f, true}, {0, 0x103f, false}, {0x0001, 0x037f, false}, {0xffff, 0xffff, false}};
    for (const auto &r : rows) {
        reset_realmode();
        rm().id_flag_toggles = false;
        rm().fpu_status = r.status;
        rm().fpu_control = r.control;
        int level, required;
        u32 *missing;
        EXPECT_EQ(assess_cpu(&level, &required, &missing), -1);
        EXPECT_EQ(cpu_feature_record.flags[0] & 1, r.fpu ? 1u : 0u) << r.control;
        EXPECT_EQ(required, 64);
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing[1], LM);
    }
}

TEST_F(RealmodeCpu, OutOfRangeLeafCountsAreIgnored)
{
    processor(INTEL, 0x000306a9, 0xbfebfbff, LM);
    rm().cpuid[0].eax = 0x10000;         // not a plausible highest leaf
    rm().cpuid[0x80000000].eax = 0x90000000;
    int level;
    // With the highest leaf out of range, leaf 1 is not used: only the fpu bit, which the x87
    // probe can set, may appear in word 0, and the level falls back to 4. The last two output
    // pointers may be null.
    EXPECT_EQ(assess_cpu(&level, nullptr, nullptr), -1);
    EXPECT_EQ(cpu_feature_record.flags[0] & ~1u, 0u);
    EXPECT_EQ(cpu_feature_record.flags[1], 0u);
    EXPECT_EQ(level, 4);
}

}  // namespace
