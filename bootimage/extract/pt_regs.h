// The register frame the exception entry stubs build on the interrupted code's
// stack, lowest address first: the fifteen general registers the stub pushes,
// the error code, then the frame the processor pushed. Handlers may change any
// field; the stub restores the registers from the frame before IRETQ.
#pragma once

#include <stddef.h>

#include "boot/types.h"

struct pt_regs {
    u64 r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
    u64 orig_ax;  // the exception's error code (0 for vectors without one)
    u64 ip, cs, flags, sp, ss;
};
static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(offsetof(pt_regs, r15) == 0x00);
static_assert(offsetof(pt_regs, bp) == 0x20);
static_assert(offsetof(pt_regs, r11) == 0x30);
static_assert(offsetof(pt_regs, ax) == 0x50);
static_assert(offsetof(pt_regs, di) == 0x70);
static_assert(offsetof(pt_regs, orig_ax) == 0x78);
static_assert(offsetof(pt_regs, ip) == 0x80);
static_assert(offsetof(pt_regs, cs) == 0x88);
static_assert(offsetof(pt_regs, flags) == 0x90);
static_assert(offsetof(pt_regs, sp) == 0x98);
static_assert(offsetof(pt_regs, ss) == 0xa0);

// Every exception handler of the stage has this form.
typedef void (*exception_handler)(struct pt_regs *regs, unsigned long error_code);
