// SEV-SNP page-state changes, the unsupported-feature stop and the
// VMM-communication exception handlers of the 64-bit stage.
//
// One processor, interrupts off, no locks. None of these routines reports a
// failure to its caller: the guest asks the hypervisor to end it.
#pragma once

#include "boot/types.h"
#include "confidential/sev.h"
#include "extract/pt_regs.h"

// ---- Page validation and page-state change (4 KiB pages) ----
// Page-state-change request: page frame in bits 51:12, operation in bits 55:52.
constexpr u64 GHCB_MSR_PSC_GFN_MASK = 0x000FFFFFFFFFF000ull;
constexpr unsigned GHCB_MSR_PSC_OP_SHIFT = 52;
constexpr unsigned GHCB_MSR_PSC_ERROR_SHIFT = 32;
constexpr u64 ghcb_msr_psc_req(u64 address, u64 op)
{
    return (address & GHCB_MSR_PSC_GFN_MASK) | (op << GHCB_MSR_PSC_OP_SHIFT) | GHCB_MSR_PSC_REQ;
}

// ---- Unsupported SNP features ----
// Status bits the image handles: the three mode bits and SNP features 8, 9, 14,
// 17 and 23.
constexpr u64 SNP_FEATURES_HANDLED = 0x824307;
// GHCB termination request exit and its reason word (set 0, reason 2).
constexpr u64 SVM_VMGEXIT_TERM_REQUEST = 0x8000FFFE;
constexpr u64 ghcb_term_reason(unsigned set, unsigned reason)
{
    return u64{set & 0xF} | (u64{reason & 0xFF} << 4);
}

// ---- VMM-communication exits (the exception's error code) ----
constexpr u64 SVM_EXIT_EXCP_BASE = 0x40;
constexpr u64 SVM_EXIT_LAST_EXCP = 0x5F;
constexpr u64 SVM_EXIT_RDTSC = 0x6E;
constexpr u64 SVM_EXIT_CPUID = 0x72;
constexpr u64 SVM_EXIT_IOIO = 0x7B;
constexpr u64 SVM_EXIT_RDTSCP = 0x87;

// Port-I/O exit information (exit info 1 of SVM_EXIT_IOIO).
constexpr u64 IOIO_TYPE_IN = 1ull << 0;
constexpr u64 IOIO_TYPE_STR = 1ull << 2;
constexpr u64 IOIO_REP = 1ull << 3;
constexpr u64 IOIO_DATA_8 = 1ull << 4;
constexpr u64 IOIO_DATA_16 = 1ull << 5;
constexpr u64 IOIO_DATA_32 = 1ull << 6;
constexpr u64 IOIO_ADDR_16 = 1ull << 7;
constexpr u64 IOIO_ADDR_32 = 1ull << 8;
constexpr u64 IOIO_ADDR_64 = 1ull << 9;
constexpr unsigned IOIO_SEG_SHIFT = 10;
constexpr u64 IOIO_SEG_ES = 0ull << IOIO_SEG_SHIFT;
constexpr u64 IOIO_SEG_DS = 3ull << IOIO_SEG_SHIFT;
constexpr unsigned IOIO_PORT_SHIFT = 16;

constexpr u64 X86_EFLAGS_DF = 1ull << 10;
constexpr u64 X86_CR4_OSXSAVE = 1ull << 18;

extern "C" {
void make_page_private(u64 address);
void make_page_shared(u64 address);

// 0 unless status bit 2 (SNP) is set; else the status without the handled bits.
u64 unhandled_snp_feature_bits(u64 status);
// Returns only when there is nothing to report; otherwise the guest ends.
void halt_on_unhandled_snp_features();

// The VMM-communication handlers of the early and the full exception table.
// Both return only when the instruction was emulated, with the frame updated.
void do_vc_no_ghcb(struct pt_regs *regs, unsigned long exit_code);
void handle_vc(struct pt_regs *regs, unsigned long exit_code);
}

// The exit information of the port-I/O instruction decoded in ctxt, or
// ES_DECODE_FAILED for an opcode that is no port I/O.
es_result vc_ioio_exitinfo(const es_em_ctxt *ctxt, u64 *exitinfo);
