/*
 * Exception entry stubs of the 64-bit stage. Each builds a pt_regs on the
 * interrupted code's stack (the processor's frame, the error code, then the
 * fifteen general registers), calls its handler with the frame and the error
 * code, restores the registers from the frame (a handler may have changed
 * them) and returns from the exception.
 */

#define PT_REGS_ORIG_AX	0x78

	.section .text.boot_exceptions, "ax"
	.code64

.macro ENTRY_STUB name, handler, push_error_code
	.globl	\name
	.type	\name, @function
\name:
	.if \push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, %rdi
	movq	PT_REGS_ORIG_AX(%rsp), %rsi
	/* The handler is ordinary compiled code: give it the direction flag and
	   the 16-byte stack alignment it assumes. RBP is saved in the frame and
	   kept by the callee, so it can hold the frame's address. */
	movq	%rsp, %rbp
	andq	$-16, %rsp
	cld
	call	\handler
	movq	%rbp, %rsp

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp		/* the error code */
	iretq
	.size	\name, . - \name
.endm

	ENTRY_STUB page_fault_entry_stub, handle_page_fault, 0
	ENTRY_STUB nmi_entry_stub, handle_nmi, 1
	ENTRY_STUB vc_early_entry_stub, do_vc_no_ghcb, 0
	ENTRY_STUB vc_entry_stub, handle_vc, 0

	.section .note.GNU-stack, "", @progbits
