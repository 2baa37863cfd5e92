/*
 * Runs the exception entry stub on the host as the processor would enter it:
 * a frame of SS, RSP, RFLAGS, CS and RIP (and an error code for vectors that
 * have one) on the stack, every general register set from a table, then a
 * jump to the stub. The stub's IRETQ (allowed at the same privilege) comes
 * back to stub_driver_resume, which stores every general register and the
 * flags.
 *
 * void run_entry_stub(void (*stub)(), const u64 in[15], u64 out[16],
 *                     u64 error_code, int push_error_code, int misalign)
 * in/out: the fifteen registers in frame order (r15 ... rdi); out[15] the
 * flags after the return. The interrupted code runs with the direction flag
 * set.
 */
#include "extract/exception_stub.inc"

	.text
	ENTRY_STUB test_stub_with_error_code, stub_test_handler_entry, 0
	ENTRY_STUB test_stub_without_error_code, stub_test_handler_entry, 1

	/* Notes the stack pointer the handler is entered with, then goes on into
	   the C++ handler. */
	.globl	stub_test_handler_entry
stub_test_handler_entry:
	movq	%rsp, stub_handler_rsp(%rip)
	jmp	stub_test_handler

	.globl	run_entry_stub
run_entry_stub:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rdi, stub_target(%rip)
	movq	%rdx, stub_out(%rip)
	movl	%r9d, %eax
	andl	$1, %eax
	shll	$3, %eax
	movq	%rax, stub_misalign(%rip)
	subq	%rax, %rsp
	movq	%rsp, stub_resume_rsp(%rip)

	movl	%ss, %eax
	pushq	%rax
	pushq	stub_resume_rsp(%rip)
	std
	pushfq
	movl	%cs, %eax
	pushq	%rax
	leaq	stub_driver_resume(%rip), %rax
	pushq	%rax
	testl	%r8d, %r8d
	jz	1f
	pushq	%rcx
1:
	movq	%rsi, %rax
	movq	0x00(%rax), %r15
	movq	0x08(%rax), %r14
	movq	0x10(%rax), %r13
	movq	0x18(%rax), %r12
	movq	0x20(%rax), %rbp
	movq	0x28(%rax), %rbx
	movq	0x30(%rax), %r11
	movq	0x38(%rax), %r10
	movq	0x40(%rax), %r9
	movq	0x48(%rax), %r8
	movq	0x58(%rax), %rcx
	movq	0x60(%rax), %rdx
	movq	0x68(%rax), %rsi
	movq	0x70(%rax), %rdi
	movq	0x50(%rax), %rax
	jmp	*stub_target(%rip)

	.globl	stub_driver_resume
stub_driver_resume:
	pushq	%rax
	movq	stub_out(%rip), %rax
	movq	%r15, 0x00(%rax)
	movq	%r14, 0x08(%rax)
	movq	%r13, 0x10(%rax)
	movq	%r12, 0x18(%rax)
	movq	%rbp, 0x20(%rax)
	movq	%rbx, 0x28(%rax)
	movq	%r11, 0x30(%rax)
	movq	%r10, 0x38(%rax)
	movq	%r9, 0x40(%rax)
	movq	%r8, 0x48(%rax)
	movq	%rcx, 0x58(%rax)
	movq	%rdx, 0x60(%rax)
	movq	%rsi, 0x68(%rax)
	movq	%rdi, 0x70(%rax)
	popq	%rcx
	movq	%rcx, 0x50(%rax)
	pushfq
	popq	%rcx
	movq	%rcx, 0x78(%rax)
	cld
	addq	stub_misalign(%rip), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret

	.bss
	.balign	8
stub_target:	.quad	0
stub_out:	.quad	0
stub_misalign:	.quad	0
	.globl	stub_resume_rsp, stub_handler_rsp
stub_resume_rsp:	.quad	0
stub_handler_rsp:	.quad	0

	.section .note.GNU-stack, "", @progbits
