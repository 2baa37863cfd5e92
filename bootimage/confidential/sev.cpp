// SEV detection and set-up, the GHCB MSR protocol, the GHCB page and its exits.
#include "confidential/sev.h"
#include "extract/cpu_features.h"

#include "boot/machine.h"
#include "extract/console.h"
#include "lib/libc.h"

extern "C" {
// Finds out whether the guest runs under SEV, records the result in the published words, and talks
// to the hypervisor through the GHCB MSR or the GHCB page. establish_sev_mode has to run first,
// because verify_encryption_bit, set_up_ghcb and sev_es_ghcb_hv_call read the mask, status and
// version it stores. set_up_ghcb then shares the page with the hypervisor, and teardown_ghcb makes
// it private again and unmaps it.
ghcb image_ghcb_page;
ghcb *active_ghcb;
}

namespace {

constexpr u32 CPUID_EXT_MAX = 0x80000000;
constexpr u32 CPUID_SEV_LEAF = 0x8000001F;
constexpr u32 CPUID_SEV_SUPPORTED = 1u << 1;
constexpr u64 CR4_PGE = 1ull << 7;

// The CPUID half of the SEV test: the SEV leaf exists and reports SEV.
bool cpuid_reports_sev(cpuid_regs *sev_leaf)
{
    cpuid_regs r = machine_cpuid(CPUID_EXT_MAX, 0);
    // A leaf above the reported maximum has no meaningful answer: a maximum of 0x8000001E fails
    // here, 0x8000001F passes. On failure *sev_leaf stays unwritten.
    if (r.eax <= CPUID_SEV_LEAF - 1)
        return false;
    *sev_leaf = machine_cpuid(CPUID_SEV_LEAF, 0);
    return (sev_leaf->eax & CPUID_SEV_SUPPORTED) != 0;
}

u64 rdrand_until_success()
{
    u64 v;
    while (!machine_rdrand(&v))
        ;
    return v;
}

// The hypervisor's version range must overlap this image's or the guest ends: 1 to 3 gives version
// 2, while 3 to 4 is refused because its minimum exceeds GHCB_PROTOCOL_MAX.
void negotiate_ghcb_version()
{
    u64 answer = sev_es_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
    if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_SEV_INFO_RESP)
        sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_PROT_UNSUPPORTED);
    u16 hv_max = static_cast<u16>(answer >> 48);
    u16 hv_min = static_cast<u16>(answer >> 32);
    if (hv_max < GHCB_PROTOCOL_MIN || hv_min > GHCB_PROTOCOL_MAX)
        sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_PROT_UNSUPPORTED);
    negotiated_ghcb_version = hv_max < GHCB_PROTOCOL_MAX ? hv_max : GHCB_PROTOCOL_MAX;
}

void check_snp_requirements()
{
    // The feature request below belongs to protocol version 2, so negotiate_ghcb_version has to
    // come first; an unnegotiated version is still 0 and ends the guest here.
    if (negotiated_ghcb_version < 2)
        sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    u64 answer = sev_es_msr_exchange(GHCB_MSR_HV_FT_REQ);
    if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FT_RESP || !((answer >> 12) & GHCB_HV_FT_SNP))
        sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    // Succeeds only at VMPL 0: the image must own the guest's permissions.
    if (machine_rmpadjust(virt_to_phys(&image_ghcb_page), false, 1) != 0)
        sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_NOT_VMPL0);
}

}  // namespace

