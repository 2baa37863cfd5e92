/*
 * The 32-bit entry's question to the block's memory table, in 32-bit code of
 * its own (position-independent: it addresses only the block), so that host
 * tests can run it beside the rule it follows.
 */
#define BP_E820_ENTRIES		0x1e8
#define BP_E820_TABLE		0x2d0
#define E820_ENTRY_SIZE		20
#define E820_MAX_ENTRIES	128
#define E820_TYPE_RAM		1

	.section .text.boot32, "ax"
	.code32

/*
 * Whether the block's memory table (ESI) leaves a gap in RAM over [EAX, EDX),
 * a range below 4 GiB: EAX = 1 when it does, 0 when RAM holds it or the table
 * cannot tell (no entries, or all 128). The rule of lib/memory_table.h in 32
 * bits: an entry that starts at 4 GiB or above cannot hold such a range, and
 * one that ends at or past 4 GiB counts as ending at its top. Keeps EBX, ESI
 * and EBP.
 */
	.globl	memory_table_short_32
	.type	memory_table_short_32, @function
memory_table_short_32:
	pushl	%ebx
	pushl	%edi
	pushl	%ebp
	movl	%edx, %ebp			/* EBP = end; EAX = covered so far */
	movzbl	BP_E820_ENTRIES(%esi), %ecx
	testl	%ecx, %ecx
	jz	.Lmem_holds
	cmpl	$E820_MAX_ENTRIES, %ecx
	jae	.Lmem_holds
	/* Each pass moves the covered end past one RAM entry that holds it. */
.Lmem_pass:
	cmpl	%ebp, %eax
	jae	.Lmem_holds
	xorl	%edx, %edx			/* EDX = whether this pass moved it */
	leal	BP_E820_TABLE(%esi), %edi
	movzbl	BP_E820_ENTRIES(%esi), %ecx
.Lmem_entry:
	cmpl	$E820_TYPE_RAM, 16(%edi)
	jne	.Lmem_next
	cmpl	$0, 4(%edi)
	jne	.Lmem_next
	movl	0(%edi), %ebx
	cmpl	%eax, %ebx
	ja	.Lmem_next
	addl	8(%edi), %ebx
	jc	.Lmem_top
	cmpl	$0, 12(%edi)
	je	.Lmem_end
.Lmem_top:
	movl	$0xffffffff, %ebx
.Lmem_end:
	cmpl	%eax, %ebx
	jbe	.Lmem_next
	movl	%ebx, %eax
	movl	$1, %edx
.Lmem_next:
	addl	$E820_ENTRY_SIZE, %edi
	decl	%ecx
	jnz	.Lmem_entry
	testl	%edx, %edx
	jnz	.Lmem_pass
	movl	$1, %eax
	jmp	.Lmem_done
.Lmem_holds:
	xorl	%eax, %eax
.Lmem_done:
	popl	%ebp
	popl	%edi
	popl	%ebx
	ret
	.size	memory_table_short_32, . - memory_table_short_32

	.section .note.GNU-stack, "", @progbits
