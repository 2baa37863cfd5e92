/* The real-mode stage as it lies in its segment: the boot sector and the setup
   header belong to the image file; the stage's code starts right behind the
   header, at the target of the header's two-byte jump.

   The image's .compat entry table opens a page of its own (a PE section), and
   that page is the stage's last one: the stage leaves the table's 16 bytes free
   at that page's start, its code running up to them and on after them, and its
   read-only data, data and signature following. The memory regions come from a
   script linked before this one: stage_low below the table, stage_high above it
   and stage_tail, the one the stage ends in, and with them compat_split (1 when
   the table sits in the stage) and compat_hole (the table's place then). The build links the stage twice:
   once in one piece (realmode_measure.ld) to learn its size, then with the
   regions plan_compat.py chose from that (or in one piece again, the table then
   following the stage on the next page, when the stage's last page could not
   hold the rest). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

COMPAT_TABLE_ROOM = 16;

SECTIONS
{
	setup_header_image = 0x1f1;

	.entry : { KEEP(*(.entry)) } > stage_low
	/* Functions that no longer fit below the table go on above it. */
	.text : { *(.text .text.*) } > stage_low
	.text.tail : { *(.text .text.*) } > stage_high
	.rodata : { *(.rodata .rodata.*) } > stage_tail
	.data : { *(.data .data.*) } > stage_tail
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) } > stage_tail
	/* Directly after everything the loader must load. */
	.signature : { setup_signature = .; LONG(0x5a5aaa55) } > stage_tail
	_setup_image_end = .;

	. = ALIGN(16);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		_setup_bss_end = .;
	} > stage_tail

	/* The heap starts at the end of the data. What the stage takes from it:
	   a copy of the 80x25 text screen with the 512 bytes the copy leaves free
	   (4512 bytes) and the video mode lists after it, or one disk sector
	   aligned to its own size in memory (up to 8 KiB for 4 KiB sectors):
	   8 KiB. The header's heap_end_ptr tells loaders that keep the image's
	   value where it ends, plus 512 bytes: a loader's stack pointer at
	   heap_end_ptr + 0x200 leaves the stage 1 KiB of stack below it, and the
	   heap ends where that stack begins. */
	setup_heap_size = 0x2000 + 0x200;
	setup_heap_end_ptr = _setup_bss_end + setup_heap_size;

	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.gnu.*) }
}

/* Where the image puts the table: in the hole, or on the page after the stage
   (never on the first page after the PE headers, so .setup is never empty). */
compat_table_place = compat_split ? compat_hole : MAX(ALIGN(_setup_image_end, 0x1000), 0x2000);

ASSERT(SIZEOF(.init_array) == 0, "the real-mode stage must not need constructors")
ASSERT(!compat_split || (compat_hole % 0x1000 == 0 && compat_hole >= 0x2000 &&
       _setup_image_end > compat_hole + COMPAT_TABLE_ROOM),
       "the .compat table's hole must open a page inside the real-mode stage")
/* Loaders load everything up to the protected-mode part as setup sectors, and
   take at most 32 KiB of them. */
ASSERT(compat_table_place + 0x1000 <= 0x8000,
       "the real-mode stage and the .compat page pass 32 KiB of setup sectors")
ASSERT(!compat_split || _setup_image_end <= compat_hole + 0x1000,
       "the real-mode stage overruns the .compat table's page")
ASSERT(_setup_bss_end + 0x400 <= 0x10000, "the real-mode stage's data and stack do not fit its segment")
/* With a loader's heap flag and its own stack elsewhere the stage puts 1 KiB of
   stack right above heap_end_ptr. */
ASSERT(setup_heap_end_ptr + 0x400 <= 0x10000, "the real-mode stage's heap and stack do not fit its segment")