extern "C" {

u64 read_sev_status()
{
    cpuid_regs sev_leaf;
    if (!cpuid_reports_sev(&sev_leaf))
        return 0;
    return machine_rdmsr(MSR_AMD64_SEV);
}

void establish_sev_mode(struct boot_params *bp)
{
    if (bp)
        bp->cc_blob_address = 0;

    cpuid_regs sev_leaf;
    if (!cpuid_reports_sev(&sev_leaf))
        return;

    bool found = snp_init(bp);

    // Asked again: with a CPUID table installed the answer now comes from it.
    if (!cpuid_reports_sev(&sev_leaf)) {
        if (found)
            fatal_error_halt("SEV-SNP support indicated by CC blob, but not CPUID.");
        return;
    }
    // EBX bits 5:0 hold the position of the encryption bit in a page-table entry; 51, for example,
    // gives a mask of 1 << 51.
    unsigned bit = sev_leaf.ebx & 0x3F;

    u64 status = machine_rdmsr(MSR_AMD64_SEV);
    sev_status_word = status;
    if (!(status & SEV_STATUS_SEV))
        return;

    if (status & SEV_STATUS_SEV_ES_ACTIVE)
        negotiate_ghcb_version();

    if (status & SEV_STATUS_SNP_ACTIVE)
        check_snp_requirements();
    else if (found)
        fatal_error_halt("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

    memory_encryption_mask = 1ull << bit;
}

u64 verify_encryption_bit(u64 table)
{
    if (memory_encryption_mask == 0 || sev_status_word == 0)
        return table;

    // Clearing PGE flushes global translations, which a CR3 load would keep; otherwise the second
    // read could still go through the old mapping.
    u64 saved_cr4 = machine_read_cr4();
    machine_write_cr4(saved_cr4 & ~CR4_PGE);

    u64 value = rdrand_until_success();
    volatile u64 *probe = &encryption_probe_value;
    *probe = value;

    u64 saved_cr3 = machine_read_cr3();
    machine_write_cr3(table);
    // The volatile access forces a real load under the new table, which must also map this running
    // code. A wrong encryption bit yields different bytes here.
    bool same = *probe == value;
    machine_write_cr3(saved_cr3);
    machine_write_cr4(saved_cr4);

    if (!same)
        sev_halt_at_top_of_memory();
    return table;
}

u64 sev_es_msr_exchange(u64 request)
{
    // The answer comes back in the same MSR, so an exchange overwrites any GHCB address stored
    // there; sev_es_ghcb_hv_call therefore writes the address anew for each call.
    machine_wrmsr(MSR_AMD64_SEV_ES_GHCB, request);
    machine_vmgexit();
    return machine_rdmsr(MSR_AMD64_SEV_ES_GHCB);
}

void sev_es_terminate(unsigned set, unsigned reason)
{
    machine_wrmsr(MSR_AMD64_SEV_ES_GHCB, ghcb_msr_term_req(set, reason));
    machine_vmgexit();
    // Should the hypervisor resume the guest, it stops again.
    for (;;)
        machine_halt_forever();
}

es_result sev_es_ghcb_hv_call(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 exit_info_1,
                              u64 exit_info_2)
{
    g->ghcb_usage = 0;
    g->protocol_version = negotiated_ghcb_version;
    g->save.sw_exit_code = exit_code;
    ghcb_set_valid(g, GHCB_BITMAP_IDX(sw_exit_code));
    g->save.sw_exit_info_1 = exit_info_1;
    ghcb_set_valid(g, GHCB_BITMAP_IDX(sw_exit_info_1));
    g->save.sw_exit_info_2 = exit_info_2;
    ghcb_set_valid(g, GHCB_BITMAP_IDX(sw_exit_info_2));

    // The page-aligned address has its low 12 bits clear, which marks it as a GHCB address and not
    // an MSR-protocol request.
    machine_wrmsr(MSR_AMD64_SEV_ES_GHCB, virt_to_phys(g));
    machine_vmgexit();

    u32 result = static_cast<u32>(g->save.sw_exit_info_1);
    if (result == 0)
        return ES_OK;
    if (result != 1)
        return ES_VMM_ERROR;

    // The hypervisor asks for an exception, in event-injection form.
    u64 event = g->save.sw_exit_info_2;
    // 0x80000B0D, for example, is vector 13, type 3 (hardware exception), with bit 11 set, so the
    // error code is taken from bits 63:32, here 0. Vectors other than 13 and 6 count as a
    // hypervisor error.
    u64 vector = event & 0xFF;
    u64 type = (event >> 8) & 7;
    if (event < 0x80000000ull || type != 3 || (vector != 13 && vector != 6))
        return ES_VMM_ERROR;
    ctxt->fi.vector = vector;
    if (event & (1ull << 11))
        ctxt->fi.error_code = event >> 32;
    return ES_EXCEPTION;
}

bool set_up_ghcb()
{
    u64 page = virt_to_phys(&image_ghcb_page);
    if (mark_page_unencrypted(page) != 0)
        return false;
    // Cleared only after the mapping has changed: zeros written through the encrypted mapping
    // would not read as zeros through the shared one.
    memset(&image_ghcb_page, 0, sizeof(image_ghcb_page));
    set_up_attribute_tables();
    active_ghcb = &image_ghcb_page;

    if (sev_status_word & SEV_STATUS_SNP_ACTIVE) {
        // Under SNP the hypervisor must accept the page's address before the page is used. Page
        // 0x1234000 is sent as 0x1234012, and the answer has to repeat frame 0x1234.
        u64 answer = sev_es_msr_exchange(page | GHCB_MSR_REG_GPA_REQ);
        if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_REG_GPA_RESP || (answer >> 12) != (page >> 12))
            sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_REGISTER);
    }
    return true;
}

void teardown_ghcb()
{
    if (!active_ghcb)
        return;
    // The kernel proper's address randomisation relies on RDRAND. Asked through
    // the feature probe, so that its one CPUID pass happens here, while the GHCB
    // is still shared, and not later inside the page-state change.
    if (!cpu_feature_present(X86_FEATURE_RDRAND))
        fatal_error_halt("RDRAND instruction not supported - no trusted source of randomness available\n");
    u64 page = virt_to_phys(&image_ghcb_page);
    if (mark_page_encrypted(page) != 0)
        fatal_error_halt("Can't map GHCB page encrypted");
    if (mark_page_not_present(page) != 0)
        fatal_error_halt("Can't unmap GHCB page");
}

bool is_ghcb_page(u64 address)
{
    return (address & ~0xFFFull) == virt_to_phys(&image_ghcb_page);
}

}  // extern "C"

void ghcb_set_valid(ghcb *g, unsigned bit)
{
    // Bit 0x72 (sw_exit_code) lands in word 1, at byte 8 of the bitmap, as bit 50. Copying through
    // a local word avoids accessing the byte array as a u64.
    u64 word;
    memcpy(&word, g->save.valid_bitmap + (bit / 64) * 8, 8);
    word |= 1ull << (bit % 64);
    memcpy(g->save.valid_bitmap + (bit / 64) * 8, &word, 8);
}

bool ghcb_is_valid(const ghcb *g, unsigned bit)
{
    u64 word;
    memcpy(&word, g->save.valid_bitmap + (bit / 64) * 8, 8);
    return (word >> (bit % 64)) & 1;
}

void ghcb_invalidate(ghcb *g)
{
    g->save.sw_exit_code = 0;
    memset(g->save.valid_bitmap, 0, sizeof(g->save.valid_bitmap));
}
