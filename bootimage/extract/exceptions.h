// The 64-bit stage's exception table: page faults extend the identity map,
// NMIs are ignored, VMM-communication exceptions go to the confidential-guest
// support. Unexpected faults are reported on the early console and stop the
// boot. The table is emptied before the kernel proper is entered.
#pragma once

#include "boot/machine.h"
#include "boot/types.h"
#include "extract/pt_regs.h"

constexpr int BOOT_IDT_ENTRIES = 32;
constexpr int VECTOR_NMI = 2;
constexpr int VECTOR_PAGE_FAULT = 14;
constexpr int VECTOR_VMM_COMMUNICATION = 29;

// Gate fields: 64-bit code of the image's descriptor table; present, privilege
// level 0, 64-bit trap gate.
constexpr u16 GATE_CODE_SELECTOR = 0x0010;
constexpr u8 GATE_TYPE_TRAP64 = 0x8F;

// Page-fault error code bits that no mapping can cure.
constexpr u64 X86_PF_PROT = 1;  // protection fault on a present page
constexpr u64 X86_PF_USER = 4;
constexpr u64 X86_PF_RSVD = 8;  // reserved bit set in an entry

// One 16-byte gate, as raw bytes.
struct idt_gate {
    u8 bytes[16];
};
static_assert(sizeof(idt_gate) == 16);

// The table and its register image 16 bytes before it, in the initialised data
// so that they move with the image.
struct alignas(16) boot_idt_block {
    descriptor_table_register register_image;  // limit 0x01FF, run-time base
    u8 reserved_0a[6];
    idt_gate boot_idt[BOOT_IDT_ENTRIES];
};
static_assert(offsetof(boot_idt_block, register_image) == 0);
static_assert(offsetof(boot_idt_block, boot_idt) == 16);
static_assert(sizeof(boot_idt_block) == 16 + 512);

extern "C" {
extern boot_idt_block boot_idt_area;

// The entry stubs (assembly): build a pt_regs, call the handler, restore, IRETQ.
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_early_entry_stub();
void vc_entry_stub();

void install_early_idt();
void install_idt();

void handle_page_fault(struct pt_regs *regs, unsigned long error_code);
void handle_nmi(struct pt_regs *regs, unsigned long error_code);
[[noreturn]] void report_fault_and_stop(const char *message, u64 error_code, u64 address, u64 ip);
}

// Calls teardown_ghcb, then loads an empty table (limit 0, base 0): from then on
// every exception shuts the processor down.
void drop_idt();

// The gate bytes for a handler at `handler`.
idt_gate make_trap_gate(u64 handler);
