/*
 * The entries of 32-bit firmware and the bridge back to it.
 *
 * On IA-32 firmware the image is entered in 32-bit protected mode, either as a
 * PE image through the .compat table (compat_image_entry) or by a loader that
 * uses the 32-bit handover protocol (compat_handover_entry). Both save the
 * firmware's descriptor tables, selectors and stack in firmware_bridge_state,
 * build a small boot parameter block on the firmware's stack and run the
 * image's own 32-bit entry, which builds the early identity map, enters long
 * mode and, seeing native_firmware at 0, lands in compat_resume_64. From there
 * the firmware path runs in 64-bit mode on the firmware's stack and reaches the
 * firmware through call_32bit_firmware, which drops back to 32-bit mode for
 * each call.
 *
 * Everything is position-independent: the 32-bit code learns its address with
 * a call, and every distance is a link-time difference from that label.
 */

/* Offsets in the boot parameter block. */
#define BP_KERNEL_ALIGNMENT	0x230
#define BP_INIT_SIZE		0x260
#define BOOT_PARAMS_SIZE	4096

#include "firmware/entry/bridge_layout.h"

#define SELECTOR_CODE64		0x10
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define CR0_PG_BIT		31
#define CR4_PAE			0x20
#define LOWEST_OUTPUT		0x1000000
#define EFI_UNSUPPORTED_32	0x80000003

	.section .text.firmware_entries, "ax"

/*
 * compat_image_entry(image handle, system table): the PE entry for IA-32
 * firmware, cdecl. Returns to the firmware only when the processor cannot run
 * the image; firmware_bridge_state is then untouched.
 */
	.code32
	.globl	compat_image_entry
	.type	compat_image_entry, @function
compat_image_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%edi
	call	verify_cpu_support
	testl	%eax, %eax
	jnz	1f
	/* The firmware's loader zero-filled the zero-initialised area, and
	   caller_boot_params keeps its stored 0. */
	pushl	12(%ebp)			/* system table */
	pushl	8(%ebp)				/* image handle */
	call	compat_entry_common
1:	movl	$EFI_UNSUPPORTED_32, %eax
	popl	%edi
	popl	%ebx
	popl	%ebp
	ret
	.size	compat_image_entry, . - compat_image_entry

/*
 * compat_entry_common(image handle, system table): saves the firmware's state,
 * sets up the block on the firmware's stack and runs boot_entry_32. Never
 * returns.
 */
	.globl	compat_entry_common
	.type	compat_entry_common, @function
compat_entry_common:
	call	1f
1:	popl	%ebx				/* EBX = run-time address of 1 */
	leal	(firmware_bridge_state - 1b)(%ebx), %edx
	sgdtl	FB_GDTR(%edx)			/* limit and low base; high base stays 0 */
	movw	%cs, FB_CS(%edx)
	movw	%ds, FB_DS(%edx)
	sidtl	FB_IDTR(%edx)
	movl	%esp, FB_ESP(%edx)
	movl	4(%esp), %eax
	movl	%eax, FB_IMAGE_HANDLE(%edx)
	movl	8(%esp), %eax
	movl	%eax, FB_SYSTEM_TABLE(%edx)
	movb	$0, FB_NATIVE_FIRMWARE(%edx)

	/* The block boot_entry_32 expects: only the two fields it reads for the
	   move target. With a page alignment and the image's own footprint as
	   init_size the target is the image itself, so its early tables go in
	   the image's own page-table area and nothing is copied. */
	subl	$BOOT_PARAMS_SIZE, %esp
	movl	%esp, %esi
	movl	$0x1000, BP_KERNEL_ALIGNMENT(%esi)
	leal	(_head - 1b)(%ebx), %ecx	/* ECX = run-time _head */
	leal	(image_end - 1b)(%ebx), %eax
	subl	%ecx, %eax			/* EAX = footprint */
	/* Below 16 MiB boot_entry_32 would raise the target to 16 MiB and build
	   its tables outside the image, over whatever the firmware keeps there.
	   Shorten init_size by the difference (in 32-bit arithmetic, as
	   boot_entry_32 computes) so the target stays the image itself. */
	cmpl	$LOWEST_OUTPUT, %ecx
	jae	2f
	addl	%ecx, %eax
	subl	$LOWEST_OUTPUT, %eax
2:	movl	%eax, BP_INIT_SIZE(%esi)

	/* 32-bit firmware may run with paging on; boot_entry_32 wants it off. */
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	jmp	boot_entry_32
	.size	compat_entry_common, . - compat_entry_common

/*
 * compat_resume_64: where boot_entry_32 continues in 64-bit mode when
 * native_firmware is 0. Takes everything from firmware_bridge_state and runs
 * the firmware path on the firmware's stack. Never returns.
 */
	.code64
	.globl	compat_resume_64
	.type	compat_resume_64, @function
compat_resume_64:
	leaq	firmware_bridge_state(%rip), %rbx
	movl	FB_IMAGE_HANDLE(%rbx), %r12d
	movl	FB_SYSTEM_TABLE(%rbx), %r13d
	movl	FB_CALLER_BOOT_PARAMS(%rbx), %r14d
	/* Rounded down to 16, not just 8: the calls below then see the stack
	   alignment the calling conventions promise. */
	movl	FB_ESP(%rbx), %eax
	andl	$~15, %eax
	movq	%rax, %rsp

	/* Addresses stored in the image's data follow the place it runs at. */
	call	apply_image_relocations
	testl	%r14d, %r14d
	jz	1f

	/* Handover: the loader's block goes to the boot flow as it is. */
	call	run_image_constructors
	movq	%r12, %rdi
	movq	%r13, %rsi
	movq	%r14, %rdx
	call	efi_stub_entry
	jmp	2f

	/* The .compat entry: the PE entry builds the block. */
