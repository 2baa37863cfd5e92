// A guest launched with an SNP feature this image does not handle must not
// boot. On the boot-protocol path the features are reported to the hypervisor
// in a GHCB termination request; the firmware path prints them itself.
#include "boot/machine.h"
#include "confidential/sev_vc.h"

extern "C" u64 unhandled_snp_feature_bits(u64 status)
{
    if (!(status & SEV_STATUS_SNP_ACTIVE))
        return 0;
    return status & ~SNP_FEATURES_HANDLED;
}

extern "C" void halt_on_unhandled_snp_features()
{
    u64 bits = unhandled_snp_feature_bits(sev_status_word);
    if (!bits)
        return;

    // The GHCB termination request needs protocol version 2.
    if (negotiated_ghcb_version <= 1)
        sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    if (!active_ghcb && !set_up_ghcb())
        sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);

    ghcb *g = active_ghcb;
    ghcb_invalidate(g);
    g->save.sw_exit_code = SVM_VMGEXIT_TERM_REQUEST;
    ghcb_set_valid(g, GHCB_BITMAP_IDX(sw_exit_code));
    g->save.sw_exit_info_1 = ghcb_term_reason(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    ghcb_set_valid(g, GHCB_BITMAP_IDX(sw_exit_info_1));
    g->save.sw_exit_info_2 = bits;
    ghcb_set_valid(g, GHCB_BITMAP_IDX(sw_exit_info_2));

    machine_wrmsr(MSR_AMD64_SEV_ES_GHCB, virt_to_phys(g));
    machine_vmgexit();
    // Should the hypervisor resume the guest, it only halts again.
    machine_halt_forever();
}
