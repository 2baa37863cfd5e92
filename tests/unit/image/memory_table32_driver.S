/*
 * Runs the 32-bit entry's memory-table routine in a 32-bit code segment of this
 * host process (tests/unit/compat32_call.inc).
 *
 * u32 run_memory_table_short_32(u32 block, u32 start, u32 end, u32 stack_top)
 *   calls it with ESI = block, EAX = start, EDX = end and marker values in EBX
 *   and EBP; returns its EAX. memory_table32_kept holds EBX, ESI and EBP as it
 *   left them.
 */

#include "tests/unit/compat32_call.inc"

	.data
	COMPAT32_STATE
	.balign	4
result:		.long 0
	.globl	memory_table32_kept
memory_table32_kept: .fill 3, 4, 0

	.text
	.code64
	.globl	run_memory_table_short_32
	.type	run_memory_table_short_32, @function
run_memory_table_short_32:
	COMPAT32_SAVE
	movl	%esi, %eax			/* start */
	movl	%edi, %esi			/* block */
	movl	%ecx, %esp			/* the 32-bit stack */
	COMPAT32_JUMP enter32

	.code32
enter32:
	COMPAT32_DATA_SELECTORS
	movl	$0x0bbbbbbb, %ebx
	movl	$0x0eeeeeee, %ebp
	call	memory_table_short_32
	movl	%eax, result
	movl	%ebx, memory_table32_kept
	movl	%esi, memory_table32_kept + 4
	movl	%ebp, memory_table32_kept + 8
	COMPAT32_RETURN
	movl	result(%rip), %eax
	ret
	.size	run_memory_table_short_32, . - run_memory_table_short_32

	.section .note.GNU-stack, "", @progbits
