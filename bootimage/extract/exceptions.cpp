// Exception table set-up and the page-fault and NMI handlers.
#include "extract/exceptions.h"

#include "extract/confidential_calls.h"
#include "extract/console.h"
#include "extract/extract.h"
#include "extract/ident_map.h"
#include "lib/libc.h"

extern "C" {
// All gates zero (not present) at load.
__attribute__((section(".data.boot_idt"))) boot_idt_block boot_idt_area = {
    {sizeof(idt_gate) * BOOT_IDT_ENTRIES - 1, 0}, {}, {}};
}

namespace {

u64 address_of(void (*stub)()) { return reinterpret_cast<u64>(stub); }

// Each gate is built whole in a zeroed buffer, then copied into the table.
void set_gate(int vector, u64 handler)
{
    idt_gate gate = make_trap_gate(handler);
    memcpy(&boot_idt_area.boot_idt[vector], &gate, sizeof(gate));
}

void clear_gate(int vector)
{
    idt_gate gate{};
    memcpy(&boot_idt_area.boot_idt[vector], &gate, sizeof(gate));
}

void load_boot_idt()
{
    boot_idt_area.register_image.limit = sizeof(boot_idt_area.boot_idt) - 1;
    boot_idt_area.register_image.base = reinterpret_cast<u64>(&boot_idt_area.boot_idt);
    machine_lidt(&boot_idt_area.register_image);
}

}  // namespace

idt_gate make_trap_gate(u64 handler)
{
    idt_gate gate{};
    gate.bytes[0] = static_cast<u8>(handler);
    gate.bytes[1] = static_cast<u8>(handler >> 8);
    gate.bytes[2] = static_cast<u8>(GATE_CODE_SELECTOR);
    gate.bytes[3] = static_cast<u8>(GATE_CODE_SELECTOR >> 8);
    gate.bytes[4] = 0;  // interrupt stack table index: the interrupted stack
    gate.bytes[5] = GATE_TYPE_TRAP64;
    for (int i = 0; i < 6; i++)
        gate.bytes[6 + i] = static_cast<u8>(handler >> (16 + 8 * i));
    return gate;
}

extern "C" void install_early_idt()
{
    set_gate(VECTOR_VMM_COMMUNICATION, address_of(vc_early_entry_stub));
    load_boot_idt();
}

extern "C" void install_idt()
{
    set_gate(VECTOR_PAGE_FAULT, address_of(page_fault_entry_stub));
    set_gate(VECTOR_NMI, address_of(nmi_entry_stub));
    if (sev_status_word & SEV_STATUS_SEV_ES)
        set_gate(VECTOR_VMM_COMMUNICATION, address_of(vc_entry_stub));
    else
        clear_gate(VECTOR_VMM_COMMUNICATION);
    load_boot_idt();
}

void drop_idt()
{
    teardown_ghcb();
    boot_idt_area.register_image.limit = 0;
    boot_idt_area.register_image.base = 0;
    machine_lidt(&boot_idt_area.register_image);
}

extern "C" void report_fault_and_stop(const char *message, u64 error_code, u64 address, u64 ip)
{
    console_write(message);
    console_write("\nError Code: ");
    console_write_hex64(error_code);
    console_write("\nCR2: 0x");
    console_write_hex64(address);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex64(ip - current_image_layout().image_start);
    console_write("\n");
    fatal_error_halt("Stopping.\n");
}

extern "C" void handle_page_fault(struct pt_regs *regs, unsigned long error_code)
{
    u64 address = machine_read_cr2();
    bool ghcb = is_ghcb_page(address);
    u64 block = address & ~(PMD_SIZE - 1);

    if (error_code & (X86_PF_PROT | X86_PF_USER | X86_PF_RSVD))
        report_fault_and_stop("Unexpected page-fault:", error_code, address, regs->ip);
    if (ghcb)
        report_fault_and_stop("Page-fault on GHCB page:", error_code, address, regs->ip);
    // A block with address bits beyond the physical ones cannot be mapped one to
    // one (the topmost block would even end at 0): mapping it would only fault
    // again.
    if (block & ~physical_address_mask)
        report_fault_and_stop("Unexpected page-fault:", error_code, address, regs->ip);

    map_faulting_block(block);
}

extern "C" void handle_nmi(struct pt_regs *, unsigned long) {}
