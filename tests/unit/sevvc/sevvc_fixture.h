// Shared set-up of the page-state and VMM-communication tests: a fresh fake
// machine and hypervisor (tests/fakes) and the confidential-guest state of an
// SEV-ES guest. Memory is the host's own (no arena): guest addresses are host
// pointers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "confidential/sev_vc.h"
#include "sev_hypervisor_fake.h"

namespace sevvc_test {

// Fresh machine, hypervisor and confidential-guest state: SEV-ES, protocol 2,
// no CPUID table, no GHCB.
void reset_guest();

// Sets a register field in the GHCB answer with its valid bit.
void answer_register(ghcb *g, uint64_t &field, unsigned bit, uint64_t value);

// Runs f and expects the guest to end with the MSR termination (set, reason).
#define EXPECT_TERMINATES(set, reason, ...)                                   \
    do {                                                                      \
        EXPECT_THROW({ __VA_ARGS__; }, fake_halt);                            \
        EXPECT_EQ(::hypervisor().termination, ghcb_msr_term_req(set, reason)) \
            << std::hex << "termination";                                     \
    } while (0)

}  // namespace sevvc_test

// Stand-ins for the single-page attribute changes, whose results a test sets.
struct page_marks {
    int unencrypted_result = 0;
    std::vector<uint64_t> unencrypted, encrypted, not_present;
};
page_marks &marks();
