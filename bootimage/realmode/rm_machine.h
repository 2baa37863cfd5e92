// The real-mode stage's seam to the processor and the platform: port I/O, memory
// outside the stage's segment, flag probing, CPUID, MSRs, control and descriptor
// registers, the stack pointer and the BIOS. The stage links the real routines
// (machine_rm.cpp and entry.S); host tests link a scriptable fake.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

// The image of the registers that bios_call loads before the interrupt and stores
// after it; the order of the general registers is that of the all-registers push.
struct BOOT_PACKED bios_register_frame {
    union {
        struct {
            u32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
            u16 gs, fs, es, ds;
            u32 eflags;
        };
        struct {
            u16 di, hdi, si, hsi, bp, hbp, _sp, _hsp, bx, hbx, dx, hdx, cx, hcx, ax, hax;
        };
        struct {
            u8 _skip[16], bl, bh, hb2, hb3, dl, dh, hd2, hd3, cl, ch, hc2, hc3, al, ah, ha2, ha3;
        };
    };
};
static_assert(sizeof(bios_register_frame) == 44);
static_assert(offsetof(bios_register_frame, edi) == 0);
static_assert(offsetof(bios_register_frame, ebx) == 16);
static_assert(offsetof(bios_register_frame, eax) == 28);
static_assert(offsetof(bios_register_frame, gs) == 32);
static_assert(offsetof(bios_register_frame, ds) == 38);
static_assert(offsetof(bios_register_frame, eflags) == 40);
static_assert(offsetof(bios_register_frame, ax) == 28);
static_assert(offsetof(bios_register_frame, ah) == 29);
static_assert(offsetof(bios_register_frame, bh) == 17);
static_assert(offsetof(bios_register_frame, dh) == 21);
static_assert(offsetof(bios_register_frame, cl) == 24);

constexpr u32 X86_EFLAGS_CF = 1u << 0;
constexpr u32 X86_EFLAGS_ZF = 1u << 6;
constexpr u32 X86_EFLAGS_AC = 1u << 18;
constexpr u32 X86_EFLAGS_ID = 1u << 21;

extern "C" {
// One BIOS service: loads every register of `in` (DS, ES, FS, GS and EFLAGS
// included), runs interrupt n and stores every register into `out` when it is
// not null (out may equal in).
void bios_call(u8 n, const bios_register_frame *in, bios_register_frame *out);

u8 rm_inb(u16 port);
void rm_outb(u8 value, u16 port);
void rm_outw(u16 value, u16 port);

// Memory outside the stage's segment, as segment:offset.
u8 rm_far_read8(u16 seg, u16 off);
u16 rm_far_read16(u16 seg, u16 off);
u32 rm_far_read32(u16 seg, u16 off);
void rm_far_write16(u16 seg, u16 off, u16 value);
void rm_far_write32(u16 seg, u16 off, u32 value);

u16 rm_read_ds();
u16 rm_read_fs();
u16 rm_read_gs();
u16 rm_read_sp();

// True when the EFLAGS bits of mask can be changed (the bits are restored).
bool rm_eflags_toggles(u32 mask);
void rm_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
u32 rm_read_cr0();
void rm_write_cr0(u32 value);
// FNINIT, then FNSTSW and FNSTCW into the two words (which the caller presets).
void rm_fpu_probe(u16 *status, u16 *control);
u64 rm_rdmsr(u32 msr);
void rm_wrmsr(u32 msr, u64 value);
void rm_cpu_pause();

void rm_cli();
// Far call to the loader's real-mode switch hook (high 16 bits segment, low offset).
void rm_call_realmode_switch(u32 hook);
void rm_lidt(u16 limit, u32 base);
void rm_lgdt(u16 limit, u32 base);

[[noreturn]] void setup_halt();
[[noreturn]] void jump_to_protected_mode(u32 entry, u32 boot_params_linear);

// The stage's segment: the first byte beyond the zero-initialised data (where the
// heap starts), the header the loader filled in, and words at fixed offsets.
u16 rm_bss_end();
setup_header *rm_image_header();
u16 rm_segment_word(u16 off);
// Offset of one of the stage's own objects in its segment.
u32 rm_offset_of(const void *object);
// Pointer to an offset of the stage's segment.
void *rm_segment_pointer(u16 off);
}
