/* The test loader: a 32-bit multiboot ELF at 1 MiB. Its hand-off code runs from a
   copy at 0x8000 (below anything it loads), so it is linked for that address and
   carried in the loader's own data. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

TRAMPOLINE_ADDR = 0x8000;

SECTIONS
{
  . = 0x100000;
  .text : { *(.multiboot) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  trampoline_load = .;
  .trampoline TRAMPOLINE_ADDR : AT(trampoline_load) { *(.trampoline) }
  trampoline_size = SIZEOF(.trampoline);
  . = trampoline_load + trampoline_size;
  . = ALIGN(4096);
  .bss : AT(ADDR(.bss)) { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; }
  /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}
ASSERT(trampoline_size <= 0x1000, "hand-off code does not fit its page")
