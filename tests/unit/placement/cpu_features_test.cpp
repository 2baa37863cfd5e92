/*
 * Feeds a fake machine's CPUID answers, control register and x87 words to the CPU feature probe
 * and checks the feature words it records. The first test loads whole processor answer sets; the
 * later ones vary the reported leaf maxima, the presence of CPUID and the x87 state on their own.
 * The probe keeps its result in the shared cpu_feature_record, so every table row resets the
 * placement state, or it would read the previous row's flags. The machine has to be set up before
 * the first feature query, because that query runs the probe.
 */
#include <gtest/gtest.h>

#include <vector>

#include "placement_fixture.h"

namespace {

struct leaf {
    uint32_t leaf;
    cpuid_regs regs;
};

// CPUID answers of real processors and hypervisor models, as far as the probe
// reads them: leaves 0, 1, 7, 0x80000000, 0x80000001 and 0x8000001F.
struct processor {
    // Shown by SCOPED_TRACE when a row fails.
    const char *name;
    std::vector<leaf> leaves;
    // Expected answers. RDRAND is leaf 1 ECX bit 30 and TSC is leaf 1 EDX bit 4: qemu64's EDX
    // 0x078bfbfd ends in 0xfd, which has bit 4 set, while with -tsc it ends in 0xed, which has it
    // clear. The third is EBX bit 31 of leaf 0x8000001f, set in 0x80004173 but not in 0x0000016f.
    bool rdrand, tsc, ebx31_of_8000001f;
};

// Registers are listed as EAX, EBX, ECX, EDX. A set may report a maximum of 7 or more without
// listing leaf 7, as qemu64 does with 0xd; the expected leaf 7 word is then zero.
const processor processors[] = {
    {"AMD EPYC guest (SEV)",
     {{0, {0x10, 0x68747541, 0x444d4163, 0x69746e65}},
      {1, {0x00a00f11, 0x00000800, 0xfef83203, 0x178bfbff}},
      {7, {0, 0x219c07a9, 0x0040068c, 0x00000010}},
      {0x80000000, {0x80000023, 0x68747541, 0x444d4163, 0x69746e65}},
      {0x80000001, {0x00a00f11, 0x40000000, 0x75c237ff, 0x2fd3fbff}},
      {0x8000001f, {0x0001007b, 0x0000016f, 0x000001fd, 0x00000001}}},
     true, true, false},
    {"AMD EPYC with coherent encryption (EBX bit 31)",
     {{0, {0x10, 0x68747541, 0x444d4163, 0x69746e65}},
      {1, {0x00a10f11, 0x00000800, 0xfef83203, 0x178bfbff}},
      {0x80000000, {0x80000028, 0x68747541, 0x444d4163, 0x69746e65}},
      {0x80000001, {0x00a10f11, 0x40000000, 0x75c237ff, 0x2fd3fbff}},
      {0x8000001f, {0x0101fd3f, 0x80004173, 0x000001fd, 0x00000001}}},
     true, true, true},
    {"Intel family 6 (Xeon)",
     {{0, {0x16, 0x756e6547, 0x6c65746e, 0x49656e69}},
      {1, {0x00050654, 0x00100800, 0x7ffefbff, 0xbfebfbff}},
      {7, {0, 0xd39ffffb, 0x0000000c, 0x9c002400}},
      {0x80000000, {0x80000008, 0, 0, 0}},
      {0x80000001, {0, 0, 0x00000121, 0x2c100800}}},
     true, true, false},
    {"QEMU qemu64",
     {{0, {0xd, 0x68747541, 0x444d4163, 0x69746e65}},
      {1, {0x000663, 0x00000800, 0x80002001, 0x078bfbfd}},
      {0x80000000, {0x80000008, 0x68747541, 0x444d4163, 0x69746e65}},
      {0x80000001, {0x000663, 0, 0x00000001, 0x2191fbfd}}},
     false, true, false},
    {"QEMU qemu64,-tsc",
     {{0, {0xd, 0x68747541, 0x444d4163, 0x69746e65}},
      {1, {0x000663, 0x00000800, 0x80002001, 0x078bfbed}},
      {0x80000000, {0x80000008, 0x68747541, 0x444d4163, 0x69746e65}},
      {0x80000001, {0x000663, 0, 0x00000001, 0x2191fbed}}},
     false, false, false},
    {"QEMU max (TCG)",
     {{0, {0x1f, 0x68747541, 0x444d4163, 0x69746e65}},
      {1, {0x000806f1, 0x00000800, 0xfef83203, 0x178bfbff}},
      {7, {0, 0xf1bf47ab, 0x405f5fce, 0x00000010}},
      {0x80000000, {0x80000021, 0x68747541, 0x444d4163, 0x69746e65}},
      {0x80000001, {0x000806f1, 0, 0x00000ff3, 0x2fd3fbff}}},
     true, true, false},
};

class CpuFeatures : public PlacementTest {
protected:
    // Makes the next feature query probe this processor. The reset comes first because it empties
    // cpu_feature_record; a filled record would be reused and the new leaves never read.
    void load(const processor &p)
    {
        reset_placement_state();
        machine().cpuid_ignores_subleaf = false;
        for (const leaf &l : p.leaves)
            machine().set_cpuid(l.leaf, 0, l.regs);
    }
    // A leaf the set doesn't list gives all zeros, which is also what the matching feature word
    // must then hold.
    cpuid_regs of(const processor &p, uint32_t n)
    {
        for (const leaf &l : p.leaves)
            if (l.leaf == n)
                return l.regs;
        return {};
    }
};

TEST_F(CpuFeatures, RealProcessorsFillTheirWords)
{
    for (const processor &p : processors) {
        SCOPED_TRACE(p.name);
        load(p);
        // This first query runs the probe; the checks after it read the record it filled.
        EXPECT_EQ(cpu_feature_present(X86_FEATURE_RDRAND), p.rdrand);
        EXPECT_EQ(cpu_feature_present(X86_FEATURE_TSC), p.tsc);
        EXPECT_EQ(cpu_feature_present(X86_FEATURE_SME_COHERENT_EBX31), p.ebx31_of_8000001f);
        const auto &f = cpu_feature_record.flags;
        EXPECT_EQ(f[CPUID_1_EDX], of(p, 1).edx);
        EXPECT_EQ(f[CPUID_1_ECX], of(p, 1).ecx);
        EXPECT_EQ(f[CPUID_8000_0001_EDX], of(p, 0x80000001).edx);
        EXPECT_EQ(f[CPUID_8000_0001_ECX], of(p, 0x80000001).ecx);
        EXPECT_EQ(f[CPUID_7_ECX], of(p, 7).ecx);
        // The single EBX bit 31 moves to bit 5 of word 8, so the word is either 0x20 or 0.
        EXPECT_EQ(f[8], p.ebx31_of_8000001f ? 1u << 5 : 0u);
        // The indices left out are 0, 1, 4, 6, 8 and 16. A probe that wrote to a word it has no
        // source for would fail here.
        for (int w : {2, 3, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21})
            EXPECT_EQ(f[w], 0u) << "word " << w;
    }
}

// Which leaves the probe reads for a given pair of reported maxima.
TEST_F(CpuFeatures, LeafRangesDecideWhatIsRead)
{
    struct row {
        uint32_t max_standard, max_extended;
        bool leaf1, leaf7, ext1, ext1f;
    };
    // Leaf 1 needs a standard maximum from 1 to 0xffff and 0x80000001 an extended one from
    // 0x80000001 to 0x8000ffff, while leaves 7 and 0x8000001f have only a lower bound. {6,
    // 0x8000001e} lies one below both of those lower bounds.
    const row rows[] = {
        {0, 0, false, false, false, false},
        {1, 0x80000001, true, false, true, false},
        {6, 0x8000001e, true, false, true, false},
        {7, 0x8000001f, true, true, true, true},
        {0xffff, 0x8000ffff, true, true, true, true},
        // Out-of-range maxima: leaf 1 and 0x80000001 are skipped, the others are
        // still read when above their threshold.
        {0x10000, 0x80010000, false, true, false, true},
        {0xffffffff, 0xffffffff, false, true, false, true},
        {5, 0x80000000, true, false, false, false},
        {5, 0x7fffffff, true, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.max_standard << " " << r.max_extended);
        reset_placement_state();
        machine().cpuid_ignores_subleaf = false;
        machine().set_cpuid(0, 0, {r.max_standard, 0, 0, 0});
        // Each register gets a value of its own, so a word filled from the wrong leaf or register
        // shows up.
        machine().set_cpuid(1, 0, {0, 0, 0x11, 0x22});
        machine().set_cpuid(7, 0, {0, 0, 0x33, 0});
        machine().set_cpuid(0x80000000, 0, {r.max_extended, 0, 0, 0});
        machine().set_cpuid(0x80000001, 0, {0, 0, 0x44, 0x55});
        machine().set_cpuid(0x8000001f, 0, {0, 0x80000000, 0, 0});
        cpu_features_collect();
        const auto &f = cpu_feature_record.flags;
        EXPECT_EQ(f[CPUID_1_ECX], r.leaf1 ? 0x11u : 0u);
        // Without leaf 1 the x87 probe's bit stays.
        EXPECT_EQ(f[CPUID_1_EDX], r.leaf1 ? 0x22u : 1u);
        EXPECT_EQ(f[CPUID_7_ECX], r.leaf7 ? 0x33u : 0u);
        EXPECT_EQ(f[CPUID_8000_0001_ECX], r.ext1 ? 0x44u : 0u);
        EXPECT_EQ(f[CPUID_8000_0001_EDX], r.ext1 ? 0x55u : 0u);
        EXPECT_EQ(f[8], r.ext1f ? 0x20u : 0u);
    }
}

TEST_F(CpuFeatures, ProbesOnceAndOnlyOnce)
{
    load(processors[0]);
    EXPECT_TRUE(cpu_feature_present(X86_FEATURE_RDRAND));
    const size_t calls = machine().cpuid_calls;
    // Without this, a probe that never ran CPUID would pass the comparison below as 0 == 0.
    EXPECT_GT(calls, 0u);
    EXPECT_TRUE(cpu_feature_present(X86_FEATURE_TSC));
    cpu_features_collect();
    // 703 is bit 31 of word 21 (21 * 32 + 31), the top bit of the highest word checked in the
    // first test.
    EXPECT_FALSE(cpu_feature_present(703));
    EXPECT_EQ(machine().cpuid_calls, calls);
    EXPECT_EQ(machine().x87_inits, 1u);
}

TEST_F(CpuFeatures, WithoutCpuidOnlyTheX87BitIsReported)
{
    load(processors[0]);
    // Set before the first query. The leaves stay loaded, RDRAND and TSC included, so the false
    // answers below show that they were not consulted.
    machine().eflags_id_toggles = false;
    EXPECT_TRUE(cpu_feature_present(X86_FEATURE_FPU));
    EXPECT_FALSE(cpu_feature_present(X86_FEATURE_RDRAND));
    EXPECT_FALSE(cpu_feature_present(X86_FEATURE_TSC));
    EXPECT_EQ(machine().cpuid_calls, 0u);
}

TEST_F(CpuFeatures, X87ProbeClearsEmAndTsFirstAndReadsTheWords)
{
    struct row {
        uint64_t cr0;
        bool present;
        uint16_t status, control;
        bool fpu;
    };
    // The accepted control words 0x037f and 0x003f both have the low six bits set. 0x107f has them
    // too but adds bit 12, and is refused.
    const row rows[] = {
        {0x80000011, true, 0, 0x037f, true},
        {0x80000011 | 8, true, 0, 0x037f, true},      // TS
        {0x80000011 | 4 | 8, true, 0, 0x037f, true},  // EM and TS
        {0x80000011, true, 0, 0x003f, true},          // only the masked exceptions count
        {0x80000011, true, 0x0001, 0x037f, false},    // status not clear
        {0x80000011, true, 0, 0x107f, false},         // a reserved control bit
        {0x80000011, false, 0, 0, false},             // no unit: the presets stay
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.cr0 << " " << r.status << " " << r.control);
        reset_placement_state();
        // Without CPUID, leaf 1 can't overwrite the word that holds the x87 bit, so the answer
        // comes from the x87 probe alone.
        machine().eflags_id_toggles = false;
        machine().cr0 = r.cr0;
        machine().x87_present = r.present;
        machine().x87_status = r.status;
        machine().x87_control = r.control;
        EXPECT_EQ(cpu_feature_present(X86_FEATURE_FPU), r.fpu);
        // 0xc is EM (bit 2) and TS (bit 3). With either set an x87 instruction can trap, so both
        // must be clear by the time the unit is initialised, and the next check shows that they
        // stay clear.
        EXPECT_EQ(machine().cr0_at_x87_init & 0xc, 0u);
        EXPECT_EQ(machine().cr0, r.cr0 & ~uint64_t{0xc});
    }
}

}  // namespace
