/*
 * Puts the state that the exception handlers depend on back to known values, and records each
 * change of a page's attributes in a list, so a test can see which addresses were marked or make
 * the unencrypted marking fail.
 */
#include "sevvc_fixture.h"

#include <cstring>

#include "extract/cpu_features.h"

namespace sevvc_test {

void answer_register(ghcb *g, uint64_t &field, unsigned bit, uint64_t value)
{
    field = value;
    ghcb_set_valid(g, bit);
}

void reset_guest()
{
    reset_machine();
    reset_hypervisor();
    marks() = page_marks{};
    memory_encryption_mask = 1ull << 51;
    sev_status_word = SEV_STATUS_SEV | SEV_STATUS_SEV_ES_ACTIVE;
    negotiated_ghcb_version = 2;
    // Every reset drops the GHCB, so a test that wants to skip its set-up must assign active_ghcb
    // again afterwards.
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
