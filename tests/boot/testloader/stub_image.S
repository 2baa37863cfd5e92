// Protected-mode part of a stand-in boot-protocol image for testing loaders: the
// 32-bit entry at offset 0 and the 64-bit entry at 0x200, as in the real image.
// It records how it was entered, reports that on COM1 as "PROBE stub.*" fields,
// then loads the probe kernel that follows it (plain ELF copy, no decoding) above
// itself and enters it with RSI = the boot parameter block. Runs at any address.
        .set    COM1, 0x3f8
        .set    TABLES, 0x1000              // 4 GiB identity map of the 32-bit path, 6 pages
        .set    ELF_INFO, 0x800             // u64 offset of the ELF from the start, u64 image size

        .text
        .code32
        .globl  stub_start
stub_start:
entry32:
        cli
        cld
        call    1f
1:      popl    %ebp
        subl    $(1b - entry32), %ebp
        movl    %esi, (state_esi - entry32)(%ebp)
        movl    %cr0, %eax
        movl    %eax, (state_cr0 - entry32)(%ebp)
        movl    %cr4, %eax
        movl    %eax, (state_cr4_32 - entry32)(%ebp)
        xorl    %eax, %eax
        movw    %cs, %ax
        movl    %eax, (state_cs - entry32)(%ebp)
        movw    %ds, %ax
        movl    %eax, (state_ds - entry32)(%ebp)
        pushfl
        popl    %eax
        movl    %eax, (state_flags - entry32)(%ebp)
        movl    $32, (state_mode - entry32)(%ebp)

        // Identity map of the first 4 GiB with 2 MiB pages, in our own six pages.
        leal    TABLES(%ebp), %edi
        movl    %edi, %edx                  // top-level table
        movl    $(6 * 1024), %ecx
        xorl    %eax, %eax
        rep stosl
        leal    0x1007(%edx), %eax
        movl    %eax, (%edx)
        movl    $0, %ecx
2:      movl    %ecx, %eax
        shll    $12, %eax
        leal    0x2007(%edx,%eax), %eax
        movl    %eax, 0x1000(%edx,%ecx,8)
        incl    %ecx
        cmpl    $4, %ecx
        jne     2b
        movl    $0, %ecx
3:      movl    %ecx, %eax
        shll    $21, %eax
        orl     $0x83, %eax
        movl    %eax, 0x2000(%edx,%ecx,8)
        movl    %ecx, %eax
        shrl    $11, %eax
        movl    %eax, 0x2004(%edx,%ecx,8)
        incl    %ecx
        cmpl    $2048, %ecx
        jne     3b

        leal    (gdt - entry32)(%ebp), %eax
        movl    %eax, (gdt_desc + 2 - entry32)(%ebp)
        lgdt    (gdt_desc - entry32)(%ebp)
        movl    %cr4, %eax
        orl     $0x20, %eax
        movl    %eax, %cr4
        movl    %edx, %cr3
        movl    $0xc0000080, %ecx
        rdmsr
        orl     $0x100, %eax
        wrmsr
        movl    %cr0, %eax
        orl     $0x80000001, %eax
        movl    %eax, %cr0
        leal    (entry64 - entry32)(%ebp), %eax
        pushl   $0x10
        pushl   %eax
        lret

        .align  8
gdt:
        .quad   0
        .quad   0x00cf9a000000ffff
        .quad   0x00af9a000000ffff
        .quad   0x00cf92000000ffff
gdt_desc:
        .word   31
        .long   0

        .org    0x200
        .code64
entry64:
        cli
        cld
        leaq    entry32(%rip), %rbp
        leaq    stack_top(%rip), %rsp
        cmpl    $32, state_mode(%rip)
        je      1f
        movl    $64, state_mode(%rip)
        movq    %rsi, state_esi(%rip)
        movq    %cr0, %rax
        movq    %rax, state_cr0(%rip)
        xorl    %eax, %eax
        movw    %cs, %ax
        movq    %rax, state_cs(%rip)
        pushfq
        popq    %rax
        movq    %rax, state_flags(%rip)
