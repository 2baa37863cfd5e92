// The stage's CPU feature query, for the confidential-guest code: feature bits
// numbered 32 to a word as the kernel proper numbers them. Each group of words
// is probed once and kept. The encryption word (8) is a group of its own: it is
// first asked for while the GHCB page is being made private again, when a CPUID
// must not need the GHCB, and its two extended leaves are answered from the SNP
// CPUID table without one, while leaf 1 would be sent to the hypervisor.
// Weak: the stage's full feature probe takes its place when linked.
#include "boot/machine.h"
#include "confidential/sev_vc.h"

namespace {

constexpr int FEATURE_WORDS = 22;
constexpr int SEV_FEATURE_WORD = X86_FEATURE_SME_COHERENT / 32;
u32 feature_words[FEATURE_WORDS];
bool features_collected, sev_word_collected;

void collect_features()
{
    features_collected = true;
    u32 max_standard = machine_cpuid(0, 0).eax;
    if (max_standard >= 1 && max_standard <= 0xFFFF) {
        cpuid_regs leaf1 = machine_cpuid(1, 0);
        feature_words[0] = leaf1.edx;
        feature_words[4] = leaf1.ecx;
    }
    if (max_standard > 6)
        feature_words[16] = machine_cpuid(7, 0).ecx;
    u32 max_extended = machine_cpuid(0x80000000, 0).eax;
    if (max_extended >= 0x80000001 && max_extended <= 0x8000FFFF) {
        cpuid_regs ext1 = machine_cpuid(0x80000001, 0);
        feature_words[1] = ext1.edx;
        feature_words[6] = ext1.ecx;
    }
}

void collect_sev_word()
{
    sev_word_collected = true;
    u32 max_extended = machine_cpuid(0x80000000, 0).eax;
    if (max_extended > 0x8000001E && (machine_cpuid(0x8000001F, 0).ebx & (1u << 31)))
        feature_words[SEV_FEATURE_WORD] |= 1u << (X86_FEATURE_SME_COHERENT % 32);
}

}  // namespace

extern "C" __attribute__((weak)) bool cpu_feature_present(int feature)
{
    if (feature < 0 || feature >= FEATURE_WORDS * 32)
        return false;
    if (feature / 32 == SEV_FEATURE_WORD) {
        if (!sev_word_collected)
            collect_sev_word();
    } else if (!features_collected) {
        collect_features();
    }
    return (feature_words[feature / 32] >> (feature % 32)) & 1;
}

#if defined(BOOT_HOSTED)
// Tests start each case on a processor not probed yet.
void forget_cpu_features()
{
    features_collected = sev_word_collected = false;
    for (u32 &w : feature_words)
        w = 0;
}
#endif
