/*
 * The first pages of the image: DOS header, PE32+ headers and section table,
 * the setup header at 0x1F1, the place of the real-mode stage, the .compat
 * entry table and the release text.
 *
 * Fields written 0 below marked "(build)" are filled by the image assembler
 * (tools/imagebuild) from the link: sizes and addresses of this build.
 */
	.section .header, "a"
	.code16

	.globl image_dos_header
image_dos_header:
	.ascii	"MZ"
	.org	0x3c
	.long	pe_header - image_dos_header

	.org	0x40
pe_header:
	.ascii	"PE\0\0"
	/* file header */
	.word	0x8664			/* Machine: x86-64 */
	.word	4			/* NumberOfSections */
	.long	0			/* TimeDateStamp */
	.long	0			/* PointerToSymbolTable */
	.long	1			/* NumberOfSymbols */
	.word	pe_section_table - pe_optional_header	/* SizeOfOptionalHeader */
	.word	0x0206			/* executable, line numbers and debug stripped */

pe_optional_header:
	.word	0x020b			/* PE32+ */
	.byte	0x02, 0x14		/* linker version 2.20 */
	.long	0			/* SizeOfCode (build) */
	.long	0			/* SizeOfInitializedData (build) */
	.long	0			/* SizeOfUninitializedData */
	.long	0			/* AddressOfEntryPoint (build) */
	.long	0			/* BaseOfCode (build) */
	.quad	0			/* ImageBase */
	.long	0x1000			/* SectionAlignment */
	.long	0x200			/* FileAlignment */
	.word	0, 0			/* operating-system version */
	.word	1, 0			/* image version */
	.word	0, 0			/* subsystem version */
	.long	0			/* Win32VersionValue */
	.long	0			/* SizeOfImage (build) */
	.long	0x1000			/* SizeOfHeaders */
	.long	0			/* CheckSum */
	.word	10			/* Subsystem: UEFI application */
	.word	0x0100			/* DllCharacteristics: NX compatible */
	.quad	0, 0, 0, 0		/* stack and heap reserve and commit */
	.long	0			/* LoaderFlags */
	.long	6			/* NumberOfRvaAndSizes */
	.quad	0, 0, 0, 0, 0, 0	/* no exports, imports, resources, exceptions,
					   certificates or base relocations */

pe_section_table:
	/* name, virtual size, virtual address, raw size, raw pointer (build),
	   relocations, line numbers, their counts, characteristics */
	.ascii	".setup\0\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0x42000040		/* initialised data, discardable, readable */

	.ascii	".compat\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0x42000040

	.ascii	".text\0\0\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0x60000020		/* code, executable, readable */

	.ascii	".data\0\0\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0xc0000040		/* initialised data, readable, writable */
pe_section_table_end:

	/* Filler up to the setup header. */
	.fill	0x1f1 - (pe_section_table_end - image_dos_header), 1, 0xff

	.globl	setup_header_image
setup_header_image:
	.byte	0			/* 0x1f1 setup_sects (build) */
	.word	0x0001			/* 0x1f2 root_flags */
	.long	0			/* 0x1f4 syssize (build) */
	.word	0			/* 0x1f8 ram_size */
	.word	0xffff			/* 0x1fa vid_mode */
	.word	0			/* 0x1fc root_dev */
	.word	0xaa55			/* 0x1fe boot_flag */
	/* 0x200 jump over the header to the real-mode stage */
	.byte	0xeb, realmode_start - 0f
0:
	.ascii	"HdrS"			/* 0x202 header */
	.word	0x020f			/* 0x206 version 2.15 */
	.long	0			/* 0x208 realmode_swtch */
	.word	0x1000			/* 0x20c start_sys_seg */
	.word	0			/* 0x20e kernel_version (build) */
	.byte	0			/* 0x210 type_of_loader */
	.byte	0x01			/* 0x211 loadflags: loaded high */
	.word	0x8000			/* 0x212 setup_move_size */
	.long	0x00100000		/* 0x214 code32_start */
	.long	0			/* 0x218 ramdisk_image */
	.long	0			/* 0x21c ramdisk_size */
	.long	0			/* 0x220 bootsect_kludge */
	.word	0			/* 0x224 heap_end_ptr (build) */
	.byte	0			/* 0x226 ext_loader_ver */
	.byte	0			/* 0x227 ext_loader_type */
	.long	0			/* 0x228 cmd_line_ptr */
	.long	0x7fffffff		/* 0x22c initrd_addr_max */
	.long	0x00200000		/* 0x230 kernel_alignment */
	.byte	1			/* 0x234 relocatable_kernel */
	.byte	0x15			/* 0x235 min_alignment: 2 MiB */
	.word	0x007f			/* 0x236 xloadflags */
	.long	0x7ff			/* 0x238 cmdline_size */
	.long	0			/* 0x23c hardware_subarch */
	.quad	0			/* 0x240 hardware_subarch_data */
	.long	0			/* 0x248 payload_offset (build) */
	.long	0			/* 0x24c payload_length (build) */
	.quad	0			/* 0x250 setup_data */
	.quad	0x01000000		/* 0x258 pref_address */
	.long	0			/* 0x260 init_size (build) */
	.long	0			/* 0x264 handover_offset (build) */
	.long	0			/* 0x268 kernel_info_offset (build) */

/*
 * The real-mode stage, linked on its own for this very offset (its flat file
 * starts with the code the jump at 0x200 lands on). The .compat table opens a
 * page of its own: the stage's last page, where the stage left the table's 16
 * bytes free (its bytes up to them lie here, the rest after the table), or the
 * page after the stage.
 */
#include REALMODE_LAYOUT_H
#define REALMODE_START 0x26c
#define COMPAT_TABLE_ROOM 16

	.org	REALMODE_START	/* fails to assemble if the header ran past it */
realmode_start:
#if REALMODE_COMPAT_SPLIT
	.incbin	REALMODE_STAGE_BIN, 0, REALMODE_COMPAT_TABLE - REALMODE_START
#else
	.incbin	REALMODE_STAGE_BIN
#endif
	/* Checked by the image's link against where it placed the table. */
	.globl	realmode_compat_table
	.set	realmode_compat_table, REALMODE_COMPAT_TABLE

/* The .compat entry table: one entry for IA-32 firmware, then the end marker. */
	.section .compat, "a"
	.globl	compat_entry_table
compat_entry_table:
	.byte	1			/* additional entry point of another mode */
	.byte	8			/* entry length */
	.word	0x014c			/* machine type i386 */
	.long	0			/* address of compat_image_entry (build) */
	.byte	0			/* end of the table */
	.balign	COMPAT_TABLE_ROOM
#if REALMODE_COMPAT_SPLIT
	.incbin	REALMODE_STAGE_BIN, REALMODE_COMPAT_TABLE + COMPAT_TABLE_ROOM - REALMODE_START
#endif

	.balign	16
	.globl	image_release_text
image_release_text:
	.ascii	IMAGE_RELEASE_TEXT
	.byte	0

/* The kernel information record, read by loaders only. */
	.section .rodata.kernel_info, "a"
	.balign	4
	.globl	kernel_info
kernel_info:
	.ascii	"LToP"			/* signature */
	.long	16			/* fixed_size */
	.long	16			/* total_size */
	.long	0x80000009		/* highest setup_data kind a loader may pass */
