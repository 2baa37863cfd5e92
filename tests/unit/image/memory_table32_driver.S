/*
 * Runs the 32-bit entry's memory-table routine in a 32-bit code segment of this
 * (64-bit, non-PIE, below 4 GiB) host process. The host's user-mode 32-bit code
 * selector is 0x23, its 64-bit one 0x33.
 *
 * u32 run_memory_table_short_32(u32 block, u32 start, u32 end, u32 stack_top)
 *   calls it with ESI = block, EAX = start, EDX = end and marker values in EBX
 *   and EBP; returns its EAX. memory_table32_kept holds EBX, ESI and EBP as it
 *   left them.
 */

	.data
	.balign	8
saved_rsp:	.quad 0
saved_ds:	.word 0
saved_es:	.word 0
far_to_32:	.long 0
		.word 0x23
	.balign	4
result:		.long 0
	.globl	memory_table32_kept
memory_table32_kept: .fill 3, 4, 0

	.text
	.code64
	.globl	run_memory_table_short_32
	.type	run_memory_table_short_32, @function
run_memory_table_short_32:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, saved_rsp(%rip)
	movw	%ds, saved_ds(%rip)
	movw	%es, saved_es(%rip)
	leaq	enter32(%rip), %rax
	movl	%eax, far_to_32(%rip)
	movl	%esi, %eax			/* start */
	movl	%edi, %esi			/* block */
	movl	%ecx, %esp			/* the 32-bit stack; no push before the jump */
	ljmpl	*far_to_32(%rip)

	.code32
enter32:
	/* A 64-bit process may run with null data selectors, which 32-bit code
	   cannot use: take the stack's. */
	movw	%ss, %cx
	movw	%cx, %ds
	movw	%cx, %es
	movl	$0x0bbbbbbb, %ebx
	movl	$0x0eeeeeee, %ebp
	call	memory_table_short_32
	movl	%eax, result
	movl	%ebx, memory_table32_kept
	movl	%esi, memory_table32_kept + 4
	movl	%ebp, memory_table32_kept + 8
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
	movl	result(%rip), %eax
	ret
	.size	run_memory_table_short_32, . - run_memory_table_short_32

	.section .note.GNU-stack, "", @progbits
