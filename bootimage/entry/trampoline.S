/*
 * paging_switch_trampoline: toggles between four- and five-level paging.
 *
 * The processor changes CR4.LA57 only with paging off, and paging can be
 * switched off only from 32-bit code, so the routine drops to compatibility
 * mode (selector 0x08), switches paging off, loads the new top-level table,
 * toggles LA57, switches paging on again and far-jumps back to 64-bit code
 * (selector 0x10).
 *
 * It never runs where it is linked: the caller copies it below 4 GiB, where the
 * current and the new tables both map it one to one, and adds the copy's
 * address to the far jump's 32-bit target operand. The 16-bit word right after
 * the code holds that operand's offset. Everything else is position-independent.
 *
 * In:  RDI = new top-level table (below 4 GiB), interrupts off.
 * Out: the other paging mode, CR3 = RDI; callee-saved registers and RSP kept.
 *      Stack contents are not touched in 32-bit mode, so the stack may lie
 *      anywhere (also above 4 GiB).
 */

#define SELECTOR_CODE32		0x08
#define SELECTOR_CODE64		0x10
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define CR0_PG_BIT		31
#define CR4_LA57_BIT		12

	.section .rodata.paging_switch_trampoline, "a"
	.balign	16
	.globl	paging_switch_trampoline
	.type	paging_switch_trampoline, @object
paging_switch_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* 32-bit code cannot hold the upper half of RSP. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	leaq	.Lcompat(%rip), %rax
	pushq	$SELECTOR_CODE32
	pushq	%rax
	lretq

.Ltail64:
	/* The upper halves of the registers are undefined after 32-bit code:
	   rebuild RSP from its low half (zero-extended) and the saved high half. */
	movl	%esp, %esp
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	ret

	.code32
.Lcompat:
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0		/* paging off: long mode inactive */
	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$CR4_LA57_BIT, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0		/* paging on under the new table */
	.byte	0xea			/* ljmpl $SELECTOR_CODE64, $copy + .Ltail64 */
.Ljump_target:
	.long	.Ltail64 - paging_switch_trampoline
	.word	SELECTOR_CODE64
	.globl	paging_switch_trampoline_relocation
paging_switch_trampoline_relocation:
	.word	.Ljump_target - paging_switch_trampoline
	.size	paging_switch_trampoline, . - paging_switch_trampoline

/* Copiers take a fixed span (code, relocation word, zero filler); the
   assembler refuses to move .org backwards should the code outgrow it. */
#define PAGING_SWITCH_COPY_SIZE	0xa0
	.org	paging_switch_trampoline + PAGING_SWITCH_COPY_SIZE, 0

	.section .note.GNU-stack, "", @progbits
