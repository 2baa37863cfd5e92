/*
 * Plays the hypervisor's side of an SEV guest's VMGEXIT on the fake machine. The exit hook reads
 * the GHCB MSR and takes one of two paths: a page address leads to a snapshot of that page and
 * then the test's script, anything else is logged and answered in the same MSR. Both paths share
 * one file-level hypervisor object, which holds the knobs and the logs. The hook works only after
 * reset_hypervisor has put it into the machine, and reset_sev_guest does that together with the
 * CPU and the status MSR.
 */
#include "sev_hypervisor_fake.h"

#include <cstring>

namespace {

fake_hypervisor the_hypervisor;

constexpr uint32_t GHCB_MSR = 0xC0010130;
constexpr uint32_t SEV_STATUS_MSR = 0xC0010131;
// The request code fills the same twelve bits that are zero in a page address, so one MSR can
// carry either.
constexpr uint64_t CODE_MASK = 0xFFF;

// The GHCB page as the protocol lays it out.
constexpr size_t RAX = 0x1F8, RCX = 0x308, SW_EXIT_CODE = 0x390, SW_EXIT_INFO_1 = 0x398,
                 SW_EXIT_INFO_2 = 0x3A0, SW_SCRATCH = 0x3A8, XCR0 = 0x3E8, VALID_BITMAP = 0x3F0,
                 SHARED_BUFFER = 0x800, SHARED_BUFFER_SIZE = 2032, PROTOCOL_VERSION = 0xFFA,
                 GHCB_USAGE = 0xFFC;
constexpr uint64_t SVM_EXIT_IOIO = 0x7B, IOIO_STRING = 1u << 2;

template <typename T>
T load(const uint8_t *page, size_t offset)
{
    T v;
    std::memcpy(&v, page + offset, sizeof(v));
    return v;
}

uint32_t cpuid_register(const cpuid_regs &r, unsigned index)
{
    switch (index) {
    case 0: return r.eax;
    case 1: return r.ebx;
    case 2: return r.ecx;
    default: return r.edx;
    }
}

// With the default knobs the SEV information request yields 0x0002000100000001: maximum 2, minimum
// 1, code 0x001.
uint64_t default_answer(uint64_t req)
{
    const auto &hv = the_hypervisor;
    switch (req & CODE_MASK) {
    case 0x002:
        return (uint64_t{hv.ghcb_max} << 48) | (uint64_t{hv.ghcb_min} << 32) | (hv.info_bad_code ? 0x003 : 0x001);
    case 0x004: {
        // The leaf is in bits 63:32 and the register index in bits 31:30. On the EPYC leaves
        // below, request 0x8000001F40000004 asks for EBX of leaf 0x8000001F and gets
        // 0x0000417300000005. The request has no field for a subleaf, hence the 0.
        unsigned reg = (req >> 30) & 3;
        uint32_t leaf = static_cast<uint32_t>(req >> 32);
        uint32_t value = cpuid_register(machine_cpuid(leaf, 0), reg);
        // The default of -1 matches no register, since reg is 0 to 3. A failing answer still
        // carries the value in its upper half.
        uint64_t rc = static_cast<int>(reg) == hv.cpuid_fail_at_register ? 0x006 : hv.cpuid_response_code;
        return (uint64_t{value} << 32) | rc;
    }
    case 0x012: {
        uint64_t frame = req >> 12;
        // The code stays right and only the frame is off by one: request 0x12345012 gets
        // 0x12346013.
        if (hv.register_bad_frame)
            frame += 1;
        return (frame << 12) | 0x013;
    }
    case 0x014:
        return 0x015;
    case 0x080:
        return (hv.hv_features << 12) | (hv.features_bad_code ? 0x082 : 0x081);
    default:
        return 0;
    }
}

// Copies the guest's fields before touching the page, because the answer is written over the same
// fields.
void answer_ghcb_exit(uint64_t pa)
{
    auto &hv = the_hypervisor;
    auto *page = static_cast<uint8_t *>(phys_to_virt(pa));
    ghcb_exit e{};
    e.ghcb_pa = pa;
    e.exit_code = load<uint64_t>(page, SW_EXIT_CODE);
    e.info1 = load<uint64_t>(page, SW_EXIT_INFO_1);
    e.info2 = load<uint64_t>(page, SW_EXIT_INFO_2);
    e.scratch = load<uint64_t>(page, SW_SCRATCH);
    e.rax = load<uint64_t>(page, RAX);
    e.rcx = load<uint64_t>(page, RCX);
    e.xcr0 = load<uint64_t>(page, XCR0);
    e.bitmap_lo = load<uint64_t>(page, VALID_BITMAP);
    e.bitmap_hi = load<uint64_t>(page, VALID_BITMAP + 8);
    e.protocol_version = load<uint16_t>(page, PROTOCOL_VERSION);
    e.ghcb_usage = load<uint32_t>(page, GHCB_USAGE);
    uint64_t n;
    // The element count comes from the guest, so the product is checked for overflow and against
    // the shared buffer's size. If either check fails, the exit is still logged, with an empty
    // buffer.
    if (e.exit_code == SVM_EXIT_IOIO && (e.info1 & IOIO_STRING) &&
        !__builtin_mul_overflow(e.info2, uint64_t{hv.string_element}, &n) && n <= SHARED_BUFFER_SIZE)
        e.buffer.assign(page + SHARED_BUFFER, page + SHARED_BUFFER + n);
    // Logged before the script runs, so the script finds this exit as the last entry.
    hv.exits.push_back(e);

    // The hypervisor rewrites the bitmap with what it returns, and reports a
    // success unless the script says otherwise.
    std::memset(page + VALID_BITMAP, 0, 16);
    std::memset(page + SW_EXIT_INFO_1, 0, 8);
    if (hv.ghcb_answer)
        hv.ghcb_answer(reinterpret_cast<ghcb *>(page));
}

// A GHCB MSR holding a page address (bits 11:0 zero) is a GHCB exit; anything
// else is an MSR-protocol request.
void answer_vmgexit()
{
    auto &hv = the_hypervisor;
    auto &m = machine();
    uint64_t req = m.msr[GHCB_MSR];
    // Zero also has clear low bits but is no page, so it counts as an MSR request.
    if (req != 0 && (req & CODE_MASK) == 0) {
        answer_ghcb_exit(req);
        return;
    }
    hv.msr_requests.push_back(req);
    // Returns before any script is asked and leaves the MSR as the guest wrote it.
    if ((req & CODE_MASK) == 0x100) {
        hv.termination = req;
        return;
    }
    m.msr[GHCB_MSR] = hv.msr_answer ? hv.msr_answer(req) : default_answer(req);
}

}  // namespace

