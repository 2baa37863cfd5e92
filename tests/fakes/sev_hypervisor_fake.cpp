#include "sev_hypervisor_fake.h"

namespace {

fake_hypervisor the_hypervisor;

constexpr uint32_t GHCB_MSR = 0xC0010130;
constexpr uint32_t SEV_STATUS_MSR = 0xC0010131;

uint32_t cpuid_register(const cpuid_regs &r, unsigned index)
{
    switch (index) {
    case 0: return r.eax;
    case 1: return r.ebx;
    case 2: return r.ecx;
    default: return r.edx;
    }
}

void answer_vmgexit()
{
    auto &hv = the_hypervisor;
    auto &m = machine();
    uint64_t req = m.msr[GHCB_MSR];
    uint64_t code = req & 0xFFF;
    if (code == 0) {
        if (hv.on_ghcb_exit)
            hv.on_ghcb_exit(req);
        return;
    }
    hv.requests.push_back(req);
    switch (code) {
    case 0x002:
        m.msr[GHCB_MSR] = (uint64_t{hv.ghcb_max} << 48) | (uint64_t{hv.ghcb_min} << 32) |
                          (hv.info_bad_code ? 0x003 : 0x001);
        break;
    case 0x004: {
        unsigned reg = (req >> 30) & 3;
        uint32_t leaf = static_cast<uint32_t>(req >> 32);
        uint32_t value = cpuid_register(machine_cpuid(leaf, 0), reg);
        uint64_t rc = static_cast<int>(reg) == hv.cpuid_fail_at_register ? 0x006 : hv.cpuid_response_code;
        m.msr[GHCB_MSR] = (uint64_t{value} << 32) | rc;
        break;
    }
    case 0x012: {
        uint64_t frame = req >> 12;
        if (hv.register_bad_frame)
            frame += 1;
        m.msr[GHCB_MSR] = (frame << 12) | 0x013;
        break;
    }
    case 0x080:
        m.msr[GHCB_MSR] = (hv.hv_features << 12) | (hv.features_bad_code ? 0x082 : 0x081);
        break;
    case 0x014:
        m.msr[GHCB_MSR] = 0x015;
        break;
    case 0x100:
        throw fake_terminate{static_cast<unsigned>((req >> 12) & 0xF),
                             static_cast<unsigned>((req >> 16) & 0xFF)};
    default:
        m.msr[GHCB_MSR] = 0;  // an unknown request gets no valid answer
        break;
    }
}

}  // namespace

fake_hypervisor &hypervisor() { return the_hypervisor; }

unsigned fake_hypervisor::count(uint64_t code) const
{
    unsigned n = 0;
    for (uint64_t r : requests)
        n += (r & 0xFFF) == code;
    return n;
}

void install_epyc_cpuid()
{
    auto &m = machine();
    // "AuthenticAMD", highest standard leaf 0x10.
    m.set_cpuid(0x0, 0, {0x00000010, 0x68747541, 0x444D4163, 0x69746E65});
    // Family 0x19 (EPYC Milan), RDRAND and OSXSAVE-capable; APIC id 0.
    m.set_cpuid(0x1, 0, {0x00A00F11, 0x00000800, 0xFEDA3203, 0x178BFBFF});
    m.set_cpuid(0x7, 0, {0x00000000, 0x219C07AB, 0x0040069C, 0x00000000});
    m.set_cpuid(0xD, 0, {0x00000207, 0x00000340, 0x00000988, 0x00000000});
    m.set_cpuid(0x80000000, 0, {0x80000021, 0x68747541, 0x444D4163, 0x69746E65});
    m.set_cpuid(0x80000001, 0, {0x00A00F11, 0x40000000, 0x75C237FF, 0x2FD3FBFF});
    // SME, SEV, page flush MSR, SEV-ES, SNP, VMPL supported; C-bit 51, physical
    // address reduction 5, 4 VMPLs; 509 guests.
    m.set_cpuid(0x8000001F, 0, {0x0001003F, 0x00004173, 0x000001FD, 0x00000000});
}

void reset_sev_guest(uint64_t sev_status)
{
    reset_machine();
    the_hypervisor = fake_hypervisor{};
    install_epyc_cpuid();
    auto &m = machine();
    m.msr[SEV_STATUS_MSR] = sev_status;
    m.on_vmgexit = answer_vmgexit;
}
