// VMM-communication exception handlers of the 64-bit stage. Under SEV-ES the
// processor turns CPUID, RDTSC(P) and port I/O into exception 29 with the would-be
// exit code as the error code; the guest emulates the instruction, asking the
// hypervisor only through the GHCB MSR protocol (before a GHCB exists) or the
// GHCB. Whatever cannot be emulated ends the guest with reason (0, 0).
#include "boot/machine.h"
#include "confidential/sev_vc.h"
#include "lib/libc.h"

namespace {

constexpr u32 CPUID_EXT_MAX_LEAF = 0x80000000;
constexpr u32 CPUID_SEV_LEAF = 0x8000001F;
constexpr u32 CPUID_SEV_ES_BIT = 1u << 1;
constexpr unsigned CPUID_INSN_LENGTH = 2;

[[noreturn]] void vc_terminate() { sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ); }

// An early handler only trusts an answer that confirms SEV-ES support: without
// it the hypervisor (or a wrong table) would have the guest run unprotected.
void check_sev_es_leaves(const cpuid_leaf &leaf)
{
    if (leaf.fn == CPUID_EXT_MAX_LEAF && leaf.eax < CPUID_SEV_LEAF)
        vc_terminate();
    if (leaf.fn == CPUID_SEV_LEAF && !(leaf.eax & CPUID_SEV_ES_BIT))
        vc_terminate();
}

void require_valid(const ghcb *g, unsigned bit)
{
    if (!ghcb_is_valid(g, bit))
        vc_terminate();
}

void hv_call(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 info1, u64 info2)
{
    if (sev_es_ghcb_hv_call(g, ctxt, exit_code, info1, info2) != ES_OK)
        vc_terminate();
}

void advance_ip(es_em_ctxt *ctxt) { ctxt->regs->ip += ctxt->insn.length; }

void vc_handle_cpuid(ghcb *g, es_em_ctxt *ctxt)
{
    pt_regs *regs = ctxt->regs;
    cpuid_leaf leaf{};
    leaf.fn = static_cast<u32>(regs->ax);
    leaf.subfn = static_cast<u32>(regs->cx);

    int rc = snp_cpuid(g, ctxt, &leaf);
    if (rc == 0) {
        regs->ax = leaf.eax;
        regs->bx = leaf.ebx;
        regs->cx = leaf.ecx;
        regs->dx = leaf.edx;
    } else if (rc == SEV_EOPNOTSUPP) {
        g->save.rax = regs->ax;
        ghcb_set_valid(g, GHCB_BITMAP_IDX(rax));
        g->save.rcx = regs->cx;
        ghcb_set_valid(g, GHCB_BITMAP_IDX(rcx));
        g->save.xcr0 = (machine_read_cr4() & X86_CR4_OSXSAVE) ? machine_xgetbv0() : 1;
        ghcb_set_valid(g, GHCB_BITMAP_IDX(xcr0));
        hv_call(g, ctxt, SVM_EXIT_CPUID, 0, 0);
        require_valid(g, GHCB_BITMAP_IDX(rax));
        require_valid(g, GHCB_BITMAP_IDX(rbx));
        require_valid(g, GHCB_BITMAP_IDX(rcx));
        require_valid(g, GHCB_BITMAP_IDX(rdx));
        regs->ax = g->save.rax;
        regs->bx = g->save.rbx;
        regs->cx = g->save.rcx;
        regs->dx = g->save.rdx;
    } else {
        vc_terminate();
    }
    advance_ip(ctxt);
}

void vc_handle_rdtsc(ghcb *g, es_em_ctxt *ctxt, u64 exit_code)
{
    bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    hv_call(g, ctxt, exit_code, 0, 0);
    require_valid(g, GHCB_BITMAP_IDX(rax));
    require_valid(g, GHCB_BITMAP_IDX(rdx));
    if (rdtscp)
        require_valid(g, GHCB_BITMAP_IDX(rcx));
    ctxt->regs->ax = g->save.rax;
    ctxt->regs->dx = g->save.rdx;
    if (rdtscp)
        ctxt->regs->cx = g->save.rcx;
    advance_ip(ctxt);
}

