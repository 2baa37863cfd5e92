// The real machine seam of the 64-bit image stage.
#include "boot/machine.h"

extern "C" {

// The subleaf goes into ECX on every call, because leaves that have subleaves read it there.
cpuid_regs machine_cpuid(u32 leaf, u32 subleaf)
{
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// RDMSR splits its result over EDX:EAX, so the halves are joined: EDX 1 and EAX 2 give
// 0x100000002. An MSR the processor does not implement raises a general-protection fault.
u64 machine_rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<u64>(hi) << 32) | lo;
}

void machine_wrmsr(u32 msr, u64 value)
{
    // The memory clobber keeps the compiler from moving loads and stores across the write, which
    // may change how memory behaves.
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)) : "memory");
}

#define READ_CR(n)                                        \
    u64 machine_read_cr##n()                              \
    {                                                     \
        u64 v;                                            \
        asm volatile("mov %%cr" #n ", %0" : "=r"(v));     \
        return v;                                         \
    }
READ_CR(0)
READ_CR(2)
READ_CR(3)
READ_CR(4)
#undef READ_CR

void machine_write_cr0(u64 value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }
// Loading CR3 switches page tables, so the clobber makes the compiler finish its pending table
// stores first.
void machine_write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
void machine_write_cr4(u64 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

void machine_lidt(const descriptor_table_register *idtr) { asm volatile("lidt %0" : : "m"(*idtr)); }
void machine_sidt(descriptor_table_register *idtr) { asm volatile("sidt %0" : "=m"(*idtr)); }
void machine_lgdt(const descriptor_table_register *gdtr) { asm volatile("lgdt %0" : : "m"(*gdtr)); }
void machine_invlpg(u64 address) { asm volatile("invlpg (%0)" : : "r"(address) : "memory"); }

// False means the processor had no random number ready (carry clear); *value must then not be
// used.
bool machine_rdrand(u64 *value)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

u64 machine_rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

bool machine_eflags_id_toggles()
{
    u64 before, after;
    // The first push keeps the original flags for the last popfq to restore. The second is read
    // into before, flipped in bit 21 (ID), loaded and read back: 0x2 becomes 0x200002, and the XOR
    // is nonzero only if the flip held.
    asm volatile("pushfq\n\t"
                 "pushfq\n\t"
                 "popq %0\n\t"
                 "movq %0, %1\n\t"
                 "xorq $0x200000, %1\n\t"
                 "pushq %1\n\t"
                 "popfq\n\t"
                 "pushfq\n\t"
                 "popq %1\n\t"
                 "popfq"
                 : "=&r"(before), "=&r"(after)
                 :
                 : "cc", "memory");
    return ((before ^ after) & 0x200000) != 0;
}

void machine_x87_init_and_store(u16 *status, u16 *control)
{
    // The operands are read-write, so values the caller stored beforehand stay in place if the
    // instructions store nothing.
    asm volatile("fninit\n\t"
                 "fnstsw %0\n\t"
                 "fnstcw %1"
                 : "+m"(*status), "+m"(*control)
                 :
                 : "memory");
}

void machine_halt_forever()
{
    // Interrupts stay as they are: a wake-up only halts again.
    for (;;)
        asm volatile("hlt");
}

void machine_cpu_relax() { asm volatile("pause"); }

u8 machine_inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void machine_outb(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void machine_outw(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

// A rep prefix on vmmcall encodes VMGEXIT. The hypervisor may change shared memory during the
// exit, hence the clobber.
void machine_vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }

int machine_pvalidate(u64 vaddr, bool huge_page, bool validate, bool *unchanged)
{
    int rc;
    bool no_change;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"  // pvalidate
                 : "=a"(rc), "=@ccc"(no_change)
                 : "a"(vaddr), "c"(static_cast<u64>(huge_page)), "d"(static_cast<u64>(validate))
                 : "memory", "cc");
    // Carry set means the page already had the requested state, which a return code of 0 alone
    // does not reveal.
    if (unchanged)
        *unchanged = no_change;
    return rc;
}

int machine_rmpadjust(u64 vaddr, bool huge_page, u64 attributes)
{
    int rc;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"  // rmpadjust
                 : "=a"(rc)
                 : "a"(vaddr), "c"(static_cast<u64>(huge_page)), "d"(attributes)
                 : "memory", "cc");
    return rc;
}

// ECX 0 selects XCR0. CR4.OSXSAVE must be set first, or the instruction faults as undefined.
u64 machine_xgetbv0()
{
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (u64{hi} << 32) | lo;
}

}  // extern "C"

// Both conversions keep the number unchanged, so they hold only while memory is identity-mapped.
void *phys_to_virt(u64 phys) { return reinterpret_cast<void *>(static_cast<uintptr_t>(phys)); }
u64 virt_to_phys(const void *ptr) { return reinterpret_cast<uintptr_t>(ptr); }
