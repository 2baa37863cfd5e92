// What the decoder library needs of the processor while it runs: SSE usable
// (it has vector code and a carry-less-multiply CRC; with x87 emulation or a
// pending task switch flagged in CR0 its first SSE instruction would fault), and FS pointing at a block
// whose word at 0x28 is its stack-protector canary. Entering sets these up through
// the machine seam and remembers what was there; leaving puts it back, so both
// boot paths see their own state again afterwards.
#pragma once

#include "boot/types.h"

constexpr u32 MSR_FS_BASE = 0xc0000100;
constexpr u64 X86_CR0_MP = 1u << 1;
constexpr u64 X86_CR0_EM = 1u << 2;
constexpr u64 X86_CR0_TS = 1u << 3;
constexpr u64 X86_CR4_OSFXSR = 1u << 9;
constexpr u64 X86_CR4_OSXMMEXCPT = 1u << 10;
constexpr unsigned STACK_CANARY_OFFSET = 0x28;

struct decoder_environment {
    u64 cr0, cr4, fs_base;
};

void decoder_environment_enter(decoder_environment *saved);
void decoder_environment_leave(const decoder_environment *saved);

// The block FS points at while the decoder runs.
extern "C" u64 decoder_canary_block[8];
