// AMD SEV guest support: the published words (encryption mask, SEV status,
// GHCB protocol version), the GHCB MSR protocol, the GHCB page and its exits,
// the confidential-computing blob with its CPUID table, and the CPUID service
// used by the VMM-communication handlers.
//
// Everything here is one processor, interrupts off, no locking. Failures are not
// returned to the boot flow: the guest asks the hypervisor to terminate it
// (sev_es_terminate) or stops through fatal_error_halt.
#pragma once

#include "boot/boot_params.h"
#include "boot/efi.h"
#include "boot/types.h"
#include "confidential/insn.h"
#include "extract/pt_regs.h"

// ---- Processor interfaces ----
constexpr u32 MSR_AMD64_SEV_ES_GHCB = 0xC0010130;  // GHCB MSR
constexpr u32 MSR_AMD64_SEV = 0xC0010131;          // SEV status
constexpr u32 MSR_IA32_XSS = 0x00000DA0;

// Bits of the SEV status MSR (and so of sev_status_word).
constexpr u64 SEV_STATUS_SEV = 1ull << 0;
constexpr u64 SEV_STATUS_SEV_ES_ACTIVE = 1ull << 1;
constexpr u64 SEV_STATUS_SNP_ACTIVE = 1ull << 2;

// The GHCB protocol versions this image speaks.
constexpr u16 GHCB_PROTOCOL_MIN = 1;
constexpr u16 GHCB_PROTOCOL_MAX = 2;

// ---- GHCB MSR protocol: bits 11:0 carry the request or response code ----
constexpr u64 GHCB_MSR_INFO_MASK = 0xFFF;
constexpr u64 GHCB_MSR_SEV_INFO_RESP = 0x001;
constexpr u64 GHCB_MSR_SEV_INFO_REQ = 0x002;
constexpr u64 GHCB_MSR_CPUID_REQ = 0x004;
constexpr u64 GHCB_MSR_CPUID_RESP = 0x005;
constexpr u64 GHCB_MSR_REG_GPA_REQ = 0x012;
constexpr u64 GHCB_MSR_REG_GPA_RESP = 0x013;
constexpr u64 GHCB_MSR_PSC_REQ = 0x014;
constexpr u64 GHCB_MSR_PSC_RESP = 0x015;
constexpr u64 GHCB_MSR_HV_FT_REQ = 0x080;
constexpr u64 GHCB_MSR_HV_FT_RESP = 0x081;
constexpr u64 GHCB_MSR_TERM_REQ = 0x100;
constexpr u64 GHCB_HV_FT_SNP = 1ull << 0;  // bit 0 of the feature field (MSR bits 63:12)

// Page-state-change operations of the MSR request (bits 55:52).
constexpr u64 SNP_PAGE_STATE_PRIVATE = 1;
constexpr u64 SNP_PAGE_STATE_SHARED = 2;

// CPUID request: bits 31:30 select the register, bits 63:32 the leaf.
constexpr u64 ghcb_msr_cpuid_req(u32 leaf, unsigned reg)
{
    return (u64{leaf} << 32) | (u64{reg & 3} << 30) | GHCB_MSR_CPUID_REQ;
}
// Termination request: bits 15:12 reason set, bits 23:16 reason code.
constexpr u64 ghcb_msr_term_req(unsigned set, unsigned reason)
{
    return GHCB_MSR_TERM_REQ | (u64{set & 0xF} << 12) | (u64{reason & 0xFF} << 16);
}

// ---- Termination reasons (set, reason) ----
constexpr unsigned SEV_TERM_SET_GEN = 0;    // general set of the GHCB protocol
constexpr unsigned SEV_TERM_SET_IMAGE = 1;  // this image's own set
constexpr unsigned GHCB_SEV_ES_GEN_REQ = 0;         // (0,0) unhandled VMM-communication exception
constexpr unsigned GHCB_SEV_ES_PROT_UNSUPPORTED = 1; // (0,1) protocol version range
constexpr unsigned GHCB_SNP_UNSUPPORTED = 2;         // (0,2) SNP requirements not met
constexpr unsigned GHCB_TERM_REGISTER = 0;           // (1,0) GHCB registration refused
constexpr unsigned GHCB_TERM_PSC = 1;                // (1,1) page state change refused
constexpr unsigned GHCB_TERM_PVALIDATE = 2;          // (1,2) PVALIDATE failed
constexpr unsigned GHCB_TERM_NOT_VMPL0 = 3;          // (1,3) RMPADJUST failed
constexpr unsigned GHCB_TERM_CPUID = 4;              // (1,4) CPUID page invalid
constexpr unsigned GHCB_TERM_CPUID_HV = 5;           // (1,5) CPUID through the hypervisor failed

