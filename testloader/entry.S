// Multiboot entry of the test loader, and the hand-off code it runs last.
        .section .multiboot, "a"
        .align  4
        .long   0x1badb002                      // magic
        .long   0x00000003                      // page-aligned modules, memory information
        .long   -(0x1badb002 + 0x00000003)

        .text
        .code32
        .globl  loader_start
loader_start:
        cli
        cld
        movl    $loader_stack_top, %esp
        pushl   %ebx                            // multiboot information
        pushl   %eax                            // magic
        call    loader_main
1:      hlt
        jmp     1b

        .bss
        .align  16
loader_stack:
        .skip   65536
loader_stack_top:

// Hand-off, run from its copy at 0x8000 with paging off. It enters long mode on the
// loader's identity tables, performs the copy and fill operations (so destinations
// above 4 GiB and over the loader itself work), then either jumps to a 64-bit entry
// with RSI = boot parameter block, or leaves long mode again and jumps to a 32-bit
// entry with ESI = boot parameter block, paging off and flat segments, or goes on
// down to real mode and jumps to a real-mode setup stage (mode 2: "entry" holds its
// segment, "bp" its stack pointer; CS = segment + 0x20, IP = 0, the other segment
// registers = segment, the BIOS's interrupt table, interrupts off).
        .section .trampoline, "awx"
        .code32
        .globl  trampoline_start
trampoline_start:
        lgdt    trampoline_gdtr
        ljmp    $0x08, $1f
1:      movl    $0x18, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        movl    $trampoline_stack_top, %esp

        movl    $0x20, %eax                     // PAE
        cmpl    $0, trampoline_params + 8       // five levels wanted
        je      2f
        orl     $0x1000, %eax                   // LA57
2:      movl    %eax, %cr4
        movl    trampoline_params + 4, %eax
        movl    %eax, %cr3
        movl    $0xc0000080, %ecx
        rdmsr
        orl     $0x100, %eax                    // long mode enable
        wrmsr
        movl    %cr0, %eax
        orl     $0x80000001, %eax
        movl    %eax, %cr0
        ljmp    $0x10, $long_mode

        .code64
long_mode:
        movl    trampoline_params + 12(%rip), %ebx    // operation count
        movl    trampoline_params + 16(%rip), %ebp    // operation array
3:      testl   %ebx, %ebx
        jz      6f
        movq    0(%rbp), %rax                   // kind
        movq    8(%rbp), %rdi                   // destination
        movq    16(%rbp), %rsi                  // source or fill byte
        movq    24(%rbp), %rcx                  // length
        cmpq    $1, %rax
        je      5f
        // copy, safe for overlap in either direction
        cmpq    %rsi, %rdi
        jbe     4f
        leaq    (%rsi,%rcx), %rax
        cmpq    %rax, %rdi
        jae     4f
        leaq    -1(%rsi,%rcx), %rsi
        leaq    -1(%rdi,%rcx), %rdi
        std
        rep movsb
        cld
        jmp     7f
4:      rep movsb
        jmp     7f
5:      movl    %esi, %eax                      // fill
        rep stosb
7:      addq    $32, %rbp
        decl    %ebx
        jmp     3b

6:      movq    trampoline_params + 32(%rip), %rsi  // boot parameter block
        movq    trampoline_params + 24(%rip), %rax  // entry
        cmpl    $1, trampoline_params + 0(%rip)     // 1: 64-bit entry
        jne     8f
        movl    trampoline_params + 20(%rip), %ecx  // hand-off tables, if any
        testl   %ecx, %ecx
        jz      9f
        movq    %rcx, %cr3
9:
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        jmp     *%rax

8:      // Back to 32-bit protected mode: compatibility mode first, then paging off.
        pushq   $0x08
        leaq    compat_mode(%rip), %rax
        pushq   %rax
        lretq
        .code32
compat_mode:
        movl    %cr0, %eax
        andl    $0x7fffffff, %eax
        movl    %eax, %cr0
        movl    $0xc0000080, %ecx
        rdmsr
        andl    $~0x100, %eax
        wrmsr
        xorl    %eax, %eax
        movl    %eax, %cr4
        movl    %eax, %cr3
        movl    $0x18, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        cmpl    $2, trampoline_params + 0
        je      realmode_handoff
        movl    trampoline_params + 32, %esi
        movl    trampoline_params + 24, %eax
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        jmp     *%eax

        // 16-bit protected mode first (its segment limits are real mode's), then
        // protection off. The code lies below 64 KiB, so CS = 0 reaches it.
realmode_handoff:
        ljmp    $0x28, $1f
        .code16
1:      movw    $0x30, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movl    %cr0, %eax
        andl    $~1, %eax
        movl    %eax, %cr0
        ljmp    $0, $2f
2:      xorw    %ax, %ax
        movw    %ax, %ds
        lidt    realmode_idtr
        movw    trampoline_params + 24, %ax     // the stage's segment
        movw    trampoline_params + 32, %bx     // its stack pointer
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movw    %bx, %sp
        addw    $0x20, %ax
        pushw   %ax
        pushw   $0
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        xorl    %ebp, %ebp
        lretw
        .code32

realmode_idtr:
        .word   0x3ff
        .long   0

        .align  16
trampoline_gdt:
        .quad   0
        .quad   0x00cf9a000000ffff              // 0x08: 32-bit code
        .quad   0x00af9a000000ffff              // 0x10: 64-bit code
        .quad   0x00cf92000000ffff              // 0x18: data
        .quad   0                               // 0x20: unused
        .quad   0x00009a000000ffff              // 0x28: 16-bit code, 64 KiB
        .quad   0x000092000000ffff              // 0x30: 16-bit data, 64 KiB
trampoline_gdtr:
        .word   trampoline_gdtr - trampoline_gdt - 1
        .long   trampoline_gdt

        .align  16
        .globl  trampoline_params
trampoline_params:
        .fill   48, 1, 0
        .align  16
        .fill   512, 1, 0
trampoline_stack_top:

        .section .note.GNU-stack, "", @progbits
