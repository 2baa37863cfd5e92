/*
 * Layout of the boot image. The file is at once a PE32+ image, a boot-protocol
 * image and the protected-mode image, so every address here is also the file
 * offset and the PE relative virtual address: the link address is 0.
 *
 *   0            DOS and PE headers, section table, filler, setup header,
 *                real-mode stage                           (.setup from 0x1000)
 *   compat       one page: the .compat entry table, the real-mode stage's
 *                bytes after it (when the table sits in the stage's last page)
 *                and the release text
 *   _head        32-bit entry, 64-bit entry at _head + 0x200, payload, code,
 *                read-only data                            (.text)
 *   data_start   initialised data, starting with the 64-bit descriptor-table
 *                register image and the descriptor table   (.data)
 *   bss_start    zero-initialised area: boot stack, variables, decoder arena
 *   pgtable      33 pages of page tables
 *   image_end    end of the footprint
 *
 * The build constants of the payload come in from image_payload.ld, the
 * packer's constants of this image's payload (__decoded_size,
 * __kernel_memory_span, __kernel_code_span, __relocation_limit,
 * __payload_size, __payload_inplace_margin, __payload_decoder_memory,
 * __payload_decoder_allocations, ...). The payload itself comes in as section
 * .payload.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

INCLUDE image_payload.ld

/* What the packer saw the decoder hold at most, plus the arena's block headers
   and alignment (32 bytes a block at most) and room for fragmentation. */
DECODER_ARENA_SIZE = ALIGN(__payload_decoder_memory + __payload_decoder_allocations * 32 + 0x10000,
                           0x1000);
BOOT_STACK_SIZE = 0x4000;
PAGE_TABLE_PAGES = 33;

PHDRS {
  image PT_LOAD FLAGS(7);
  dynamic PT_DYNAMIC FLAGS(6);
}

SECTIONS {
  . = 0;
  image_file_start = .;
  .header : {
    KEEP(*(.header))
    KEEP(*(.setup.text*))
    KEEP(*(.setup.data*))
  } :image
  /* The .compat table opens the real-mode stage's last page, or the page
     after the stage; never the first page after the PE headers, so that the
     .setup section of the PE table is never empty. */
  . = MAX(ALIGN(0x1000), 0x2000);
  compat_table_start = .;
  ASSERT(compat_table_start == realmode_compat_table,
         "the .compat table is not where the real-mode stage left room for it")
  .compat : {
    KEEP(*(.compat))
    . = ALIGN(0x1000);
  } :image
  compat_table_end = .;

  _head = .;
  .head.text : {
    KEEP(*(.head.text))
  } :image
  .payload : {
    payload_start = .;
    KEEP(*(.payload))
    payload_end = .;
  } :image
  .text : {
    *(.text.boot*)
    *(.text .text.*)
  } :image
  .rodata : {
    . = ALIGN(16);
    payload_size = .;       LONG(payload_end - payload_start)
    decoded_size = .;       LONG(__decoded_size)
    kernel_memory_span = .; QUAD(__kernel_memory_span)
    kernel_code_span = .;   QUAD(__kernel_code_span)
    relocation_limit = .;   QUAD(__relocation_limit)
    *(.rodata .rodata.*)
  } :image
  .rela.dyn : {
    image_rela_start = .;
    *(.rela.*)
    image_rela_end = .;
  } :image
  .dynsym : { *(.dynsym) } :image
  .dynstr : { *(.dynstr) } :image
  .hash : { *(.hash) } :image
  .gnu.hash : { *(.gnu.hash) } :image

  . = ALIGN(0x1000);
  data_start = .;
  .data : {
    KEEP(*(.data.boot_gdt))
    *(.data .data.*)
    . = ALIGN(8);
    image_init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    image_init_array_end = .;
    *(.data.rel.ro .data.rel.ro.*)
    *(.got) *(.got.plt)
  } :image
  .dynamic : { *(.dynamic) } :image :dynamic
  /* Last initialised byte: the file ends here (rounded to 512 bytes). */
  data_file_end = .;

  . = ALIGN(0x1000);
  bss_start = .;
  .bss (NOLOAD) : {
    boot_stack_bottom = .;
    . += BOOT_STACK_SIZE;
    boot_stack_top = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    decoder_arena_start = .;
    . += DECODER_ARENA_SIZE;
    decoder_arena_end = .;
    . = ALIGN(8);
  } :image
  bss_end = .;

  . = ALIGN(0x1000);
  .pgtable (NOLOAD) : {
    pgtable_area = .;
    . += PAGE_TABLE_PAGES * 0x1000;
  } :image
  pgtable_top_level = pgtable_area + (PAGE_TABLE_PAGES - 1) * 0x1000;
  image_end = .;

  .symtab 0 : { *(.symtab) }
  .strtab 0 : { *(.strtab) }
  .shstrtab 0 : { *(.shstrtab) }
  /DISCARD/ : {
    *(.eh_frame*) *(.note*) *(.comment*) *(.interp) *(.gnu.version*)
    *(.fini_array*) *(.ctors*) *(.dtors*)
  }
}
