/*
 * Places of the firmware path's routines in an image built without it: each
 * stops the processor. An image with the firmware path links its own. The
 * entries of 32-bit firmware and the flag native_firmware live with the
 * firmware bridge (bootimage/firmware/entry/compat_entry.S), which every
 * image has.
 */
	.section .text.firmware_entries, "ax"
	.code64

/* PE entry of 64-bit firmware. */
	.weak	firmware_image_entry
firmware_image_entry:
	cli
1:	hlt
	jmp	1b

/* The 64-bit handover routine. */
	.weak	handover_entry_64
handover_entry_64:
	cli
2:	hlt
	jmp	2b

/* The firmware boot flow, where the 32-bit handover road continues. */
	.weak	efi_stub_entry
efi_stub_entry:
	cli
3:	hlt
	jmp	3b

	.section .note.GNU-stack, "", @progbits
