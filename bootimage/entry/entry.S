/*
 * The protected-mode entries of the image and its self-move.
 *
 * boot_entry_32 sits at _head, the first byte of the protected-mode image;
 * boot_entry_64 sits exactly 0x200 bytes after it. All code here is
 * position-independent: the 32-bit code learns its own address with a call and
 * addresses everything relative to _head in EBP; the 64-bit code uses
 * RIP-relative addressing. Distances from _head are link-time constants
 * (sym - HEAD, resolved by the linker), never absolute addresses.
 */

/* Offsets in the boot parameter block. */
#define BP_SCRATCH		0x1e4
#define BP_KERNEL_ALIGNMENT	0x230
#define BP_INIT_SIZE		0x260

#define SELECTOR_CODE32		0x08
#define SELECTOR_CODE64		0x10
#define SELECTOR_DATA		0x18
#define SELECTOR_TSS		0x20

#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define CR4_PAE			0x20
#define CR4_KEEP_MASK		0x1060	/* PAE, MCE, LA57 */
#define CR0_LONG_MODE		0x80050033

/* Distances are taken from the entry's own first byte, which is _head. */
#define HEAD			boot_entry_32

#define LOWEST_OUTPUT		0x1000000
#define EARLY_TABLE_PAGES	6
#define PTE_TABLE		0x007	/* present, writable, user */
#define PDE_LARGE		0x183	/* present, writable, 2 MiB page, global */

	.section .head.text, "ax"
	.code32

	.globl	boot_entry_32
	.type	boot_entry_32, @function
boot_entry_32:
	cld
	cli
	/* The block's scratch word is the stack of the one call that tells us
	   where we run. */
	leal	(BP_SCRATCH + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - HEAD), %ebp		/* EBP = run-time _head */

	/* Slot 0 of the table doubles as its 32-bit register image. */
	leal	(boot_gdt - HEAD)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_top - HEAD)(%ebp), %esp
	pushl	$SELECTOR_CODE32
	leal	(2f - HEAD)(%ebp), %eax
	pushl	%eax
	lretl
2:
	/* The 32-bit exception table first: in an SEV-ES guest the processor
	   check's CPUID instructions raise VMM-communication exceptions. */
	call	install_idt_32
	call	verify_cpu_support
	testl	%eax, %eax
	jnz	boot_halt_32

	/* Move target = output address + init_size - footprint, in 32 bits. */
	movl	BP_KERNEL_ALIGNMENT(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$LOWEST_OUTPUT, %ebx
	jae	3f
	movl	$LOWEST_OUTPUT, %ebx
3:
	/* On the boot-protocol road the early tables go where the image will
	   move, at the top of [output, output + init_size). When the block's
	   memory table says RAM does not hold that window, tables there would
	   lie outside memory and the processor would reset at the switch to
	   long mode: build them in the running image's own page-table area
	   instead, so that the 64-bit entry can say why it stops. When RAM does
	   not hold even the running image, nothing can be said: halt. A window
	   that passes 4 GiB is not judged here. */
	cmpb	$1, (native_firmware - HEAD)(%ebp)
	jne	10f
	movl	%ebx, %eax
	movl	BP_INIT_SIZE(%esi), %edx
	addl	%ebx, %edx
	jc	10f
	call	memory_table_short_32
	testl	%eax, %eax
	jz	10f
	movl	%ebp, %eax
	leal	(image_end - HEAD)(%ebp), %edx
	call	memory_table_short_32
	testl	%eax, %eax
	jnz	boot_halt_32
	movl	%ebp, %ebx			/* EBX = the running image */
	jmp	11f
10:	addl	BP_INIT_SIZE(%esi), %ebx
	subl	$(image_end - HEAD), %ebx	/* EBX = move target */
11:

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* Upper half of every early table entry: the encryption bit, when the
	   guest has one; the encryption flag word then says so until the 64-bit
	   set-up reads the whole status. */
	call	get_encryption_bit_position
	xorl	%edx, %edx
	subl	$32, %eax
	jb	9f				/* 0: no encryption */
	btsl	%eax, %edx
	movl	$1, (sev_status_word - HEAD)(%ebp)
9:

	/* Early tables in pages 0-5 of the move target's page-table area. */
	leal	(pgtable_area - HEAD)(%ebx), %edi
	pushl	%edi
	xorl	%eax, %eax
	movl	$(EARLY_TABLE_PAGES * 4096 / 4), %ecx
	rep	stosl
	popl	%edi

	/* Page 0, entry 0: the third-level page. */
	leal	(0x1000 + PTE_TABLE)(%edi), %eax
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)

	/* Page 1, entries 0-3: the four directories. */
	leal	(0x2000 + PTE_TABLE)(%edi), %eax
	leal	0x1000(%edi), %ecx
	movl	$4, %ebp
