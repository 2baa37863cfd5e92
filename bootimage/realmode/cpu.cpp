// Processor validation: a 64-bit processor with every required feature bit, after
// the model-specific switches that turn missing bits on where a processor has them.
#include "lib/libc.h"
#include "realmode/realmode.h"

cpu_features cpu_feature_record;
u32 missing_feature_words[CPU_FEATURE_WORDS];

// fpu, msr, pae, cx8, cmov, fxsr, sse, sse2 in word 0; lm in word 1.
const u32 required_feature_words[CPU_FEATURE_WORDS] = {0x07008161, 0x20000000};

namespace {

constexpr u32 CR0_EM = 1u << 2, CR0_TS = 1u << 3;
constexpr u32 FEATURE_LM = 1u << 29;
constexpr u32 AMD_SSE_BITS = 0x06000000;
constexpr u32 CX8_BIT = 0x100;
constexpr u32 MSR_AMD_HWCR = 0xc0010015;
constexpr u32 MSR_VIA_FCR = 0x1107;
constexpr u32 MSR_TMTA_CPUID_MASK = 0x80860004;

// {word, bit, NUL-terminated name} in ascending (word, bit) order; the entry
// {21, 31, ""} ends it.
const char feature_name_table[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1f" "";

// The vendor strings as the three CPUID words EBX, EDX, ECX.
constexpr u32 AMD_VENDOR[3] = {0x68747541, 0x69746e65, 0x444d4163};      // AuthenticAMD
constexpr u32 CENTAUR_VENDOR[3] = {0x746e6543, 0x48727561, 0x736c7561};  // CentaurHauls
constexpr u32 TRANSMETA_VENDOR[3] = {0x756e6547, 0x54656e69, 0x3638784d}; // GenuineTMx86

bool vendor_is(const u32 (&v)[3])
{
    return cpu_feature_record.vendor[0] == v[0] && cpu_feature_record.vendor[1] == v[1] &&
           cpu_feature_record.vendor[2] == v[2];
}

void collect_features()
{
    cpu_features &c = cpu_feature_record;

    u32 cr0 = rm_read_cr0();
    if (cr0 & (CR0_EM | CR0_TS))
        rm_write_cr0(cr0 & ~(CR0_EM | CR0_TS));

    u16 fsw = 0xffff, fcw = 0xffff;
    rm_fpu_probe(&fsw, &fcw);
    if (fsw == 0 && (fcw & 0x103f) == 0x003f)
        c.flags[0] |= 1;

    if (!rm_eflags_toggles(X86_EFLAGS_ID))
        return;

    u32 a, b, cx, d;
    rm_cpuid(0, &a, &b, &cx, &d);
    u32 max_leaf = a;
    c.vendor[0] = b;
    c.vendor[1] = d;
    c.vendor[2] = cx;

    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        rm_cpuid(1, &a, &b, &cx, &d);
        c.flags[0] = d;
        c.family = c.level = static_cast<int>((a >> 8) & 15);
        c.model = static_cast<int>((a >> 4) & 15);
        if (c.family >= 6)
            c.model += static_cast<int>(((a >> 16) & 15) << 4);
    }

    rm_cpuid(0x80000000, &a, &b, &cx, &d);
    u32 max_ext = a;
    if (max_ext >= 0x80000001 && max_ext <= 0x8000ffff) {
        rm_cpuid(0x80000001, &a, &b, &cx, &d);
        c.flags[1] = d;
    }
}

// A processor with long mode counts as level 64, whatever its family says. This
// is asked after every collection, so a processor whose features a remedy had to
// read again keeps its 64-bit level.
void apply_long_mode_level()
{
    if (cpu_feature_record.flags[1] & FEATURE_LM)
        cpu_feature_record.level = REQUIRED_CPU_LEVEL;
}

void print_level_name(const char *format, int level)
{
    if (level == REQUIRED_CPU_LEVEL) {
        setup_printf(format, "x86-64");
        return;
    }
    char name[16];
    setup_sprintf(name, "i%d86", level == 15 ? 6 : level);
    setup_printf(format, name);
}

}  // namespace

