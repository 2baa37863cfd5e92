/*
 * Places of the firmware entries until the firmware path is built: each stops
 * the processor. native_firmware keeps its stored value 1, so the 32-bit entry
 * always continues in the 64-bit entry.
 */
	.section .text.firmware_entries, "ax"

/* PE entry of 64-bit firmware; an image with the firmware path links its own. */
	.code64
	.weak	firmware_image_entry
firmware_image_entry:
	cli
1:	hlt
	jmp	1b

/* PE entry of IA-32 firmware, named by the .compat table. */
	.code32
	.globl	compat_image_entry
compat_image_entry:
	cli
2:	hlt
	jmp	2b

/* Landing point of the 32-bit firmware road in 64-bit mode. */
	.code64
	.globl	compat_resume_64
compat_resume_64:
	cli
3:	hlt
	jmp	3b

/* The handover entries: 32-bit, and the 64-bit one 0x200 bytes after it. */
	.section .text.handover, "ax"
	.balign	16
	.code32
	.globl	compat_handover_entry
compat_handover_entry:
	cli
4:	hlt
	jmp	4b
	.code64
	.org	0x200
	.globl	handover_entry_64_place
handover_entry_64_place:
	jmp	handover_entry_64

/* The 64-bit handover routine of an image without the firmware path. */
	.section .text.firmware_entries, "ax"
	.weak	handover_entry_64
handover_entry_64:
	cli
5:	hlt
	jmp	5b

	.section .data, "aw"
	.globl	native_firmware
native_firmware:
	.byte	1

	.section .note.GNU-stack, "", @progbits
