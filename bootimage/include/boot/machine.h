// The machine seam: every privileged or platform access of the image goes through
// these functions. The image links the real ones (bootimage/lib/machine_x86.cpp);
// host tests link the scriptable fakes of tests/fakes/machine_fake.cpp.
#pragma once

#include "boot/types.h"

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

struct BOOT_PACKED descriptor_table_register {
    u16 limit;
    u64 base;
};
static_assert(sizeof(descriptor_table_register) == 10);

extern "C" {
cpuid_regs machine_cpuid(u32 leaf, u32 subleaf);
u64 machine_rdmsr(u32 msr);
void machine_wrmsr(u32 msr, u64 value);

u64 machine_read_cr0();
u64 machine_read_cr2();
u64 machine_read_cr3();
u64 machine_read_cr4();
void machine_write_cr0(u64 value);
void machine_write_cr3(u64 value);
void machine_write_cr4(u64 value);

void machine_lidt(const descriptor_table_register *idtr);
void machine_sidt(descriptor_table_register *idtr);
void machine_lgdt(const descriptor_table_register *gdtr);
void machine_invlpg(u64 address);

// RDRAND: returns true and stores a value when the processor delivered one.
bool machine_rdrand(u64 *value);
u64 machine_rdtsc();

// Whether EFLAGS.ID (bit 21) can be toggled, that is whether CPUID exists;
// EFLAGS is restored afterwards.
bool machine_eflags_id_toggles();
// FNINIT, then FNSTSW and FNSTCW into the two words (which the caller presets).
void machine_x87_init_and_store(u16 *status, u16 *control);

// Stops the processor for good: HLT in a loop, interrupts left as they are.
[[noreturn]] void machine_halt_forever();
// A spin-wait hint for polling loops (PAUSE); never waits for an interrupt.
void machine_cpu_relax();

// Port I/O, the defaults behind io_port_access_table.
u8 machine_inb(u16 port);
void machine_outb(u8 value, u16 port);
void machine_outw(u16 value, u16 port);

// SEV-ES/SNP guest instructions. pvalidate and rmpadjust return the processor's
// result code (RAX) and, for pvalidate, whether the flags report no change.
void machine_vmgexit();
int machine_pvalidate(u64 vaddr, bool huge_page, bool validate, bool *unchanged);
int machine_rmpadjust(u64 vaddr, bool huge_page, u64 attributes);
// XGETBV of XCR0 (only valid while CR4.OSXSAVE is set).
u64 machine_xgetbv0();
}

// Physical memory reached by address. The image runs identity-mapped, so this is
// a cast; host tests map a fake physical arena.
void *phys_to_virt(u64 phys);
u64 virt_to_phys(const void *ptr);