bool ghcb_exit::valid(unsigned bit) const
{
    // RAX at offset 0x1F8 is quadword 63, the top bit of the low word; the exit code at 0x390 is
    // quadword 114, bit 50 of the high word.
    uint64_t word = bit < 64 ? bitmap_lo : bitmap_hi;
    return bit < 128 && ((word >> (bit % 64)) & 1);
}

unsigned fake_hypervisor::count(uint64_t code) const
{
    unsigned n = 0;
    for (uint64_t r : msr_requests)
        n += (r & CODE_MASK) == code;
    return n;
}

fake_hypervisor &hypervisor() { return the_hypervisor; }

void reset_hypervisor()
{
    // Assigning over the object keeps references from hypervisor() usable while logs, script and
    // knobs start afresh.
    the_hypervisor = fake_hypervisor{};
    machine().on_vmgexit = answer_vmgexit;
}

// EBX of leaf 0x8000001F must agree with EPYC_ENCRYPTION_BIT: in 0x4173, bits 5:0 are 51, bits
// 11:6 are 5 and bits 15:12 are 4.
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
    // The machine goes first, because the hook, the CPUID leaves and the status MSR are all stored
    // in it.
    reset_machine();
    reset_hypervisor();
    install_epyc_cpuid();
    machine().msr[SEV_STATUS_MSR] = sev_status;
}