void cpu_features_collect()
{
    if (cpu_feature_record.collected)
        return;
    cpu_feature_record.collected = 1;
    collect_features();
}

u32 find_missing_features()
{
    u32 words = 0;
    for (int i = 0; i < CPU_FEATURE_WORDS; i++) {
        missing_feature_words[i] = required_feature_words[i] & ~cpu_feature_record.flags[i];
        if (missing_feature_words[i])
            words |= 1u << i;
    }
    return words;
}

int assess_cpu(int *level, int *required_level, u32 **missing)
{
    cpu_features &c = cpu_feature_record;
    memset(c.flags, 0, sizeof(c.flags));
    c.level = rm_eflags_toggles(X86_EFLAGS_AC) ? 4 : 3;

    cpu_features_collect();
    u32 m = find_missing_features();
    apply_long_mode_level();

    if (m == 1) {
        if (vendor_is(AMD_VENDOR) && !(missing_feature_words[0] & ~AMD_SSE_BITS)) {
            // SSE switched off through the hardware configuration register.
            u64 hwcr = rm_rdmsr(MSR_AMD_HWCR);
            rm_wrmsr(MSR_AMD_HWCR, hwcr & ~(1ull << 15));
            c.collected = 1;
            collect_features();
            m = find_missing_features();
            apply_long_mode_level();
        } else if (vendor_is(CENTAUR_VENDOR) && missing_feature_words[0] == CX8_BIT && c.model >= 6) {
            // CX8 switched off in the feature control register.
            u64 fcr = rm_rdmsr(MSR_VIA_FCR);
            rm_wrmsr(MSR_VIA_FCR, fcr | 0x82);
            c.flags[0] |= CX8_BIT;
            m = find_missing_features();
            apply_long_mode_level();
        } else if (vendor_is(TRANSMETA_VENDOR)) {
            // Unmask every leaf-1 feature bit, read them, restore the mask.
            u64 mask = rm_rdmsr(MSR_TMTA_CPUID_MASK);
            rm_wrmsr(MSR_TMTA_CPUID_MASK, mask | 0xffffffffull);
            u32 a, b, cx, d;
            rm_cpuid(1, &a, &b, &cx, &d);
            c.flags[0] = d;
            rm_wrmsr(MSR_TMTA_CPUID_MASK, mask);
            m = find_missing_features();
            apply_long_mode_level();
        }
    }

    if (missing)
        *missing = m ? missing_feature_words : nullptr;
    if (level)
        *level = c.level;
    if (required_level)
        *required_level = REQUIRED_CPU_LEVEL;
    return (c.level < REQUIRED_CPU_LEVEL || m) ? -1 : 0;
}

int validate_processor()
{
    int level, required;
    u32 *missing;
    (void)assess_cpu(&level, &required, &missing);

    if (level < required) {
        print_level_name("This kernel requires an %s CPU, ", required);
        print_level_name("but only detected an %s CPU.\n", level);
        return -1;
    }

    if (missing) {
        setup_puts("This kernel requires the following features not present on the CPU:\n");
        const char *entry = feature_name_table;
        for (int i = 0; i < CPU_FEATURE_WORDS; i++) {
            for (int j = 0; j < 32; j++) {
                if (!(missing[i] & (1u << j)))
                    continue;
                // Walk past the entries that sort before (i, j); the end entry
                // sorts after every bit, so the walk never leaves the table.
                auto key = [](const char *e) { return static_cast<u8>(e[0]) * 32 + static_cast<u8>(e[1]); };
                while (key(entry) < i * 32 + j)
                    entry += 2 + strlen(entry + 2) + 1;
                if (key(entry) == i * 32 + j && entry[2])
                    setup_printf("%s ", entry + 2);
                else
                    setup_printf("%d:%d ", i, j);
            }
        }
        setup_putchar('\n');
        return -1;
    }
    return 0;
}
