// The real routines behind the stage's seam (16-bit code with 32-bit operands).
#include "realmode/rm_machine.h"

// Placed by the stage's linker script.
extern "C" u8 _setup_bss_end[];
// The header inside the stage's own image; setup_main copies it into boot_params through
// rm_image_header.
extern "C" setup_header setup_header_image;

extern "C" {

u8 rm_inb(u16 port)
{
    u8 v;
    // "Nd" lets the compiler encode ports up to 255 in the instruction and put larger ones in DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void rm_outb(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void rm_outw(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

// FS keeps the segment after the read, so the far helpers each load it anew and no caller may
// expect its old value. The offset goes in BX because 16-bit addressing accepts few base
// registers.
u8 rm_far_read8(u16 seg, u16 off)
{
    u8 v;
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "rm"(seg), "b"(off) : "memory");
    return v;
}

u16 rm_far_read16(u16 seg, u16 off)
{
    u16 v;
    asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "rm"(seg), "b"(off) : "memory");
    return v;
}

void rm_far_write16(u16 seg, u16 off, u16 value)
{
    asm volatile("movw %0, %%fs\n\tmovw %2, %%fs:(%1)" : : "rm"(seg), "b"(off), "r"(value) : "memory");
}

u32 rm_far_read32(u16 seg, u16 off)
{
    u32 v;
    asm volatile("movw %1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "rm"(seg), "b"(off) : "memory");
    return v;
}

void rm_far_write32(u16 seg, u16 off, u32 value)
{
    asm volatile("movw %0, %%fs\n\tmovl %2, %%fs:(%1)" : : "rm"(seg), "b"(off), "r"(value) : "memory");
}

u16 rm_read_ds()
{
    u16 v;
    asm volatile("movw %%ds, %0" : "=rm"(v));
    return v;
}

u16 rm_read_fs()
{
    u16 v;
    asm volatile("movw %%fs, %0" : "=rm"(v));
    return v;
}

u16 rm_read_gs()
{
    u16 v;
    asm volatile("movw %%gs, %0" : "=rm"(v));
    return v;
}

u16 rm_read_sp()
{
    u16 v;
    asm volatile("movw %%sp, %0" : "=rm"(v));
    return v;
}

// The first push keeps the original flags for the final popfl. The second copy has the mask
// flipped, is loaded and read back, and a bit that stayed flipped shows the processor implements
// it. cpu.cpp tests AC to tell level 4 from 3, and ID before using CPUID.
bool rm_eflags_toggles(u32 mask)
{
    u32 before, after;
    asm volatile("pushfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl %2, %1\n\t"
                 "pushl %1\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "popfl"
                 : "=&r"(before), "=&r"(after)
                 : "ri"(mask));
    return ((before ^ after) & mask) != 0;
}

void rm_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    u32 a, b, c, d;
    // ECX is set to 0 so that leaves with subleaves return their first one.
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "0"(leaf), "2"(0));
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

u32 rm_read_cr0()
{
    u32 v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void rm_write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }

// The caller's values go in first: without a coprocessor the stores change nothing, and
// collect_features still sees its 0xffff. CR0.EM and CR0.TS must be clear beforehand, or these
// instructions fault.
void rm_fpu_probe(u16 *status, u16 *control)
{
    u16 fsw = *status, fcw = *control;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(fsw), "+m"(fcw));
    *status = fsw;
    *control = fcw;
}

// An MSR the processor lacks raises a fault, so assess_cpu checks the vendor before coming here.
u64 rm_rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<u64>(hi) << 32) | lo;
}

void rm_wrmsr(u32 msr, u64 value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

// This is the encoding of PAUSE, which older processors run as a plain no-op.
void rm_cpu_pause() { asm volatile("rep; nop"); }

void rm_cli() { asm volatile("cli"); }

// The hook is a far pointer with the offset in its low word and the segment in its high word:
// 0x90001234 calls 9000:1234. Pushing it puts the two words in the order lcallw reads them.
void rm_call_realmode_switch(u32 hook)
{
    // The hook is the loader's code: it may use any register and returns with a
    // 16-bit far return; the stage's registers and segments are put back after it.
    asm volatile("pushal\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "pushl %0\n\t"
                 "movw %%sp, %%bp\n\t"
                 "lcallw *(%%bp)\n\t"
                 "addw $4, %%sp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popal"
                 :
                 : "r"(hook)
                 : "memory", "cc");
}

void rm_lidt(u16 limit, u32 base)
{
    // The processor expects a 2-byte limit directly followed by a 4-byte base; without packing,
    // two bytes of padding would shift the base.
    struct BOOT_PACKED {
        u16 limit;
        u32 base;
    } r = {limit, base};
    asm volatile("lidtl %0" : : "m"(r));
}

// The base is a linear address, so callers add DS * 16 to the table's offset. The limit is the
// table size minus one, 39 for setup_gdt.
void rm_lgdt(u16 limit, u32 base)
{
    struct BOOT_PACKED {
        u16 limit;
        u32 base;
    } r = {limit, base};
    asm volatile("lgdtl %0" : : "m"(r));
}

// The linker symbol's address is itself the value wanted, an offset in the stage's segment.
u16 rm_bss_end() { return static_cast<u16>(reinterpret_cast<uintptr_t>(_setup_bss_end)); }

setup_header *rm_image_header() { return &setup_header_image; }

// Reads through DS, so off counts from the start of the stage's own segment.
u16 rm_segment_word(u16 off)
{
    u16 v;
    asm volatile("movw (%1), %0" : "=r"(v) : "b"(off) : "memory");
    return v;
}

// Pointers in this stage are offsets in its data segment. A linear address needs DS * 16 added, as
// enter_protected_mode does for boot_params.
u32 rm_offset_of(const void *object) { return static_cast<u32>(reinterpret_cast<uintptr_t>(object)); }

void *rm_segment_pointer(u16 off) { return reinterpret_cast<void *>(static_cast<uintptr_t>(off)); }
}
