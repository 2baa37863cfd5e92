/*
 * Runs the 32-bit VMM-communication handler in a 32-bit code segment of this
 * (64-bit, non-PIE, below 4 GiB) host process, as the processor would enter it:
 * on a 32-bit stack with EFLAGS, CS, EIP and the error code pushed, and the
 * interrupted instruction a CPUID. The host's user-mode 32-bit code selector
 * is 0x23, its 64-bit one 0x33.
 *
 * void run_vc32(u32 error_code, u32 stack_top)
 *   vc32_regs (in this file's data, below 4 GiB): EAX, EBX, ECX, EDX in; EAX, EBX, ECX, EDX and ESP out. The handler
 *   resumes after the CPUID; should it not step over it, the real CPUID runs
 *   and overwrites the answer.
 *
 * A stand-in for the MSR-protocol routine answers from vc32_answers[leaf & 3]
 * [register], or fails for the register index in vc32_fail_index.
 */

	.data
	.balign	8
saved_rsp:	.quad 0
saved_ds:	.word 0
saved_es:	.word 0
far_to_32:	.long 0
		.word 0x23
	.balign	4
	.globl	vc32_fail_index
vc32_fail_index: .long -1
	.globl	vc32_answers
vc32_answers:	.fill 16, 4, 0
	.globl	vc32_regs
vc32_regs:	.fill 5, 4, 0

	.text
	.code64
	.globl	run_vc32
	.type	run_vc32, @function
run_vc32:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, saved_rsp(%rip)
	movw	%ds, saved_ds(%rip)
	movw	%es, saved_es(%rip)
	movl	%edi, %eax		/* error code, stack top */
	movl	%esi, %edx
	movl	%eax, %esi
	leaq	vc32_regs(%rip), %rdi
	leaq	enter32(%rip), %rax
	movl	%eax, far_to_32(%rip)
	ljmpl	*far_to_32(%rip)

	.code32
enter32:
	/* A 64-bit process may run with null data selectors, which 32-bit code
	   cannot use: take the stack's. */
	movw	%ss, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movl	%edx, %esp
	pushfl
	pushl	$0x23
	pushl	$interrupted
	pushl	%esi			/* the error code */
	movl	0(%edi), %eax
	movl	4(%edi), %ebx
	movl	8(%edi), %ecx
	movl	12(%edi), %edx
	jmp	handle_vc_32
interrupted:
	cpuid				/* stepped over by the handler */
resumed:
	movl	%eax, 0(%edi)
	movl	%ebx, 4(%edi)
	movl	%ecx, 8(%edi)
	movl	%edx, 12(%edi)
	movl	%esp, 16(%edi)
	ljmp	$0x33, $back64

	.code64
back64:
	movq	saved_rsp(%rip), %rsp
	movw	saved_ds(%rip), %ds
	movw	saved_es(%rip), %es
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	run_vc32, . - run_vc32

/* in EAX = register index, EBX = leaf; out EAX = 0 and EDX = value, or -1. */
	.code32
	.globl	cpuid_via_msr_protocol_32
	.type	cpuid_via_msr_protocol_32, @function
cpuid_via_msr_protocol_32:
	cmpl	vc32_fail_index, %eax
	je	2f
	pushl	%ecx
	movl	%ebx, %ecx
	andl	$3, %ecx
	shll	$2, %ecx
	addl	%eax, %ecx
	movl	vc32_answers(, %ecx, 4), %edx
	popl	%ecx
	xorl	%eax, %eax
	ret
2:	movl	$-1, %eax
	ret
	.size	cpuid_via_msr_protocol_32, . - cpuid_via_msr_protocol_32

	.code64
	.section .note.GNU-stack, "", @progbits
