// CPUID answers for the VMM-communication handlers: from the SNP CPUID table,
// from the hypervisor through the GHCB MSR protocol, or through the GHCB.
#include "boot/machine.h"
#include "confidential/sev.h"

namespace {

// Fills in the registers of a CPUID leaf whose fn and subfn the caller has set. snp_cpuid looks
// the leaf up in the copied table, and add_live_values then replaces the fields that depend on the
// running processor, asking cpuid_via_hypervisor where needed. That routine uses the GHCB page
// when given one and MSR exchanges otherwise, and ends the guest when the request fails.
constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_PKE = 1ull << 22;
constexpr u32 SVM_EXIT_CPUID = 0x72;

// Leaves whose answer depends on the subleaf.
bool subleaf_indexed(u32 fn)
{
    // Bit n marks leaf n as indexed: leaf 0xB finds bit 11 set, leaf 1 finds bit 1 clear. The
    // range test keeps the shift below the word's width.
    if (fn < 32)
        return (0xE195A890u >> fn) & 1;
    return fn == 0x8000001D;
}

u64 enabled_xfeatures()
{
    // XGETBV faults while OSXSAVE is clear; the value 1 then stands for x87 state alone.
    return (machine_read_cr4() & CR4_OSXSAVE) ? machine_xgetbv0() : 1;
}

// The XSAVE area size for the features enabled now, from the table's component
// entries; false when the table cannot account for every enabled feature.
bool xsave_size_from_table(bool compacted, u32 eax, u32 *size_out)
{
    u64 features = enabled_xfeatures();
    if (compacted) {
        u64 xss = 0;
        // EAX of leaf 0xD subleaf 1 has bit 3 for XSAVES, which also saves the states enabled in
        // XSS, and bit 1 for XSAVEC. With neither there is no compacted format to size.
        if (eax & (1u << 3))
            xss = machine_rdmsr(MSR_IA32_XSS);
        else if (!(eax & (1u << 1)))
            return false;
        features |= xss;
    }

    // The 512-byte legacy area plus the 64-byte header; components 0 and 1 live in the former, so
    // entries count from 2 up. With AVX (offset 0x240, size 0x100) and PKRU (offset 0xA80, size 8)
    // enabled, the standard size is the furthest end, 0xA88, and the compacted size is the sum,
    // 0x348.
    u32 size = 0x240;
    u64 counted = 0;
    const snp_cpuid_table &t = copied_cpuid_table;
    for (u32 i = 0; i < t.count && i < SNP_CPUID_COUNT_MAX; i++) {
        const snp_cpuid_fn &e = t.fn[i];
        if (e.eax_in != 0xD || e.ecx_in < 2 || e.ecx_in > 63)
            continue;
        u64 bit = 1ull << e.ecx_in;
        if (!(features & bit) || (counted & bit))
            continue;
        counted |= bit;
        if (compacted) {
            size += e.eax;
        } else {
            u32 end = e.ebx + e.eax;
            if (end < e.ebx)
                return false;  // a component ending past 4 GiB is no real layout
            if (end > size)
                size = end;
        }
    }
    // An enabled feature without a table entry is missing from counted, and a size that left it
    // out would be too small.
    if (counted != (features & ~3ull) || size == 0)
        return false;
    *size_out = size;
    return true;
}

// Returns the first match. For leaf 0xD subleaves 0 and 1, an xcr0_in of 1 or 3 is accepted and 7
// is skipped; add_live_values recomputes their EBX.
const snp_cpuid_fn *table_entry(u32 fn, u32 subfn)
{
    const snp_cpuid_table &t = copied_cpuid_table;
    for (u32 i = 0; i < t.count && i < SNP_CPUID_COUNT_MAX; i++) {
        const snp_cpuid_fn &e = t.fn[i];
        if (e.eax_in != fn)
            continue;
        if (subleaf_indexed(fn) && e.ecx_in != subfn)
            continue;
        // XSAVE size leaves are kept only for the plain x87/SSE base state.
        if (fn == 0xD && (e.ecx_in == 0 || e.ecx_in == 1) &&
            ((e.xcr0_in & ~2ull) != 1 || e.xss_in != 0))
            continue;
        return &e;
    }
    return nullptr;
}

// Replaces the fields of a table answer that only the running CPU knows.
int add_live_values(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf)
{
    cpuid_leaf hv = *leaf;
    switch (leaf->fn) {
    case 0x1:
        cpuid_via_hypervisor(g, ctxt, &hv);
        leaf->ebx = (hv.ebx & 0xFF000000u) | (leaf->ebx & 0x00FFFFFFu);
        leaf->edx = (hv.edx & (1u << 9)) | (leaf->edx & ~(1u << 9));
        if (machine_read_cr4() & CR4_OSXSAVE)
            leaf->ecx |= 1u << 27;
        break;
    case 0x7:
        leaf->ecx &= ~(1u << 4);
        if (machine_read_cr4() & CR4_PKE)
            leaf->ecx |= 1u << 4;
        break;
    case 0xB:
        // EDX carries the same x2APIC ID for each subleaf, so 0 is enough. The MSR path refuses
        // other subleaves of this leaf, which would end the guest.
        hv.subfn = 0;
        cpuid_via_hypervisor(g, ctxt, &hv);
        leaf->edx = hv.edx;
        break;
    case 0xD:
        if (leaf->subfn == 0 || leaf->subfn == 1) {
            u32 size;
            if (!xsave_size_from_table(leaf->subfn == 1, leaf->eax, &size))
                return SEV_EINVAL;
            leaf->ebx = size;
        }
        break;
    case 0x8000001E:
        cpuid_via_hypervisor(g, ctxt, &hv);
        leaf->eax = hv.eax;
        leaf->ebx = (hv.ebx & 0xFF) | (leaf->ebx & ~0xFFu);
        leaf->ecx = (hv.ecx & 0xFF) | (leaf->ecx & ~0xFFu);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

extern "C" {

int __sev_cpuid_hv_msr(cpuid_leaf *leaf)
{
    // The MSR request has room for a leaf and a register number but no subleaf, so only subleaf 0
    // of an indexed leaf can be asked for.
    if (subleaf_indexed(leaf->fn) && leaf->subfn != 0)
        return SEV_EINVAL;
    u32 *regs[4] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    for (unsigned r = 0; r < 4; r++) {
        u64 answer = sev_es_msr_exchange(ghcb_msr_cpuid_req(leaf->fn, r));
        if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESP)
            return SEV_EIO;
        *regs[r] = static_cast<u32>(answer >> 32);
    }
    return 0;
}

void cpuid_via_hypervisor(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf)
{
    if (!g) {
        if (__sev_cpuid_hv_msr(leaf) != 0)
            sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_CPUID_HV);
        return;
    }
    g->save.rax = leaf->fn;
    ghcb_set_valid(g, GHCB_BITMAP_IDX(rax));
    g->save.rcx = leaf->subfn;
    ghcb_set_valid(g, GHCB_BITMAP_IDX(rcx));
    g->save.xcr0 = enabled_xfeatures();
    ghcb_set_valid(g, GHCB_BITMAP_IDX(xcr0));

    if (sev_es_ghcb_hv_call(g, ctxt, SVM_EXIT_CPUID, 0, 0) != ES_OK)
        sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_CPUID_HV);
    if (!ghcb_is_valid(g, GHCB_BITMAP_IDX(rax)) || !ghcb_is_valid(g, GHCB_BITMAP_IDX(rbx)) ||
        !ghcb_is_valid(g, GHCB_BITMAP_IDX(rcx)) || !ghcb_is_valid(g, GHCB_BITMAP_IDX(rdx)))
        sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_CPUID_HV);
    leaf->eax = static_cast<u32>(g->save.rax);
    leaf->ebx = static_cast<u32>(g->save.rbx);
    leaf->ecx = static_cast<u32>(g->save.rcx);
    leaf->edx = static_cast<u32>(g->save.rdx);
}

int snp_cpuid(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf)
{
    if (copied_cpuid_table.count == 0)
        return SEV_EOPNOTSUPP;

    if (const snp_cpuid_fn *e = table_entry(leaf->fn, leaf->subfn)) {
        leaf->eax = e->eax;
        leaf->ebx = e->ebx;
        leaf->ecx = e->ecx;
        leaf->edx = e->edx;
    } else {
        // A leaf missing from the table reads as zeros. Within the range maxima it still gets live
        // values; beyond them, as with leaf 0x12 and a standard maximum of 0x10, the zeros are
        // final.
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        u32 fn = leaf->fn;
        bool in_range;
        if (fn <= standard_leaf_max)
            in_range = true;
        else if (fn <= 0x3FFFFFFF)
            in_range = false;
        else if (fn <= hypervisor_leaf_max)
            in_range = true;
        else if (fn < 0x80000000)
            in_range = false;
        else
            in_range = fn <= extended_leaf_max;
        if (!in_range)
            return 0;
    }
    return add_live_values(g, ctxt, leaf);
}

}  // extern "C"
