/*
 * A small IA-32 UEFI application that starts the boot image through its
 * .compat entry table, as a firmware loader that honours that table would:
 * it copies the image it carries into pages of its own, finds the i386 entry
 * in the .compat section and calls it with its own image handle and the
 * system table (so the image's command line is this program's load options).
 * When the entry comes back it writes the returned status to COM1 and hands it
 * to the firmware.
 *
 * Assembled as one flat section with its own PE32 headers; everything is
 * addressed relative to the running code, so the file needs no relocations.
 * IMAGE_FILE names the boot image to carry; with IMAGE_MAX_ADDRESS the image's
 * pages lie at or below that address.
 */
#define COM1			0x3f8
#define EFI_SYSTEM_TABLE_BOOTTIME	0x3c
#define EFI_BOOT_ALLOCATE_PAGES	32
#define ALLOCATE_ANY_PAGES	0
#define ALLOCATE_MAX_ADDRESS	1
#define EFI_LOADER_CODE		1
#define PE_SIZE_OF_IMAGE	80	/* from the PE signature, PE32+ header */
#define COMPAT_NAME_LOW		0x6d6f632e	/* ".com" */
#define COMPAT_NAME_HIGH	0x00746170	/* "pat\0" */

	.text
	.code32
file_start:
	.ascii	"MZ"
	.fill	0x3a, 1, 0
	.long	pe_header - file_start
pe_header:
	.ascii	"PE\0\0"
	.short	0x014c				/* i386 */
	.short	1				/* one section */
	.long	0, 0, 0
	.short	optional_end - optional_start
	.short	0x0102				/* executable, 32-bit machine */
optional_start:
	.short	0x010b				/* PE32 */
	.byte	0, 0
	.long	section_end - section_start	/* SizeOfCode */
	.long	0, 0
	.long	shim_entry - file_start		/* AddressOfEntryPoint */
	.long	section_start - file_start	/* BaseOfCode */
	.long	0				/* BaseOfData */
	.long	0				/* ImageBase */
	.long	0x1000, 0x1000			/* section and file alignment */
	.short	0, 0, 0, 0, 0, 0
	.long	0
	.long	section_end - file_start	/* SizeOfImage */
	.long	section_start - file_start	/* SizeOfHeaders */
	.long	0
	.short	10				/* UEFI application */
	.short	0
	.long	0, 0, 0, 0, 0
	.long	6				/* data directories, all empty */
	.fill	6 * 8, 1, 0
optional_end:
	.ascii	".text\0\0\0"
	.long	section_end - section_start
	.long	section_start - file_start
	.long	section_end - section_start
	.long	section_start - file_start
	.long	0, 0
	.short	0, 0
	.long	0xe0000060			/* code, data, read, write, execute */
	.balign	0x1000, 0

section_start:
/* efi_main(image handle, system table), cdecl. */
shim_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	1f
1:	popl	%ebx				/* EBX = run-time address of 1 */

	leal	(msg_start - 1b)(%ebx), %eax
	call	serial_puts

	/* Pages for the whole image in memory. */
	leal	(carried_image - 1b)(%ebx), %esi
	movl	0x3c(%esi), %eax
	movl	PE_SIZE_OF_IMAGE(%esi, %eax), %ecx
	addl	$0xfff, %ecx
	shrl	$12, %ecx
	pushl	$0
#if defined(IMAGE_MAX_ADDRESS)
	pushl	$IMAGE_MAX_ADDRESS		/* the 64-bit address: a limit in, */
#else
	pushl	$0				/* the pages' address out */
#endif
	movl	%esp, %edx
	pushl	%edx
	pushl	%ecx
	pushl	$EFI_LOADER_CODE
#if defined(IMAGE_MAX_ADDRESS)
	pushl	$ALLOCATE_MAX_ADDRESS
#else
	pushl	$ALLOCATE_ANY_PAGES