4:	movl	%eax, 0(%ecx)
	movl	%edx, 4(%ecx)
	addl	$0x1000, %eax
	addl	$8, %ecx
	decl	%ebp
	jnz	4b

	/* Pages 2-5: 2048 entries of 2 MiB each map [0, 4 GiB). */
	leal	0x2000(%edi), %ecx
	movl	$PDE_LARGE, %eax
	movl	$2048, %ebp
5:	movl	%eax, 0(%ecx)
	movl	%edx, 4(%ecx)
	addl	$0x200000, %eax
	addl	$8, %ecx
	decl	%ebp
	jnz	5b

	/* Recover the image address the loops used EBP for. */
	call	6f
6:	popl	%ebp
	subl	$(6b - HEAD), %ebp

	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	$SELECTOR_TSS, %eax
	ltr	%ax

	/* An encrypted guest checks that the encrypted mapping reads back
	   what was written. */
	call	verify_encryption_bit_32

	/* Continue in the 64-bit entry, or on the 32-bit firmware road. */
	leal	(boot_entry_64 - HEAD)(%ebp), %eax
	cmpb	$1, (native_firmware - HEAD)(%ebp)
	je	7f
	leal	(compat_resume_64 - HEAD)(%ebp), %eax
7:	pushl	$SELECTOR_CODE64
	pushl	%eax
	movl	$CR0_LONG_MODE, %eax
	movl	%eax, %cr0
	lretl
	.size	boot_entry_32, . - boot_entry_32

	.globl	boot_halt_32
boot_halt_32:
	cli
8:	hlt
	jmp	8b



/*
 * The 64-bit entry: RSI = boot parameter block; paging on, the image, the block
 * and the output window mapped one to one.
 */
	.code64
	.org	0x200
	.globl	boot_entry_64
	.type	boot_entry_64, @function
boot_entry_64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	movq	%rsi, %r15			/* R15 = boot parameter block */
	leaq	_head(%rip), %rbp		/* RBP = run-time _head */

	/* Output address: _head rounded up to kernel_alignment, at least
	   16 MiB. The mask is the complement of (alignment - 1) taken in 64
	   bits, so an image above 4 GiB keeps its upper address bits. */
	movl	BP_KERNEL_ALIGNMENT(%r15), %eax
	decl	%eax
	leaq	(%rbp, %rax), %r13
	notq	%rax
	andq	%rax, %r13
	movl	$LOWEST_OUTPUT, %eax
	cmpq	%rax, %r13
	jae	1f
	movq	%rax, %r13			/* R13 = output address */
