// Turning one 4 KiB page private or shared under SEV-SNP. The hypervisor's
// assignment and the guest's validation must change in opposite orders: a page
// becomes private by assignment first and validation second, and shared by
// rescinding first and reassignment second, so the guest never holds a
// validated page that the hypervisor can write.
#include "boot/machine.h"
#include "confidential/sev_vc.h"
#include "extract/cpu_features.h"

namespace {

void page_state_change(u64 address, u64 op)
{
    u64 answer = sev_es_msr_exchange(ghcb_msr_psc_req(address, op));
    if ((answer & GHCB_MSR_INFO_MASK) != GHCB_MSR_PSC_RESP || (answer >> GHCB_MSR_PSC_ERROR_SHIFT) != 0)
        sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_PSC);
}

// A set carry flag means the page already was in the requested state: for a
// page this code just reassigned that is as wrong as a failure.
void pvalidate_page(u64 address, bool validate)
{
    bool unchanged = false;
    int rc = machine_pvalidate(address, false, validate, &unchanged);
    if (rc != 0 || unchanged)
        sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_PVALIDATE);
}

}  // namespace

extern "C" void make_page_private(u64 address)
{
    if (!(sev_status_word & SEV_STATUS_SNP_ACTIVE))
        return;
    page_state_change(address, SNP_PAGE_STATE_PRIVATE);
    pvalidate_page(address, true);
    // Without hardware-enforced coherency, touch both ends of the page so that
    // stale lines of its shared view are replaced by the private one.
    if (!cpu_feature_present(X86_FEATURE_SME_COHERENT_EBX31)) {
        const volatile u8 *page = static_cast<const volatile u8 *>(phys_to_virt(address));
        (void)page[0];
        (void)page[0xFFF];
    }
}

extern "C" void make_page_shared(u64 address)
{
    if (!(sev_status_word & SEV_STATUS_SNP_ACTIVE))
        return;
    pvalidate_page(address, false);
    page_state_change(address, SNP_PAGE_STATE_SHARED);
}
