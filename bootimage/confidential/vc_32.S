/*
 * VMM-communication handler of the 32-bit exception table, from the first
 * instruction of the 32-bit entry until long mode. Only CPUID is emulated: the
 * processor check and the encryption-bit probe are the only code that runs
 * here, and their CPUIDs are all that raise the exception. The answer comes
 * from the hypervisor through the GHCB MSR protocol, one register per exchange
 * (the subleaf is not sent).
 *
 * Entered through an interrupt gate with the error code (the exit code) above
 * the return frame. On success the error code is dropped, EIP steps over the
 * two-byte CPUID and IRET resumes; anything else asks for termination with
 * reason (0, 0), in place and for good.
 */

#define MSR_SEV_ES_GHCB		0xc0010130
#define GHCB_TERM_REQ		0x100
#define SVM_EXIT_CPUID		0x72
#define CPUID_INSN_LENGTH	2

/* VMGEXIT: the REP-prefixed VMMCALL. */
#define VMGEXIT	.byte 0xf3, 0x0f, 0x01, 0xd9

/* Frame offsets once the four registers are saved. */
#define SAVED_EDX	0
#define SAVED_ECX	4
#define SAVED_EBX	8
#define SAVED_EAX	12
#define ERROR_CODE	16

/* One output register of the leaf in EBX into the frame slot, or terminate. */
.macro FETCH index, slot
	movl	$\index, %eax
	call	cpuid_via_msr_protocol_32
	testl	%eax, %eax
	jnz	.Lterminate
	movl	%edx, \slot(%esp)
.endm

	.section .text.boot.sev32, "ax"
	.code32

	.globl	handle_vc_32
	.type	handle_vc_32, @function
handle_vc_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx

	cmpl	$SVM_EXIT_CPUID, ERROR_CODE(%esp)
	jne	.Lterminate

	/* The leaf stays in EBX, which the protocol routine keeps. */
	movl	SAVED_EAX(%esp), %ebx
	FETCH	0, SAVED_EAX
	FETCH	1, SAVED_EBX
	FETCH	2, SAVED_ECX
	FETCH	3, SAVED_EDX

	/* Only an answer that confirms SEV-ES support is believed. */
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001f, SAVED_EAX(%esp)
	jb	.Lterminate
1:	cmpl	$0x8000001f, %ebx
	jne	2f
	testl	$2, SAVED_EAX(%esp)
	jz	.Lterminate
2:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the error code */
	addl	$CPUID_INSN_LENGTH, (%esp)	/* EIP */
	iret

.Lterminate:
	movl	$MSR_SEV_ES_GHCB, %ecx
	movl	$GHCB_TERM_REQ, %eax
	xorl	%edx, %edx
	wrmsr
	VMGEXIT
	hlt
	jmp	.Lterminate
	.size	handle_vc_32, . - handle_vc_32

	.section .note.GNU-stack, "", @progbits
