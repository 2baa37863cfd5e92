// A scripted hypervisor behind the fake machine's VMGEXIT: it answers GHCB MSR
// protocol requests and GHCB exits, and records both in order. Memory is the
// host's own (no arena): guest addresses are host pointers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "confidential/sev_vc.h"
#include "machine_fake.h"

namespace sevvc_test {

// What the guest handed over at one GHCB exit.
struct ghcb_exit {
    uint64_t exit_code, info1, info2;
    uint64_t rax, rcx, xcr0, scratch;
    bool rax_valid, rcx_valid, xcr0_valid, scratch_valid;
    std::vector<uint8_t> buffer;  // the shared buffer's first info2 bytes (string I/O)
    uint64_t bitmap_lo, bitmap_hi;
};

struct scripted_hypervisor {
    std::vector<uint64_t> msr_requests;   // every MSR-protocol request, in order
    std::vector<ghcb_exit> exits;         // every GHCB exit, in order
    uint64_t termination = 0;             // the MSR termination request, if any
    // Answer to an MSR-protocol request (default: a malformed answer, 0).
    std::function<uint64_t(uint64_t)> msr_answer = [](uint64_t) { return uint64_t{0}; };
    // Fills the GHCB's answer to an exit (default: sw_exit_info_1 = 0, nothing valid).
    std::function<void(ghcb *)> ghcb_answer = [](ghcb *) {};
    // Element size of string exits, to capture the buffer.
    unsigned string_element = 1;

    void install();
};

scripted_hypervisor &hv();

// Fresh machine, hypervisor and confidential-guest state: SEV-ES, protocol 2,
// no CPUID table, no GHCB.
void reset_guest();

// Sets a register field in the GHCB answer with its valid bit.
void answer_register(ghcb *g, uint64_t &field, unsigned bit, uint64_t value);

// Runs f and expects the guest to end with the MSR termination (set, reason).
#define EXPECT_TERMINATES(set, reason, ...)                                                          \
    do {                                                                                             \
        EXPECT_THROW({ __VA_ARGS__; }, fake_halt);                                                   \
        EXPECT_EQ(::sevvc_test::hv().termination, ghcb_msr_term_req(set, reason)) << std::hex        \
                                                                                  << "termination";  \
    } while (0)

}  // namespace sevvc_test

// Stand-ins for the single-page attribute changes, whose results a test sets.
struct page_marks {
    int unencrypted_result = 0;
    std::vector<uint64_t> unencrypted, encrypted, not_present;
};
page_marks &marks();
