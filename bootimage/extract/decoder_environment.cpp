/*
 * Brackets a decoder run: enter saves CR0, CR4 and the FS base before changing them, and leave
 * restores them from the same record, so the two calls must be paired.
 */
#include "extract/decoder_environment.h"

#include "boot/machine.h"
#include "extract/console.h"

extern "C" {
alignas(64) u64 decoder_canary_block[8];
}

static_assert(STACK_CANARY_OFFSET / 8 < sizeof(decoder_canary_block) / 8);

void decoder_environment_enter(decoder_environment *saved)
{
    saved->cr0 = machine_read_cr0();
    saved->cr4 = machine_read_cr4();
    saved->fs_base = machine_rdmsr(MSR_FS_BASE);

    // A CR0 ending in 0xc (EM and TS set) ends in 0x2 after this; the register is written only
    // when the value changes.
    u64 cr0 = (saved->cr0 & ~(X86_CR0_EM | X86_CR0_TS)) | X86_CR0_MP;
    if (cr0 != saved->cr0)
        machine_write_cr0(cr0);
    u64 cr4 = saved->cr4 | X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT;
    if (cr4 != saved->cr4)
        machine_write_cr4(cr4);

    // Low byte zero, so an overflowing string copy cannot reproduce the canary.
    decoder_canary_block[STACK_CANARY_OFFSET / 8] = (0x5a17c3e94b2d8f00ull ^ (machine_rdtsc() << 8)) & ~0xffull;
    machine_wrmsr(MSR_FS_BASE, reinterpret_cast<uintptr_t>(decoder_canary_block));
}

// Compares against the live control registers, so a change made since enter is undone and an
// unchanged register is not written.
void decoder_environment_leave(const decoder_environment *saved)
{
    machine_wrmsr(MSR_FS_BASE, saved->fs_base);
    if (machine_read_cr4() != saved->cr4)
        machine_write_cr4(saved->cr4);
    if (machine_read_cr0() != saved->cr0)
        machine_write_cr0(saved->cr0);
}

#if !defined(BOOT_HOSTED)
// The decoder library checks its canary on return from its larger functions.
extern "C" [[noreturn]] void __stack_chk_fail()
{
    // Must not return: the caller's stack frame is already overwritten.
    fatal_error_halt("Stack smashing detected in the XZ decompressor");
}
#endif