1:	movl	BP_INIT_SIZE(%r15), %eax
	subl	$(image_end - HEAD), %eax
	leaq	(%r13, %rax), %r12		/* R12 = move target */
	/* The running image's own boot stack until RAM is known to hold the
	   move target: the loader gave init_size bytes from here. */
	leaq	(boot_stack_top - HEAD)(%rbp), %rsp

	leaq	boot_gdt_register64(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SELECTOR_CODE64
	leaq	2f(%rip), %rax
	pushq	%rax
	lretq
2:
	/* C++ code may run from here on: give it its pointers. */
	call	apply_image_relocations

	/* A machine whose memory table leaves no RAM for the window stops
	   here with a message, before anything is written there. */
	movq	%r15, %rdi
	movq	%r13, %rsi
	call	check_boot_memory
	leaq	(boot_stack_top - HEAD)(%r12), %rsp

	/* The early exception table, then the encrypted-guest set-up with the
	   block. Both write only initialised data, which the move carries
	   along. */
	call	install_early_idt
	movq	%r15, %rdi
	call	establish_sev_mode

	movq	%cr4, %rax
	andl	$CR4_KEEP_MASK, %eax
	movq	%rax, %cr4

	/* Four or five paging levels from here on; a switch leaves CR3 on the
	   moved image's top-level page. R12, R13, R15 and RBP survive the call. */
	movq	%r15, %rdi
	leaq	(pgtable_top_level - HEAD)(%r12), %rsi
	call	configure_paging_levels

	pushq	$0
	popfq

	/* Copy [_head, bss_start) to the move target from the top down: the
	   target may overlap the source from above. */
	leaq	bss_start(%rip), %rcx
	subq	%rbp, %rcx
	shrq	$3, %rcx
	leaq	-8(%rbp, %rcx, 8), %rsi
	leaq	-8(%r12, %rcx, 8), %rdi
	std
	rep	movsq
	cld

	/* Point the moved register image at the moved table and load it. */
	leaq	(boot_gdt - HEAD)(%r12), %rax
	movq	%rax, (boot_gdt_register64 - HEAD + 2)(%r12)
	lgdt	(boot_gdt_register64 - HEAD)(%r12)

	leaq	(relocated_continuation - HEAD)(%r12), %rax
	jmp	*%rax
	.size	boot_entry_64, . - boot_entry_64

/* 32-bit code that does not have to lie before the 64-bit entry. */
	.code32
/*
 * Returns 0 in EAX when the processor can run the image, 1 when it cannot.
 * Keeps the flags, ESI and EBP; changes EAX, EBX, ECX, EDX and EDI.
 */
	.globl	verify_cpu_support
	.type	verify_cpu_support, @function
verify_cpu_support:
	pushfl
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_unusable
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	.Lcpu_features
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	.Lcpu_features
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	.Lcpu_features

	/* Family 6 model 0xD and later can have no-execute switched off by the
	   firmware (bit 34 of MSR 0x1A0); switch it back on. */
	movl	$1, %eax
	cpuid
	movl	%eax, %edi
	andl	$0x0ff00f00, %edi
	shrl	$8, %edi			/* family, extended family in 12-19 */
	movl	%eax, %ebx
	andl	$0x000f00f0, %ebx
	shrl	$4, %ebx			/* model, extended model in 12-15 */
	cmpl	$6, %edi
	ja	.Lcpu_nx
	jb	.Lcpu_features
	cmpl	$0xd, %ebx
	jb	.Lcpu_features
.Lcpu_nx:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34 of the register */
	jnc	.Lcpu_features
	wrmsr

.Lcpu_features:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx
	cmpl	$0x07008161, %edx
	jne	.Lcpu_unusable
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_unusable
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx			/* long mode */
	jnc	.Lcpu_unusable
	xorl	%eax, %eax
	jmp	.Lcpu_done
.Lcpu_unusable:
	movl	$1, %eax
.Lcpu_done:
	popfl
	ret
	.size	verify_cpu_support, . - verify_cpu_support

	.code64

/*
 * Runs in the moved copy. R12 = its _head, R13 = output address,
 * R15 = boot parameter block.
 */
	.section .text.boot, "ax"
	.globl	relocated_continuation
	.type	relocated_continuation, @function
relocated_continuation:
	/* Clear the zero-initialised area, the stack in use included: nothing
	   on it is needed any more. */
	leaq	bss_start(%rip), %rdi
	leaq	bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep	stosq
	leaq	boot_stack_top(%rip), %rsp

	call	install_idt
	call	apply_image_relocations
	call	run_image_constructors

	/* The identity map: from here on faults outside it extend it. */
	movq	%r15, %rdi
	call	build_identity_map

	movq	%r15, %rdi
	movq	%r13, %rsi
	call	boot_decompress_main

	movq	%r15, %rsi
	jmp	*%rax
	.size	relocated_continuation, . - relocated_continuation

/*
 * The descriptor tables. The 64-bit register image comes first in the
 * initialised data; its base holds the distance to the table until the 64-bit
 * entry adds its own address.
 */
	.section .data.boot_gdt, "aw"
	.balign	16
	.globl	boot_gdt_register64
boot_gdt_register64:
	.word	boot_gdt_end - boot_gdt - 1
	.quad	boot_gdt - boot_gdt_register64
	.balign	16
	.globl	boot_gdt
boot_gdt:
	.word	boot_gdt_end - boot_gdt - 1	/* slot 0: 32-bit register image */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data */
	.quad	0x0080890000000000		/* 0x20: task-state segment */
	.quad	0
boot_gdt_end:

	.section .note.GNU-stack, "", @progbits