// Element i of a string operand: forward from base, or backward when the
// direction flag is set.
u8 *string_element(u64 base, u64 i, unsigned size, bool backward)
{
    u64 step = i * size;
    return reinterpret_cast<u8 *>(backward ? base - step : base + step);
}

void vc_handle_ioio(ghcb *g, es_em_ctxt *ctxt)
{
    pt_regs *regs = ctxt->regs;
    u64 exitinfo;
    if (vc_ioio_exitinfo(ctxt, &exitinfo) != ES_OK)
        vc_terminate();

    unsigned size = (exitinfo & IOIO_DATA_8) ? 1 : (exitinfo & IOIO_DATA_16) ? 2 : 4;
    bool in = exitinfo & IOIO_TYPE_IN;

    if (!(exitinfo & IOIO_TYPE_STR)) {
        u64 mask = size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
        g->save.rax = in ? 0 : regs->ax & mask;
        ghcb_set_valid(g, GHCB_BITMAP_IDX(rax));
        hv_call(g, ctxt, SVM_EXIT_IOIO, exitinfo, 0);
        if (in) {
            require_valid(g, GHCB_BITMAP_IDX(rax));
            // An 8- or 16-bit write keeps the rest of the register; a 32-bit
            // write clears bits 63:32, as the processor's own would.
            if (size == 4)
                regs->ax = g->save.rax & mask;
            else
                regs->ax = (regs->ax & ~mask) | (g->save.rax & mask);
        }
        advance_ip(ctxt);
        return;
    }

    bool rep = exitinfo & IOIO_REP;
    bool backward = regs->flags & X86_EFLAGS_DF;
    u64 capacity = GHCB_SHARED_BUF_SIZE / size;
    // The whole count register is the count: taking only its low 32 bits would
    // find nothing to move once they reach 0 while the register is not 0, and
    // restart the instruction for ever.
    u64 count = rep ? (regs->cx < capacity ? regs->cx : capacity) : 1;

    g->save.sw_scratch = virt_to_phys(g->shared_buffer);
    ghcb_set_valid(g, GHCB_BITMAP_IDX(sw_scratch));

    if (in) {
        hv_call(g, ctxt, SVM_EXIT_IOIO, exitinfo, count);
        for (u64 i = 0; i < count; i++)
            memcpy(string_element(regs->di, i, size, backward), g->shared_buffer + i * size, size);
    } else {
        for (u64 i = 0; i < count; i++)
            memcpy(g->shared_buffer + i * size, string_element(regs->si, i, size, backward), size);
        hv_call(g, ctxt, SVM_EXIT_IOIO, exitinfo, count);
    }

    u64 moved = count * size;
    u64 &pointer = in ? regs->di : regs->si;
    pointer = backward ? pointer - moved : pointer + moved;

    if (rep) {
        regs->cx -= count;
        // The rest of the string: the instruction runs again and exits again.
        if (regs->cx != 0)
            return;
    }
    advance_ip(ctxt);
}

}  // namespace

