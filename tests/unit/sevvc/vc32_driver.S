/*
 * Runs the 32-bit VMM-communication handler in a 32-bit code segment of this
 * (64-bit, non-PIE, below 4 GiB) host process, as the processor would enter it:
 * on a 32-bit stack with EFLAGS, CS, EIP and the error code pushed, and the
 * interrupted instruction a CPUID (the mode switch: tests/unit/compat32_call.inc).
 *
 * void run_vc32(u32 error_code, u32 stack_top)
 *   vc32_regs (in this file's data, below 4 GiB): EAX, EBX, ECX, EDX in; EAX, EBX, ECX, EDX and ESP out. The handler
 *   resumes after the CPUID; should it not step over it, the real CPUID runs
 *   and overwrites the answer.
 *
 * A stand-in for the MSR-protocol routine answers from vc32_answers[leaf & 3]
 * [register], or fails for the register index in vc32_fail_index.
 */

#include "tests/unit/compat32_call.inc"

	.data
	COMPAT32_STATE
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
	COMPAT32_SAVE
	movl	%edi, %eax		/* error code, stack top */
	movl	%esi, %edx
	movl	%eax, %esi
	leaq	vc32_regs(%rip), %rdi
	COMPAT32_JUMP enter32

	.code32
enter32:
	COMPAT32_DATA_SELECTORS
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
	COMPAT32_RETURN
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
