// Stand-in extraction main routine: tells COM1 that the entry path reached it,
// with the block and output address it was handed, then stops the processor.
#include "boot/boot_params.h"
#include "boot/machine.h"

namespace {

constexpr u16 COM1 = 0x3f8;

void put_char(char c)
{
    while (!(machine_inb(COM1 + 5) & 0x20)) {
    }
    machine_outb(static_cast<u8>(c), COM1);
}

void put_text(const char *s)
{
    while (*s)
        put_char(*s++);
}

void put_hex(u64 v)
{
    put_text("0x");
    for (int shift = 60; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

}  // namespace

// The block in use, as the extraction stage defines it: the command-line lookup
// of the paging-level choice reads it.
extern "C" {
boot_params *current_boot_params;
}

extern "C" u64 boot_decompress_main(boot_params *bp, u64 output)
{
    put_text("entry path done: block ");
    put_hex(reinterpret_cast<u64>(bp));
    put_text(" output ");
    put_hex(output);
    put_text(" running at ");
    put_hex(reinterpret_cast<u64>(&boot_decompress_main));
    put_text("\n");
    // Leave QEMU through the debug-exit device when it is there.
    machine_outb(0x31, 0xf4);
    machine_halt_forever();
}
