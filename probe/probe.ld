/* Link of the probe kernel: physical 0x1000000, virtual 0xFFFFFFFF81000000,
   code, read-only data and data in three PT_LOAD segments, each 2 MiB aligned;
   e_entry is the physical address of the entry. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

LOAD_OFFSET = 0xFFFFFFFF80000000;
probe_fixed_anchor = 0x100000;
probe_entry_phys = probe_entry - LOAD_OFFSET;
ENTRY(probe_entry_phys)

PHDRS
{
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = 0xFFFFFFFF81000000;
  _text = .;
  .text : AT(ADDR(.text) - LOAD_OFFSET) {
    *(.head.text)
    *(.text .text.*)
  } :text
  _etext = .;

  . = ALIGN(0x200000);
  __rodata_start = .;
  .rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
    *(.rodata .rodata.*)
  } :rodata
  __rodata_end = .;

  . = ALIGN(0x200000);
  _sdata = .;
  .data : AT(ADDR(.data) - LOAD_OFFSET) {
    *(.data .data.*)
  } :data
  _edata = .;

  . = ALIGN(4096);
  .bss (NOLOAD) : AT(ADDR(.bss) - LOAD_OFFSET) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    __bss_stop = .;
  } :data
  _end = .;

  /DISCARD/ : {
    *(.eh_frame*) *(.note*) *(.comment) *(.got*) *(.plt*) *(.interp) *(.dynamic)
  }
}
