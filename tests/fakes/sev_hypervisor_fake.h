// A fake SEV hypervisor on top of the fake machine: answers VMGEXIT through the
// GHCB MSR protocol (SEV information, CPUID, GHCB registration, hypervisor
// features, page-state change, termination) and hands GHCB exits to a hook. The
// CPU it shows is an AMD EPYC guest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine_fake.h"

// A termination request: the hook throws it, so the test regains control.
struct fake_terminate {
    unsigned set, reason;
};

struct fake_hypervisor {
    // SEV information response: protocol versions offered.
    uint16_t ghcb_min = 1, ghcb_max = 2;
    bool info_bad_code = false;
    // Hypervisor feature response.
    uint64_t hv_features = 1;  // bit 0: SNP
    bool features_bad_code = false;
    // GHCB registration: answered with the frame asked for, unless overridden.
    bool register_bad_frame = false;
    // CPUID response code; another one makes every CPUID answer malformed.
    uint64_t cpuid_response_code = 0x005;
    int cpuid_fail_at_register = -1;  // answer this register index with a bad code

    // Log of the MSR-protocol requests, bits 11:0 (and the whole value).
    std::vector<uint64_t> requests;
    unsigned count(uint64_t code) const;

    // A GHCB exit: the GHCB MSR holds a page address (bits 11:0 zero).
    std::function<void(uint64_t ghcb_pa)> on_ghcb_exit;
};

fake_hypervisor &hypervisor();
// Resets the fake machine too, then installs the hypervisor and the CPU of an
// SEV guest of the given kind: 0 none (SEV not in the status), 1 SEV,
// 3 SEV-ES, 7 SEV-SNP (the low bits of the SEV status MSR).
void reset_sev_guest(uint64_t sev_status);

// The CPU's CPUID leaves of an AMD EPYC guest (encryption bit 51).
void install_epyc_cpuid();
constexpr unsigned EPYC_ENCRYPTION_BIT = 51;
