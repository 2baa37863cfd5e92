// What the identity map and the exception code call in the confidential-guest
// support (bootimage/confidential), and the words of it they read.
#pragma once

#include "boot/types.h"
#include "extract/pt_regs.h"

extern "C" {
// Page-table bit that marks memory encrypted (0 without encryption).
extern u64 memory_encryption_mask;
// The processor's report of active encryption features: bit 1 SEV-ES, bit 2 SNP.
extern u64 sev_status_word;

// True when `address` lies in the image's GHCB page.
bool is_ghcb_page(u64 address);
// Makes the GHCB page private and unmapped again before the kernel proper runs.
void teardown_ghcb();
// Under SNP maps the confidential-computing blob and its CPUID page, then checks
// that the encryption bit is honoured with `table` (a top-level table not yet
// loaded). Returns `table`.
u64 map_snp_pages_then_check(u64 table);
// Returns only when the guest runs with no SNP feature the image cannot handle.
void halt_on_unhandled_snp_features();

// VMM-communication handlers: before a GHCB exists, and with one.
void do_vc_no_ghcb(struct pt_regs *regs, unsigned long exit_code);
void handle_vc(struct pt_regs *regs, unsigned long exit_code);
}

// Bits of sev_status_word.
constexpr u64 SEV_STATUS_SEV_ES = 1ull << 1;
constexpr u64 SEV_STATUS_SNP = 1ull << 2;
