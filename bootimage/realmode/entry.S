/*
 * Entry of the real-mode setup stage and the few routines that need exact
 * control of the registers: the BIOS call, the halt and the switch to
 * protected mode. 16-bit code using 32-bit registers; calls use 32-bit return
 * addresses (calll/retl) like the compiled code, arguments in EAX, EDX, ECX.
 */
	.code16

	.section .entry, "ax"
	.globl setup_entry
	.type setup_entry, @function
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld
	/* The loader's stack, with a clean upper half for 32-bit addressing. */
	movzwl	%sp, %esp

	/* CS = DS from here on, so that the compiled code runs at its link offsets
	   whatever CS:IP the loader used to reach offset 0x200. */
	pushw	%ds
	pushw	$1f
	lretw
1:
	/* Stack choice, on the loader's stack (the routine only reads the header). */
	xorl	%edx, %edx
	movw	%ss, %cx
	movw	%ds, %ax
	cmpw	%ax, %cx
	jne	2f
	incl	%edx
2:	movzwl	%sp, %eax
	calll	choose_setup_stack
	movw	%ds, %cx
	movw	%cx, %ss
	movzwl	%ax, %esp
	sti

	/* Nothing of the zero-initialised data is read before this check. */
	calll	check_setup_signature

	movw	$__bss_start, %di
	movw	$_setup_bss_end, %cx
	subw	%di, %cx
	addw	$3, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_main
	jmp	setup_halt
	.size setup_entry, . - setup_entry

	.section .text.bios_call, "ax"
	.globl bios_call
	.type bios_call, @function
/* bios_call(AL = interrupt, EDX = in frame, ECX = out frame or 0) */
bios_call:
	/* One interrupt instruction serves every vector: patch its number. */
	cmpb	%al, 3f + 1
	je	1f
	movb	%al, 3f + 1
	jmp	1f			/* no stale prefetched copy of the old byte */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* Copy the frame onto the stack and load every register from it. */
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

3:	int	$0

	/* Store every register in the same layout. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* The caller's ECX (the out pointer) in the saved registers. */
	movl	68(%esp), %edi
	andw	%di, %di
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep movsl
4:
	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size bios_call, . - bios_call

	.section .text.setup_halt, "ax"
	.globl setup_halt
	.type setup_halt, @function
setup_halt:
1:	hlt
	jmp	1b
	.size setup_halt, . - setup_halt

	.section .text.jump_to_protected_mode, "ax"
	.globl jump_to_protected_mode
	.type jump_to_protected_mode, @function
/* jump_to_protected_mode(EAX = entry, EDX = linear address of boot_params) */
jump_to_protected_mode:
	movl	%edx, %esi

	/* Turn the far jump's offset into the landing code's linear address. */
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f

	movw	$0x18, %cx		/* flat data */
	movw	$0x20, %di		/* task state */

	movl	%cr0, %edx
	orb	$1, %dl			/* protection enable */
	movl	%edx, %cr0

	.byte	0x66, 0xea		/* ljmpl $0x10, $pm32_landing */
2:	.long	pm32_landing
	.word	0x10

	.code32
pm32_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp		/* the stack pointer as a flat address */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.size jump_to_protected_mode, . - jump_to_protected_mode
	.section .note.GNU-stack, "", @progbits