1:      movl    state_esi(%rip), %esi
        movq    %rsi, %r12
        movq    %cr4, %rax
        movq    %rax, state_cr4(%rip)
        movq    %cr3, %rax
        movq    %rax, state_cr3(%rip)

        leaq    key_mode(%rip), %rdi
        movq    state_mode(%rip), %rsi
        call    report
        leaq    key_base(%rip), %rdi
        movq    %rbp, %rsi
        call    report
        leaq    key_esi(%rip), %rdi
        movq    %r12, %rsi
        call    report
        leaq    key_cr0(%rip), %rdi
        movq    state_cr0(%rip), %rsi
        call    report
        leaq    key_cr4_32(%rip), %rdi
        movq    state_cr4_32(%rip), %rsi
        call    report
        leaq    key_cs(%rip), %rdi
        movq    state_cs(%rip), %rsi
        call    report
        leaq    key_ds(%rip), %rdi
        movq    state_ds(%rip), %rsi
        call    report
        leaq    key_flags(%rip), %rdi
        movq    state_flags(%rip), %rsi
        call    report
        leaq    key_cr4(%rip), %rdi
        movq    state_cr4(%rip), %rsi
        call    report
        leaq    key_cr3(%rip), %rdi
        movq    state_cr3(%rip), %rsi
        call    report

        // Output: above the image, 2 MiB aligned, at least 16 MiB.
        movq    (ELF_INFO + 8)(%rbp), %rax
        addq    %rbp, %rax
        addq    $0x1fffff, %rax
        andq    $-0x200000, %rax
        movq    $0x1000000, %rcx
        cmpq    %rcx, %rax
        cmovbq  %rcx, %rax
        movq    %rax, %r13                  // output
        leaq    key_output(%rip), %rdi
        movq    %r13, %rsi
        call    report

        movq    ELF_INFO(%rbp), %r14
        addq    %rbp, %r14                  // the ELF file
        movq    0x20(%r14), %r15
        addq    %r14, %r15                  // program headers
        movzwl  0x38(%r14), %ebx
4:      testl   %ebx, %ebx
        jz      5f
        cmpl    $1, 0(%r15)
        jne     6f
        movq    0x18(%r15), %rdi            // p_paddr
        subq    $0x1000000, %rdi
        addq    %r13, %rdi
        movq    0x08(%r15), %rsi
        addq    %r14, %rsi
        movq    0x20(%r15), %rcx
        rep movsb
6:      addq    $56, %r15
        decl    %ebx
        jmp     4b
5:      movq    0x18(%r14), %rax
        subq    $0x1000000, %rax
        addq    %r13, %rax
        movq    %r12, %rsi
        jmp     *%rax

// report(rdi = key, rsi = value): "PROBE stub.KEY=0x%016x\n"
report:
        movq    %rsi, %r8
        movq    %rdi, %r9
        leaq    prefix(%rip), %rdi
        call    puts
        movq    %r9, %rdi
        call    puts
        movl    $'=', %eax
        call    putc
        movl    $'0', %eax
        call    putc
        movl    $'x', %eax
        call    putc
        movl    $16, %r10d
8:      rolq    $4, %r8
        movl    %r8d, %eax
        andl    $15, %eax
        cmpl    $10, %eax
        jb      9f
        addl    $('a' - '0' - 10), %eax
9:      addl    $'0', %eax
        call    putc
        decl    %r10d
        jnz     8b
        movl    $'\n', %eax
        call    putc
        ret
puts:
        movzbl  (%rdi), %eax
        testl   %eax, %eax
        jz      1f
        call    putc
        incq    %rdi
        jmp     puts
1:      ret
putc:
        movl    %eax, %r11d
        movw    $(COM1 + 5), %dx
1:      inb     %dx, %al
        testb   $0x20, %al
        jz      1b
        movw    $COM1, %dx
        movl    %r11d, %eax
        outb    %al, %dx
        ret

prefix:         .asciz  "PROBE stub."
key_mode:       .asciz  "mode"
key_base:       .asciz  "base"
key_esi:        .asciz  "esi"
key_cr0:        .asciz  "cr0"
key_cr4_32:     .asciz  "cr4_at_entry32"
key_cs:         .asciz  "cs"
key_ds:         .asciz  "ds_at_entry32"
key_flags:      .asciz  "flags"
key_cr4:        .asciz  "cr4"
key_cr3:        .asciz  "cr3"
key_output:     .asciz  "output"

        .org    ELF_INFO
        .quad   0, 0                        // filled by make_stub_image.py
        .align  8
state_mode:     .quad   0
state_esi:      .quad   0
state_cr0:      .quad   0
state_cr4_32:   .quad   0
state_cs:       .quad   0
state_ds:       .quad   0
state_flags:    .quad   0
state_cr4:      .quad   0
state_cr3:      .quad   0
        .align  16
        .fill   1024, 1, 0
stack_top:
        .org    TABLES
        .fill   6 * 4096, 1, 0
        .org    0x8000

        .section .note.GNU-stack, "", @progbits