es_result vc_ioio_exitinfo(const es_em_ctxt *ctxt, u64 *exitinfo)
{
    const insn &in = ctxt->insn;
    const pt_regs *regs = ctxt->regs;
    u64 info = 0;
    u64 dx_port = (regs->dx & 0xFFFF) << IOIO_PORT_SHIFT;
    u64 imm_port = u64{in.immediate.bytes[0]} << IOIO_PORT_SHIFT;
    u8 opcode = in.opcode.bytes[0];

    switch (opcode) {
    case 0xE4:  // IN AL, imm8
    case 0xE5:  // IN AX/EAX, imm8
        info = IOIO_TYPE_IN | imm_port;
        break;
    case 0xE6:  // OUT imm8, AL
    case 0xE7:  // OUT imm8, AX/EAX
        info = imm_port;
        break;
    case 0xEC:  // IN AL, DX
    case 0xED:  // IN AX/EAX, DX
        info = IOIO_TYPE_IN | dx_port;
        break;
    case 0xEE:  // OUT DX, AL
    case 0xEF:  // OUT DX, AX/EAX
        info = dx_port;
        break;
    case 0x6C:  // INSB
    case 0x6D:  // INSW/INSD
        info = IOIO_TYPE_IN | IOIO_TYPE_STR | IOIO_SEG_ES | dx_port;
        break;
    case 0x6E:  // OUTSB
    case 0x6F:  // OUTSW/OUTSD
        info = IOIO_TYPE_STR | IOIO_SEG_DS | dx_port;
        break;
    default:
        return ES_DECODE_FAILED;
    }

    // The even opcode of each pair moves one byte; the odd one a word or a
    // doubleword.
    if (!(opcode & 1))
        info |= IOIO_DATA_8;
    else
        info |= in.opnd_bytes == 2 ? IOIO_DATA_16 : IOIO_DATA_32;

    switch (in.addr_bytes) {
    case 2: info |= IOIO_ADDR_16; break;
    case 4: info |= IOIO_ADDR_32; break;
    case 8: info |= IOIO_ADDR_64; break;
    default: return ES_DECODE_FAILED;
    }

    for (int i = 0; i < 4 && in.prefixes.bytes[i]; i++) {
        if (in.prefixes.bytes[i] == 0xF2 || in.prefixes.bytes[i] == 0xF3) {
            info |= IOIO_REP;
            break;
        }
    }

    *exitinfo = info;
    return ES_OK;
}

extern "C" void do_vc_no_ghcb(struct pt_regs *regs, unsigned long exit_code)
{
    if (exit_code != SVM_EXIT_CPUID)
        vc_terminate();

    cpuid_leaf leaf{};
    leaf.fn = static_cast<u32>(regs->ax);
    leaf.subfn = static_cast<u32>(regs->cx);
    int rc = snp_cpuid(nullptr, nullptr, &leaf);
    if (rc == SEV_EOPNOTSUPP)
        rc = __sev_cpuid_hv_msr(&leaf);
    if (rc != 0)
        vc_terminate();

    regs->ax = leaf.eax;
    regs->bx = leaf.ebx;
    regs->cx = leaf.ecx;
    regs->dx = leaf.edx;
    check_sev_es_leaves(leaf);
    regs->ip += CPUID_INSN_LENGTH;
}

extern "C" void handle_vc(struct pt_regs *regs, unsigned long exit_code)
{
    if (!active_ghcb && !set_up_ghcb())
        vc_terminate();
    ghcb *g = active_ghcb;
    ghcb_invalidate(g);

    es_em_ctxt ctxt;
    memset(&ctxt, 0, sizeof(ctxt));
    ctxt.regs = regs;

    // Exception intercepts are never emulated here.
    if (exit_code >= SVM_EXIT_EXCP_BASE && exit_code <= SVM_EXIT_LAST_EXCP)
        vc_terminate();

    u8 bytes[MAX_INSN_SIZE];
    memcpy(bytes, reinterpret_cast<const void *>(regs->ip), MAX_INSN_SIZE);
    if (insn_decode(&ctxt.insn, bytes, MAX_INSN_SIZE, INSN_MODE_64) < 0)
        vc_terminate();

    switch (exit_code) {
    case SVM_EXIT_CPUID:
        vc_handle_cpuid(g, &ctxt);
        break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        vc_handle_rdtsc(g, &ctxt, exit_code);
        break;
    case SVM_EXIT_IOIO:
        vc_handle_ioio(g, &ctxt);
        break;
    default:
        vc_terminate();
    }
}
