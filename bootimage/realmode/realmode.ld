/* The real-mode stage as it lies in its segment: the boot sector and the setup
   header belong to the image file; the stage's code starts right behind the
   header, at the target of the header's two-byte jump. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
	setup_header_image = 0x1f1;

	. = 0x26c;
	.entry : { KEEP(*(.entry)) }
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	/* Directly after everything the loader must load. */
	.signature : { setup_signature = .; LONG(0x5a5aaa55) }
	_setup_image_end = .;

	. = ALIGN(16);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		_setup_bss_end = .;
	}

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

ASSERT(SIZEOF(.init_array) == 0, "the real-mode stage must not need constructors")
/* The image places its .compat page at the first page boundary after the stage
   and the protected-mode part right after that page; loaders load everything up
   to there as setup sectors, and take at most 32 KiB of them. */
ASSERT(ALIGN(_setup_image_end, 0x1000) + 0x1000 <= 0x8000,
       "the real-mode stage and the .compat page after it pass 32 KiB of setup sectors")
ASSERT(_setup_bss_end + 0x400 <= 0x10000, "the real-mode stage's data and stack do not fit its segment")
/* With a loader's heap flag and its own stack elsewhere the stage puts 1 KiB of
   stack right above heap_end_ptr. */
ASSERT(setup_heap_end_ptr + 0x400 <= 0x10000, "the real-mode stage's heap and stack do not fit its segment")
