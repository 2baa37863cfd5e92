// Entry of the probe kernel.
//
// Entered in 64-bit mode at its physical address, identity-mapped, RSI = boot
// parameter block. Until it runs on its own tables at its virtual address it only
// uses RIP-relative addressing, so it works wherever it was placed. It learns its
// virtual base from one relocated 64-bit field holding the link address of _text.
#include "probe.h"

        .section .head.text, "ax"
        .code64
        .globl probe_entry
probe_entry:
        // First of all the mark that only this instruction leaves: the check
        // of the entry reads it, as no address taken later can tell where the
        // loader jumped.
        movl    $PROBE_ENTRY_MARK, probe_entry_state+0xb0(%rip)
.Lentry_marked:
        .if     .Lentry_marked - probe_entry - PROBE_ENTRY_MARK_LENGTH
        .error  "the entry's first instruction is not PROBE_ENTRY_MARK_LENGTH bytes long"
        .endif
        cli
        cld
        // Record the registers as they were handed over.
        movq    %rsi, probe_entry_state+0(%rip)     // rsi
        movq    %rsp, probe_entry_state+8(%rip)     // rsp
        pushfq
        popq    %rax
        movq    %rax, probe_entry_state+16(%rip)    // rflags
        leaq    probe_entry(%rip), %rax
        movq    %rax, probe_entry_state+24(%rip)    // rip
        movq    %cr0, %rax
        movq    %rax, probe_entry_state+32(%rip)
        movq    %cr3, %rax
        movq    %rax, probe_entry_state+40(%rip)
        movq    %cr4, %rax
        movq    %rax, probe_entry_state+48(%rip)
        movl    $0xc0000080, %ecx
        rdmsr
        shlq    $32, %rdx
        orq     %rdx, %rax
        movq    %rax, probe_entry_state+56(%rip)    // efer
        sidt    probe_entry_state+64(%rip)          // limit (2) + base (8)
        sgdt    probe_entry_state+80(%rip)
        xorl    %eax, %eax
        movw    %cs, %ax
        movq    %rax, probe_entry_state+96(%rip)
        movw    %ds, %ax
        movq    %rax, probe_entry_state+104(%rip)
        movw    %ss, %ax
        movq    %rax, probe_entry_state+112(%rip)
        movq    %rdi, probe_entry_state+120(%rip)
        movq    %rbx, probe_entry_state+128(%rip)
        movq    %rbp, probe_entry_state+136(%rip)

        // Clear the zero-initialised data: nobody before us did.
        leaq    __bss_start(%rip), %rdi
        leaq    __bss_stop(%rip), %rcx
        subq    %rdi, %rcx
        shrq    $3, %rcx
        xorl    %eax, %eax
        rep stosq

        leaq    probe_stack_top(%rip), %rsp

        // Build the tables (position-independent C++); returns CR3, or 0 when the
        // placement cannot be used (it then reports and leaves QEMU itself).
        leaq    probe_entry_state(%rip), %rdi
        call    probe_build_tables
        testq   %rax, %rax
        jz      .Lhalt
        movq    %rax, %cr3

        // Continue at the virtual address: phys + (virtual _text - physical _text).
        movq    probe_entry_state+152(%rip), %rdx   // virtual _text
        leaq    _text(%rip), %rcx
        subq    %rcx, %rdx                          // virtual - physical
        leaq    .Lvirtual(%rip), %rax
        addq    %rdx, %rax
        addq    %rdx, %rsp
        jmp     *%rax
.Lvirtual:
        leaq    probe_entry_state(%rip), %rdi
        call    probe_main
.Lhalt:
        hlt
        jmp     .Lhalt

// Reloads the segment registers after the GDT changed; rdi = code selector,
// rsi = data selector.
        .text
        .globl probe_reload_segments
probe_reload_segments:
        movw    %si, %ds
        movw    %si, %es
        movw    %si, %ss
        xorl    %eax, %eax
        movw    %ax, %fs
        movw    %ax, %gs
        popq    %rax
        pushq   %rdi
        pushq   %rax
        lretq

// Exception stubs: every vector pushes an error word (0 when the processor does
// not) and its number, then reaches probe_exception with the frame.
        .macro  stub vec
        .align  16
        .if (\vec == 8) || (\vec == 10) || (\vec == 11) || (\vec == 12) || (\vec == 13) || (\vec == 14) || (\vec == 17) || (\vec == 21) || (\vec == 29) || (\vec == 30)
        .else
        pushq   $0
        .endif
        pushq   $\vec
        jmp     probe_exception_common
        .endm

        .align  16
        .globl probe_exception_stubs
probe_exception_stubs:
        .set    v, 0
        .rept   32
        stub    v
        .set    v, v + 1
        .endr

probe_exception_common:
        movq    %rsp, %rdi
        andq    $-16, %rsp
        call    probe_exception
1:      hlt
        jmp     1b

        .bss
        .align  4096
probe_stack:
        .skip   32768
        .globl  probe_stack_top
probe_stack_top:

// Registers as handed over, and what the tables step found (probe_support.h);
// initialised data, so the clear of the zero-initialised area keeps it.
        .data
        .align  16
        .globl  probe_entry_state
probe_entry_state:
        .fill   0xb8, 1, 0

        .section .note.GNU-stack, "", @progbits
