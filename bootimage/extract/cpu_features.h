// The processor's features as the 64-bit stage sees them: probed once, kept as
// feature words laid out like the kernel proper's, queried by bit number.
#pragma once

#include "boot/types.h"

constexpr int NR_CPUID_WORDS = 22;

enum cpuid_leafs {
    CPUID_1_EDX = 0,
    CPUID_8000_0001_EDX = 1,
    CPUID_1_ECX = 4,
    CPUID_8000_0001_ECX = 6,
    CPUID_7_ECX = 16,
};

// Feature bit numbers this stage and its callers ask about.
constexpr int X86_FEATURE_FPU = 0;        // word 0 bit 0, from the x87 probe or leaf 1
constexpr int X86_FEATURE_TSC = 4;        // word 0 bit 4
constexpr int X86_FEATURE_RDRAND = 0x9e;  // word 4 bit 30
constexpr int X86_FEATURE_SME_COHERENT_EBX31 = 0x105;  // word 8 bit 5: leaf 0x8000001F EBX bit 31

struct cpu_feature_words {
    u32 flags[NR_CPUID_WORDS];
    u8 collected;
};

extern "C" {
// Zero at load; the probe fills it the first time it is asked.
extern cpu_feature_words cpu_feature_record;

void cpu_features_collect();
bool cpu_feature_present(int feature);
}
