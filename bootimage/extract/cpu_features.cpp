#include "extract/cpu_features.h"

#include "boot/machine.h"

extern "C" {
cpu_feature_words cpu_feature_record;
}

namespace {

constexpr u64 CR0_EM = 1u << 2;
constexpr u64 CR0_TS = 1u << 3;

void set_feature(int bit) { cpu_feature_record.flags[bit / 32] |= 1u << (bit % 32); }

// A working x87 unit comes out of FNINIT with a clear status word and the
// default control word (all exceptions masked, whatever the precision field).
bool x87_unit_present()
{
    const u64 cr0 = machine_read_cr0();
    if (cr0 & (CR0_EM | CR0_TS))
        machine_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    u16 status = 0xffff, control = 0xffff;
    machine_x87_init_and_store(&status, &control);
    return status == 0 && (control & 0x103f) == 0x003f;
}

}  // namespace

extern "C" void cpu_features_collect()
{
    cpu_feature_words &r = cpu_feature_record;
    if (r.collected)
        return;
    // Marked first, so that the probe runs once even if a query comes from
    // inside it.
    r.collected = 1;

    if (x87_unit_present())
        set_feature(X86_FEATURE_FPU);

    if (!machine_eflags_id_toggles())
        return;

    const u32 max_standard = machine_cpuid(0, 0).eax;
    if (max_standard >= 1 && max_standard <= 0xffff) {
        const cpuid_regs leaf1 = machine_cpuid(1, 0);
        r.flags[CPUID_1_EDX] = leaf1.edx;
        r.flags[CPUID_1_ECX] = leaf1.ecx;
    }
    if (max_standard > 6)
        r.flags[CPUID_7_ECX] = machine_cpuid(7, 0).ecx;

    const u32 max_extended = machine_cpuid(0x80000000, 0).eax;
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        const cpuid_regs ext1 = machine_cpuid(0x80000001, 0);
        r.flags[CPUID_8000_0001_EDX] = ext1.edx;
        r.flags[CPUID_8000_0001_ECX] = ext1.ecx;
    }
    if (max_extended > 0x8000001e && (machine_cpuid(0x8000001f, 0).ebx & 0x80000000u))
        set_feature(X86_FEATURE_SME_COHERENT_EBX31);
}

extern "C" bool cpu_feature_present(int feature)
{
    cpu_features_collect();
    if (feature < 0 || feature >= NR_CPUID_WORDS * 32)
        return false;
    return (cpu_feature_record.flags[feature / 32] >> (feature % 32)) & 1;
}
