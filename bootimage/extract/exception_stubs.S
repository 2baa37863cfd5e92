/*
 * Exception entry stubs of the 64-bit stage. Each builds a pt_regs on the
 * interrupted code's stack (the processor's frame, the error code, then the
 * fifteen general registers), calls its handler with the frame and the error
 * code, restores the registers from the frame (a handler may have changed
 * them) and returns from the exception.
 */

#include "extract/exception_stub.inc"

	.section .text.boot_exceptions, "ax"
	.code64

	ENTRY_STUB page_fault_entry_stub, handle_page_fault, 0
	ENTRY_STUB nmi_entry_stub, handle_nmi, 1
	ENTRY_STUB vc_early_entry_stub, do_vc_no_ghcb, 0
	ENTRY_STUB vc_entry_stub, handle_vc, 0

	.section .note.GNU-stack, "", @progbits
