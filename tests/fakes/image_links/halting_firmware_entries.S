/*
 * The firmware path's entries for test images built without that path: each
 * stops the processor. The image's header (the PE entry point), its 32-bit
 * firmware bridge and its handover entry lead here.
 */
	.section .text.firmware_entries, "ax"
	.code64

/* PE entry of 64-bit firmware. */
	.globl	firmware_image_entry
	.hidden	firmware_image_entry
	.type	firmware_image_entry, @function
firmware_image_entry:
	cli
1:	hlt
	jmp	1b
	.size	firmware_image_entry, . - firmware_image_entry

/* The 64-bit handover routine. */
	.globl	handover_entry_64
	.hidden	handover_entry_64
	.type	handover_entry_64, @function
handover_entry_64:
	cli
2:	hlt
	jmp	2b
	.size	handover_entry_64, . - handover_entry_64

/* The firmware boot flow, where the 32-bit handover road continues. */
	.globl	efi_stub_entry
	.hidden	efi_stub_entry
	.type	efi_stub_entry, @function
efi_stub_entry:
	cli
3:	hlt
	jmp	3b
	.size	efi_stub_entry, . - efi_stub_entry

	.section .note.GNU-stack, "", @progbits