1:	movq	%r12, %rcx
	movq	%r13, %rdx
	subq	$32, %rsp			/* shadow area; the call fills the */
	call	firmware_image_entry		/* return-address slot of the 40 bytes */
	/* Only a system table that is none comes back; there is no way back
	   to a firmware that gave us one. */
2:	cli
3:	hlt
	jmp	3b
	.size	compat_resume_64, . - compat_resume_64

/*
 * call_32bit_firmware(function, word 1, ..., word 8) -> status, System V
 * variadic: function in EDI, words 1-5 in ESI, EDX, ECX, R8D, R9D, words 6-8
 * on the stack. Runs the 32-bit function in the firmware's own protected-mode
 * environment and returns its status widened to 64 bits.
 */
	.globl	call_32bit_firmware
	.type	call_32bit_firmware, @function
call_32bit_firmware:
	pushq	%rbp
	movq	%rsp, %rbp
	/* 32-bit code leaves the upper halves and R8-R15 undefined: every
	   register the caller keeps goes to memory. */
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%ds, %eax
	pushq	%rax				/* -48(%rbp) */
	movl	%es, %eax
	pushq	%rax				/* -56(%rbp) */
	movl	%ss, %eax
	pushq	%rax				/* -64(%rbp) */
	/* Our descriptor-table registers, restored on the way back. */
	subq	$32, %rsp
	sgdt	0(%rsp)				/* -96(%rbp) */
	sidt	16(%rsp)			/* -80(%rbp) */
	/* The eight argument words at the top of the stack, word 1 lowest. */
	subq	$32, %rsp
	movl	%esi, 0(%rsp)
	movl	%edx, 4(%rsp)
	movl	%ecx, 8(%rsp)
	movl	%r8d, 12(%rsp)
	movl	%r9d, 16(%rsp)
	movl	16(%rbp), %eax
	movl	%eax, 20(%rsp)
	movl	24(%rbp), %eax
	movl	%eax, 24(%rsp)
	movl	32(%rbp), %eax
	movl	%eax, 28(%rsp)

	leaq	firmware_bridge_state(%rip), %rax
	lidt	FB_IDTR(%rax)
	lgdt	FB_GDTR(%rax)
	movzwl	FB_DS(%rax), %edx
	movzwl	FB_CS(%rax), %ecx
	leaq	1f(%rip), %rax
	pushq	%rcx
	pushq	%rax
	lretq

	.code32
1:	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	%edx, %ss
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax		/* leaves long mode */
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	call	*%edi
	cli
	movl	%eax, %esi			/* ESI = 32-bit status */

	lgdtl	32(%esp)
	lidtl	48(%esp)
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	call	2f
2:	popl	%eax
	addl	$(3f - 2b), %eax
	pushl	$SELECTOR_CODE64
	pushl	%eax
	lretl

	.code64
3:	movl	%esp, %esp			/* the stack lies below 4 GiB */
	addq	$64, %rsp
	popq	%rax
	movl	%eax, %ss
	popq	%rax
	movl	%eax, %es
	popq	%rax
	movl	%eax, %ds
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs

	/* Bit 31 of the 32-bit status becomes bit 63; bits 30:0 stay. */
	movl	%esi, %eax
	btrl	$31, %eax
	jnc	4f
	btsq	$63, %rax
4:	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	call_32bit_firmware, . - call_32bit_firmware

/*
 * The handover entries: the 32-bit one at handover_offset, the 64-bit one
 * exactly 0x200 bytes after it.
 */
	.section .text.handover, "ax"
	.balign	16
	.code32
/*
 * compat_handover_entry(image handle, system table, boot parameter block),
 * the three arguments on the stack above the return address. Never returns.
 */
	.globl	compat_handover_entry
	.type	compat_handover_entry, @function
compat_handover_entry:
	cld
	call	1f
1:	popl	%ebx
	/* No loader zero-fills the image on this road. */
	leal	(bss_start - 1b)(%ebx), %edi
	leal	(bss_end - 1b)(%ebx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep	stosl
	popl	%eax				/* the return address: nothing returns */
	popl	%ecx				/* image handle */
	popl	%edx				/* system table */
	popl	%eax				/* the loader's block */
	movl	%eax, (firmware_bridge_state + FB_CALLER_BOOT_PARAMS - 1b)(%ebx)
	pushl	%edx
	pushl	%ecx
	call	compat_entry_common
	.size	compat_handover_entry, . - compat_handover_entry

	.code64
	.org	0x200
	.globl	handover_entry_64_place
handover_entry_64_place:
	/*
	 * Loaders differ in how they reach this address: some call it, some jump
	 * with the stack 16-byte aligned. The routine behind it (and the decoder
	 * with its SSE stores) needs the alignment a call gives, so the stack is
	 * realigned here and restored for the one case that returns to the loader.
	 */
	pushq	%rbp
	movq	%rsp, %rbp
	andq	$-16, %rsp
	call	handover_entry_64
	movq	%rbp, %rsp
	popq	%rbp
	ret

/*
 * The firmware's saved state, in the initialised data: the handover entry
 * clears the zero-initialised area after the 32-bit entries may have written
 * here. native_firmware is the flag of both the 32-bit entry and the firmware
 * path.
 */
	.section .data, "aw"
	.globl	firmware_bridge_state
	.type	firmware_bridge_state, @object
	.balign	8
firmware_bridge_state:
	.fill	FB_NATIVE_FIRMWARE, 1, 0
	.globl	native_firmware
native_firmware:
	.byte	1
	.size	firmware_bridge_state, FB_SIZE

	.section .note.GNU-stack, "", @progbits