#endif
	movl	12(%ebp), %eax
	movl	EFI_SYSTEM_TABLE_BOOTTIME(%eax), %eax
	call	*EFI_BOOT_ALLOCATE_PAGES(%eax)
	addl	$16, %esp
	popl	%edi				/* EDI = the image's pages */
	popl	%edx
	testl	%eax, %eax
	jnz	.Lfail
	leal	(msg_placed - 1b)(%ebx), %eax
	call	serial_puts
	movl	%edi, %eax
	call	serial_hex
	leal	(msg_end - 1b)(%ebx), %eax
	call	serial_puts

	/* Zero them, then copy the file in: file offsets are the image's
	   relative addresses. */
	movl	0x3c(%esi), %eax
	movl	PE_SIZE_OF_IMAGE(%esi, %eax), %ecx
	pushl	%edi
	xorl	%eax, %eax
	cld
	rep	stosb
	popl	%edi
	leal	(carried_image_end - 1b)(%ebx), %ecx
	subl	%esi, %ecx
	pushl	%edi
	rep	movsb
	popl	%edi

	/* The .compat section and its i386 entry. */
	movl	0x3c(%edi), %esi
	addl	%edi, %esi			/* ESI = PE signature */
	movzwl	6(%esi), %ecx			/* sections */
	movzwl	20(%esi), %eax
	leal	24(%esi, %eax), %esi		/* ESI = section table */
2:	testl	%ecx, %ecx
	jz	.Lno_entry
	cmpl	$COMPAT_NAME_LOW, 0(%esi)
	jne	3f
	cmpl	$COMPAT_NAME_HIGH, 4(%esi)
	je	4f
3:	addl	$40, %esi
	decl	%ecx
	jmp	2b
4:	movl	12(%esi), %esi
	addl	%edi, %esi			/* ESI = first table entry */
5:	movzbl	0(%esi), %eax
	testl	%eax, %eax
	jz	.Lno_entry
	cmpl	$1, %eax
	jne	6f
	cmpw	$0x014c, 2(%esi)
	jne	6f
	movl	4(%esi), %eax
	addl	%edi, %eax
	pushl	12(%ebp)
	pushl	8(%ebp)
	call	*%eax
	addl	$8, %esp
	jmp	.Lreturned
6:	movzbl	1(%esi), %eax
	testl	%eax, %eax
	jz	.Lno_entry
	addl	%eax, %esi
	jmp	5b

.Lno_entry:
	movl	$0x8000000e, %eax		/* EFI_NOT_FOUND */
.Lfail:
.Lreturned:
	movl	%eax, %esi
	leal	(msg_returned - 1b)(%ebx), %eax
	call	serial_puts
	movl	%esi, %eax
	call	serial_hex
	leal	(msg_end - 1b)(%ebx), %eax
	call	serial_puts
	movl	%esi, %eax
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret

/* Writes the NUL-terminated text at EAX to COM1. */
serial_puts:
	pushl	%esi
	movl	%eax, %esi
1:	movb	(%esi), %al
	testb	%al, %al
	jz	2f
	call	serial_putc
	incl	%esi
	jmp	1b
2:	popl	%esi
	ret

/* Writes EAX as eight hexadecimal digits. */
serial_hex:
	pushl	%esi
	pushl	%edi
	movl	%eax, %esi
	movl	$8, %edi
1:	roll	$4, %esi
	movl	%esi, %eax
	andl	$15, %eax
	addb	$'0', %al
	cmpb	$'9', %al
	jbe	2f
	addb	$('a' - '0' - 10), %al
2:	call	serial_putc
	decl	%edi
	jnz	1b
	popl	%edi
	popl	%esi
	ret

/* Writes the byte in AL once the transmitter is empty. */
serial_putc:
	pushl	%edx
	pushl	%eax
	movw	$(COM1 + 5), %dx
1:	inb	%dx, %al
	testb	$0x20, %al
	jz	1b
	popl	%eax
	movw	$COM1, %dx
	outb	%al, %dx
	popl	%edx
	ret

msg_start:	.asciz	"compat-shim: starting the image through its .compat entry\r\n"
msg_placed:	.asciz	"compat-shim: image at 0x"
msg_returned:	.asciz	"compat-shim: the entry returned 0x"
msg_end:	.asciz	"\r\n"

	.balign	0x1000, 0
carried_image:
	.incbin	IMAGE_FILE
carried_image_end:
	.balign	0x1000, 0
section_end:
