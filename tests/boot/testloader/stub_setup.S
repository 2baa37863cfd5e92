// Real-mode part of the stand-in image: what a boot loader that runs the setup
// code (QEMU's -kernel under the BIOS, GRUB's linux16) reaches. It fills the
// block of its own (a zeroed copy of the setup header, then the BIOS memory map;
// the one it was loaded with overlaps this code), switches to 32-bit protected
// mode and jumps to code32_start with ESI = that block. Linked at 0, the start of the
// segment the loader enters (file offset 0x200); the header's jump lands at 0x6c.
        .set    BLOCK, 0x4000               // offset of our block in the loader's segment

        .code16
        .text
        .org    0x6c
        .globl  setup_start
setup_start:
        cli
        cld
        movw    %cs, %ax
        subw    $0x20, %ax                  // the block starts 0x200 before our segment
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $0xf000, %esp

        // A zeroed block at offset BLOCK with the loader's setup header.
        movw    $BLOCK, %di
        movw    $2048, %cx
        xorw    %ax, %ax
        rep stosw
        movw    $0x1f1, %si
        movw    $(BLOCK + 0x1f1), %di
        movw    $(0x26c - 0x1f1), %cx
        rep movsb

        // Memory map from the BIOS into e820_table / e820_entries.
        xorl    %ebx, %ebx
        movw    $(BLOCK + 0x2d0), %di
        xorw    %bp, %bp
1:      movl    $0xe820, %eax
        movl    $0x534d4150, %edx           // "SMAP"
        movl    $20, %ecx
        int     $0x15
        jc      2f
        cmpl    $0x534d4150, %eax
        jne     2f
        incw    %bp
        addw    $20, %di
        testl   %ebx, %ebx
        jz      2f
        cmpw    $128, %bp
        jb      1b
2:      movw    %bp, %ax
        movb    %al, BLOCK + 0x1e8

        xorl    %ebx, %ebx
        movw    %ds, %bx
        shll    $4, %ebx                    // linear address of the block
        leal    0x200 + gdt(%ebx), %eax
        movl    %eax, %cs:gdt_desc + 2
        lgdtl   %cs:gdt_desc
        movl    %cr0, %eax
        orl     $1, %eax
        movl    %eax, %cr0
        leal    0x200 + protected(%ebx), %eax
        pushl   $0x08
        pushl   %eax
        lretl

        .code32
protected:
        movl    $0x10, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        leal    0xf000(%ebx), %esp
        leal    BLOCK(%ebx), %esi
        movl    0x214(%esi), %eax           // code32_start
        jmp     *%eax

        .align  8
gdt:
        .quad   0
        .quad   0x00cf9a000000ffff          // 0x08: 32-bit code
        .quad   0x00cf92000000ffff          // 0x10: data
gdt_desc:
        .word   23
        .long   0

        .section .note.GNU-stack, "", @progbits
