// A scripted SEV hypervisor behind the fake machine's VMGEXIT. It records the
// whole exchange in order - every GHCB MSR protocol request, every GHCB exit
// with the fields the guest handed over, the termination request - and answers
// from the test's script. Without a script, MSR-protocol requests get the
// answers of a hypervisor on an AMD EPYC host, shaped by the knobs below.
//
// A termination request is recorded and the guest resumed, as a hypervisor that
// ignored it would: the guest's own halt (fake_halt) ends the test's call.
//
// The GHCB is read and answered through the fake machine's physical memory at
// the protocol's offsets, not through the image's record of the page, so an
// offset the image got wrong shows up instead of being mirrored.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "machine_fake.h"

struct ghcb;

// What the guest handed over at one GHCB exit.
struct ghcb_exit {
    uint64_t ghcb_pa;  // the GHCB MSR: the page's physical address
    uint64_t exit_code, info1, info2, scratch;
    uint64_t rax, rcx, xcr0;
    uint64_t bitmap_lo, bitmap_hi;  // valid bitmap: save-area quadwords 0-63, 64-127
    uint16_t protocol_version;
    uint32_t ghcb_usage;
    std::vector<uint8_t> buffer;  // string port I/O: the shared buffer's first info2 elements

    // Whether the guest marked save-area quadword `bit` valid.
    bool valid(unsigned bit) const;
};

struct fake_hypervisor {
    // The exchange, in order.
    std::vector<uint64_t> msr_requests;  // every MSR-protocol request, the termination too
    std::vector<ghcb_exit> exits;        // every GHCB exit
    uint64_t termination = 0;            // the termination request as written; 0: none
    unsigned count(uint64_t code) const; // MSR-protocol requests with this code (bits 11:0)

    // The script. Answer to an MSR-protocol request; empty: the default answers.
    std::function<uint64_t(uint64_t request)> msr_answer;
    // Fills the answer to a GHCB exit. Before it runs the fake has cleared the
    // valid bitmap and sw_exit_info_1: a success with no register returned.
    std::function<void(ghcb *)> ghcb_answer;
    // Element size of string port I/O, to capture its buffer.
    unsigned string_element = 1;

    // The default answers. SEV information: the protocol versions offered.
    uint16_t ghcb_min = 1, ghcb_max = 2;
    bool info_bad_code = false;
    // Hypervisor features.
    uint64_t hv_features = 1;  // bit 0: SNP
    bool features_bad_code = false;
    // GHCB registration: answered with the frame asked for, unless told otherwise.
    bool register_bad_frame = false;
    // CPUID: the fake machine's CPU, with this response code; another code makes
    // every answer malformed.
    uint64_t cpuid_response_code = 0x005;
    int cpuid_fail_at_register = -1;  // answer this register index with a bad code
    // Page-state change: always granted. Anything else: 0, which is no answer.
};

fake_hypervisor &hypervisor();
// A fresh hypervisor behind the fake machine's VMGEXIT; the machine is kept.
void reset_hypervisor();
// Resets the fake machine too, then installs the hypervisor and the CPU of an
// SEV guest of the given kind: 0 none (SEV not in the status), 1 SEV,
// 3 SEV-ES, 7 SEV-SNP (the low bits of the SEV status MSR).
void reset_sev_guest(uint64_t sev_status);

// The CPU's CPUID leaves of an AMD EPYC guest (encryption bit 51).
void install_epyc_cpuid();
constexpr unsigned EPYC_ENCRYPTION_BIT = 51;