// ---- The GHCB page ----
struct ghcb_save_area {
    u8 reserved_0x000[0x1F8];
    u64 rax;               // 0x1F8
    u8 reserved_0x200[0x308 - 0x200];
    u64 rcx;               // 0x308
    u64 rdx;               // 0x310
    u64 rbx;               // 0x318
    u8 reserved_0x320[0x390 - 0x320];
    u64 sw_exit_code;      // 0x390
    u64 sw_exit_info_1;    // 0x398
    u64 sw_exit_info_2;    // 0x3A0
    u64 sw_scratch;        // 0x3A8
    u8 reserved_0x3b0[0x3E8 - 0x3B0];
    u64 xcr0;              // 0x3E8
    u8 valid_bitmap[16];   // 0x3F0: bit n = save-area quadword n is valid
};
static_assert(sizeof(ghcb_save_area) == 0x400);
static_assert(__builtin_offsetof(ghcb_save_area, rax) == 0x1F8);
static_assert(__builtin_offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(__builtin_offsetof(ghcb_save_area, rdx) == 0x310);
static_assert(__builtin_offsetof(ghcb_save_area, rbx) == 0x318);
static_assert(__builtin_offsetof(ghcb_save_area, sw_exit_code) == 0x390);
static_assert(__builtin_offsetof(ghcb_save_area, sw_exit_info_1) == 0x398);
static_assert(__builtin_offsetof(ghcb_save_area, sw_exit_info_2) == 0x3A0);
static_assert(__builtin_offsetof(ghcb_save_area, sw_scratch) == 0x3A8);
static_assert(__builtin_offsetof(ghcb_save_area, xcr0) == 0x3E8);
static_assert(__builtin_offsetof(ghcb_save_area, valid_bitmap) == 0x3F0);

constexpr unsigned GHCB_SHARED_BUF_SIZE = 2032;

struct alignas(4096) ghcb {
    ghcb_save_area save;   // 0x000 (0x408 bytes in the protocol; the rest reserved)
    u8 reserved_0x400[0x800 - sizeof(ghcb_save_area)];
    u8 shared_buffer[GHCB_SHARED_BUF_SIZE];  // 0x800
    u8 reserved_0xff0[10];
    u16 protocol_version;  // 0xFFA
    u32 ghcb_usage;        // 0xFFC
};
static_assert(sizeof(ghcb) == 4096);
static_assert(__builtin_offsetof(ghcb, shared_buffer) == 0x800);
static_assert(__builtin_offsetof(ghcb, protocol_version) == 0xFFA);
static_assert(__builtin_offsetof(ghcb, ghcb_usage) == 0xFFC);

// Valid-bitmap bit of a save-area field: its quadword index.
#define GHCB_BITMAP_IDX(field) (__builtin_offsetof(ghcb_save_area, field) / sizeof(u64))
static_assert(GHCB_BITMAP_IDX(rax) == 0x3F);
static_assert(GHCB_BITMAP_IDX(rcx) == 0x61);
static_assert(GHCB_BITMAP_IDX(rdx) == 0x62);
static_assert(GHCB_BITMAP_IDX(rbx) == 0x63);
static_assert(GHCB_BITMAP_IDX(sw_exit_code) == 0x72);
static_assert(GHCB_BITMAP_IDX(sw_exit_info_1) == 0x73);
static_assert(GHCB_BITMAP_IDX(sw_exit_info_2) == 0x74);
static_assert(GHCB_BITMAP_IDX(sw_scratch) == 0x75);
static_assert(GHCB_BITMAP_IDX(xcr0) == 0x7D);

// Bitmap helpers (bit n is bit n mod 64 of little-endian word n / 64).
void ghcb_set_valid(ghcb *g, unsigned bit);
bool ghcb_is_valid(const ghcb *g, unsigned bit);
// Clears sw_exit_code and both words of valid_bitmap: once per exception.
void ghcb_invalidate(ghcb *g);

// ---- Exit results and the emulation context ----
enum es_result {
    ES_OK = 0,
    ES_UNSUPPORTED = 1,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
    ES_RETRY = 5,
};

struct es_fault_info {
    u64 vector;
    u64 error_code;
    u64 cr2;
};

// The emulation context of a VMM-communication exception, one per exception on
// the handler's stack, zeroed at entry.
struct es_em_ctxt {
    struct pt_regs *regs;
    struct insn insn;
    es_fault_info fi;
};

// ---- CPUID ----
struct cpuid_leaf {
    u32 fn;
    u32 subfn;
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
};

struct snp_cpuid_fn {
    u32 eax_in;
    u32 ecx_in;
    u64 xcr0_in;
    u64 xss_in;
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
    u64 __reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(__builtin_offsetof(snp_cpuid_fn, xcr0_in) == 0x08);
static_assert(__builtin_offsetof(snp_cpuid_fn, xss_in) == 0x10);
static_assert(__builtin_offsetof(snp_cpuid_fn, eax) == 0x18);
static_assert(__builtin_offsetof(snp_cpuid_fn, edx) == 0x24);

constexpr u32 SNP_CPUID_COUNT_MAX = 64;
struct snp_cpuid_table {
    u32 count;
    u32 __reserved1;
    u64 __reserved2;
    snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 0xC10);
static_assert(__builtin_offsetof(snp_cpuid_table, fn) == 0x10);

// ---- Confidential-computing blob ----
constexpr u32 CC_BLOB_SEV_HDR_MAGIC = 0x45444D41;  // "AMDE"
struct cc_blob_sev_info {
    u32 magic;
    u16 version;
    u16 reserved;
    u64 secrets_phys;
    u32 secrets_len;
    u32 rsvd1;
    u64 cpuid_phys;
    u32 cpuid_len;
    u32 rsvd2;
};
static_assert(sizeof(cc_blob_sev_info) == 0x28);
static_assert(__builtin_offsetof(cc_blob_sev_info, cpuid_phys) == 0x18);
static_assert(__builtin_offsetof(cc_blob_sev_info, cpuid_len) == 0x20);

// A setup_data record of kind SETUP_DATA_CC_BLOB: the common 16-byte header
// (next, type, len), then the blob's 32-bit address.
struct cc_setup_data {
    u64 next;
    u32 type;
    u32 len;
    u32 cc_blob_address;
};
static_assert(__builtin_offsetof(cc_setup_data, cc_blob_address) == 0x10);

// ---- Error results of the CPUID service ----
constexpr int SEV_EIO = -5;
constexpr int SEV_EINVAL = -22;
constexpr int SEV_EOPNOTSUPP = -95;

extern "C" {
// Published words, all in the initialised data (they outlive the image's move).
extern u64 memory_encryption_mask;   // 1 << encryption bit under SEV, else 0
extern u64 sev_status_word;          // the SEV status MSR value
extern u16 negotiated_ghcb_version;  // 1 or 2 under SEV-ES, else 0
extern u64 encryption_probe_value;   // scratch of the encryption-bit checks

// The image's GHCB page (4 KiB aligned, zero-filled area) and the pointer to it
// once set up (null before; never cleared).
extern ghcb image_ghcb_page;
extern ghcb *active_ghcb;

// The CPUID table copied from the CC blob (count 0: none) and its range maxima.
extern snp_cpuid_table copied_cpuid_table;
extern u32 standard_leaf_max;
extern u32 hypervisor_leaf_max;
extern u32 extended_leaf_max;
// The accepted blob's full address (0: none). cc_blob_address in the block holds
// only 32 bits; the mapping step uses this one, so a blob above 4 GiB is mapped
// where it really is.
extern u64 accepted_cc_blob;

// -- 32-bit routines (sev_entry.S), called from 32-bit code with registers:
//   get_encryption_bit_position  -> EAX = position or 0
//   cpuid_via_msr_protocol_32    EAX = register index 0-3, EBX = leaf
//                                -> EAX = 0 and EDX = value, or EAX = -1
//   install_idt_32, verify_encryption_bit_32: no arguments
// boot_idt_32 gate 29 points at handle_vc_32 (vc_32.S), its only definition:
// it answers CPUID through the GHCB MSR protocol and asks for termination on
// any other exit. install_idt_32 names it, so the link always takes it in.

// -- Detection and set-up --
// Fills the three published words; terminates or halts on failure.
void establish_sev_mode(struct boot_params *bp);
// The SEV status MSR when CPUID reports SEV support, else 0.
u64 read_sev_status();
// Proves that memory read through `table` (not yet loaded) is the memory
// written through the tables in use; returns `table`, halts on a mismatch.
u64 verify_encryption_bit(u64 table);
// Moves the stack pointer to 0 - 4096 and halts for good: nothing of the
// failed mapping is trusted any more.
[[noreturn]] void sev_halt_at_top_of_memory();

// -- MSR protocol and the GHCB --
[[noreturn]] void sev_es_terminate(unsigned set, unsigned reason);
// One MSR-protocol exchange: writes `request`, VMGEXIT, returns the answer.
u64 sev_es_msr_exchange(u64 request);
es_result sev_es_ghcb_hv_call(ghcb *g, es_em_ctxt *ctxt, u64 exit_code, u64 exit_info_1,
                              u64 exit_info_2);
bool set_up_ghcb();
void teardown_ghcb();
bool is_ghcb_page(u64 address);

// -- CC blob --
bool snp_init(struct boot_params *bp);
u64 map_snp_pages_then_check(u64 table);

// -- CPUID service --
int __sev_cpuid_hv_msr(cpuid_leaf *leaf);
void cpuid_via_hypervisor(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf);
int snp_cpuid(ghcb *g, es_em_ctxt *ctxt, cpuid_leaf *leaf);

// -- Provided by the single-page attribute changes: 0 on success --
int mark_page_unencrypted(u64 address);
int mark_page_encrypted(u64 address);
int mark_page_not_present(u64 address);

}
