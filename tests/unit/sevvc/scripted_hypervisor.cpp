/*
 * Plays the hypervisor to the guest code: a VMGEXIT is recorded and then answered by functions
 * that a test can replace. The hook tells the two kinds of exit apart by the GHCB MSR: the address
 * of image_ghcb_page means a GHCB exit, and other values are taken as MSR-protocol requests.
 * reset_guest has to run before each case, since it rebuilds the shared hv() and marks() objects
 * and installs the hook.
 */
#include "scripted_hypervisor.h"

#include <cstring>

#include "extract/cpu_features.h"

namespace sevvc_test {

scripted_hypervisor &hv()
{
    static scripted_hypervisor the_hv;
    return the_hv;
}

void scripted_hypervisor::install()
{
    machine().on_vmgexit = [this] {
        uint64_t v = machine().msr[MSR_AMD64_SEV_ES_GHCB];
        if (v == virt_to_phys(&image_ghcb_page)) {
            ghcb *g = &image_ghcb_page;
            ghcb_exit e{};
            e.exit_code = g->save.sw_exit_code;
            e.info1 = g->save.sw_exit_info_1;
            e.info2 = g->save.sw_exit_info_2;
            e.rax = g->save.rax;
            e.rcx = g->save.rcx;
            e.xcr0 = g->save.xcr0;
            e.scratch = g->save.sw_scratch;
            e.rax_valid = ghcb_is_valid(g, GHCB_BITMAP_IDX(rax));
            e.rcx_valid = ghcb_is_valid(g, GHCB_BITMAP_IDX(rcx));
            e.xcr0_valid = ghcb_is_valid(g, GHCB_BITMAP_IDX(xcr0));
            e.scratch_valid = ghcb_is_valid(g, GHCB_BITMAP_IDX(sw_scratch));
            std::memcpy(&e.bitmap_lo, g->save.valid_bitmap, 8);
            std::memcpy(&e.bitmap_hi, g->save.valid_bitmap + 8, 8);
            if (e.exit_code == SVM_EXIT_IOIO && (e.info1 & IOIO_TYPE_STR)) {
                // Three elements of 2 bytes give 6 bytes to copy. A size above that of the shared
                // buffer leaves e.buffer empty, so the copy does not run past the buffer.
                size_t n = e.info2 * string_element;
                if (n <= sizeof(g->shared_buffer))
                    e.buffer.assign(g->shared_buffer, g->shared_buffer + n);
            }
            // Recorded before the answer is made, because clearing the bitmap and running the
            // script both overwrite what the guest wrote.
            exits.push_back(e);
            // The hypervisor's answer: a clean bitmap, then what the script sets.
            std::memset(g->save.valid_bitmap, 0, sizeof(g->save.valid_bitmap));
            g->save.sw_exit_info_1 = 0;
            ghcb_answer(g);
            return;
        }
        msr_requests.push_back(v);
        if ((v & GHCB_MSR_INFO_MASK) == GHCB_MSR_TERM_REQ) {
            termination = v;
            // No answer is written and the guest resumes, so it has to halt by itself.
            return;
        }
        machine().msr[MSR_AMD64_SEV_ES_GHCB] = msr_answer(v);
    };
}

void answer_register(ghcb *g, uint64_t &field, unsigned bit, uint64_t value)
{
    // Call this from within ghcb_answer: the bitmap is cleared just before the script runs, and a
    // valid bit set earlier would be lost.
    field = value;
    ghcb_set_valid(g, bit);
}

void reset_guest()
{
    reset_machine();
    // Assigning to the static object keeps its address, so the pointer that install captures stays
    // good across resets.
    hv() = scripted_hypervisor{};
    hv().install();
    marks() = page_marks{};
    memory_encryption_mask = 1ull << 51;
    sev_status_word = SEV_STATUS_SEV | SEV_STATUS_SEV_ES_ACTIVE;
    negotiated_ghcb_version = 2;
    active_ghcb = nullptr;
    std::memset(&image_ghcb_page, 0, sizeof(image_ghcb_page));
    std::memset(&copied_cpuid_table, 0, sizeof(copied_cpuid_table));
    standard_leaf_max = hypervisor_leaf_max = extended_leaf_max = 0;
    cpu_feature_record = {};
}

}  // namespace sevvc_test

page_marks &marks()
{
    static page_marks m;
    return m;
}

extern "C" {
int mark_page_unencrypted(u64 address)
{
    marks().unencrypted.push_back(address);
    return marks().unencrypted_result;
}
int mark_page_encrypted(u64 address)
{
    marks().encrypted.push_back(address);
    return 0;
}
int mark_page_not_present(u64 address)
{
    marks().not_present.push_back(address);
    return 0;
}
}
