/*
 * The 32-bit side of the SEV support, run by the 32-bit entry before long mode,
 * and the one 64-bit halt that must not use the stack it was given.
 *
 * The image may have been loaded anywhere: every 32-bit routine learns its own
 * run-time address with a call and reaches its data relative to it.
 *
 * Register conventions of the 32-bit routines (all keep ESI, EDI, EBP and the
 * registers not named):
 *   get_encryption_bit_position   out EAX = position or 0       (keeps EBX, ECX, EDX)
 *   cpuid_via_msr_protocol_32     in EAX = register index 0-3, EBX = leaf;
 *                                 out EAX = 0 and EDX = value, or EAX = -1
 *                                 (keeps EBX, ECX)
 *   write_idt_gate_32             in EAX = handler, ECX = vector, EDX = table
 *   install_idt_32                (changes EAX, ECX, EDX)
 *   verify_encryption_bit_32      returns only on success (changes EAX, ECX, EDX)
 */

#define MSR_SEV_ES_GHCB		0xc0010130
#define MSR_SEV_STATUS		0xc0010131
#define GHCB_CPUID_REQ		0x004
#define GHCB_CPUID_RESP		0x005
#define GHCB_TERM_REQ		0x100
#define SELECTOR_CODE32		0x08
#define VC_VECTOR		29

/* VMGEXIT: the REP-prefixed VMMCALL. */
#define VMGEXIT	.byte 0xf3, 0x0f, 0x01, 0xd9

	.section .text.boot.sev32, "ax"
	.code32

	.globl	get_encryption_bit_position
	.type	get_encryption_bit_position, @function
get_encryption_bit_position:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x8000001f, %eax
	jb	1f
	movl	$0x8000001f, %eax
	cpuid
	btl	$1, %eax			/* SEV supported */
	jnc	1f
	pushl	%ebx
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	popl	%ebx
	btl	$0, %eax			/* SEV active */
	jnc	1f
	movl	%ebx, %eax
	andl	$0x3f, %eax
	jmp	2f
1:	xorl	%eax, %eax
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
	.size	get_encryption_bit_position, . - get_encryption_bit_position

	.globl	cpuid_via_msr_protocol_32
	.type	cpuid_via_msr_protocol_32, @function
cpuid_via_msr_protocol_32:
	pushl	%ecx
	shll	$30, %eax
	orl	$GHCB_CPUID_REQ, %eax
	movl	%ebx, %edx
	movl	$MSR_SEV_ES_GHCB, %ecx
	wrmsr
	VMGEXIT
	rdmsr
	/* Bits 29:12 zero and bits 11:0 the response code; bits 31:30 are not
	   looked at. */
	andl	$0x3fffffff, %eax
	cmpl	$GHCB_CPUID_RESP, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret
	.size	cpuid_via_msr_protocol_32, . - cpuid_via_msr_protocol_32

	.globl	write_idt_gate_32
	.type	write_idt_gate_32, @function
write_idt_gate_32:
	pushl	%ebx
	leal	(%edx, %ecx, 8), %edx		/* the gate */
	movl	%eax, %ebx
	andl	$0x0000ffff, %ebx
	orl	$(SELECTOR_CODE32 << 16), %ebx
	movl	%ebx, 0(%edx)
	andl	$0xffff0000, %eax
	orl	$0x8e00, %eax			/* present, ring 0, 32-bit interrupt gate */
	movl	%eax, 4(%edx)
	popl	%ebx
	ret
	.size	write_idt_gate_32, . - write_idt_gate_32

	.globl	install_idt_32
	.type	install_idt_32, @function
install_idt_32:
	call	1f
1:	popl	%edx
	leal	(handle_vc_32 - 1b)(%edx), %eax
	leal	(boot_idt_32_descriptor - 1b)(%edx), %ecx
	leal	(boot_idt_32 - 1b)(%edx), %edx
	movl	%edx, 2(%ecx)
	pushl	%ecx
	movl	$VC_VECTOR, %ecx
	call	write_idt_gate_32
	popl	%ecx
	lidt	(%ecx)
	ret
	.size	install_idt_32, . - install_idt_32

/*
 * Called with the early tables (built with the encryption bit) in CR3, PAE and
 * long mode enabled, paging still off.
 */
	.globl	verify_encryption_bit_32
	.type	verify_encryption_bit_32, @function
verify_encryption_bit_32:
	pushl	%ebx
	call	1f
1:	popl	%ebx
	leal	(sev_status_word - 1b)(%ebx), %ecx
	cmpl	$0, (%ecx)
	je	4f
	leal	(encryption_probe_value - 1b)(%ebx), %ebx
2:	rdrand	%eax
	jnc	2b
3:	rdrand	%edx
	jnc	3b
	movl	%eax, 0(%ebx)
	movl	%edx, 4(%ebx)

	movl	%cr0, %ecx
	pushl	%ecx
	movl	$0x80000001, %ecx
	movl	%ecx, %cr0
	cmpl	%eax, 0(%ebx)
	jne	5f
	cmpl	%edx, 4(%ebx)
	jne	5f
	popl	%ecx
	movl	%ecx, %cr0
4:	popl	%ebx
	ret
	/* The encrypted mapping reads other memory: nothing can be trusted. */
5:	hlt
	jmp	5b
	.size	verify_encryption_bit_32, . - verify_encryption_bit_32

/*
 * Default VMM-communication handler of the 32-bit table, for images that carry
 * no handler of their own: nothing can be emulated, so ask for termination,
 * in place, for good.
 */
	.weak	handle_vc_32
	.type	handle_vc_32, @function
handle_vc_32:
1:	movl	$MSR_SEV_ES_GHCB, %ecx
	movl	$GHCB_TERM_REQ, %eax
	xorl	%edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp	1b
	.size	handle_vc_32, . - handle_vc_32

	.code64
	.section .text.boot, "ax"
	.globl	sev_halt_at_top_of_memory
	.type	sev_halt_at_top_of_memory, @function
sev_halt_at_top_of_memory:
	movq	$-4096, %rsp
1:	hlt
	jmp	1b
	.size	sev_halt_at_top_of_memory, . - sev_halt_at_top_of_memory

/* Used before the move only; kept in the initialised data, which moves along. */
	.section .data.confidential, "aw"
	.balign	8
	.globl	boot_idt_32
boot_idt_32:
	.fill	32, 8, 0
	.globl	boot_idt_32_descriptor
boot_idt_32_descriptor:
	.word	0x00ff
	.long	0
	.word	0

	.section .note.GNU-stack, "", @progbits
